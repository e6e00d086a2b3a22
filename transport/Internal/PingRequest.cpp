// Region pings: one detached thread per request, with a transport of its own; results travel back
// through the requesting connection's queues under the process-wide ping mutex.
#include "transport/Internal/PingRequest.h"

#include <chrono>
#include <thread>

#include "common/Helpers/Thread.h"
#include "common/Helpers/TimeUnix.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/ConnectionState.h"
#include "transport/Internal/PeerBase.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using namespace Common::MemoryManagement;

    namespace
    {
        unsigned int since(unsigned int start)
        {
            return Common::getTimeUnix() - start;
        }

        bool allDigits(JString const& text, unsigned int from)
        {
            if (from >= text.length())
                return false;
            for (unsigned int i = from; i < text.length(); ++i)
                if (text[i] < L'0' || text[i] > L'9')
                    return false;
            return true;
        }

        // The address without its port, so that another protocol's default port applies. A bare
        // IPv6 literal has no port to strip.
        JString withoutPort(JString const& address)
        {
            int colon = address.lastIndexOf(L':');
            if (colon < 0)
                return JString();
            int bracket = address.lastIndexOf(L']');
            int first = address.indexOf(L':');
            int scheme = address.indexOf(JString(L"://"));
            bool bareIPv6 = bracket < 0 && first != colon && !(scheme >= 0 && first == scheme);
            if (bareIPv6 || colon < bracket || !allDigits(address, static_cast<unsigned int>(colon) + 1))
                return address;
            return address.substring(0, static_cast<unsigned int>(colon));
        }
    } // namespace

    PingRequest::PingRequest(PeerBase& peer, JString const& address, unsigned int pingAttempts,
                             unsigned char connectionProtocol)
        : mPingBytes(0, 1), mPeer(peer), mAddress(address), mPingAttempts(pingAttempts),
          mConnectionProtocol(connectionProtocol)
    {
    }

    void WebSocketPingListener::onReceiveData(unsigned char* data, int size, int error)
    {
        (void)mPeer;
        if (error == 0 && data && size >= 3 && data[0] == MessageType::MAGIC &&
            data[1] == MessageType::INTERNAL_OPERATION_RESPONSE && data[2] == 1)
            ++mReceiveCallbacks;
    }

    void PeerBase::pingServer(JString const& address, unsigned int pingAttempts, unsigned char connectionProtocol)
    {
        retain();
        auto* request = allocate<PingRequest>(*this, address, pingAttempts, connectionProtocol);
        if (connectionProtocol == mConnectionProtocol)
        {
            retain();
            request->mpPinging = this;
            request->mOpenAddress = address;
        }
        else
        {
            // Made here rather than on the thread, so its log lines come from the service thread.
            request->mpPinging = create(mPeerData, mLogger, connectionProtocol, 0);
            request->mOpenAddress = withoutPort(address);
        }
        if (mInitValues)
            request->mAppID = mInitValues->getAppID();
        request->mPingBytes = request->mpPinging->generatePingBytes();
        request->mWebSocket = ConnectionProtocol::getIsWebSocket(request->mpPinging->getConnectionProtocol());
        if (!Common::Helpers::Thread::create(&PeerBase::pingServer, request))
        {
            request->mpPinging->release();
            deallocate(request);
            release();
        }
    }

    void PeerBase::pingServer(void* arg)
    {
        auto* request = static_cast<PingRequest*>(arg);
        PeerBase& peer = request->getPeerBase();
        PeerBase* pinging = request->mpPinging;
        PingListener* listener =
            request->mWebSocket ? allocate<WebSocketPingListener>(*pinging) : allocate<PingListener>();
        TarvexConnect* transport = pinging->allocateConnection(*listener, false);
        if (transport)
        {
            transport->startConnection(request->mOpenAddress, request->mAppID);
            unsigned int start = Common::getTimeUnix();
            while (!listener->getCountReceivedConnectCallbacks() && since(start) < PingTiming::CONNECT_LIMIT)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                transport->service();
            }
        }
        Common::JVector<unsigned char> const& bytes = request->mPingBytes;
        for (unsigned int i = 0; i < request->getPingAttempts(); ++i)
        {
            unsigned int start = Common::getTimeUnix();
            unsigned int result = PingTiming::ATTEMPT_LIMIT;
            // An attempt ends with the first callback after its send. An answer may reach a stream
            // transport as several reads, so what is already waiting is taken in first and only
            // callbacks after that count; otherwise the rest of one answer would end the next attempt.
            for (int drain = 0; transport && i && drain < 64; ++drain)
            {
                unsigned int const before = listener->getCountReceivedReceiveCallbacks();
                transport->service();
                if (listener->getCountReceivedReceiveCallbacks() == before)
                    break;
            }
            unsigned int const sends = listener->getCountReceivedSendCallbacks();
            unsigned int const receives = listener->getCountReceivedReceiveCallbacks();
            if (transport && listener->getCountReceivedConnectCallbacks() &&
                transport->sendPackage(bytes.getCArray(), static_cast<int>(bytes.getSize())) == 0)
            {
                // The send confirmation is bounded too: a transport that stops reporting must not
                // hold the thread.
                while (listener->getCountReceivedSendCallbacks() <= sends && since(start) < PingTiming::ATTEMPT_LIMIT)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    transport->service();
                }
                while (listener->getCountReceivedReceiveCallbacks() <= receives &&
                       since(start) < PingTiming::ATTEMPT_LIMIT)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    transport->service();
                }
                result = since(start);
            }
            peer.onPingResponse(request->getAddress(), result, static_cast<int>(start));
        }
        pinging->release();
        if (transport)
        {
            transport->stopConnection(true);
            transport->release();
        }
        listener->release();
        deallocate(request);
        peer.release();
    }
} // namespace Quarnel::Tarvex::Internal
