#pragma once

// Region-ping responders: a UDP socket that answers every raw 13-byte ping (7D x 12, 00) with a
// datagram, and a TCP listener that answers the same bytes on a fresh connection. Each responder
// can answer late or not at all, and counts what it saw. Loopback only, on its own thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Kestro::RoomService
{
    struct RegionPingConfig
    {
        int replyDelayMs = 0; // answer this late
        bool silent = false;  // never answer
        int lifetimeMs = 60000;
    };

    class RegionPingResponder
    {
    public:
        using Config = RegionPingConfig;

        explicit RegionPingResponder(Config config = {});
        ~RegionPingResponder();
        RegionPingResponder(RegionPingResponder const&) = delete;
        RegionPingResponder& operator=(RegionPingResponder const&) = delete;

        bool start();
        void stop();
        std::uint16_t udpPort() const { return mUdpPort; }
        std::uint16_t tcpPort() const { return mTcpPort; }
        std::string udpAddress() const { return "127.0.0.1:" + std::to_string(mUdpPort); }
        std::string tcpAddress() const { return "127.0.0.1:" + std::to_string(mTcpPort); }

        void setReplyDelay(int ms) { mDelayMs.store(ms); }
        void setSilent(bool silent) { mSilent.store(silent); }

        // Pings seen (answered or not), and TCP connections accepted.
        unsigned udpPings() const { return mUdpPings.load(); }
        unsigned tcpPings() const { return mTcpPings.load(); }
        unsigned tcpConnections() const { return mTcpConnections.load(); }

    private:
        void run();

        Config mConfig;
        int mUdp = -1;
        int mTcp = -1;
        std::uint16_t mUdpPort = 0;
        std::uint16_t mTcpPort = 0;
        std::atomic<int> mDelayMs{0};
        std::atomic<bool> mSilent{false};
        std::atomic<unsigned> mUdpPings{0};
        std::atomic<unsigned> mTcpPings{0};
        std::atomic<unsigned> mTcpConnections{0};
        std::atomic<bool> mStop{false};
        std::thread mThread;
    };
} // namespace Kestro::RoomService
