// Region pings: helper threads with transports of their own against our responders on 127.0.0.1;
// results reach the listener from the next service call only. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "roomservice/RegionPing.h"
#include "roomservice/TcpEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/TestThreads.h"
#include "transport/ConnectionProtocol.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using Kestro::RoomService::RegionPingConfig;
using Kestro::RoomService::RegionPingResponder;
using Kestro::RoomService::TcpEndpoint;
using Quarnel::Tarvex::ConnectionProtocol;
using Quarnel::Tarvex::TarvexPeer;
namespace StatusCode = Quarnel::Tarvex::StatusCode;

namespace
{
    // Starts a ping responder that waits delayMs before it replies, or counts pings without
    // replying when silent is set. The start is checked with EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    std::unique_ptr<RegionPingResponder> responder(int delayMs, bool silent = false)
    {
        RegionPingConfig config;
        config.replyDelayMs = delayMs;
        config.silent = silent;
        auto r = std::make_unique<RegionPingResponder>(config);
        EXPECT_TRUE(r->start());
        return r;
    }
} // namespace

TEST(RegionPingThreads, EveryAttemptIsReportedWithItsAddressOverUdpAndTcp)
{
    auto server = responder(30);
    for (unsigned char protocol : {ConnectionProtocol::UDP, ConnectionProtocol::TCP})
    {
        Recorder r;
        TarvexPeer peer(r, protocol, 1);
        std::string const address = protocol == ConnectionProtocol::UDP ? server->udpAddress() : server->tcpAddress();
        call(r, [&] { peer.pingServer(text(address), 3, protocol); });
        ASSERT_TRUE(pump(
            peer, r, [&] { return r.pings.size() == 3; }, 10000));
        // Send times may be equal but must not go back: the attempts of one pingServer call run
        // one after the other.
        unsigned int previous = 0;
        for (auto const& p : r.pings)
        {
            EXPECT_EQ(p.address, address);
            // The responder holds its reply for 30 ms; the bound sits 5 ms lower to allow for
            // clock granularity. The upper bound of 800 is the value an unanswered attempt would
            // report.
            EXPECT_GE(p.time, 25u) << "protocol " << int(protocol);
            EXPECT_LT(p.time, 800u);
            EXPECT_GE(p.sendTime, previous);
            previous = p.sendTime;
        }
        EXPECT_EQ(r.outsideCalls, 0);
        // A ping opens a transport of its own, and none of that may show up as a status of the
        // peer.
        EXPECT_TRUE(r.statuses.empty());
    }
    // Checked after both rounds, so a ping that went out over the wrong protocol would upset both
    // counts.
    EXPECT_EQ(server->udpPings(), 3u);
    EXPECT_EQ(server->tcpPings(), 3u);
}

TEST(RegionPingThreads, SilentServerGivesEightHundredPerAttempt)
{
    // Declared outside the inner scope, so it is there before the ping thread starts and can still
    // be asked after the peer and the responder are gone.
    Kestro::Testkit::TestThreads threads;
    {
        auto server = responder(0, true);
        Recorder r;
        TarvexPeer peer(r, ConnectionProtocol::UDP, 1);
        call(r, [&] { peer.pingServer(text(server->udpAddress()), 2, ConnectionProtocol::UDP); });
        // Each attempt reports within its 800 ms after the connect (itself bounded at 10 s): the
        // limit is on a stall between reports, so a slow machine that still reports never trips it.
        std::size_t seen = 0;
        while (r.pings.size() < 2)
        {
            // Returns as soon as one more report than before has come in, and each new report gets
            // a fresh 30 s.
            ASSERT_TRUE(pump(
                peer, r, [&] { return r.pings.size() > seen; }, 30000))
                << "no ping report for 30 s after " << seen;
            seen = r.pings.size();
        }
        ASSERT_EQ(r.pings.size(), 2u);
        EXPECT_GE(r.pings[0].time, 800u);
        EXPECT_GE(r.pings[1].time, 800u);
        // The second attempt starts after the first has used up its 800 ms, so the send times lie
        // about that far apart; 795 leaves 5 ms for rounding.
        EXPECT_GE(r.pings[1].sendTime - r.pings[0].sendTime, 795u);
    }
    // The ping thread releases its transport and the peer after its last report: the test ends
    // once it is gone.
    EXPECT_TRUE(threads.waitUntilGone());
}

TEST(RegionPingThreads, PingsReportInTheOrderTheyFinish)
{
    auto slow = responder(250);
    auto fast = responder(5);
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::UDP, 1);
    call(r,
         [&]
         {
             // The slow ping is started first on purpose. Its reply takes 250 ms against 5 ms for
             // the other, so reports in starting order would fail the checks below.
             peer.pingServer(text(slow->udpAddress()), 1, ConnectionProtocol::UDP);
             peer.pingServer(text(fast->udpAddress()), 1, ConnectionProtocol::UDP);
         });
    ASSERT_TRUE(pump(
        peer, r, [&] { return r.pings.size() == 2; }, 10000));
    EXPECT_EQ(r.pings[0].address, fast->udpAddress());
    EXPECT_EQ(r.pings[1].address, slow->udpAddress());
}

TEST(RegionPingThreads, ResultsWaitForTheNextService)
{
    auto server = responder(0);
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::UDP, 1);
    call(r, [&] { peer.pingServer(text(server->udpAddress()), 2, ConnectionProtocol::UDP); });
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Watches the server's counter and deliberately does not pump, since a service call here would
    // deliver the results too early.
    while (server->udpPings() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The counter rises when a ping reaches the server; the pause gives the ping thread time to
    // receive the reply and queue its result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(r.pings.empty());
    // A single service call has to deliver both waiting results.
    call(r, [&] { peer.serviceBasic(); });
    EXPECT_EQ(r.pings.size(), 2u);
    EXPECT_EQ(r.outsideCalls, 0);
}

