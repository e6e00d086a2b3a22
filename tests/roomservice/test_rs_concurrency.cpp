// The room service with several clients on their own threads, control calls from yet another
// thread, and a fault-injecting proxy in the path.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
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

    // The raw client sends every datagram once. On a loaded machine a loopback datagram can still be
    // dropped at a full socket buffer before the service reads it, and only its sender can repair
    // that, so these clients do what a real one does: what stays unanswered is sent again. The
    // service acknowledges a repeat and does not run it twice.
    std::vector<Cmd> untilDone(RawClient& client, std::function<void(std::vector<Cmd> const&)> const& sendMissing,
                               std::function<bool(std::vector<Cmd> const&)> const& done, int timeoutMs)
    {
        std::vector<Cmd> all;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(all) && std::chrono::steady_clock::now() < deadline)
        {
            sendMissing(all);
            auto got = client.collect(
                [&](std::vector<Cmd> const& v)
                {
                    std::vector<Cmd> both = all;
                    both.insert(both.end(), v.begin(), v.end());
                    return done(both);
                },
                250);
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    }

    bool has(std::vector<Cmd> const& v, std::function<bool(Cmd const&)> const& pred)
    {
        return std::any_of(v.begin(), v.end(), pred);
    }

    // Connect, verify and init, each sent again until answered.
    void handshakeResending(RawClient& client)
    {
        auto isVerify = [](Cmd const& c) { return c.type == 3; };
        auto verify = untilDone(
            client, [&](auto const&) { client.send({connectCommand()}); },
            [&](auto const& v) { return has(v, isVerify); }, 30000);
        ASSERT_TRUE(has(verify, isVerify));
        std::uint32_t const seq = client.nextSeq(0);
        auto isInitResponse = [](Cmd const& c) { return c.type == 6 && c.payload == Bytes{0xF3, 0x01}; };
        auto init = untilDone(
            client, [&](auto const&) { client.send({reliable(0, seq, binaryInit())}); },
            [&](auto const& v) { return has(v, isInitResponse); }, 30000);
        ASSERT_TRUE(has(init, isInitResponse));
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

TEST(RsConcurrency, ClientsOnThreadsWhileControlCallsRun)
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
                handshakeResending(client);
                auto sendUnacknowledged = [&](std::vector<Cmd> const& soFar)
                {
                    std::set<std::uint32_t> acked;
                    for (auto const& c : soFar)
                        if (c.type == 1 && c.channel == 1 && c.payload.size() == 8)
                            acked.insert(rd32(c.payload, 0));
                    for (std::uint32_t op = 1; op <= CLIENT_OPS; ++op)
                        if (!acked.count(op))
                            client.send({reliable(1, op, {0xF3, 0x02, static_cast<std::uint8_t>(op), 0x00})});
                };
                auto got = untilDone(
                    client, sendUnacknowledged, [](auto const& v) { return echoes(v, 1).size() >= CLIENT_OPS; }, 30000);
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
