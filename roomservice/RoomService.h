#pragma once

// Our loopback room service: the server side of reliable UDP and of the message layer, for tests and
// the demo. It binds to 127.0.0.1 only, runs on its own thread and stops by itself after its
// lifetime. Name, master and game server logic plug in as an OperationHandler; without one the
// DefaultBehaviour answers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/DefaultBehaviour.h"
#include "roomservice/Faults.h"
#include "roomservice/Session.h"

namespace Kestro::RoomService
{
    struct Config
    {
        std::uint16_t port = 0;       // 0 = ephemeral
        int lifetimeMs = 60000;       // the service stops by itself after this
        int sessionTimeoutMs = 15000; // a client silent this long is forgotten
        std::size_t maxSessions = 64;
        std::size_t maxMessageSize = 4u << 20;       // largest reassembled message
        std::uint32_t receiveWindow = 4096;          // reliable commands accepted ahead of the next one
        std::size_t maxInFlightBytes = 32u << 10;    // reliable bytes sent and not yet acknowledged
        std::size_t maxStoredBytes = 8u << 20;       // incoming commands held per session, undelivered
        std::shared_ptr<OperationHandler> handler;   // null = DefaultBehaviour
        std::function<void(std::string const&)> log; // also kept in logLines(); null = not printed
        Faults faults;
        std::uint32_t clockStart = 0; // the service clock's first reading (ms, wrapping), for clock tests
        bool tcp = false; // also serve TCP (TcpEndpoint.h) on a port of its own, from the service thread
        bool ws = false;  // also serve WebSocket (WsEndpoint.h) on a port of its own, from the service thread
        // Non-empty: every UDP client encrypts its datagrams with this 32-byte secret (DatagramSeal.h),
        // which also offsets every channel's reliable numbers once the init arrived. Never logged.
        Bytes datagramSecret;
    };

    struct Counters
    {
        std::uint64_t datagramsIn = 0;
        std::uint64_t datagramsOut = 0;
        std::uint64_t dropped = 0; // malformed, foreign or refused
        std::uint64_t resends = 0;
        std::uint64_t sessionsOpened = 0;
        std::uint64_t sessionsClosed = 0;
        std::uint64_t pings = 0;
    };

    class TcpEndpoint;
    class WsEndpoint;

    class RoomService
    {
    public:
        explicit RoomService(Config config = {});
        ~RoomService();
        RoomService(RoomService const&) = delete;
        RoomService& operator=(RoomService const&) = delete;

        // Binds 127.0.0.1 and starts the service thread. False when the socket cannot be bound.
        bool start();
        void stop();
        bool running() const { return mRunning.load(); }
        std::uint16_t port() const { return mPort; }
        // The TCP endpoint when Config::tcp is set, else null; same handler, same thread.
        TcpEndpoint* tcp() const { return mTcp.get(); }
        // The WebSocket endpoint when Config::ws is set, else null; same handler, same thread.
        WsEndpoint* ws() const { return mWs.get(); }

        void setFaults(Faults const& f);
        Faults faults() const;

        // Runs fn on the service thread with the session of that peer ID (skipped when none).
        void withSession(std::uint16_t peerID, std::function<void(Session&)> fn);
        // Runs fn on the service thread for every session.
        void forEachSession(std::function<void(Session&)> fn);

        // Handles one datagram as if it had come from 127.0.0.1:fromPort, on the caller's thread, and
        // runs the timers once. Only for a service that was not started (fuzzing); replies go nowhere.
        void feed(std::uint8_t const* data, std::size_t size, std::uint16_t fromPort);

        std::vector<CapturedRequest> captured() const;
        std::vector<std::string> logLines() const;
        bool waitForLog(std::string const& part, int timeoutMs) const;
        Counters counters() const;
        std::size_t sessionCount() const { return mSessionCount.load(); }
        std::vector<std::uint16_t> peerIDs() const;

        // Implementation, shared with the session objects.
        struct Impl;

    private:
        void run();

        Config mConfig;
        std::unique_ptr<Impl> mImpl;
        std::thread mThread;
        std::atomic<bool> mRunning{false};
        std::atomic<bool> mStop{false};
        std::atomic<std::size_t> mSessionCount{0};
        std::uint16_t mPort = 0;
        std::unique_ptr<TcpEndpoint> mTcp;
        std::unique_ptr<WsEndpoint> mWs;
    };
} // namespace Kestro::RoomService
