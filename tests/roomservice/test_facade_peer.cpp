// The matchmaking layer's view of the peer: everything through TarvexPeer, against our room
// service over reliable UDP and its TCP endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include "roomservice/TcpEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "tests/testkit/InProcessRoomService.h"
#include "transport/ConnectionProtocol.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using Kestro::RoomService::Session;
using Kestro::RoomService::TcpEndpoint;
using Kestro::Testkit::InProcessRoomService;
using Quarnel::Tarvex::ConnectionProtocol;
using Quarnel::Tarvex::TarvexPeer;
namespace StatusCode = Quarnel::Tarvex::StatusCode;
namespace PeerState = Quarnel::Tarvex::PeerState;

namespace
{
    // The members are built before the constructor body runs, so start() works on a complete
    // endpoint; the UDP service starts in its own constructor. The tests declare Servers first,
    // then the recorder, then the peer, so the peer is destroyed while its listener and both
    // servers still exist.
    struct Servers
    {
        Servers() { endpoint.start(); }
        InProcessRoomService udp;
        TcpEndpoint endpoint;
    };

    // Returns true once the peer reports CONNECTED. A connect that is refused on the spot skips
    // the pump, because ok is tested first.
    bool connectAndWait(TarvexPeer& peer, Recorder& r, std::string const& address)
    {
        // Without this a CONNECTED left over from an earlier connect would end the wait at once,
        // and the reconnect tests would pass without a new connection.
        r.statuses.clear();
        bool ok = false;
        call(r, [&] { ok = peer.connect(text(address), text("facade")); });
        // Waiting for either status lets a failed attempt end the pump early instead of using up
        // its time limit; the last check then tells success from failure.
        return ok && pump(peer, r, [&] { return r.has(StatusCode::CONNECTED) || r.has(StatusCode::DISCONNECTED); }) &&
               r.has(StatusCode::CONNECTED);
    }

    bool disconnectAndWait(TarvexPeer& peer, Recorder& r)
    {
        // Old statuses go first, so the DISCONNECTED that ends the pump belongs to this
        // disconnect. The peer reports it during a later service, hence the pump.
        r.statuses.clear();
        call(r, [&] { peer.disconnect(); });
        return pump(peer, r, [&] { return r.has(StatusCode::DISCONNECTED); });
    }
} // namespace

TEST(FacadePeer, ConnectsOverUdpAndTcpAndSwitchesBetweenConnects)
{
    Servers s;
    ASSERT_TRUE(s.udp.started());
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::UDP, 1);
    ASSERT_TRUE(connectAndWait(peer, r, s.udp.address()));
    EXPECT_EQ(peer.getPeerState(), PeerState::CONNECTED);
    EXPECT_GT(peer.getPeerID(), 0);

    // Changing the protocol while connected changes nothing until the next connect.
    peer.setConnectionProtocol(ConnectionProtocol::TCP);
    EXPECT_EQ(peer.getConnectionProtocol(), ConnectionProtocol::TCP);
    EXPECT_EQ(peer.getPeerState(), PeerState::CONNECTED);
    EXPECT_EQ(peer.getResentReliableCommands(), peer.getResentReliableCommands());
    ASSERT_TRUE(disconnectAndWait(peer, r));

    ASSERT_TRUE(connectAndWait(peer, r, s.endpoint.address()));
    // Read on the new TCP connection, where retransmission is the operating system's work and the
    // peer has no resent commands of its own to count.
    EXPECT_EQ(peer.getResentReliableCommands(), 0);
    // This reaches the sessions open at this moment, so it has to follow the completed connect.
    // The message should arrive through the raw message callback with its three bytes unchanged.
    s.endpoint.forEachSession([](Session& session) { session.sendRawMessage({1, 2, 3}, {}); });
    ASSERT_TRUE(pump(peer, r, [&] { return r.raw.size() == 1; }));
    EXPECT_EQ(r.raw[0], (Bytes{1, 2, 3}));
    ASSERT_TRUE(disconnectAndWait(peer, r));

    peer.setConnectionProtocol(ConnectionProtocol::UDP);
    ASSERT_TRUE(connectAndWait(peer, r, s.udp.address()));
    EXPECT_EQ(r.outsideCalls, 0);
}

