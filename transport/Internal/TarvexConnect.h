#pragma once

#include <atomic>

#include "common/JString.h"

namespace Quarnel::Tarvex::Internal
{
    // Results of the transports, also kept as their last error.
    namespace TransportResult
    {
        enum : int
        {
            SUCCESS = 0,
            SOCKET_FAILED = 1, // socket not created, not made non-blocking, or name resolution failed
            NO_SOCKET = 10,
            INVALID_ADDRESS = 14,      // empty address or port 0
            WOULD_BLOCK = 32,          // try later; also: a send is still pending
            NETWORK_UNREACHABLE = 534, // network down or unreachable, connection refused on receive
            PACKAGE_TOO_LARGE = 539,
            CLOSED = 540, // closed, not connected, or already idle
            OTHER = -1,
            INSTANCES_EXHAUSTED = -2
        };
    }

    namespace TransportState
    {
        enum : int
        {
            IDLE = 0,
            RESOLVING = 1,
            RESOLVED = 2,
            CONNECTING = 3,
            ERROR = 4, // a failure waits to be reported by the next service()
            CONNECTED = 5
        };
    }

    // What a transport reports to its owner, only from inside its service().
    class TarvexConnectListener
    {
    public:
        virtual ~TarvexConnectListener() = default;
        // 0 when the connection is usable, -1 when it failed (the transport's last error says why).
        virtual void onConnect(int error) = 0;
        // One received unit (for UDP one datagram) with error 0, or a receive failure (-1 or 540).
        // data belongs to the transport and is valid during the call only.
        virtual void onReceiveData(unsigned char* data, int size, int error) = 0;
        // A send that could not complete at once has finished (0) or failed (the error code).
        virtual void onSendCommands(int error) = 0;
    };

    // A polled, reference-counted byte-package transport to one server.
    class TarvexConnect
    {
    public:
        explicit TarvexConnect(TarvexConnectListener& listener) : mListener(listener) {}
        TarvexConnect(TarvexConnect const&) = delete;
        TarvexConnect& operator=(TarvexConnect const&) = delete;

        virtual TarvexConnect& retain()
        {
            mRefCount.fetch_add(1, std::memory_order_relaxed);
            return *this;
        }
        virtual TarvexConnect const& retain() const
        {
            mRefCount.fetch_add(1, std::memory_order_relaxed);
            return *this;
        }
        // The last release destroys the object and frees it through QL_FREE.
        virtual void release() const;

        virtual void service() = 0;
        virtual int stopConnection(bool clearSendQueue) = 0;
        virtual int sendPackage(unsigned char const* data, int size) = 0;
        virtual bool getHasPendingSends() { return false; }
        virtual int getBytesOut() const = 0;
        virtual int getBytesIn() const = 0;
        virtual bool getUsingIPv6() const = 0;
        virtual ~TarvexConnect() = default;
        // True when the connection attempt has started. appID and path are read by WebSocket only.
        virtual bool startConnection(Common::JString const& address, Common::JString const& appID,
                                     Common::JString const& path) = 0;

        bool startConnection(Common::JString const& address, Common::JString const& appID)
        {
            return startConnection(address, appID, Common::JString());
        }
        unsigned int getRefCount() const { return mRefCount.load(std::memory_order_acquire); }
        int getState() const { return mState.load(std::memory_order_acquire); }

    protected:
        TarvexConnectListener& mListener;
        std::atomic<int> mState{TransportState::IDLE};

    private:
        mutable std::atomic<unsigned int> mRefCount{1};
    };
} // namespace Quarnel::Tarvex::Internal
