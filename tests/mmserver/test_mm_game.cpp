// The game server role with two and three real clients: every enter-room flow goes from the master
// to the game server; joins, leaves, properties, master hand-over and events reach the others by
// every routing rule.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/mmserver/GameFlow.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Match::GameServerScript;
using Kestro::RoomService::Match::MasterServerScript;
using Quarnel::Tarvex::ConnectionProtocol;

TEST(MatchGame, CreateJoinLeaveThroughMasterAndGameServer)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    Hashtable props;
    // The explicit unsigned char makes this a byte key. A bare 255 would be deduced as an int, and
    // the lookups by getValue<unsigned char> would then not find it.
    props.put<unsigned char>(255, byte(4));
    props.put(JString(L"map"), str("forest"));
    auto created = g.create(a, "arena", props);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->getReturnCode(), 0);
    EXPECT_EQ(integer(created->getParameterForCode(254)), 1);
    // The answer holds more than the client asked for: 253, 254 and 248 were not in its request
    // and are filled in on the server side. The 1 under 248 is the creator's actor number, as it
    // is the master client.
    Hashtable const roomProps = tableOf(created->getParameterForCode(248));
    ASSERT_NE(roomProps.getValue<unsigned char>(255), nullptr);
    EXPECT_EQ(*roomProps.getValue<unsigned char>(255), byte(4));
    EXPECT_EQ(*roomProps.getValue<unsigned char>(253), ValueObject<bool>(true));
    EXPECT_EQ(*roomProps.getValue<unsigned char>(254), ValueObject<bool>(true));
    EXPECT_EQ(*roomProps.getValue<unsigned char>(248), ValueObject<int>(1));
    EXPECT_EQ(*roomProps.getValue(L"map"), str("forest"));
    EXPECT_EQ(integers(created->getParameterForCode(252)), (std::vector<int>{1}));
    // 35 contains the bit 32, the flag that lets a sender hear its own property changes; the
    // properties test below relies on it.
    EXPECT_EQ(integer(created->getParameterForCode(191)), 35);
    // The creator's own join event is separate from the response and may come after it, so the
    // test waits for it instead of looking at once.
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 255).empty(); }));
    EXPECT_EQ(integer(eventsOf(a, 255)[0].getParameterForCode(254)), 1);

    auto joined = g.join(b, "arena", "bea");
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->getReturnCode(), 0);
    EXPECT_EQ(integer(joined->getParameterForCode(254)), 2);
    EXPECT_EQ(integers(joined->getParameterForCode(252)), (std::vector<int>{1, 2}));
    Hashtable const players = tableOf(joined->getParameterForCode(249));
    ASSERT_NE(players.getValue<int>(2), nullptr);
    // Key 249 is a table of tables: actor number first, then that player's properties, where byte
    // key 255 holds the name given to join.
    EXPECT_EQ(*tableOf(*players.getValue<int>(2)).getValue<unsigned char>(255), str("bea"));
    ASSERT_TRUE(a.pump([&] { return eventsOf(a, 255).size() == 2; }));
    // Index 1 is b's join, because a's own join event came first and events are kept in order of
    // arrival.
    auto const join = eventsOf(a, 255)[1];
    EXPECT_EQ(integer(join.getParameterForCode(254)), 2);
    EXPECT_EQ(integers(join.getParameterForCode(252)), (std::vector<int>{1, 2}));

    // Refusals on the master: a name taken, a room that is not there.
    Client c(ConnectionProtocol::UDP);
    // This refusal leaves c outside any room, so the same client can be used for the next attempt.
    auto taken = g.create(c, "arena");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->getReturnCode(), 32766);
    auto missing = g.join(c, "nowhere", "cid");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->getReturnCode(), 32758);

    // 254 has three parts in this test: the operation that leaves, the event that tells the
    // others, and the key that holds the actor number.
    auto left = b.call(254, Parameters(), false);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->getReturnCode(), 0);
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 254).empty(); }));
    auto const leave = eventsOf(a, 254)[0];
    EXPECT_EQ(integer(leave.getParameterForCode(254)), 2);
    EXPECT_EQ(leave.getParameterForCode(233), ValueObject<bool>(false));
    // The leaver was not the master client, so there is no new one to name. The hand-over test
    // shows the other case, where 203 carries the actor that takes over.
    EXPECT_EQ(leave.getParameterForCode(203).getType(), TypeCode::EG_NULL);
    // The server waits for the leaving client to go on its own.
    b.idle(100);
    EXPECT_FALSE(b.has(StatusCode::DISCONNECTED));
    ASSERT_TRUE(b.disconnect());
    // Read straight from the host's room list, which must have dropped b although the room itself
    // goes on with a.
    auto summary = g.host.rooms().find("arena");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->players, 1u);

    // A client gone without leaving counts as left (no player time to live: not kept inactive).
    Client d(ConnectionProtocol::UDP);
    ASSERT_EQ(g.join(d, "arena", "dee")->getReturnCode(), 0);
    // Events pile up in the client, so searches that expect a new one start from a mark. Without
    // it, b's earlier leave event would satisfy the wait for d's.
    std::size_t const mark = a.events.size();
    ASSERT_TRUE(d.disconnect());
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 254, mark).empty(); }));
    // d got actor number 3 although b had already left: a number that has been used is not given
    // out again.
    EXPECT_EQ(integer(eventsOf(a, 254, mark)[0].getParameterForCode(254)), 3);
    EXPECT_EQ(eventsOf(a, 254, mark)[0].getParameterForCode(233), ValueObject<bool>(false));
}