TEST(RegionPingThreads, ZeroAttemptsConnectsAndReportsNothing)
{
    auto server = responder(0);
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    call(r, [&] { peer.pingServer(text(server->tcpAddress()), 0, ConnectionProtocol::TCP); });
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is constantly false, so pump simply services the peer for its 10 ms. The
    // deadline keeps a missing connection from hanging the test; the check after the loop then
    // fails.
    while (server->tcpConnections() < 1 && std::chrono::steady_clock::now() < end)
        pump(
            peer, r, [] { return false; }, 10);
    EXPECT_EQ(server->tcpConnections(), 1u);
    // Goes on servicing after the connection was seen, so that an unwanted report would have time
    // to arrive.
    pump(
        peer, r, [] { return false; }, 100);
    EXPECT_TRUE(r.pings.empty());
    EXPECT_EQ(server->tcpPings(), 0u);
}

TEST(RegionPingThreads, PingWhileConnectedLeavesTheConnectionAlone)
{
    auto server = responder(10);
    TcpEndpoint endpoint;
    ASSERT_TRUE(endpoint.start());
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    bool ok = false;
    call(r, [&] { ok = peer.connect(text(endpoint.address()), text("ping")); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(pump(peer, r, [&] { return r.has(StatusCode::CONNECTED); }));
    // Taken after the connect, so the handshake is already included and a later difference could
    // come only from the ping.
    int const bytesOut = peer.getBytesOut();
    call(r, [&] { peer.pingServer(text(server->tcpAddress()), 2, ConnectionProtocol::TCP); });
    ASSERT_TRUE(pump(
        peer, r, [&] { return r.pings.size() == 2; }, 10000));
    EXPECT_EQ(peer.getBytesOut(), bytesOut);
    EXPECT_EQ(peer.getQueuedOutgoingCommands(), 0);
    EXPECT_EQ(peer.getPeerState(), Quarnel::Tarvex::PeerState::CONNECTED);
    // The pings went to the responder and not over the open connection: the endpoint saw none, the
    // responder both.
    EXPECT_EQ(endpoint.counters().regionPings, 0u);
    EXPECT_EQ(server->tcpPings(), 2u);
}

TEST(RegionPingThreads, FacadeReleasedMidPingLetsTheThreadFinish)
{
    auto server = responder(0, true);
    Recorder r;
    {
        TarvexPeer peer(r, ConnectionProtocol::UDP, 1);
        call(r, [&] { peer.pingServer(text(server->udpAddress()), 2, ConnectionProtocol::UDP); });
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits until the first ping is on its way. The server stays silent, so that attempt lasts
        // 800 ms and the peer is destroyed in the middle of it.
        while (server->udpPings() < 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The thread still holds the connection object; it ends on its own after the second attempt.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server->udpPings() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server->udpPings(), 2u);
    // Longer than the 800 ms of the second attempt, so the thread can finish before the responder
    // and the recorder are destroyed. A wrongly delivered result would be in r.pings by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_TRUE(r.pings.empty());
}

TEST(RegionPingThreads, ManyParallelPingsOfOnePeer)
{
    auto a = responder(3);
    auto b = responder(7);
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::UDP, 1);
    call(r,
         [&]
         {
             // Four rounds with two servers and three attempts give 4 * 2 * 3 = 24 reports, 12
             // from each server. The calls all start before the first service, so the eight pings
             // overlap.
             for (int i = 0; i < 4; ++i)
             {
                 peer.pingServer(text(a->udpAddress()), 3, ConnectionProtocol::UDP);
                 peer.pingServer(text(b->udpAddress()), 3, ConnectionProtocol::UDP);
             }
         });
    ASSERT_TRUE(pump(
        peer, r, [&] { return r.pings.size() == 24; }, 15000));
    int fromA = 0;
    for (auto const& p : r.pings)
        fromA += p.address == a->udpAddress();
    EXPECT_EQ(fromA, 12);
    EXPECT_EQ(r.outsideCalls, 0);
}

TEST(RegionPingThreads, ProtocolChangeDuringAPingLeavesTheOldObjectToThePingThread)
{
    auto server = responder(0, true);
    Kestro::Testkit::InProcessRoomService udp;
    ASSERT_TRUE(udp.started());
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    std::vector<unsigned char> key(32, 0x11);
    // Set while the peer still uses TCP. The check at the end shows that the encryption setting
    // carried over to the object that replaces it.
    peer.initUserDataEncryption(Quarnel::Common::JVector<unsigned char>(key.data(), 32));
    call(r, [&] { peer.pingServer(text(server->tcpAddress()), 2, ConnectionProtocol::TCP); });
    // The TCP object goes while its ping runs; the UDP one uses the same settings meanwhile.
    peer.setConnectionProtocol(ConnectionProtocol::UDP);
    bool ok = false;
    // Connects over UDP while the TCP ping is still waiting for its silent server; the two must
    // not get in each other's way.
    call(r, [&] { ok = peer.connect(text(udp.address()), text("ping")); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(pump(peer, r, [&] { return r.has(StatusCode::CONNECTED); }));
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server->tcpPings() < 2 && std::chrono::steady_clock::now() < end)
        pump(
            peer, r, [] { return false; }, 20);
    // Services the peer beyond the 800 ms of the last attempt, so its result exists by the time
    // r.pings is checked.
    pump(
        peer, r, [] { return false; }, 900);
    EXPECT_EQ(server->tcpPings(), 2u);
    EXPECT_TRUE(r.pings.empty()); // queued in the released object, never delivered
    EXPECT_TRUE(peer.getIsPayloadEncryptionAvailable());
    EXPECT_EQ(r.outsideCalls, 0);
}
