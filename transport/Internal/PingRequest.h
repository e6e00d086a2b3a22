#pragma once

#include "common/Containers/JVector.h"
#include "common/Helpers/Retainable.h"
#include "common/JString.h"
#include "transport/Internal/TarvexConnect.h"

namespace Quarnel::Tarvex::Internal
{
    class PeerBase;

    // What one region-ping thread is asked to do. Everything the thread needs from the requesting
    // connection is taken here, on the service thread, so the thread never reads live state.
    class PingRequest
    {
    public:
        PingRequest(PeerBase& peer, Common::JString const& address, unsigned int pingAttempts,
                    unsigned char connectionProtocol);

        PeerBase& getPeerBase() { return mPeer; }
        Common::JString const& getAddress() const { return mAddress; }
        unsigned int getPingAttempts() const { return mPingAttempts; }
        unsigned char getConnectionProtocol() const { return mConnectionProtocol; }

        // Set by the requester before the thread starts.
        PeerBase* mpPinging = nullptr; // retained; the object whose transport kind pings
        Common::JString mOpenAddress;  // the address the ping transport opens
        Common::JString mAppID;
        Common::JVector<unsigned char> mPingBytes;
        bool mWebSocket = false; // the pinging object speaks WebSocket

    private:
        PeerBase& mPeer;
        Common::JString mAddress;
        unsigned int mPingAttempts;
        unsigned char mConnectionProtocol;
    };

    // Counts the callbacks of the ping's own transport.
    class PingListener : public Common::Helpers::Retainable<TarvexConnectListener>
    {
    public:
        PingListener() = default;
        ~PingListener() override = default;

        void onConnect(int) override { ++mConnectCallbacks; }
        void onReceiveData(unsigned char*, int, int) override { ++mReceiveCallbacks; }
        void onSendCommands(int) override { ++mSendCallbacks; }

        unsigned int getCountReceivedConnectCallbacks() const { return mConnectCallbacks; }
        unsigned int getCountReceivedReceiveCallbacks() const { return mReceiveCallbacks; }
        unsigned int getCountReceivedSendCallbacks() const { return mSendCallbacks; }

    protected:
        unsigned int mConnectCallbacks = 0;
        unsigned int mReceiveCallbacks = 0;
        unsigned int mSendCallbacks = 0;
    };

    // Over WebSocket only the answer to the internal ping operation counts: a plain internal
    // operation response (F3 07) whose operation code is 1.
    class WebSocketPingListener : public PingListener
    {
    public:
        explicit WebSocketPingListener(PeerBase const& peer) : mPeer(peer) {}
        ~WebSocketPingListener() override = default;

        void onReceiveData(unsigned char* data, int size, int error) override;

    private:
        PeerBase const& mPeer;
    };

    // The region-ping thread's timing, in ms.
    namespace PingTiming
    {
        inline constexpr unsigned int ATTEMPT_LIMIT = 800;
        // A transport that never reports its connect ends the wait after this.
        inline constexpr unsigned int CONNECT_LIMIT = 10000;
    } // namespace PingTiming
} // namespace Quarnel::Tarvex::Internal
