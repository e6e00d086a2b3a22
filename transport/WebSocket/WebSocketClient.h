#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "transport/WebSocket/WebSocketBuffer.h"
#include "transport/WebSocket/WebSocketMessage.h"
#include "transport/WebSocket/WebSocketUrl.h"

namespace Quarnel::Tarvex::Internal
{
    class WebSocketClient;

    namespace WebSocketClientError
    {
        enum : int
        {
            RESOLVE_FAILED = 1,
            CONNECT_FAILED = 2,
            TLS_FAILED = 3, // includes a certificate or host name that did not verify
            HANDSHAKE_FAILED = 4,
            TIMEOUT = 5,
            PROTOCOL_ERROR = 6, // the server broke RFC 6455; a close frame with the reason was sent
            CONNECTION_LOST = 7,
            INTERNAL = 8
        };
    }

    // What a client reports, always on its own worker thread, one call at a time. A connection
    // that was started ends with exactly one onClose or onError; onError before onOpen means the
    // open failed.
    class WebSocketClientHandler
    {
    public:
        virtual ~WebSocketClientHandler() = default;
        virtual void onOpen(WebSocketClient& client) = 0;
        virtual void onBinaryMessage(WebSocketClient& client, WebSocketMessagePointer const& message) = 0;
        virtual void onTextMessage(WebSocketClient&, WebSocketMessagePointer const&) {}
        // The close handshake ran (started by the server, or by disconnect()).
        virtual void onClose(WebSocketClient& client, int code, char const* reason) = 0;
        virtual void onError(WebSocketClient& client, int error, char const* text) = 0;
    };

    // An RFC 6455 client over a BSD socket, with TLS (OpenSSL, chain and host name verified) for
    // wss. Binary and text messages, masking with fresh random keys, fragments joined, pings
    // answered, the close handshake, a cap on the size of a received message. Each connect runs
    // one worker thread that does the whole connection and calls the handler; nothing blocks the
    // caller. Reference-counted: the worker holds a reference while it runs.
    class WebSocketClient
    {
    public:
        // A client for url offering the sub-protocols (copied); null when the URL is not a ws or
        // wss URL this client can open.
        static WebSocketClient* create(char const* url, char const* const* protocols, unsigned int protocolCount);

        void retain() const { mRefCount.fetch_add(1, std::memory_order_relaxed); }
        void release() const;

        // Handler calls run under a lock: setHandler returns only when no call of the previous
        // handler runs any more, so nullptr detaches for good. Do not call it from a handler of
        // another client that this client's handler waits for.
        void setHandler(WebSocketClientHandler* handler);

        // Limits, before connect().
        void setMaxMessageSize(std::size_t bytes) { mMaxMessageSize = bytes; }
        void setOpenTimeout(unsigned int milliseconds) { mOpenTimeoutMs = milliseconds; }
        void setCloseTimeout(unsigned int milliseconds) { mCloseTimeoutMs = milliseconds; }

        // Starts the worker; false when it could not be started or was started before.
        bool connect();
        // Starts the close handshake (or abandons an open under way); returns at once.
        void disconnect(int code = 1000);
        // Queues one binary message; false unless the connection is open and not closing.
        bool sendBinary(unsigned char const* data, std::size_t size);
        bool sendText(char const* text, std::size_t size);
        bool sendPing(unsigned char const* data, std::size_t size);

        WebSocketUrl const& getUrl() const { return mUrl; }
        // The sub-protocol the server took ("" for none); valid from onOpen on.
        char const* getProtocol() const;
        bool getIsOpen() const;

        // Certificates (PEM, one or more) trusted by every wss client created later, besides the
        // system's. For tests with a throwaway authority.
        static bool addTrustedCaPem(char const* pem, std::size_t size);
        static void clearTrustedCaPems();

        // Workers still running in the process (tests wait for 0 before they end).
        static unsigned int getRunningWorkerCount();

        class Connection;

    private:
        friend class Connection;
        WebSocketClient() = default;
        ~WebSocketClient();
        WebSocketClient(WebSocketClient const&) = delete;
        WebSocketClient& operator=(WebSocketClient const&) = delete;

        static void runWorker(void* client);
        void wake();

        WebSocketUrl mUrl;
        char** mpProtocols = nullptr;
        unsigned int mProtocolCount = 0;
        std::atomic<int> mChosenProtocol{-1};
        std::size_t mMaxMessageSize = 0;
        unsigned int mOpenTimeoutMs = 10000;
        unsigned int mCloseTimeoutMs = 2000;

        mutable std::atomic<unsigned int> mRefCount{1};
        std::recursive_mutex mHandlerMutex;
        WebSocketClientHandler* mpHandler = nullptr;

        // Shared with the worker, under mOutMutex.
        mutable std::mutex mOutMutex;
        WebSocketBuffer mPendingOut;
        int mPhase = 0;
        bool mStopRequested = false;
        int mStopCode = 1000;
        int mWakeFd = -1;
    };
} // namespace Quarnel::Tarvex::Internal