TEST(MatchGame, EventsReachTheirReceiversByEveryRoutingRule)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP), c(ConnectionProtocol::UDP);
    ASSERT_TRUE(g.create(a, "hall"));
    ASSERT_TRUE(g.join(b, "hall", "b"));
    ASSERT_TRUE(g.join(c, "hall", "c"));
    Parameters groups;
    // c alone enters group 5, which makes it the one receiver of the interest group case below.
    groups.put(238, ValueObject<unsigned char*>(std::vector<unsigned char>{5}.data(), 1));
    ASSERT_TRUE(c.peer.opCustom(OperationRequest(248, groups), true));
    // Gives the group request time to reach the server. The events are raised on another
    // connection, and nothing orders the two connections against each other.
    c.idle(30);

    struct Case
    {
        char const* what;
        unsigned char code;
        // Extra parameters laid over the plain raise-event request; an empty list leaves the
        // default routing, which is everyone but the sender.
        std::vector<std::pair<unsigned char, Object>> addressing;
        bool reliable;
        std::vector<bool> reaches; // a, b, c
    };
    // Actor numbers follow the order of entry, so a is 1, b is 2 and c is 3; this target list
    // means c.
    int const targets[] = {3};
    std::vector<Case> const cases = {
        {"others by default", 1, {}, true, {false, true, true}},
        {"others, unreliable", 2, {}, false, {false, true, true}},
        {"all", 3, {{246, byte(1)}}, true, {true, true, true}},
        {"master client", 4, {{246, byte(2)}}, true, {true, false, false}},
        {"targets", 5, {{252, ValueObject<int const*>(targets, 1)}}, true, {false, false, true}},
        {"interest group", 6, {{240, byte(5)}}, true, {false, false, true}},
        {"reserved code", 254, {}, true, {false, false, false}},
    };
    Client* clients[] = {&a, &b, &c};
    for (auto const& k : cases)
    {
        // One mark per client, taken before raising, so that each case counts its own events
        // alone.
        std::size_t before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = clients[i]->events.size();
        // The case's name doubles as the payload, which ties a received event to the case that
        // raised it.
        Parameters p = raise(k.code, k.what);
        for (auto const& [key, v] : k.addressing)
            p.put(key, v);
        std::size_t const responses = a.responses.size();
        // A true result says that the request was accepted for sending, not that anyone received
        // it; the loops below find that out.
        ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, p), k.reliable));
        // Service everyone until each expected receiver has the event, then a while longer so
        // that a wrong receiver would have it too.
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Looks at the expected receivers alone. In the reserved code case there are none, so this
        // is true at once and the extra rounds below are what would expose a wrong delivery.
        auto arrived = [&]
        {
            for (int i = 0; i < 3; ++i)
                if (k.reaches[i] && eventsOf(*clients[i], k.code, before[i]).empty())
                    return false;
            return true;
        };
        // All three clients are serviced in turn, since the sender has to send while the receivers
        // listen. The time limit keeps a lost event from hanging the test; the count check then
        // reports it.
        while (!arrived() && std::chrono::steady_clock::now() < end)
            for (auto* cl : clients)
                cl->idle(1);
        for (int round = 0; round < 40; ++round)
            for (auto* cl : clients)
                cl->idle(1);
        for (int i = 0; i < 3; ++i)
        {
            auto got = eventsOf(*clients[i], k.code, before[i]);
            // The exact count catches a duplicate as well as a wrong or missing receiver.
            ASSERT_EQ(got.size(), k.reaches[i] ? 1u : 0u) << k.what << " client " << i;
            if (!got.empty())
            {
                EXPECT_EQ(integer(got[0].getParameterForCode(254)), 1) << k.what;
                EXPECT_EQ(asString(got[0].getParameterForCode(245)), std::string(k.what));
            }
        }
        EXPECT_EQ(a.responses.size(), responses) << "raise-event is not answered";
    }

    // The punch relay: the server names the sender whatever the payload says.
    Parameters relay;
    unsigned char const payload[] = {9, 8, 7};
    relay.put(245, ValueObject<unsigned char const*>(payload, 3));
    relay.put(244, byte(220));
    // The relay goes from c to actor 2 alone, and the event code is the 220 set under key 244.
    int const toB[] = {2};
    relay.put(252, ValueObject<int const*>(toB, 1));
    std::size_t const beforeB = b.events.size();
    ASSERT_TRUE(c.peer.opCustom(OperationRequest(253, relay), true));
    c.idle(20);
    ASSERT_TRUE(b.pump([&] { return !eventsOf(b, 220, beforeB).empty(); }));
    auto const relayed = eventsOf(b, 220, beforeB)[0];
    // 3 is c's actor number. The payload bytes contain no such number, so it can only have come
    // from the server.
    EXPECT_EQ(integer(relayed.getParameterForCode(254)), 3);
    EXPECT_EQ(asBytes(relayed.getParameterForCode(245)), (std::vector<unsigned char>{9, 8, 7}));
}

