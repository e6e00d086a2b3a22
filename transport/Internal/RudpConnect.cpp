#include "transport/Internal/RudpConnect.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/RudpCommand.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;
    using Common::JString;
    using Common::JVector;

    SocketSendBuffer* RudpSendBuffer::copy() const
    {
        auto* result = allocate<RudpSendBuffer>();
        result->mDatagrams = mDatagrams;
        return result;
    }

    unsigned int RudpSendBuffer::getSize() const
    {
        return mDatagrams.getSize() ? mDatagrams[0u].getSize() : 0;
    }

    unsigned char const* RudpSendBuffer::getCArray() const
    {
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
        out.reset(allocateArray<unsigned char>(static_cast<std::size_t>(mtu)));
        for (;;)
        {
            int result = recvBuffer(out.get(), mtu, outSize);
            // An empty datagram is not a closed connection: UDP has none. Skip it.
            if (result != TransportResult::CLOSED)
                return result;
        }
    }

    int RudpConnect::getSocket()
    {
        return ::socket(mIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    }
} // namespace Quarnel::Tarvex::Internal