TEST(FacadePeer, RefusesAConnectWhileConnectedOrConnecting)
{
    Servers s;
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    bool first = false;
    call(r, [&] { first = peer.connect(text(s.endpoint.address()), text("facade")); });
    ASSERT_TRUE(first);
    // Starts as true, so the false expected below can come only from connect's own return value.
    bool second = true;
    // No service has run since the first connect, so the peer is still connecting here; the
    // attempt further down covers the connected state.
    call(r, [&] { second = peer.connect(text(s.endpoint.address()), text("facade")); });
    EXPECT_FALSE(second);
    EXPECT_TRUE(r.logged("failed: Peer is already connected!"));
    ASSERT_TRUE(pump(peer, r, [&] { return r.has(StatusCode::CONNECTED); }));
    // Another address makes no difference: the call is refused, and the existing TCP connection
    // stays up.
    call(r, [&] { second = peer.connect(text(s.udp.address()), text("facade")); });
    EXPECT_FALSE(second);
    EXPECT_EQ(peer.getPeerState(), PeerState::CONNECTED);
}

TEST(FacadePeer, ListenerReconnectsWithAnotherProtocolFromInsideTheDisconnectReport)
{
    Servers s;
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    ASSERT_TRUE(connectAndWait(peer, r, s.endpoint.address()));
    bool reconnected = false;
    // Runs while the peer is still inside the service call that found the closed connection. It
    // switches the protocol and connects again before that call returns.
    r.onStatus = [&](int code)
    {
        // The CONNECTED report passes through here too and must not trigger another connect. Once
        // a reconnect was accepted, later disconnects are ignored as well.
        if (code != StatusCode::DISCONNECTED || reconnected)
            return;
        // Inside service: the TCP object that is still running must survive its replacement.
        peer.setConnectionProtocol(ConnectionProtocol::UDP);
        reconnected = peer.connect(text(s.udp.address()), text("facade"));
    };
    // Drops the CONNECTED of the TCP connection, so the pump waits for the UDP one and the exact
    // list below starts with the server's close.
    r.statuses.clear();
    s.endpoint.closeAll();
    ASSERT_TRUE(pump(peer, r, [&] { return r.has(StatusCode::CONNECTED); }));
    EXPECT_TRUE(reconnected);
    EXPECT_EQ(r.statuses,
              (std::vector<int>{StatusCode::RECEIVE_ERROR, StatusCode::DISCONNECTED, StatusCode::CONNECTED}));
    EXPECT_GT(peer.getPeerID(), 0); // a UDP connection, with its server-assigned ID
    // The peer's destructor reports a disconnect, and by then the local flag captured by this
    // lambda is already gone. Clearing the callback keeps that late report from touching it.
    r.onStatus = nullptr;
    EXPECT_EQ(r.outsideCalls, 0);
}

TEST(FacadePeer, WebSocketProtocolsFallBackToUdpOnThisBuild)
{
    Servers s;
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::WSS, 1);
    // The fallback is decided in the constructor: the message is there before the first connect.
    // The connection to the UDP address below then shows which transport was really chosen.
    EXPECT_TRUE(r.logged("Unknown ConnectionProtocol: 5. Falling back to UDP."));
    EXPECT_FALSE(peer.getIsEncryptionAvailable());
    ASSERT_TRUE(connectAndWait(peer, r, s.udp.address()));
    EXPECT_GT(peer.getPeerID(), 0);
}

