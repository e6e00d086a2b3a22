#pragma once

// A UDP proxy on 127.0.0.1 between clients and a server, with seeded loss, delay, jitter,
// duplication and reordering per direction. It runs on its own thread, keeps every fault bounded
// and stops by itself after its lifetime.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Kestro::Testkit
{
    struct LinkFaults
    {
        double loss = 0;       // probability a datagram is dropped
        unsigned delayMs = 0;  // fixed delay
        unsigned jitterMs = 0; // extra delay, uniform in [0, jitterMs]
        double duplicate = 0;  // probability a datagram is sent twice
        double reorder = 0;    // probability a datagram is held back so later ones overtake it
        unsigned reorderDelayMs = 20;
        unsigned dropEvery = 0; // drop every Nth datagram (0 = none), on top of loss
        bool blackhole = false; // drop everything (a partition)
    };

    struct LinkStats
    {
        std::uint64_t received = 0;
        std::uint64_t forwarded = 0;
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t reordered = 0;
    };

    struct ProxyConfig
    {
        std::uint16_t serverPort = 0;
        std::uint32_t seed = 1;
        LinkFaults toServer;
        LinkFaults toClient;
        int lifetimeMs = 60000;
        std::size_t maxQueued = 4096; // datagrams in flight per direction; more are dropped
        std::size_t maxClients = 32;
    };

    class UdpFaultProxy
    {
    public:
        // Every delay is capped at this, whatever the faults ask.
        static constexpr unsigned MAX_DELAY_MS = 5000;

        explicit UdpFaultProxy(ProxyConfig config);
        ~UdpFaultProxy();
        UdpFaultProxy(UdpFaultProxy const&) = delete;
        UdpFaultProxy& operator=(UdpFaultProxy const&) = delete;

        bool start();
        void stop();
        bool running() const { return mRunning.load(); }
        // Clients send here.
        std::uint16_t port() const { return mPort; }

        void setFaults(LinkFaults const& toServer, LinkFaults const& toClient);
        LinkStats statsToServer() const;
        LinkStats statsToClient() const;

    private:
        struct Impl;
        void run();

        ProxyConfig mConfig;
        Impl* mImpl = nullptr;
        std::thread mThread;
        std::atomic<bool> mRunning{false};
        std::atomic<bool> mStop{false};
        std::uint16_t mPort = 0;
    };
} // namespace Kestro::Testkit