TEST(MatchGame, PropertiesCheckAndSetNullDeletesAndMasterHandOver)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    ASSERT_TRUE(g.create(a, "props"));
    ASSERT_TRUE(g.join(b, "props", "b"));
    // Builds one property request. An actor of 0 leaves out key 254 and so addresses the room's
    // properties, while another number addresses that player's. A non-null expected table makes it
    // a check-and-set, which is applied only if the current values match.
    auto set = [](Client& c, Hashtable const& changes, Hashtable const* expected, int actor = 0)
    {
        Parameters p;
        p.put(251, table(changes));
        if (actor)
            p.put(254, ValueObject<int>(actor));
        p.put(250, ValueObject<bool>(true));
        if (expected)
            p.put(231, table(*expected));
        return c.call(252, p, false);
    };
    Hashtable map;
    map.put(JString(L"map"), str("x"));
    // Both marks are taken before the change, since either client may get its event while the
    // response is still awaited.
    std::size_t const beforeA = a.events.size(), beforeB = b.events.size();
    auto ok = set(a, map, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->getReturnCode(), 0);
    // Flag 32 of the default flags: the sender hears the change too.
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 253, beforeA).empty(); }));
    ASSERT_TRUE(b.pump([&] { return !eventsOf(b, 253, beforeB).empty(); }));
    // In the event, 253 tells whose properties changed: 0 for the room here, 2 for player b
    // further down.
    EXPECT_EQ(integer(eventsOf(b, 253, beforeB)[0].getParameterForCode(253)), 0);

    Hashtable wrong;
    wrong.put(JString(L"map"), str("y"));
    std::size_t const mark = b.events.size();
    // The room holds map = "x" and the request expects "y", so it is refused. The new value equals
    // the stored one, so the missing event, not the property itself, shows that nothing was
    // applied.
    auto refused = set(a, map, &wrong);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->getReturnCode(), 0);
    // A missing event cannot be waited for, so b is given some time in which a wrong one would
    // show up.
    b.idle(50);
    EXPECT_TRUE(eventsOf(b, 253, mark).empty());

    Hashtable mistyped;
    // Byte key 255 takes a byte, as in the create request of the first test. The same number as an
    // integer is refused, not converted.
    mistyped.put<unsigned char>(255, ValueObject<int>(4));
    auto badType = set(a, mistyped, nullptr);
    ASSERT_TRUE(badType);
    EXPECT_NE(badType->getReturnCode(), 0);

    Hashtable erase;
    // An empty Object as the value deletes the property. The expected table still says "x", so
    // this also shows that the refused requests left the value alone.
    erase.put(JString(L"map"), Object());
    ASSERT_TRUE(set(a, erase, &map));
    EXPECT_FALSE(g.host.rooms().find("props")->custom.get(Kestro::RoomService::MatchValue::string("map")));

    Hashtable playerProps;
    playerProps.put(JString(L"score"), ValueObject<int>(7));
    std::size_t const markA = a.events.size();
    ASSERT_EQ(set(b, playerProps, nullptr, 2)->getReturnCode(), 0);
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 253, markA).empty(); }));
    EXPECT_EQ(integer(eventsOf(a, 253, markA)[0].getParameterForCode(253)), 2);

    // Hand the master role to b with the current master as the expected value, then b leaves.
    Hashtable handOver, current;
    handOver.put<unsigned char>(248, ValueObject<int>(2));
    current.put<unsigned char>(248, ValueObject<int>(1));
    ASSERT_EQ(set(a, handOver, &current)->getReturnCode(), 0);
    // The identical request fails the second time: it expects 1 under 248, but the first call has
    // already made it 2.
    EXPECT_NE(set(a, handOver, &current)->getReturnCode(), 0) << "the expected master is no longer 1";
    std::size_t const markLeave = a.events.size();
    ASSERT_TRUE(b.call(254, Parameters(), false));
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 254, markLeave).empty(); }));
    // b was the master client when it left, so the leave event names the successor under 203: a,
    // the one player still there.
    EXPECT_EQ(integer(eventsOf(a, 254, markLeave)[0].getParameterForCode(203)), 1);
}

