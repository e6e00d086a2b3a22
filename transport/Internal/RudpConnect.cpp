/*
 * Queues outgoing datagrams whole and reads incoming ones from a UDP socket, singly or in batches.
 * The send queue exposes its front datagram through getSize and getCArray, and removeElements then
 * drops it to bring up the next. On the receiving side receiveNext hands out slots of a shared
 * batch and calls fetchBatch once mBatchNext has caught up with mBatchCount. mBatchDrained carries
 * the news that the socket ran empty from one fetch to the end of its batch. recvBuffer reads the
 * socket directly and does not look at the batch.
 */
#include "transport/Internal/RudpConnect.h"

#if !defined(_WIN32)
#include <sys/uio.h>
#endif

#include "common/Helpers/ClockMath.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/RudpCommand.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;
    using Common::JString;
    using Common::JVector;

    SocketSendBuffer* RudpSendBuffer::copy() const
    {
        // The caller owns the result, which comes from allocate and so has to be released with
        // deallocate.
        auto* result = allocate<RudpSendBuffer>();
        result->mDatagrams = mDatagrams;
        return result;
    }

    unsigned int RudpSendBuffer::getSize() const
    {
        // The size of the front datagram, not of the whole queue: with 100 and 50 bytes queued
        // this is 100, so a single send never spans two datagrams.
        return mDatagrams.getSize() ? mDatagrams[0u].getSize() : 0;
    }

    unsigned char const* RudpSendBuffer::getCArray() const
    {
        // An empty front datagram gives null just as an empty queue does, in step with getSize
        // returning 0 for both.
        if (!mDatagrams.getSize() || !mDatagrams[0u].getSize())
            return nullptr;
        return mDatagrams[0u].getCArray();
    }

    void RudpSendBuffer::addElements(unsigned char const* data, unsigned int count)
    {
        mDatagrams.addElement(JVector<unsigned char>(data, count));
    }

    void RudpSendBuffer::removeElements(unsigned int)
    {
        // The front entry goes even when count is smaller than it: a UDP send has no unsent rest
        // to keep for later.
        if (mDatagrams.getSize())
            mDatagrams.removeElementAt(0);
    }

    void RudpSendBuffer::clean()
    {
        mDatagrams.removeAllElements();
    }

    JString& RudpSendBuffer::toString(JString& retStr, bool withTypes) const
    {
        return mDatagrams.toString(retStr, withTypes);
    }

    namespace
    {
        void freeSendBuffer(SocketSendBuffer* buffer)
        {
            // Passed as the shared pointer's deleter, because the buffer comes from allocate and
            // not from plain new.
            deallocate(buffer);
        }
    } // namespace

    RudpConnect::RudpConnect(TarvexConnectListener& listener, VersionInfo const& version, bool flag)
        : SocketConnect(listener, version,
                        Common::Helpers::SharedPointer<SocketSendBuffer>(allocate<RudpSendBuffer>(), &freeSendBuffer),
                        flag)
    {
    }

    int RudpConnect::recvBuffer(Common::Helpers::SharedPointer<unsigned char[]>& out, int* outSize)
    {
        int const mtu = RudpCommand::getMTUSize();
        // One buffer serves the whole call, reused when empty datagrams are skipped. It stays in
        // out on failure too, so callers have to go by the result and *outSize.
        out.reset(allocateArray<unsigned char>(static_cast<std::size_t>(mtu)));
        for (;;)
        {
            long const n = SocketPlatform::recvDatagram(mSocket, out.get(), static_cast<std::size_t>(mtu));
            if (n < 0)
            {
                *outSize = 0;
                return receiveFailure(SocketPlatform::lastError());
            }
            // An empty datagram is not a closed connection: UDP has none. Skip it.
            if (n == 0)
                continue;
            setLastError(0);
            *outSize = static_cast<int>(n);
            mBytesIn = Common::Helpers::timeAdd(mBytesIn, static_cast<int>(n));
            return 0;
        }
    }

#if !defined(_WIN32)
    // Each message header points at the vector with the same index inside this object, so it must
    // not be moved or copied once fetchBatch has linked them.
    struct RudpConnect::BatchHeaders
    {
        mmsghdr messages[RECEIVE_BATCH];
        iovec vectors[RECEIVE_BATCH];
    };

#else
    // Winsock has no batch receive: one recv per datagram into the same storage.
    struct RudpConnect::BatchHeaders
    {
    };
#endif

    RudpConnect::~RudpConnect()
    {
        // fetchBatch allocates both blocks on first use and stopConnection keeps them for a later
        // connection, so they are released here.
        deallocate(mpBatchHeaders);
        deallocateArray(mBatchStorage);
    }

    int RudpConnect::stopConnection(bool clearSendQueue)
    {
        // Datagrams read ahead belong to the socket being closed.
        mBatchCount = mBatchNext = 0;
        // A leftover true would make the first receiveNext on a new socket report WOULD_BLOCK
        // without asking that socket.
        mBatchDrained = false;
        return SocketConnect::stopConnection(clearSendQueue);
    }