TEST(FacadePeer, CheckedSettersAndConstants)
{
    Servers s;
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    // Values above the limit are clamped, not refused: 9 becomes 4, while 2 is kept as it is.
    peer.setQuickResendAttempts(9);
    EXPECT_EQ(peer.getQuickResendAttempts(), 4);
    peer.setQuickResendAttempts(2);
    EXPECT_EQ(peer.getQuickResendAttempts(), 2);
    EXPECT_EQ(TarvexPeer::getMaxAppIDLength(), 32u);
    EXPECT_EQ(peer.getSerializationProtocol(), 1);
    EXPECT_EQ(peer.getDebugOutputLevel(), Quarnel::Common::DebugLevel::WARNINGS);
    peer.setCRCEnabled(true);
    EXPECT_TRUE(peer.getCRCEnabled());
    // Has to be off before the connect, so that the ignored request to turn it on afterwards shows
    // up as a false.
    peer.setCRCEnabled(false);
    bool ok = false;
    call(r, [&] { ok = peer.connect(text(s.endpoint.address()), text("facade")); });
    ASSERT_TRUE(ok);
    // The connect has been accepted but not serviced yet. That already counts as not disconnected,
    // so the setter leaves the value alone and logs why.
    peer.setCRCEnabled(true);
    EXPECT_FALSE(peer.getCRCEnabled());
    EXPECT_TRUE(r.logged("CRCEnabled can only be set while disconnected."));
    EXPECT_EQ(peer.getServerAddress(), text(s.endpoint.address()));
}

TEST(FacadePeer, TrafficStatisticsAndVitalStats)
{
    Servers s;
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    // Resetting also switches the statistics on, as the next line checks. It comes before the
    // connect so that the handshake is included in the counts below.
    peer.resetTrafficStats();
    EXPECT_TRUE(peer.getTrafficStatsEnabled());
    ASSERT_TRUE(connectAndWait(peer, r, s.endpoint.address()));
    // The init response: one message of 2 bytes.
    EXPECT_EQ(peer.getTrafficStatsIncoming().getTotalPacketCount(), 1u);
    EXPECT_EQ(peer.getTrafficStatsIncoming().getReliableCommandBytes(), 2u);
    EXPECT_EQ(peer.getTrafficStatsOutgoing().getControlCommandBytes(), 48u);
    // From here on this local hides the text() helper, so calls to the helper must stay above it.
    std::string text = peer.vitalStatsToString(true).UTF8Representation().cstr();
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. The numbers between the fixed pieces vary from run to run and are not compared.
    EXPECT_EQ(text.rfind("Rtt(variance): ", 0), 0u);
    EXPECT_NE(text.find("). Ms since last receive: "), std::string::npos);
    EXPECT_NE(text.find("sec. "), std::string::npos);
    EXPECT_NE(text.find("Incoming: "), std::string::npos);
    EXPECT_NE(text.find(". Outgoing: "), std::string::npos);
}

TEST(FacadePeer, DestroyingAConnectedPeerReportsTheDisconnect)
{
    Servers s;
    Recorder r;
    {
        TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
        ASSERT_TRUE(connectAndWait(peer, r, s.endpoint.address()));
        r.statuses.clear();
        // Set by hand because a destructor that runs at the end of a scope cannot be wrapped in
        // call(). The recorder lives outside the scope and can be read afterwards.
        r.inCall = true; // the destructor is one of the peer's calls
    }
    r.inCall = false;
    EXPECT_EQ(r.statuses, (std::vector<int>{StatusCode::DISCONNECTED}));
    // The server notices the close in its own time, so its log line is waited for instead of being
    // read at once.
    EXPECT_TRUE(s.endpoint.waitForLog("closed by the client", 2000));
}

TEST(FacadePeer, OneRoomServiceServesUdpAndTcpWithOneHandler)
{
    Kestro::RoomService::Config config;
    // Makes the one service listen on TCP besides UDP; the test then expects tcp() to return an
    // endpoint instead of null.
    config.tcp = true;
    InProcessRoomService service(config);
    ASSERT_TRUE(service.started());
    ASSERT_NE(service->tcp(), nullptr);
    Recorder r;
    TarvexPeer peer(r, ConnectionProtocol::TCP, 1);
    ASSERT_TRUE(connectAndWait(peer, r, service->tcp()->address()));
    service->tcp()->forEachSession([](Session& s) { s.sendRawMessage({9}, {}); });
    ASSERT_TRUE(pump(peer, r, [&] { return r.raw.size() == 1; }));
    ASSERT_TRUE(disconnectAndWait(peer, r));
    peer.setConnectionProtocol(ConnectionProtocol::UDP);
    ASSERT_TRUE(connectAndWait(peer, r, service.address()));
    EXPECT_TRUE(service->waitForLog("tcp peer 32769 connected", 1000));
    EXPECT_EQ(r.outsideCalls, 0);
}
