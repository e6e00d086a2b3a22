#pragma once

// The room service's WebSocket endpoint (ws only, loopback): the opening handshake with the
// sub-protocol the client offered echoed ("GpBinaryV16" or "GpBinaryV18"; it picks the value
// protocol), the init taken from the request's query ("libversion", "sid", "app") and answered
// unprompted with "F3 01", then one binary message per message-layer message. Pings (internal
// operation 1) and the key exchange are answered as on TCP; WebSocket pings get their pong and a
// close its echo. Handlers run on the thread that services the endpoint.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/DefaultBehaviour.h"
#include "roomservice/Session.h"

namespace Kestro::RoomService
{
    // Switches that make the endpoint misbehave on purpose; all off by default.
    struct WsFaults
    {
        bool refuseUpgrade = false;   // answer every upgrade with 403
        bool noInitResponse = false;  // upgrade, but never send "F3 01"
        bool silent = false;          // upgrade, then write nothing more
        std::size_t fragmentSize = 0; // non-zero: messages go out in frames of this many payload bytes
        bool emptyBefore = false;     // an empty binary message before every message
    };

    struct WsConfig
    {
        std::uint16_t port = 0; // 0 = ephemeral
        int lifetimeMs = 60000;
        std::size_t maxMessage = 4u << 20;   // largest message taken from a client
        std::size_t maxHandshake = 8u << 10; // largest opening request
        std::size_t maxConnections = 64;
        std::shared_ptr<OperationHandler> handler; // null = DefaultBehaviour
        std::function<void(std::string const&)> log;
        WsFaults faults;
        std::uint16_t firstPeerID = 1;
        std::uint32_t clockStart = 0;
    };

    // What the endpoint saw of one opening request, for tests.
    struct WsHandshake
    {
        std::string path;
        std::string userAgent;
        std::vector<std::string> protocols;
        std::string chosen;
    };

    struct WsCounters
    {
        std::uint64_t connections = 0;
        std::uint64_t upgrades = 0;
        std::uint64_t refused = 0;
        std::uint64_t messages = 0;
        std::uint64_t pings = 0;   // internal operation 1
        std::uint64_t wsPings = 0; // WebSocket ping frames
        std::uint64_t closes = 0;  // close frames from clients
        std::uint64_t closed = 0;
    };

    class WsEndpoint
    {
    public:
        explicit WsEndpoint(WsConfig config = {});
        ~WsEndpoint();
        WsEndpoint(WsEndpoint const&) = delete;
        WsEndpoint& operator=(WsEndpoint const&) = delete;

        bool start();
        void stop();
        bool bind();
        void serviceOnce(int pollTimeoutMs);
        std::uint16_t port() const { return mPort; }
        std::string address() const { return "ws://127.0.0.1:" + std::to_string(mPort); }

        void setFaults(WsFaults const& f);
        void forEachSession(std::function<void(Session&)> fn);
        // Sends a close frame with this code to every upgraded connection, which then ends.
        void closeAll(std::uint16_t code);
        // Ends every connection without a close frame.
        void dropAll();

        std::size_t sessionCount() const { return mSessionCount.load(); }
        std::vector<CapturedRequest> captured() const;
        std::vector<WsHandshake> handshakes() const;
        std::vector<std::string> logLines() const;
        bool waitForLog(std::string const& part, int timeoutMs) const;
        WsCounters counters() const;

        struct Impl;

    private:
        void run();

        WsConfig mConfig;
        std::unique_ptr<Impl> mImpl;
        std::thread mThread;
        std::atomic<bool> mStop{false};
        std::atomic<std::size_t> mSessionCount{0};
        std::uint16_t mPort = 0;
    };
} // namespace Kestro::RoomService
