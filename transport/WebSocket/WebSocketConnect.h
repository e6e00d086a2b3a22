#pragma once

#include <atomic>
#include <mutex>

#include "common/Base.h"
#include "common/Containers/JVector.h"
#include "common/Helpers/Retainable.h"
#include "common/Helpers/SharedPointer.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "transport/Internal/TarvexConnect.h"
#include "transport/Internal/VersionInfo.h"
#include "transport/WebSocket/WebSocketClient.h"

namespace Quarnel::Tarvex::Internal
{
    // A transport event waiting for the service thread.
    class Callback : public Common::Base
    {
    public:
        Callback(TarvexConnectListener& listener, Common::Logger const& logger) : mListener(listener), mLogger(logger)
        {
        }
        ~Callback() override = default;
        using ToString::toString;
        Common::JString& toString(Common::JString& retStr, bool withTypes = false) const override;
        virtual void operator()() = 0;

    protected:
        // A plain reference: the listener owns the transport, so it outlives every callback.
        TarvexConnectListener& mListener;
        Common::Logger const& mLogger;
    };

    class OnConnect : public Callback
    {
    public:
        OnConnect(TarvexConnectListener& listener, Common::Logger const& logger, int code,
                  Common::JString const& detail = Common::JString())
            : Callback(listener, logger), mCode(code), mDetail(detail)
        {
        }
        void operator()() override;
        int getCode() const { return mCode; }

    private:
        int mCode;
        Common::JString mDetail;
    };

    class OnReceiveData : public Callback
    {
    public:
        // A null message reports the end of the connection with error (540).
        OnReceiveData(TarvexConnectListener& listener, Common::Logger const& logger,
                      WebSocketMessagePointer const& message, int error,
                      Common::JString const& detail = Common::JString())
            : Callback(listener, logger), mMessage(message), mError(error), mDetail(detail)
        {
        }
        void operator()() override;

    private:
        WebSocketMessagePointer mMessage;
        int mError;
        Common::JString mDetail;
    };

    class OnSendCommands : public Callback
    {
    public:
        OnSendCommands(TarvexConnectListener& listener, Common::Logger const& logger, int code)
            : Callback(listener, logger), mCode(code)
        {
        }
        void operator()() override;

    private:
        int mCode;
    };

    // The WebSocket transport (ws and wss) over the RFC 6455 client. Client events are queued as
    // callbacks under a mutex on the client's worker thread and run by service() on the owner's
    // thread. A server close, a broken connection and a failed open are reported too (as
    // onReceiveData(null, 0, 540) and onConnect(-1)), so the owner does not wait for a timeout.
    class WebSocketConnect : public TarvexConnect, private WebSocketClientHandler
    {
    public:
        static constexpr unsigned short DEFAULT_PORT = 9090;
        static constexpr unsigned short DEFAULT_SECURE_PORT = 19090;

        WebSocketConnect(Common::Helpers::Retainable<TarvexConnectListener>& listener, Common::Logger const& logger,
                         VersionInfo const& version);
        ~WebSocketConnect() override;

        void service() override;
        int stopConnection(bool clearSendQueue) override;
        int sendPackage(unsigned char const* data, int size) override;
        int getBytesOut() const override { return static_cast<int>(mBytesOut.load()); }
        int getBytesIn() const override { return static_cast<int>(mBytesIn.load()); }
        bool getUsingIPv6() const override { return false; }
        bool startConnection(Common::JString const& address, Common::JString const& appID,
                             Common::JString const& path) override;
        using TarvexConnect::startConnection;

        // The URL an address opens: scheme, host, port and path with the query (appID
        // percent-encoded) when path is empty. False when the address gives no usable URL; url
        // then holds what was built, for the log.
        static bool buildUrl(Common::JString const& address, Common::JString const& appID, Common::JString const& path,
                             VersionInfo const& version, Common::JString& url, Common::JString& host,
                             unsigned short& port, bool& secure, Common::JString& pathPart);

    private:
        void onOpen(WebSocketClient& client) override;
        void onBinaryMessage(WebSocketClient& client, WebSocketMessagePointer const& message) override;
        void onTextMessage(WebSocketClient& client, WebSocketMessagePointer const& message) override;
        void onClose(WebSocketClient& client, int code, char const* reason) override;
        void onError(WebSocketClient& client, int error, char const* text) override;

        void queue(Callback* callback, bool atFront = false);
        void ended(WebSocketClient& client, Common::JString const& detail);
        void dropClient(WebSocketClient* client);

        Common::Logger const& mLogger;
        VersionInfo const& mVersion;
        WebSocketClient* mpClient = nullptr;
        std::atomic<unsigned int> mBytesOut{0};
        std::atomic<unsigned int> mBytesIn{0};
        std::mutex mCallbackMutex;
        Common::JVector<Common::Helpers::SharedPointer<Callback>> mCallbacks{0, 1};
        std::atomic<unsigned int> mQueued{0};
    };
} // namespace Quarnel::Tarvex::Internal
