// The client's own rules without a server: address completion by protocol, the identifier passed
// to the peer, and the disconnected-state tests.
#include <gtest/gtest.h>

#include "matchmaking/Client.h"
#include "tests/mmclient/ClientRecorder.h"
#include "transport/ConnectionProtocol.h"

using namespace Kestro::MatchClientTest;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::ClientConstructOptions;
using Quarnel::Tarvex::ConnectionProtocol;

TEST(MatchClientCore, AddressesGetTheDefaultPortOfTheirProtocolAndServer)
{
    struct Case
    {
        char const* in;
        char const* udpName;
        char const* udpMaster;
    };
    Case const cases[] = {
        {"10.0.0.5", "10.0.0.5:5058", "10.0.0.5:5055"},
        {"10.0.0.5:1234", "10.0.0.5:1234", "10.0.0.5:1234"},
        {"localhost", "localhost:5058", "localhost:5055"},
        {"ns.example.test", "ns.example.test:5058", "ns.example.test:5055"},
        // A single-label host name is a host name (a container name), not an IPv6 literal.
        {"gameserver", "gameserver:5058", "gameserver:5055"},
        {"gameserver:99", "gameserver:99", "gameserver:99"},
        {"::1", "[::1]:5058", "[::1]:5055"},
        {"[::1]:1234", "[::1]:1234", "[::1]:1234"},
        // A bracketed literal without a port gets one, not a second pair of brackets.
        {"[::1]", "[::1]:5058", "[::1]:5055"},
        // An IPv4-mapped literal contains dots but is still IPv6.
        {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:5058", "[::ffff:10.0.0.1]:5055"},
    };
    Recorder listener;
    Client udp(listener, L"a", L"1", ClientConstructOptions(ConnectionProtocol::UDP));
    Client tcp(listener, L"a", L"1", ClientConstructOptions(ConnectionProtocol::TCP));
    Client alternative(listener, L"a", L"1", ClientConstructOptions(ConnectionProtocol::UDP, false, 0, true));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8(udp.addPortToAddress(c.in, 0)), c.udpName);
        EXPECT_EQ(utf8(udp.addPortToAddress(c.in, 1)), c.udpMaster);
    }
    EXPECT_EQ(utf8(tcp.addPortToAddress(L"10.0.0.5", 0)), "10.0.0.5:4533");
    EXPECT_EQ(utf8(tcp.addPortToAddress(L"10.0.0.5", 1)), "10.0.0.5:4530");
    EXPECT_EQ(utf8(alternative.addPortToAddress(L"10.0.0.5", 0)), "10.0.0.5:27000");
    EXPECT_EQ(utf8(alternative.addPortToAddress(L"::1", 1)), "[::1]:27001");
}

TEST(MatchClientCore, StateTestsAndSettersWhileDisconnected)
{
    Recorder listener;
    Client client(listener, L"a-b-c", L"1");
    EXPECT_EQ(client.getState(), 0);
    EXPECT_TRUE(client.getIsDisconnected());
    EXPECT_FALSE(client.getIsInRoom());
    EXPECT_EQ(client.getDisconnectedCause(), 0);
    EXPECT_TRUE(client.setConnectionProtocol(ConnectionProtocol::TCP));
    EXPECT_EQ(client.getConnectionProtocol(), ConnectionProtocol::TCP);
    EXPECT_TRUE(client.setRegionSelectionMode(2));
    EXPECT_EQ(client.getRegionSelectionMode(), 2);
    EXPECT_FALSE(client.setDebugOutputLevel(5));
    EXPECT_TRUE(client.setDebugOutputLevel(3));
    EXPECT_EQ(client.getDebugOutputLevel(), 3);
    EXPECT_TRUE(client.getRegionWithBestPing().length() == 0);
    // Misuse while disconnected: one error line each, nothing else.
    listener.lines.clear();
    client.disconnect();
    EXPECT_FALSE(client.selectRegion(L"eu"));
    ASSERT_EQ(listener.lines.size(), 2u);
    EXPECT_NE(listener.lines[0].text.find("The client isn't in a connected state"), std::string::npos);
    EXPECT_TRUE(listener.calls.empty());
}

// This build has no WebSocket client and no datagram key slot: WebSocket protocols become UDP before
// any port is computed, so a client never dials UDP on a WebSocket port.
TEST(MatchClientCore, WebSocketProtocolsBecomeUdpBeforePortsAreComputed)
{
    Recorder listener;
    Client ws(listener, L"a", L"1", ClientConstructOptions(ConnectionProtocol::WS));
    EXPECT_EQ(ws.getConnectionProtocol(), ConnectionProtocol::UDP);
    EXPECT_EQ(utf8(ws.addPortToAddress(L"10.0.0.5", 0)), "10.0.0.5:5058");
    EXPECT_TRUE(ws.setConnectionProtocol(ConnectionProtocol::WSS));
    EXPECT_EQ(ws.getConnectionProtocol(), ConnectionProtocol::UDP);
    EXPECT_EQ(utf8(ws.addPortToAddress(L"10.0.0.5", 1)), "10.0.0.5:5055");
    bool warned = false;
    for (auto const& l : listener.lines)
        warned = warned || l.text.find("WebSocket protocols are not available") != std::string::npos;
    EXPECT_TRUE(warned);
}
