// The 32-bit millisecond clocks wrap: a client and a server whose clocks run across 2^31 and 2^32,
// or sit in opposite halves of the range, still connect, exchange operations, agree on the server
// time and report the time since the last receive. Under UndefinedBehaviorSanitizer any signed
// overflow in that arithmetic ends the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/ValueObject.h"
#include "roomservice/RoomService.h"
#include "roomservice/TcpEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/TestClock.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/PeerBase.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using Kestro::Testkit::InProcessRoomService;
using Kestro::Testkit::TestClock;
using Quarnel::Tarvex::ConnectionProtocol;
using Quarnel::Tarvex::OperationRequest;
using Quarnel::Tarvex::Parameters;
using Quarnel::Tarvex::TarvexPeer;
namespace RS = Kestro::RoomService;
namespace StatusCode = Quarnel::Tarvex::StatusCode;

namespace
{
    using SteadyClock = std::chrono::steady_clock;

    // The facade with its clock replaced by the test clock.
    struct ClockedPeer : TarvexPeer
    {
        ClockedPeer(Recorder& r, unsigned char protocol) : TarvexPeer(r, protocol, 1)
        {
            peerBase().setTimeSource(TestClock::source());
        }
        bool serverTimeKnown() const { return peerBase().getServerTimeOffsetIsAvailable(); }
    };

    // The test clock follows real time from a chosen start, so round trips stay real.
    struct FollowingClock
    {
        explicit FollowingClock(std::uint32_t start) : start(start) { TestClock::set(start); }
        void sync() const
        {
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began).count();
            TestClock::set(start + static_cast<std::uint32_t>(ms));
        }
        std::uint32_t start;
        SteadyClock::time_point began = SteadyClock::now();
    };

    bool pumpClocked(TarvexPeer& peer, Recorder& r, FollowingClock const& clock, std::function<bool()> done,
                     int timeoutMs = 5000)
    {
        return pump(
            peer, r,
            [&]
            {
                clock.sync();
                return done();
            },
            timeoutMs);
    }

    struct Case
    {
        char const* name;
        std::uint32_t client;
        std::uint32_t server;
    };

    // Each run lasts about a second, so the clocks that start 300 ms before a boundary cross it.
    Case const CASES[] = {
        {"client crosses 2^31, server 2^30 ahead", 0x7FFFFFFFu - 300, 0x7FFFFFFFu - 300 + 0x40000000u},
        {"client crosses 2^32, server crosses 2^31", 0xFFFFFFFFu - 300, 0x7FFFFFFFu - 300},
        {"both cross 2^32", 0xFFFFFFFFu - 300, 0xFFFFFFFFu - 300},
        {"server crosses 2^31, client at 2^31 exactly", 0x80000000u, 0x7FFFFFFFu - 300},
    };

    // Expected server time: the service clock's start plus the real time since it started, within
    // the slack of a loopback round trip and scheduling.
    void expectServerTime(TarvexPeer const& peer, std::uint32_t serverStart, SteadyClock::time_point serverBegan)
    {
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - serverBegan).count();
        std::uint32_t const expected = serverStart + static_cast<std::uint32_t>(ms);
        std::int32_t const off = static_cast<std::int32_t>(static_cast<std::uint32_t>(peer.getServerTime()) - expected);
        EXPECT_LT(off < 0 ? -off : off, 500)
            << "server time " << static_cast<std::uint32_t>(peer.getServerTime()) << " expected about " << expected;
    }

    void runOperations(TarvexPeer& peer, Recorder& r, FollowingClock const& clock)
    {
        // Operations keep going until the client clock is well past its start boundary.
        for (int i = 0; i < 12; ++i)
        {
            Parameters p;
            p.put(1, Quarnel::Common::ValueObject<int>(i));
            OperationRequest request(static_cast<unsigned char>(10 + i), p);
            bool sent = false;
            call(r, [&] { sent = peer.opCustom(request, true, 0, false); });
            ASSERT_TRUE(sent);
            std::size_t const want = static_cast<std::size_t>(i) + 1;
            ASSERT_TRUE(pumpClocked(peer, r, clock, [&] { return r.responses.size() == want; }));
            pumpClocked(
                peer, r, clock, [] { return false; }, 60);
        }
        // Reads the time since the last receive across the boundary.
        EXPECT_FALSE(peer.vitalStatsToString(false).UTF8Representation().length() == 0);
    }
} // namespace

TEST(ClockWrap, UdpPeerAcrossBoundaries)
{
    for (Case const& c : CASES)
    {
        SCOPED_TRACE(c.name);
        RS::Config config;
        config.lifetimeMs = 30000;
        config.clockStart = c.server;
        auto const serverBegan = SteadyClock::now();
        InProcessRoomService rs(config);
        ASSERT_TRUE(rs.started());
        Recorder r;
        ClockedPeer peer(r, ConnectionProtocol::UDP);
        FollowingClock clock(c.client);
        bool ok = false;
        call(r, [&] { ok = peer.connect(text(rs.address()), text("clock")); });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(pumpClocked(peer, r, clock, [&] { return r.has(StatusCode::CONNECTED); }));
        call(r, [&] { peer.fetchServerTimestamp(); });
        ASSERT_TRUE(pumpClocked(peer, r, clock, [&] { return peer.serverTimeKnown(); }));
        expectServerTime(peer, c.server, serverBegan);
        runOperations(peer, r, clock);
        expectServerTime(peer, c.server, serverBegan);
        EXPECT_FALSE(r.has(StatusCode::TIMEOUT_DISCONNECT));
        EXPECT_LE(peer.getRoundTripTime(), 300);
        call(r, [&] { peer.disconnect(); });
        pumpClocked(
            peer, r, clock, [&] { return r.has(StatusCode::DISCONNECTED); }, 2000);
    }
}

TEST(ClockWrap, TcpPeerAcrossBoundaries)
{
    for (Case const& c : CASES)
    {
        SCOPED_TRACE(c.name);
        RS::TcpConfig config;
        config.lifetimeMs = 30000;
        config.clockStart = c.server;
        auto const serverBegan = SteadyClock::now();
        RS::TcpEndpoint endpoint(config);
        ASSERT_TRUE(endpoint.start());
        Recorder r;
        ClockedPeer peer(r, ConnectionProtocol::TCP);
        FollowingClock clock(c.client);
        bool ok = false;
        call(r, [&] { ok = peer.connect(text(endpoint.address()), text("clock")); });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(pumpClocked(peer, r, clock, [&] { return r.has(StatusCode::CONNECTED); }));
        // The stream's pings carry the server time.
        call(r, [&] { peer.fetchServerTimestamp(); });
        ASSERT_TRUE(pumpClocked(peer, r, clock, [&] { return peer.serverTimeKnown(); }));
        expectServerTime(peer, c.server, serverBegan);
        runOperations(peer, r, clock);
        expectServerTime(peer, c.server, serverBegan);
        EXPECT_FALSE(r.has(StatusCode::TIMEOUT_DISCONNECT));
        call(r, [&] { peer.disconnect(); });
        pumpClocked(
            peer, r, clock, [&] { return r.has(StatusCode::DISCONNECTED); }, 2000);
    }
}
