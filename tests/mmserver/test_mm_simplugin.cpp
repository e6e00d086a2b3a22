// The simulation plug-in as a role of the game server, across real loopback sockets: two players
// raise the plug-in's events, receive its datagrams from the room (sender 0), and never see each
// other's taken events; other events are still relayed.

#include <gtest/gtest.h>

#include "roomservice/Simulation/SimRoomPlugin.h"
#include "tests/mmserver/GameFlow.h"

using namespace Kestro::MatchTest;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // The SDK version record every client sends reliably at the end of its start: {3, 0, 0, 3740, 10}.
    std::vector<unsigned char> const kVersion{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x0E, 0, 0, 0x0A, 0, 0, 0};

    Parameters raiseBytes(unsigned char code, std::vector<unsigned char> bytes)
    {
        Parameters p;
        p.put(245, ValueObject<unsigned char*>(bytes.data(), static_cast<int>(bytes.size())));
        p.put(244, byte(code));
        return p;
    }

    int senderOf(EventData const& e)
    {
        return integer(e.getParameterForCode(254));
    }

    Kestro::RoomService::Match::HostConfig withPlugin()
    {
        Kestro::RoomService::Match::HostConfig c;
        c.roomPlugins = Kestro::RoomService::SimRoomPluginFactory();
        return c;
    }
} // namespace

TEST(GameServerSimPlugin, MapDataAtCreationTakenEventsAndDatagramsFromTheRoom)
{
    Game g(withPlugin());
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    Hashtable props;
    props.put(str("kestro_config"), str("{\"RoomSendRate\":20}"));
    auto created = g.create(a, "sim", props);
    ASSERT_TRUE(created && created->getReturnCode() == 0);
    Hashtable roomProps = tableOf(created->getParameterForCode(248));
    Object const* map = roomProps.getValue(str("kestro_map_data"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(asString(*map), "AAA=");
    auto joined = g.join(b, "sim", "b");
    ASSERT_TRUE(joined && joined->getReturnCode() == 0);
    int const actorA = integer(created->getParameterForCode(254));

    // Nothing is sent to a player before its 103; both start, then a sends an acknowledgement-only
    // datagram and the other taken events.
    std::vector<unsigned char> ackOnly(24, 0);
    for (Client* c : {&a, &b})
        ASSERT_TRUE(c->peer.opCustom(OperationRequest(253, raiseBytes(103, kVersion)), true));
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, raiseBytes(101, ackOnly)), false));
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, raiseBytes(106, {1, 0, 0, 0})), true));
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, raiseBytes(112, {1, 2, 3})), false));
    // A control event of another code is relayed as before.
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, raise(7, "relayed")), true));

    auto enough = [&](Client& c) { return eventsOf(c, 101).size() >= 5; };
    ASSERT_TRUE(a.pump([&] { return enough(a); }, 5000));
    ASSERT_TRUE(b.pump([&] { return enough(b) && !eventsOf(b, 7).empty(); }, 5000));

    for (Client* c : {&a, &b})
    {
        for (auto const& e : eventsOf(*c, 101))
        {
            EXPECT_EQ(senderOf(e), 0);
            auto bytes = asBytes(e.getParameterForCode(245));
            ASSERT_TRUE(bytes);
            EXPECT_GE(bytes->size(), 24u); // the Notify fragment header at least
        }
        for (unsigned char code : {103, 105, 106, 112})
            EXPECT_TRUE(eventsOf(*c, code).empty()) << int(code);
    }
    auto relayed = eventsOf(b, 7);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(senderOf(relayed[0]), actorA);
}

TEST(GameServerSimPlugin, WithoutThePluginTheSameEventsAreRelayed)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    auto created = g.create(a, "plain");
    ASSERT_TRUE(created && created->getReturnCode() == 0);
    auto joined = g.join(b, "plain", "b");
    ASSERT_TRUE(joined && joined->getReturnCode() == 0);
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, raiseBytes(103, kVersion)), true));
    a.idle(100); // sends what was queued
    ASSERT_TRUE(b.pump([&] { return !eventsOf(b, 103).empty(); }, 5000));
    a.idle(200);
    EXPECT_TRUE(eventsOf(a, 101).empty());
}

TEST(GameServerSimPlugin, MapCallOfTheMasterRewritesTheRoomProperty)
{
    Game g(withPlugin());
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    Hashtable props;
    props.put(str("kestro_config"), str("{\"RoomSendRate\":20}"));
    auto created = g.create(a, "sim-maps", props);
    ASSERT_TRUE(created && created->getReturnCode() == 0);
    auto joined = g.join(b, "sim-maps", "b");
    ASSERT_TRUE(joined && joined->getReturnCode() == 0);
    for (Client* c : {&a, &b})
        ASSERT_TRUE(c->peer.opCustom(OperationRequest(253, raiseBytes(103, kVersion)), true));
    // The master's first datagram: sequence 1, one reliable fragment of group 1 on channel 2, carrying
    // MapAdd (3) of sequence 5 with the data "x".
    std::vector<unsigned char> datagram{0x86, 1, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<unsigned char> record{0x03, 0x81, 0x80, 0x80, 0x80, 0x10, 0, 0, 0, 0x03, 0, 0, 0, 0, 0x03, 0x05, 0, 'x'};
    datagram.insert(datagram.end(), record.begin(), record.end());
    a.idle(100);
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, raiseBytes(101, datagram)), false));
    auto changed = [&](Client& c)
    {
        for (auto const& e : eventsOf(c, 253))
        {
            Hashtable t = tableOf(e.getParameterForCode(251));
            if (Object const* v = t.getValue(str("kestro_map_data")))
                return asString(*v) == std::optional<std::string>("BQEFAXg=");
        }
        return false;
    };
    ASSERT_TRUE(a.pump([&] { return changed(a); }, 5000));
    ASSERT_TRUE(b.pump([&] { return changed(b); }, 5000));
    // A player joining now finds the table in the room's properties.
    Client c(ConnectionProtocol::UDP);
    auto late = g.join(c, "sim-maps", "c");
    ASSERT_TRUE(late && late->getReturnCode() == 0);
    Hashtable roomProps = tableOf(late->getParameterForCode(248));
    Object const* map = roomProps.getValue(str("kestro_map_data"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(asString(*map), "BQEFAXg=");
}
