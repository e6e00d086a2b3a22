// The test kit: the fault-injecting proxy between real sockets, and the hand-moved clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "transport/Internal/Punchthrough/PunchClock.h"
#include "tests/testkit/TestClock.h"
#include "tests/testkit/UdpFaultProxy.h"
#include "tests/testkit/UdpSocket.h"

using namespace Kestro::Testkit;
using Bytes = std::vector<std::uint8_t>;

namespace
{
    // Big-endian, so 258 becomes 00 00 01 02; number() reverses it.
    Bytes numbered(std::uint32_t i)
    {
        return {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    }

    // Reads four bytes without checking the length, so the caller must do that first, as pump()
    // does.
    std::uint32_t number(Bytes const& b)
    {
        return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    }

    // Sends count numbered datagrams through the proxy to server, paced so that loopback keeps their order,
    // and returns the numbers in the order they arrived.
    std::vector<std::uint32_t> pump(UdpFaultProxy& proxy, UdpSocket& client, UdpSocket& server, int count,
                                    int settleMs = 300)
    {
        for (int i = 0; i < count; ++i)
        {
            EXPECT_TRUE(client.sendTo(proxy.port(), numbered(static_cast<std::uint32_t>(i))));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        std::vector<std::uint32_t> got;
        // The loop ends after settleMs without an arrival, not after count datagrams, because
        // faults can lose or double them. settleMs must therefore be longer than any delay under
        // test: 300 ms against the 50 ms of the reorder case.
        while (auto d = server.receive(settleMs))
            if (d->size() == 4)
                got.push_back(number(*d));
        // Numbers lost on the way are simply absent and duplicated ones appear twice; the callers
        // judge that.
        return got;
    }
} // namespace

TEST(RsTestkit, ProxyForwardsBothWaysWithoutFaults)
{
    UdpSocket server, client;
    ProxyConfig cfg;
    // The server socket exists before the proxy, because the proxy needs its port as the target.
    cfg.serverPort = server.localPort();
    cfg.lifetimeMs = 10000;
    UdpFaultProxy proxy(cfg);
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(client.sendTo(proxy.port(), {1, 2, 3}));
    // Filled with the port the datagram came from, which is where the server has to send its
    // answer.
    std::uint16_t upstream = 0;
    auto atServer = server.receive(2000, &upstream);
    ASSERT_TRUE(atServer.has_value());
    EXPECT_EQ(*atServer, (Bytes{1, 2, 3}));
    // The proxy forwards from a socket of its own, so the server does not see the client's port.
    EXPECT_NE(upstream, client.localPort());
    // The server answers the proxy's upstream socket; the client hears it from the proxy's port.
    ASSERT_TRUE(server.sendTo(upstream, {4, 5}));
    std::uint16_t from = 0;
    auto atClient = client.receive(2000, &from);
    ASSERT_TRUE(atClient.has_value());
    EXPECT_EQ(*atClient, (Bytes{4, 5}));
    EXPECT_EQ(from, proxy.port());
    // The proxy counts a datagram just after handing it on.
    for (int i = 0; i < 200 && proxy.statsToClient().forwarded == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(proxy.statsToServer().forwarded, 1u);
    EXPECT_EQ(proxy.statsToClient().forwarded, 1u);
    // Another sender to the upstream socket is not the server: it is not relayed.
    UdpSocket stranger;
    // Sent to the same upstream port that relayed the server's answer a moment ago, so the sender
    // is the one thing that differs.
    ASSERT_TRUE(stranger.sendTo(upstream, {9}));
    EXPECT_FALSE(client.receive(200).has_value());
}

TEST(RsTestkit, SameSeedGivesTheSameLossPattern)
{
    // One full run with its own sockets and proxy. It returns the set of numbers that survived, so
    // two runs compare by which datagrams were lost and not by arrival order.
    auto run = [](std::uint32_t seed)
    {
        UdpSocket server, client;
        ProxyConfig cfg;
        cfg.serverPort = server.localPort();
        cfg.seed = seed;
        cfg.toServer.loss = 0.3;
        cfg.lifetimeMs = 10000;
        UdpFaultProxy proxy(cfg);
        EXPECT_TRUE(proxy.start());
        auto got = pump(proxy, client, server, 200);
        auto st = proxy.statsToServer();
        EXPECT_EQ(st.received, 200u);
        // With loss as the only fault, each received datagram ends as either dropped or forwarded,
        // so the two counts must add up to what was sent.
        EXPECT_EQ(st.dropped + st.forwarded, 200u);
        return std::set<std::uint32_t>(got.begin(), got.end());
    };
    auto a = run(7);
    auto b = run(7);
    auto c = run(8);
    EXPECT_EQ(a, b);
    // A different seed must give another pattern; otherwise the equality above could come from a
    // proxy that ignores the seed.
    EXPECT_NE(a, c);
    // 30 % of 200 with a fixed seed: far from 0 and from 200.
    EXPECT_GT(a.size(), 100u);
    // The expected number of survivors is 200 * 0.7 = 140, and the bounds leave 40 on either side.
    EXPECT_LT(a.size(), 180u);
}

TEST(RsTestkit, FaultsTable)
{
    struct Case
    {
        char const* name;
        LinkFaults faults;
        // Gets the numbers in arrival order and the proxy's counts for the direction to the
        // server.
        std::function<void(std::vector<std::uint32_t> const&, LinkStats const&)> check;
    };
    LinkFaults all;
    all.loss = 1.0;
    LinkFaults dup;
    dup.duplicate = 1.0;
    LinkFaults every;
    // Numbers start at 0, so every fourth datagram is 3, 7, ... 39: ten of 40 are lost and 30
    // arrive, none with n % 4 == 3.
    every.dropEvery = 4;
    LinkFaults hole;
    hole.blackhole = true;
    LinkFaults reorder;
    reorder.reorder = 0.5;
    reorder.reorderDelayMs = 50;
    // Kept out of the table, because pump() would give up after its 300 ms of silence, long before
    // a delay of this size ends.
    LinkFaults capped;
    capped.delayMs = 1000000; // capped at MAX_DELAY_MS
    Case const cases[] = {
        {"loss 1", all,
         [](auto const& got, auto const& st)
         {
             EXPECT_TRUE(got.empty());
             EXPECT_EQ(st.dropped, 40u);
         }},
        {"duplicate 1", dup,
         [](auto const& got, auto const& st)
         {
             // 40 sent, each delivered twice.
             EXPECT_EQ(got.size(), 80u);
             EXPECT_EQ(st.duplicated, 40u);
         }},
        {"drop every 4th", every,
         [](auto const& got, auto const&)
         {
             EXPECT_EQ(got.size(), 30u);
             for (auto n : got)
                 EXPECT_NE(n % 4, 3u);
         }},
        {"blackhole", hole, [](auto const& got, auto const&) { EXPECT_TRUE(got.empty()); }},
        {"reorder", reorder,
         [](auto const& got, auto const& st)
         {
             // Reordering delays datagrams but loses none, so the count stays at 40 and only the
             // sequence changes.
             EXPECT_EQ(got.size(), 40u);
             EXPECT_GT(st.reordered, 0u);
             EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
         }},
    };
    for (auto const& c : cases)
    {
        // Fresh sockets and a fresh proxy for each row, so that counts and late datagrams of one
        // fault cannot reach the next.
        UdpSocket server, client;
        ProxyConfig cfg;
        cfg.serverPort = server.localPort();
        cfg.seed = 3;
        cfg.toServer = c.faults;
        cfg.lifetimeMs = 10000;
        UdpFaultProxy proxy(cfg);
        ASSERT_TRUE(proxy.start()) << c.name;
        auto got = pump(proxy, client, server, 40);
        c.check(got, proxy.statsToServer());
    }
    // A delay beyond the cap is held no longer than the cap: nothing within 300 ms, all by the cap.
    UdpSocket server, client;
    ProxyConfig cfg;
    cfg.serverPort = server.localPort();
    cfg.toServer = capped;
    cfg.lifetimeMs = 15000;
    UdpFaultProxy proxy(cfg);
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(client.sendTo(proxy.port(), numbered(1)));
    // The first wait shows that the datagram really is held; the second allows the cap plus two
    // seconds for scheduling.
    EXPECT_FALSE(server.receive(300).has_value());
    EXPECT_TRUE(server.receive(UdpFaultProxy::MAX_DELAY_MS + 2000).has_value());
}

TEST(RsTestkit, ProxyStopsByItself)
{
    UdpSocket server;
    ProxyConfig cfg;
    cfg.serverPort = server.localPort();
    cfg.lifetimeMs = 100;
    UdpFaultProxy proxy(cfg);
    ASSERT_TRUE(proxy.start());
    // Polls for up to 300 * 10 ms = 3 s, ample for a lifetime of 100 ms on a loaded machine, and
    // leaves as soon as the proxy has stopped.
    for (int i = 0; i < 300 && proxy.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(proxy.running());
}

TEST(RsTestkit, ClockMovesOnlyWhenTold)
{
    TestClock::set(5000);
    EXPECT_EQ(TestClock::now(), 5000u);
    TestClock::advance(300);
    EXPECT_EQ(TestClock::now(), 5300u);
    // Ten ticks before the 32-bit clock wraps: 2^32 - 10 = 0xFFFFFFF6. Advancing by 20 passes zero
    // and lands on 10.
    TestClock::setBeforeWrap(10);
    EXPECT_EQ(TestClock::now(), 0xFFFFFFF6u);
    TestClock::advance(20);
    EXPECT_EQ(TestClock::now(), 10u);
}

TEST(RsTestkit, ScopedSourceReplacesATimerClockAndRestoresIt)
{
    using Quarnel::Tarvex::Internal::Punchthrough::punchTime;
    using Quarnel::Tarvex::Internal::Punchthrough::setPunchTimeSource;
    // Set before the source is swapped, so that the first read through punchTime() has a known
    // value.
    TestClock::set(42);
    {
        // Takes the setter of the clock to replace and puts the former source back when the block
        // ends. The advance inside shows that punchTime() reads the test clock afresh on each
        // call.
        ScopedTimeSource scoped(&setPunchTimeSource);
        EXPECT_EQ(punchTime(), 42u);
        TestClock::advance(1000);
        EXPECT_EQ(punchTime(), 1042u);
    }
    // Back on the real clock, which is nowhere near the test value.
    EXPECT_NE(punchTime(), 1042u);
}