TEST(MatchGame, RejoinTakesBackTheInactiveActorAndCachedEventsReachLaterJoiners)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP), c(ConnectionProtocol::UDP);
    // 235 is the player time to live. With -1 the room keeps b's place while c joins in between;
    // in the first test, which sets no 235, a lost client is gone at once.
    ASSERT_TRUE(g.create(a, "ttl", {}, {{235, ValueObject<int>(-1)}}));
    // An event kept in the room cache (caching 4) for whoever joins later.
    Parameters cached = raise(7, "remember me");
    cached.put(247, byte(4));
    // a is alone in the room when it raises this, so b can get the event only out of the cache.
    ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, cached), true));
    a.idle(30);

    ASSERT_TRUE(g.join(b, "ttl", "b"));
    ASSERT_TRUE(b.pump([&] { return !eventsOf(b, 7).empty(); }));
    EXPECT_EQ(asString(eventsOf(b, 7)[0].getParameterForCode(245)), std::string("remember me"));

    Parameters inactive;
    // The same key works in both directions: in the request, 233 asks to be kept as inactive, and
    // in the leave event it tells the others that this was granted.
    inactive.put(233, ValueObject<bool>(true));
    std::size_t const mark = a.events.size();
    ASSERT_TRUE(b.call(254, inactive, false));
    ASSERT_TRUE(b.disconnect());
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 254, mark).empty(); }));
    EXPECT_EQ(eventsOf(a, 254, mark)[0].getParameterForCode(233), ValueObject<bool>(true));

    // Another user asking for a rejoin gets an actor of its own; b's place stays inactive.
    auto other = g.join(c, "ttl", "c", true);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->getReturnCode(), 0);
    EXPECT_EQ(integer(other->getParameterForCode(254)), 3);
    Hashtable const players = tableOf(other->getParameterForCode(249));
    ASSERT_NE(players.getValue<int>(2), nullptr);
    // The inactive player is still listed for newcomers, marked by byte key 254 in its properties.
    EXPECT_EQ(*tableOf(*players.getValue<int>(2)).getValue<unsigned char>(254), ValueObject<bool>(true));

    // b comes back with its own token: actor 2 again, announced to the others.
    ASSERT_TRUE(a.pump([&] { return eventsOf(a, 255).size() == 3; })); // a itself, b, c
    // The mark is safe to take only after c's join event has been seen; a late one would otherwise
    // pass for b's return.
    std::size_t const markJoin = a.events.size();
    auto back = g.join(b, "ttl", "b", true);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->getReturnCode(), 0);
    // An ordinary join would have received number 4 here, so the 2 proves that the old place was
    // taken over.
    EXPECT_EQ(integer(back->getParameterForCode(254)), 2);
    ASSERT_TRUE(a.pump([&] { return !eventsOf(a, 255, markJoin).empty(); }));
    EXPECT_EQ(integer(eventsOf(a, 255, markJoin)[0].getParameterForCode(254)), 2);
}

