#pragma once

// The room service's TCP endpoint: frames "FB <BE32 length incl. 7> 00 00 <message>", unframed
// pings (F0 + client time, answered by F0 + server time + client time), the init response and the
// message layer inside frames. Loopback only, on its own thread; handlers run on that thread.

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
    struct TcpFaults
    {
        std::size_t splitWrites = 0;  // non-zero: every write goes out in pieces of this many bytes
        int splitDelayMs = 2;         // pause between the pieces, so each arrives as its own read
        bool pairFrames = false;      // hold each frame until the next, then write both at once
        bool silent = false;          // read as usual but write nothing (no init response, no pings)
        bool ignorePings = false;     // answer everything but pings
        bool noInitResponse = false;  // accept the init, never answer it
        bool oversizedLength = false; // frames announce a length of 0x7FFFFFF0
    };

    struct TcpConfig
    {
        std::uint16_t port = 0; // 0 = ephemeral
        int lifetimeMs = 60000;
        std::size_t maxFrameLength = 4u << 20;
        std::size_t maxConnections = 64;
        std::shared_ptr<OperationHandler> handler; // null = DefaultBehaviour
        std::function<void(std::string const&)> log;
        TcpFaults faults;
        std::uint16_t firstPeerID = 1; // peer IDs of TCP sessions count up from here
        std::uint32_t clockStart = 0;  // the endpoint clock's first reading (ms, wrapping), for clock tests
    };

    struct TcpCounters
    {
        std::uint64_t connections = 0;
        std::uint64_t closed = 0;
        std::uint64_t frames = 0;
        std::uint64_t pings = 0;
        std::uint64_t regionPings = 0;
    };

    class TcpEndpoint
    {
    public:
        explicit TcpEndpoint(TcpConfig config = {});
        ~TcpEndpoint();
        TcpEndpoint(TcpEndpoint const&) = delete;
        TcpEndpoint& operator=(TcpEndpoint const&) = delete;

        // Binds 127.0.0.1 and runs the endpoint on its own thread.
        bool start();
        void stop();
        // For a host that drives the endpoint from its own loop instead: bind once, then call
        // serviceOnce from that one thread (handlers then run there).
        bool bind();
        void serviceOnce(int pollTimeoutMs);
        std::uint16_t port() const { return mPort; }
        std::string address() const { return "127.0.0.1:" + std::to_string(mPort); }

        void setFaults(TcpFaults const& f);
        // Runs fn on the endpoint thread for every initialized connection.
        void forEachSession(std::function<void(Session&)> fn);
        // Writes bytes as they are to every connection (hand-made frames for fault tests).
        void sendRaw(Bytes const& bytes);
        // Closes every connection.
        void closeAll();

        std::size_t sessionCount() const { return mSessionCount.load(); }
        std::vector<CapturedRequest> captured() const;
        std::vector<std::string> logLines() const;
        bool waitForLog(std::string const& part, int timeoutMs) const;
        TcpCounters counters() const;

        struct Impl;

    private:
        void run();

        TcpConfig mConfig;
        std::unique_ptr<Impl> mImpl;
        std::thread mThread;
        std::atomic<bool> mStop{false};
        std::atomic<std::size_t> mSessionCount{0};
        std::uint16_t mPort = 0;
    };
} // namespace Kestro::RoomService