#if !defined(_WIN32)
    int RudpConnect::fetchBatch()
    {
        int const mtu = RudpCommand::getMTUSize();
        if (!mBatchStorage)
            mBatchStorage = allocateArray<unsigned char>(static_cast<std::size_t>(mtu) * RECEIVE_BATCH);
        if (!mpBatchHeaders)
        {
            mpBatchHeaders = allocate<BatchHeaders>();
            for (int i = 0; i < RECEIVE_BATCH; ++i)
            {
                iovec& vector = mpBatchHeaders->vectors[i];
                // Slots lie one MTU apart: with 1200 bytes, slot 2 starts at byte 2400 of 19200.
                vector.iov_base = mBatchStorage + static_cast<std::size_t>(i) * static_cast<std::size_t>(mtu);
                vector.iov_len = static_cast<std::size_t>(mtu);
                mmsghdr& message = mpBatchHeaders->messages[i];
                message = mmsghdr{};
                message.msg_hdr.msg_iov = &vector;
                message.msg_hdr.msg_iovlen = 1;
            }
        }
        mmsghdr* messages = mpBatchHeaders->messages;
        // Emptied before the call, so that after a failure receiveNext finds no stale datagrams
        // and fetches again.
        mBatchCount = mBatchNext = 0;
        // MSG_DONTWAIT takes what is waiting now instead of blocking until all 16 slots are
        // filled.
        int n = ::recvmmsg(mSocket, messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0)
            return receiveFailure(errno); // the same mapping as a single recv
        for (int i = 0; i < n; ++i)
        {
            // A longer datagram is cut to the MTU, as a single recv would cut it.
            int length = static_cast<int>(messages[i].msg_len);
            mBatchLengths[i] = length < mtu ? length : mtu;
        }
        mBatchCount = n;
        // Five datagrams out of 16 slots mean the socket ran empty. A full batch proves nothing,
        // so the next fetch has to ask again.
        mBatchDrained = n < RECEIVE_BATCH;
        return 0;
    }
#else
    int RudpConnect::fetchBatch()
    {
        int const mtu = RudpCommand::getMTUSize();
        if (!mBatchStorage)
            mBatchStorage = allocateArray<unsigned char>(static_cast<std::size_t>(mtu) * RECEIVE_BATCH);
        mBatchCount = mBatchNext = 0;
        mBatchDrained = false;
        while (mBatchCount < RECEIVE_BATCH)
        {
            unsigned char* slot = mBatchStorage + static_cast<std::size_t>(mBatchCount) * static_cast<std::size_t>(mtu);
            long const n = SocketPlatform::recvDatagram(mSocket, slot, static_cast<std::size_t>(mtu));
            if (n < 0)
            {
                int const error = SocketPlatform::lastError();
                // Datagrams already stored are delivered before an error is reported.
                // mBatchDrained stays false on this path, so receiveNext returns to the socket
                // after them.
                if (SocketPlatform::classify(error) != SocketPlatform::Error::WOULD_BLOCK || mBatchCount == 0)
                    return mBatchCount ? 0 : receiveFailure(error);
                mBatchDrained = true;
                break;
            }
            // A zero length still takes a slot here; receiveNext skips it.
            mBatchLengths[mBatchCount++] = static_cast<int>(n);
        }
        return 0;
    }
#endif

    int RudpConnect::receiveNext(unsigned char*& data, int* outSize)
    {
        *outSize = 0;
        data = nullptr;
        for (;;)
        {
            if (mBatchNext == mBatchCount)
            {
                // After a batch of five, the sixth call ends here without a system call. Clearing
                // the flag makes the call after that fetch again.
                if (mBatchDrained)
                {
                    // The socket was empty when the last batch was read: the next service() asks again.
                    mBatchDrained = false;
                    mBatchCount = mBatchNext = 0;
                    setLastError(0);
                    return TransportResult::WOULD_BLOCK;
                }
                int result = fetchBatch();
                if (result != 0)
                    return result;
            }
            int index = mBatchNext++;
            int length = mBatchLengths[index];
            // An empty datagram is not a closed connection: UDP has none. Skip it.
            if (length <= 0)
                continue;
            mBytesIn = Common::Helpers::timeAdd(mBytesIn, length);
            setLastError(0);
            // Points into the batch storage, which the transport keeps owning. The bytes hold
            // until a later call refills the batch, so a caller that needs them longer must copy
            // them.
            data =
                mBatchStorage + static_cast<std::size_t>(index) * static_cast<std::size_t>(RudpCommand::getMTUSize());
            *outSize = length;
            return 0;
        }
    }

    int RudpConnect::getSocket()
    {
        // The receive code relies on SOCK_DGRAM keeping message borders: one read yields one
        // datagram.
        return SocketPlatform::open(mIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    }
} // namespace Quarnel::Tarvex::Internal