TEST(MatchGame, JoinRandomMatchesTheFilterOrCreates)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP), c(ConnectionProtocol::UDP);
    // Serves as the room's properties first and as the search filter later, so the match is exact.
    Hashtable forest;
    forest.put(JString(L"map"), str("forest"));
    ASSERT_TRUE(g.create(a, "woods", forest));
    // Prepares both halves of the flow: p goes to the master with operation 225, and game goes
    // with the entry on the game server. Key 215, which allows a room to be created, must be in
    // both, and an empty filter is left out altogether.
    auto random = [&](Client& cl, Hashtable const& filter, bool create)
    {
        Parameters p;
        p.put(250, ValueObject<bool>(true));
        if (filter.getSize())
            p.put(248, table(filter));
        if (create)
            p.put(215, byte(1));
        Parameters game;
        game.put(250, ValueObject<bool>(true));
        if (create)
            game.put(215, byte(1));
        return g.enter(cl, 225, p, game);
    };
    auto found = random(b, forest, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getReturnCode(), 0);
    // Actor 2 means that b landed in the room where a is already number 1.
    EXPECT_EQ(integer(found->getParameterForCode(254)), 2);

    Hashtable desert;
    desert.put(JString(L"map"), str("desert"));
    auto none = random(c, desert, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->getReturnCode(), 32760);
    // The same search as before, now allowed to create. Actor number 1 shows that c is the first
    // in a new room and was not put into the one with the other map.
    auto made = random(c, desert, true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getReturnCode(), 0);
    EXPECT_EQ(integer(made->getParameterForCode(254)), 1);

    // The fault switch: a success without the room name.
    MasterServerScript noName;
    noName.joinRandomWithoutName = true;
    // Switched on only now, because the searches above need the room name in the master's answer.
    g.host.master().setScript(noName);
    Client d(ConnectionProtocol::UDP);
    std::string const t = g.token(d);
    // The master is called directly here, without g.enter, so that its own answer can be examined.
    ASSERT_TRUE(d.connectWithToken(g.host.masterAddress().udp, t));
    Parameters p;
    p.put(250, ValueObject<bool>(true));
    p.put(248, table(forest));
    auto answer = d.call(225, p, false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getReturnCode(), 0);
    EXPECT_FALSE(hasKey(answer->getParameters(), 255));
    // The game server address is still sent; the name is the one thing held back.
    EXPECT_TRUE(hasKey(answer->getParameters(), 230));
}

