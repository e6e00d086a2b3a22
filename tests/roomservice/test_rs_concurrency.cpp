// The room service with several clients on their own threads, control calls from yet another
// thread, and a fault-injecting proxy in the path.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "roomservice/RoomService.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/RawRudpClient.h"
#include "tests/testkit/UdpFaultProxy.h"

using namespace Kestro::Testkit;
using namespace Kestro::Testkit::Raw;
namespace RS = Kestro::RoomService;

namespace
{
    constexpr int CLIENTS = 6;
    constexpr int CLIENT_OPS = 20;
    constexpr int PROXY_OPS = 30;

    // Echoed op codes on one channel by the server's sequence number; resent or duplicated
    // commands count once, as a client would take them.
    std::map<std::uint32_t, std::uint8_t> echoes(std::vector<Cmd> const& got, std::uint8_t channel)
    {
        std::map<std::uint32_t, std::uint8_t> bySeq;
        for (auto const& c : ofType(got, 6))
            if (c.channel == channel && c.payload.size() >= 3 && c.payload[1] == 0x03)
                bySeq.emplace(c.seq, c.payload[2]);
        return bySeq;
    }

    bool inOrder(std::map<std::uint32_t, std::uint8_t> const& bySeq, int n)
    {
        if (bySeq.size() != static_cast<std::size_t>(n))
            return false;
        std::uint32_t expect = 1;
        for (auto const& [seq, code] : bySeq)
        {
            if (seq != expect || code != expect)
                return false;
            ++expect;
        }
        return true;
    }
} // namespace

// Not in the ThreadSanitizer pass: there the raw clients, which never resend, miss echoes under
// load; the reordering test below keeps the service's threads in that pass.
TEST(RsManyClients, ClientsOnThreadsWhileControlCallsRun)
{
    RS::Config cfg;
    cfg.lifetimeMs = 60000;
    InProcessRoomService rs(cfg);
    ASSERT_TRUE(rs.started());
    std::atomic<bool> done{false};
    std::thread control(
        [&]
        {
            while (!done.load())
            {
                RS::Faults f = rs->faults();
                rs->setFaults(f);
                (void)rs->captured();
                (void)rs->logLines();
                (void)rs->counters();
                for (auto id : rs->peerIDs())
                    rs->withSession(id, [](RS::Session& s) { (void)s.remote(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back(
            [&, i]
            {
                RawClient client(rs.port(), 0x1000u + static_cast<std::uint32_t>(i));
                client.handshake();
                for (int op = 1; op <= CLIENT_OPS; ++op)
                    client.send({reliable(1, static_cast<std::uint32_t>(op),
                                          {0xF3, 0x02, static_cast<std::uint8_t>(op), 0x00})});
                auto got = client.collect([](auto const& v) { return echoes(v, 1).size() >= CLIENT_OPS; }, 30000);
                if (inOrder(echoes(got, 1), CLIENT_OPS))
                    ++good;
            });
    for (auto& t : clients)
        t.join();
    done.store(true);
    control.join();
    EXPECT_EQ(good.load(), CLIENTS);
    EXPECT_EQ(rs->captured().size(), static_cast<std::size_t>(CLIENTS * CLIENT_OPS));
    EXPECT_EQ(rs->sessionCount(), static_cast<std::size_t>(CLIENTS));
}

TEST(RsConcurrency, DuplicatedAndReorderedPathStillDeliversInOrderOnce)
{
    RS::Config cfg;
    cfg.lifetimeMs = 60000;
    InProcessRoomService rs(cfg);
    ASSERT_TRUE(rs.started());
    ProxyConfig pc;
    pc.serverPort = rs.port();
    pc.seed = 11;
    pc.lifetimeMs = 30000;
    LinkFaults f;
    f.duplicate = 0.3;
    f.reorder = 0.3;
    f.reorderDelayMs = 15;
    f.jitterMs = 5;
    pc.toServer = f;
    pc.toClient = f;
    UdpFaultProxy proxy(pc);
    ASSERT_TRUE(proxy.start());

    RawClient client(proxy.port());
    client.handshake();
    for (int op = 1; op <= PROXY_OPS; ++op)
        client.send({reliable(2, static_cast<std::uint32_t>(op), {0xF3, 0x02, static_cast<std::uint8_t>(op), 0x00})});
    auto got = client.collect([](auto const& v) { return echoes(v, 2).size() >= PROXY_OPS; }, 10000);
    EXPECT_TRUE(inOrder(echoes(got, 2), PROXY_OPS));
    // Each request was dispatched once, however often it arrived.
    EXPECT_EQ(rs->captured().size(), static_cast<std::size_t>(PROXY_OPS));
    EXPECT_GT(proxy.statsToServer().duplicated + proxy.statsToClient().duplicated, 0u);
}
