#pragma once

// The WebSocket transport of Windows builds, over WinHTTP's WebSocket support. A connect thread
// opens the connection, completes the upgrade and then receives; a send thread sends the queued
// messages. Neither calls the listener: their results wait as callbacks on a locked queue until the
// owner's thread calls service().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/Base.h"
#include "common/Containers/JVector.h"
#include "common/Helpers/Retainable.h"
#include "common/Helpers/SharedPointer.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "transport/Internal/TarvexConnect.h"
#include "transport/Internal/VersionInfo.h"
#include "transport/WebSocket/Windows/WebSocketSendQueue.h"
#include "transport/WebSocket/Windows/WinHttpApi.h"

namespace Quarnel::Tarvex::Internal
{
    class WebSocketConnect : public TarvexConnect
    {
    public:
        // State values of this transport: IDLE, CONNECTING, ERROR (the open failed), CONNECTED.
        static constexpr int FAILED = TransportState::ERROR;
        // A message longer than this ends the connection: a server cannot make it hold more.
        static constexpr std::uint32_t MAX_MESSAGE_SIZE = 16u << 20;
        static constexpr std::uint32_t RECEIVE_BUFFER_START = 2048;
        // Name resolution and the TCP connect are bounded (WinHTTP has no resolve timeout by default).
        static constexpr int RESOLVE_TIMEOUT_MS = 10000;
        static constexpr int CONNECT_TIMEOUT_MS = 10000;
        static constexpr int SEND_TIMEOUT_MS = 30000;
        static constexpr int RECEIVE_TIMEOUT_MS = 30000;

        class Callback : public Common::ToString
        {
        public:
            explicit Callback(TarvexConnectListener& listener) : mListener(listener) {}
            ~Callback() override = default;
            using ToString::toString;
            Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;
            virtual void operator()() = 0;

        protected:
            TarvexConnectListener& mListener;
        };

        class OnConnect : public Callback
        {
        public:
            OnConnect(TarvexConnectListener& listener, int result) : Callback(listener), mResult(result) {}
            void operator()() override { mListener.onConnect(mResult); }

        private:
            int mResult;
        };

        class OnReceiveData : public Callback
        {
        public:
            OnReceiveData(TarvexConnectListener& listener, Common::JVector<unsigned char> const& bytes, int error)
                : Callback(listener), mBytes(bytes), mError(error)
            {
            }
            void operator()() override;

        private:
            Common::JVector<unsigned char> mBytes;
            int mError;
        };

        class OnSendCommands : public Callback
        {
        public:
            OnSendCommands(TarvexConnectListener& listener, int result) : Callback(listener), mResult(result) {}
            void operator()() override { mListener.onSendCommands(mResult); }

        private:
            int mResult;
        };

        // Over the system's WinHTTP (Windows builds).
        WebSocketConnect(Common::Helpers::Retainable<TarvexConnectListener>& listener, Common::Logger const& logger,
                         VersionInfo const& version);
        // Over another implementation of the calls (tests).
        WebSocketConnect(Common::Helpers::Retainable<TarvexConnectListener>& listener, Common::Logger const& logger,
                         VersionInfo const& version, WinHttp::Api& api);
        ~WebSocketConnect() override;

        void service() override;
        int stopConnection(bool clearSendQueue) override;
        int sendPackage(unsigned char const* data, int size) override;
        bool getHasPendingSends() override { return false; }
        int getBytesOut() const override { return static_cast<int>(mBytesOut.load()); }
        int getBytesIn() const override { return static_cast<int>(mBytesIn.load()); }
        bool getUsingIPv6() const override { return false; }
        bool startConnection(Common::JString const& address, Common::JString const& appID,
                             Common::JString const& path) override;
        using TarvexConnect::startConnection;

    private:
        enum Phase : int
        {
            PHASE_NONE,
            PHASE_OPENING,   // the connect thread is inside the WinHTTP calls up to the upgrade
            PHASE_RECEIVING, // the connect thread runs the receive loop
        };

        void connectAndReceive(unsigned int epoch);
        void receiveLoop(WinHttp::Handle webSocket, unsigned int epoch);
        void sendPackages(WinHttp::Handle webSocket, unsigned int epoch);
        void connErr(std::uint32_t code, unsigned int epoch);
        // False when the attempt was stopped or replaced: the handle is closed, the caller ends.
        bool storeHandle(WinHttp::Handle& member, WinHttp::Handle handle, unsigned int epoch);
        // Under the handle lock.
        bool stale(unsigned int epoch) const
        {
            return mState.load() == TransportState::IDLE || mEpoch.load() != epoch;
        }
        void closeHandles();
        void joinThreads();
        void queue(Callback* callback, bool atFront = false);

        WinHttp::Api& mApi;
        std::mutex mSendQueueMutex;
        std::mutex mCallbackMutex;
        std::mutex mStartStopMutex;
        std::mutex mHandleMutex;
        std::thread mConnectThread;
        std::thread mSendThread;
        // Connect threads still running, also those a stop let go of while they opened.
        std::mutex mThreadsMutex;
        std::condition_variable mThreadsDone;
        int mConnectThreads = 0;
        std::atomic<int> mStopCounter{0};
        std::atomic<unsigned int> mEpoch{0};
        std::atomic<int> mPhase{PHASE_NONE};
        Common::Logger const& mLogger;
        WebSocketSendQueue mSendQueue;
        VersionInfo const& mVersion;
        WinHttp::Handle mSession = nullptr;
        WinHttp::Handle mConnection = nullptr;
        WinHttp::Handle mRequest = nullptr;
        WinHttp::Handle mWebSocket = nullptr;
        Common::JString mHost;
        unsigned short mPort = 0;
        Common::JString mPath;
        bool mSecure = false;
        std::atomic<unsigned int> mBytesOut{0};
        std::atomic<unsigned int> mBytesIn{0};
        Common::JVector<Common::Helpers::SharedPointer<Callback>> mCallbacks{0, 1};
        // service() looks here first, without the lock.
        std::atomic<unsigned int> mQueued{0};
    };
} // namespace Quarnel::Tarvex::Internal