TEST(MatchGame, FaultSwitchesMistypeKeysSetUnknownFlagBitsAndDuplicateEvents)
{
    Game g;
    GameServerScript faults;
    faults.mistypedWellKnownKeys = true;
    faults.unknownFlagBits = true;
    faults.duplicateEvents = true;
    faults.errorInfo = "plug-in warning";
    // Has to be set before the room is created, since the create answer and the first events
    // already carry the faults.
    g.host.gameServer().setGameScript(faults);
    Client a(ConnectionProtocol::UDP);
    auto created = g.create(a, "faulty");
    ASSERT_TRUE(created);
    Hashtable const props = tableOf(created->getParameterForCode(248));
    // Only the types are wrong: 255 arrives as an integer where a byte is normal, and 253 as a
    // byte where a boolean is normal.
    EXPECT_EQ(props.getValue<unsigned char>(255)->getType(), TypeCode::INTEGER);
    EXPECT_EQ(props.getValue<unsigned char>(253)->getType(), TypeCode::BYTE);
    // The usual flags stay intact and one more bit is added: 35 + 16384 = 16419.
    EXPECT_EQ(integer(created->getParameterForCode(191)), 35 | 0x4000);
    ASSERT_TRUE(a.pump([&] { return eventsOf(a, 255).size() == 2; }));
    // The wait above ends at the second copy, so some more time is allowed for a third before the
    // count is checked again.
    a.idle(50);
    EXPECT_EQ(eventsOf(a, 255).size(), 2u);
    // The error info comes as event 251, and the duplicate switch applies to it too.
    ASSERT_EQ(eventsOf(a, 251).size(), 2u);
    EXPECT_EQ(asString(eventsOf(a, 251)[0].getParameterForCode(218)), std::string("plug-in warning"));
}

TEST(MatchGame, PlayerAndRoomTimesToLiveRunOut)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP), poke(ConnectionProtocol::UDP);
    // The player time to live is 500 and that of the empty room 1000; the idle times below, 600
    // and 1100, are chosen to go just past them.
    ASSERT_EQ(g.create(a, "brief", {}, {{235, ValueObject<int>(500)}, {236, ValueObject<int>(1000)}})->getReturnCode(), 0);
    ASSERT_EQ(g.join(b, "brief", "b")->getReturnCode(), 0);
    Parameters inactive;
    inactive.put(233, ValueObject<bool>(true));
    ASSERT_TRUE(b.call(254, inactive, false));
    ASSERT_TRUE(b.disconnect());
    ASSERT_TRUE(a.pump([&] { return eventsOf(a, 254).size() == 1; })); // b inactive
    // b causes two leave events: the first, with 233 true, when it turns inactive, and the second,
    // with 233 false, when its time runs out. The mark separates them.
    std::size_t const mark = a.events.size();
    // The role has no timer: any later call into it lets the time to live run out.
    a.idle(600);
    std::string const t = g.token(poke);
    // poke joins no room; its connect is merely the call that makes the game server look at the
    // expired times.
    ASSERT_TRUE(poke.connectWithToken(g.host.gameServerAddress().udp, t));
    ASSERT_TRUE(a.pump([&] { return eventsOf(a, 254, mark).size() == 1; }));
    auto const gone = eventsOf(a, 254, mark)[0];
    EXPECT_EQ(integer(gone.getParameterForCode(254)), 2);
    EXPECT_EQ(gone.getParameterForCode(233), ValueObject<bool>(false));
    // The one player left is a; b's place is gone for good.
    EXPECT_EQ(g.host.rooms().find("brief")->players, 1u);

    // The empty room outlives its last player by its own time to live.
    ASSERT_TRUE(a.call(254, Parameters(), false));
    // a leaves without 233 and so keeps no place. The room is empty from here on, and its own time
    // to live starts to count.
    ASSERT_TRUE(a.disconnect());
    EXPECT_TRUE(g.host.rooms().find("brief"));
    poke.idle(1100);
    // The disconnect is the later call that lets the empty room expire. The server handles it in
    // its own time, so the room list is polled afterwards.
    ASSERT_TRUE(poke.disconnect());
    ASSERT_TRUE(poke.pump([&] { return !g.host.rooms().find("brief"); }, 2000));
}

