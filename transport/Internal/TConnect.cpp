/*
 * Cuts the byte stream of a TCP socket back into messages and ping replies, and keeps the unsent
 * bytes as one contiguous run. Receiving is a two-phase state machine: while mBodyLength is 0 a
 * header is being collected, otherwise a body of that length. mReceivedCount is the fill level of
 * mReceiveBuffer in either phase, so a call that gets too few bytes can return and a later one
 * resumes at the same offset. Both phases read through read(), which takes bytes from the socket
 * or from an installed reader function. Stopping the connection discards this state.
 */
#include "transport/Internal/TConnect.h"

#include <cstring>

#include "common/Helpers/WireBytes.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;
    using Common::JString;
    using Common::Helpers::SharedPointer;

    std::atomic<unsigned int> TConnect::mDefaultMaxFrameLength{TConnect::DEFAULT_MAX_FRAME_LENGTH};

    JString& TSendBuffer::toString(JString& retStr, bool withTypes) const
    {
        return mBytes.toString(retStr, withTypes);
    }

    SocketSendBuffer* TSendBuffer::copy() const
    {
        auto* result = allocate<TSendBuffer>();
        result->mBytes = mBytes;
        return result;
    }

    unsigned char const* TSendBuffer::getCArray() const
    {
        // An empty buffer yields null, so callers must go by getSize() before they use the
        // pointer.
        return mBytes.getSize() ? mBytes.getCArray() : nullptr;
    }

    void TSendBuffer::addElements(unsigned char const* data, unsigned int count)
    {
        if (!data || !count)
            return;
        // The capacity is raised in one step to exactly what is needed: 10 bytes held and 4 to add
        // make 14, so the loop below finds room for each byte.
        if (mBytes.getCapacity() - mBytes.getSize() < count)
        {
            Common::JVector<unsigned char> grown(mBytes.getCArray(), mBytes.getSize(), mBytes.getSize() + count, 1);
            mBytes = grown;
        }
        for (unsigned int i = 0; i < count; ++i)
            mBytes.addElement(data[i]);
    }

    void TSendBuffer::removeElements(unsigned int count)
    {
        unsigned int size = mBytes.getSize();
        if (!size)
            return;
        // This case also keeps size - count below from wrapping around.
        if (count >= size)
        {
            mBytes.removeAllElements();
            return;
        }
        // With 10 bytes held and 4 sent, the 6 bytes from offset 4 on become the new content. The
        // old capacity is passed along, so later additions can reuse the room.
        Common::JVector<unsigned char> rest(mBytes.getCArray() + count, size - count, mBytes.getCapacity(), 1);
        mBytes = rest;
    }

    namespace
    {
        // Counterpart of the allocate() in the constructor below; the shared pointer must release
        // the buffer through the same memory management.
        void freeSendBuffer(SocketSendBuffer* buffer)
        {
            deallocate(buffer);
        }

        using Common::Helpers::WireBytes::getU32;
    } // namespace

    TConnect::TConnect(TarvexConnectListener& listener, VersionInfo const& version, bool flag)
        : SocketConnect(listener, version, SharedPointer<SocketSendBuffer>(allocate<TSendBuffer>(), &freeSendBuffer),
                        flag)
    {
    }

    TConnect::~TConnect()
    {
        mReceiveBuffer.reset();
    }

    int TConnect::getSocket()
    {
        return SocketPlatform::open(mIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }

    // Drops a half-read header or body first. A leftover count would make the first bytes of the
    // next connection look like the middle of an old frame.
    int TConnect::stopConnection(bool clearSendQueue)
    {
        // A new connection starts a new stream.
        resetReceiveState();
        return SocketConnect::stopConnection(clearSendQueue);
    }

    // Returns to the header phase. Only this object's reference to the buffer is dropped, so a
    // buffer already handed out through an out parameter stays alive.
    void TConnect::resetReceiveState()
    {
        mReceivedCount = 0;
        mBodyLength = 0;
        mReceiveBuffer.reset();
    }

    int TConnect::read(unsigned char* buffer, int wanted, int* got)
    {
        if (mReader)
        {
            *got = 0;
            int result = mReader(mReaderContext, buffer, wanted, got);
            // A count outside 0..wanted would corrupt mReceivedCount, which is unsigned and serves
            // as a write offset, so it is taken as nothing read.
            if (result != 0 || *got < 0 || *got > wanted)
                *got = 0;
            return result;
        }
        return SocketConnect::recvBuffer(buffer, wanted, got);
    }

    // False means either still connecting or failed; mState is set to ERROR only in the failed
    // case.
    bool TConnect::checkConnection()
    {
        if (mSocket < 0)
            return false;
        // A refused or failed connect is reported at once, not left to a timeout.
        int const outcome = SocketPlatform::connectOutcome(mSocket);
        if (outcome == 1)
            return false;
        if (outcome == 0)
            return true;
        SocketPlatform::Error const error = SocketPlatform::classify(outcome);
        // The stop comes first, so the error and state written below are the ones that remain,
        // whatever the stop itself sets.
        stopConnection(true);
        setLastError((error == SocketPlatform::Error::CONNECTION_REFUSED ||
                      error == SocketPlatform::Error::NETWORK_DOWN || error == SocketPlatform::Error::NETWORK_UNREACHABLE)
                         ? TransportResult::NETWORK_UNREACHABLE
                         : TransportResult::OTHER);
        mState.store(TransportState::ERROR);
        return false;
    }

    // Needs mBodyLength above 0 and a receive buffer of that many bytes.
    int TConnect::readBody(SharedPointer<unsigned char[]>& out, int* outSize)
    {
        int got = 0;
        int result = read(mReceiveBuffer.get() + mReceivedCount, static_cast<int>(mBodyLength - mReceivedCount), &got);
        mReceivedCount += static_cast<unsigned int>(got);
        bool complete = mReceivedCount == mBodyLength;
        // For a 100-byte body of which 60 bytes arrive, the count stays at 60 and the next call
        // asks for the other 40. A plain 0 is turned into WOULD_BLOCK here, as no message is ready
        // yet.
        if (!complete && (result == 0 || result == TransportResult::WOULD_BLOCK))
        {
            *outSize = 0;
            out.reset();
            return TransportResult::WOULD_BLOCK;
        }
        if (complete)
        {
            // The buffer is shared, not copied. The next frame allocates its own, so the receiver
            // may keep this one.
            out = mReceiveBuffer;
            *outSize = static_cast<int>(mBodyLength);
        }
        else
        {
            // A broken stream: nothing partial is handed on.
            out.reset();
            *outSize = 0;
        }
        resetReceiveState();
        return complete ? 0 : result;
    }

    int TConnect::recvBuffer(SharedPointer<unsigned char[]>& out, int* outSize)
    {
        *outSize = 0;
        out.reset();
        if (mBodyLength != 0)
            return readBody(out, outSize);

        // Header phase; the buffer holds room for a whole ping reply.
        if (mReceivedCount == 0 || !mReceiveBuffer)
        {
            mReceiveBuffer.reset(allocateArray<unsigned char>(PING_REPLY_SIZE));
            mReceivedCount = 0;
        }
        unsigned char* header = mReceiveBuffer.get();
        int result = 0;
        // A count of 7 or 8 on entry belongs to an unfinished ping reply, whose first 7 bytes are
        // already here.
        if (mReceivedCount < HEADER_SIZE)
        {
            int got = 0;
            result = read(header + mReceivedCount, static_cast<int>(HEADER_SIZE - mReceivedCount), &got);
            mReceivedCount += static_cast<unsigned int>(got);
            if (result != 0 && result != TransportResult::WOULD_BLOCK)
            {
                resetReceiveState();
                return result;
            }
            if (mReceivedCount < HEADER_SIZE)
                return result;
        }
        if (header[0] == PING_MARKER)
        {
            int got = 0;
            result = read(header + mReceivedCount, static_cast<int>(PING_REPLY_SIZE - mReceivedCount), &got);
            mReceivedCount += static_cast<unsigned int>(got);
            if (result != 0 && result != TransportResult::WOULD_BLOCK)
            {
                resetReceiveState();
                return result;
            }
            if (mReceivedCount < PING_REPLY_SIZE)
                return result;
            out = mReceiveBuffer;
            *outSize = static_cast<int>(PING_REPLY_SIZE);
            resetReceiveState();
            return 0;
        }
        // The announced length includes the 7 header bytes. The lower bound therefore also
        // protects the subtraction below, and the upper one limits the allocation.
        unsigned int frameLength = getU32(header + 1);
        if (frameLength < HEADER_SIZE || frameLength > mMaxFrameLength)
        {
            // Not a frame we can read: the stream cannot be trusted any further.
            resetReceiveState();
            return -1;
        }
        if (frameLength == HEADER_SIZE)
        {
            // An empty frame carries no message; it completes at once.
            resetReceiveState();
            return 0;
        }
        // A frame length of 107 leaves a body of 100. From here on the count refers to body bytes,
        // so it restarts at 0.
        mBodyLength = frameLength - HEADER_SIZE;
        mReceivedCount = 0;
        mReceiveBuffer.reset(allocateArray<unsigned char>(mBodyLength));
        // The body may already be waiting in the socket, so it is tried at once.
        return readBody(out, outSize);
    }
} // namespace Quarnel::Tarvex::Internal