TEST(MatchGame, ClientsOfBothValueProtocolsShareARoom)
{
    Game g;
    // The second argument selects the value protocol: 1 for protocol 18, 0 for protocol 16. The
    // server has to translate between the two for everything the clients send each other.
    Client a(ConnectionProtocol::UDP, 1), b(ConnectionProtocol::UDP, 0);
    ASSERT_EQ(g.create(a, "mixed")->getReturnCode(), 0);
    ASSERT_EQ(g.join(b, "mixed", "sixteen")->getReturnCode(), 0);
    ASSERT_TRUE(a.pump([&] { return eventsOf(a, 255).size() == 2; }));
    Hashtable const joiner = tableOf(eventsOf(a, 255)[1].getParameterForCode(249));
    // The name was sent by b under protocol 16 and is read by a under protocol 18.
    EXPECT_EQ(*joiner.getValue<unsigned char>(255), str("sixteen"));

    Hashtable payload;
    payload.put(JString(L"hp"), ValueObject<int>(42));
    // Both directions are tried, since writing one protocol and reading the other are separate
    // work on each side.
    for (auto const& pair : {std::pair<Client*, Client*>{&a, &b}, std::pair<Client*, Client*>{&b, &a}})
    {
        Client* const from = pair.first;
        Client* const to = pair.second;
        std::size_t const mark = to->events.size();
        Parameters p;
        p.put(245, table(payload));
        p.put(244, byte(9));
        ASSERT_TRUE(from->peer.opCustom(OperationRequest(253, p), true));
        // Lets the sender get its request out before the other client is waited on.
        from->idle(20);
        ASSERT_TRUE(to->pump([&] { return !eventsOf(*to, 9, mark).empty(); }));
        Hashtable const got = tableOf(eventsOf(*to, 9, mark)[0].getParameterForCode(245));
        ASSERT_NE(got.getValue(L"hp"), nullptr);
        // Compared as a typed value, so a 42 that came through as another number type would fail.
        EXPECT_EQ(*got.getValue(L"hp"), ValueObject<int>(42));
    }
}

TEST(MatchGame, TheEventCacheKeepsTheNewestEventsUpToItsBound)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    ASSERT_EQ(g.create(a, "cache")->getReturnCode(), 0);
    // Six more than the 1024 events the cache holds, so a few must be dropped.
    constexpr int kRaised = 1030;
    for (int i = 0; i < kRaised; ++i)
    {
        Parameters p;
        p.put(245, ValueObject<int>(i));
        p.put(244, byte(11));
        p.put(247, byte(4));
        ASSERT_TRUE(a.peer.opCustom(OperationRequest(253, p), true));
        // Services the connection at every fiftieth event, so that it is not left untended while
        // all 1030 requests pile up.
        if (i % 50 == 0)
            a.idle(5);
    }
    // An empty outgoing queue means that everything has been sent; the idle after it gives the
    // server time to take it in. If b joined sooner, it could get some of the events live instead
    // of from the cache.
    ASSERT_TRUE(a.pump([&] { return a.peer.getQueuedOutgoingCommands() == 0; }, 10000));
    a.idle(100);
    ASSERT_EQ(g.join(b, "cache", "late")->getReturnCode(), 0);
    ASSERT_TRUE(b.pump([&] { return eventsOf(b, 11).size() == 1024; }, 10000));
    // Time for surplus events to arrive, so that the exact count below would notice a cache that
    // kept too many.
    b.idle(50);
    auto const replayed = eventsOf(b, 11);
    ASSERT_EQ(replayed.size(), 1024u);
    // Each payload is its own index, so the ends show which events survived: 1030 - 1024 = 6 is
    // the oldest one kept, 0 to 5 are gone, and 1029 is the last. They are replayed in the order
    // in which they were raised.
    EXPECT_EQ(integer(replayed.front().getParameterForCode(245)), kRaised - 1024);
    EXPECT_EQ(integer(replayed.back().getParameterForCode(245)), kRaised - 1);
}
