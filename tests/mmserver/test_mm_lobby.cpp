// The master server's lobby work against real clients: room lists on a lobby join and by query with
// our own filter grammar (never SQL), statistics, friends and web RPCs.
#include <gtest/gtest.h>

#include "common/Dictionary.h"
#include "roomservice/Matchmaking/LobbyFilter.h"
#include "tests/mmserver/GameFlow.h"

using namespace Kestro::MatchTest;
using Kestro::RoomService::Match::FilterValue;
using Kestro::RoomService::Match::LobbyFilter;
using Kestro::RoomService::Match::MasterServerScript;
using Quarnel::Tarvex::ConnectionProtocol;

// Parses and evaluates the filter grammar alone, with no host or socket: each text either parses
// and gives the expected verdict on one fixed room, or is refused as a whole. The tests after it
// send filters and other lobby operations through real connections.
TEST(MatchLobbyFilter, GrammarAndEvaluation)
{
    // Stands in for a room with level 3 and mode "ffa". The return type has to be spelled out,
    // because the branches return an integer, a string and nullopt, from which no common type
    // could be deduced. Any other name counts as an absent property.
    auto props = [](std::string const& name) -> std::optional<FilterValue>
    {
        if (name == "level")
            return std::int64_t{3};
        if (name == "mode")
            return std::string("ffa");
        return std::nullopt;
    };
    struct Case
    {
        char const* filter;
        std::optional<bool> result; // nullopt: refused
    };
    // Two of these differ in parentheses alone and pin the precedence. Without them, level > 3 AND
    // mode = 'ffa' OR level = 3 groups as (false AND true) OR true, which is true; with the OR in
    // parentheses it is false AND true, which is false. A wrong kind or an absent property still
    // parses and simply does not match, while trailing text, unclosed quotes or brackets and
    // unknown operators are refused.
    Case const cases[] = {
        {"level = 3", true},
        {"level <> 3", false},
        {"level != 4", true},
        {"level >= 3 AND level < 4", true},
        {"level > 3 or mode = 'ffa'", true},
        {"level > 3 AND mode = 'ffa' OR level = 3", true},
        {"level > 3 AND (mode = 'ffa' OR level = 3)", false},
        {"mode = 3", false},           // another kind than the property
        {"missing = 1", false},        // absent
        {"mode < 'g'", true},
        {"level = 3; DROP TABLE rooms", std::nullopt},
        {"level = 3 --", std::nullopt},
        {"(level = 3", std::nullopt},
        {"level = 'open", std::nullopt},
        {"level LIKE 3", std::nullopt},
        {"AND = 3", std::nullopt},
        {"", std::nullopt},
        {"((((((((((level = 3))))))))))", std::nullopt}, // nested too deeply
    };
    for (auto const& k : cases)
    {
        auto f = LobbyFilter::parse(k.filter);
        // Has to be an assertion that ends the test: once both sides agree on having a value, the
        // result can be dereferenced below whenever the filter parsed.
        ASSERT_EQ(f.has_value(), k.result.has_value()) << k.filter;
        if (f)
        {
            EXPECT_EQ(f->matches(props), *k.result) << k.filter;
        }
    }
    // The same condition parses without the padding, so it is the 1025 leading spaces that get
    // this text refused.
    EXPECT_FALSE(LobbyFilter::parse(std::string(1025, ' ') + "level = 3"));
}

// Two clients create rooms with different properties and stay in them, then a third joins the
// lobby and first reads the pushed list, then filters it by query. Both paths must show or match
// only the properties that a room listed at creation.
TEST(MatchLobby, RoomListsOnJoinAndByQueryWithListedPropertiesOnly)
{
    Game g;
    Client a(ConnectionProtocol::UDP), b(ConnectionProtocol::UDP);
    auto roomWith = [](int level, std::string const& mode)
    {
        Hashtable h;
        h.put(JString(L"level"), ValueObject<int>(level));
        h.put(JString(L"mode"), str(mode));
        h.put(JString(L"secret"), ValueObject<int>(1));
        return h;
    };
    // Creates a room that carries all the given properties but names just level and mode in its
    // list, leaving secret out. The table is taken by value, so adding the byte keys does not
    // alter the caller's copy.
    auto listed = [](Game& game, Client& c, std::string const& name, Hashtable props)
    {
        JString names[] = {L"level", L"mode"};
        Parameters p;
        p.put(255, str(name));
        p.put(250, ValueObject<bool>(true));
        // The explicit key type matters: a bare 250 would be stored under an int key, which is a
        // different key from the byte 250 that the server looks up.
        props.put<unsigned char>(250, ValueObject<JString*>(names, 2));
        props.put<unsigned char>(255, byte(8));
        p.put(248, table(props));
        p.put(191, ValueObject<int>(35));
        return game.enter(c, 227, p, p);
    };
    ASSERT_EQ(listed(g, a, "r3", roomWith(3, "ffa"))->getReturnCode(), 0);
    ASSERT_EQ(listed(g, b, "r5", roomWith(5, "duel"))->getReturnCode(), 0);

    Client c(ConnectionProtocol::UDP);
    std::string const t = g.token(c);
    ASSERT_TRUE(c.connectWithToken(g.host.masterAddress().udp, t));
    ASSERT_TRUE(c.call(229, Parameters(), false));
    auto stats = c.waitEvent(226);
    ASSERT_TRUE(stats);
    // Two clients sit in two rooms, so both figures are 2. The client that is watching the lobby
    // is in no room and is counted in neither.
    EXPECT_EQ(integer(stats->getParameterForCode(229)), 2);
    EXPECT_EQ(integer(stats->getParameterForCode(228)), 2);
    auto list = c.waitEvent(230);
    ASSERT_TRUE(list);
    Hashtable const rooms = tableOf(list->getParameterForCode(222));
    ASSERT_EQ(rooms.getSize(), 2u);
    Hashtable const r3 = tableOf(*rooms.getValue(L"r3"));
    // The limit of 8 given at creation comes back under the same byte key, next to the
    // string-keyed custom properties.
    EXPECT_EQ(*r3.getValue<unsigned char>(255), byte(8));
    EXPECT_EQ(*r3.getValue<unsigned char>(253), ValueObject<bool>(true));
    EXPECT_EQ(*r3.getValue<unsigned char>(252), byte(1));
    EXPECT_EQ(*r3.getValue(L"level"), ValueObject<int>(3));
    EXPECT_EQ(r3.getValue(L"secret"), nullptr) << "only listed properties reach the lobby";

    // The rooms were created with parameters that name no lobby, yet a query on "sqllobby" must
    // find them. Type 2 is the one that the shape rules demand for operation 217.
    auto query = [&](std::string const& filter)
    {
        Parameters p;
        p.put(213, str("sqllobby"));
        p.put(212, byte(2));
        p.put(245, str(filter));
        return c.call(217, p, false);
    };
    struct Case
    {
        char const* filter;
        short returnCode;
        std::vector<std::string> rooms;
    };
    // Both rooms hold secret = 1, so the empty result for that filter shows that an unlisted
    // property counts as absent in queries too, not just in the pushed list. The last text leaves
    // a quote open and must be refused with -2 instead of matching everything.
    Case const cases[] = {
        {"level = 3", 0, {"r3"}},
        {"level >= 3 AND mode <> 'ffa'", 0, {"r5"}},
        {"level = 3 OR mode = 'duel'", 0, {"r3", "r5"}},
        {"secret = 1", 0, {}},
        {"level = 3' OR '1'='1", -2, {}},
    };
    for (auto const& k : cases)
    {
        auto r = query(k.filter);
        ASSERT_TRUE(r) << k.filter;
        EXPECT_EQ(r->getReturnCode(), k.returnCode) << k.filter;
        // Refused queries run through here as well and must yield no names at all.
        Hashtable const found = tableOf(r->getParameterForCode(222));
        std::vector<std::string> names;
        for (unsigned i = 0; i < found.getKeys().getSize(); ++i)
            names.push_back(asString(found.getKeys()[i]).value_or("?"));
        // A hashtable promises no key order, so the names are sorted to compare with the expected
        // lists, which are written in sorted order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, k.rooms) << k.filter;
    }
}

// One client sits in a room and another in the lobby, which gives the statistics, the friend
// search and the web RPCs known states to report. User names are numbered in order of
// authentication, so creating the room before fetching the second token fixes who is user-1.
TEST(MatchLobby, StatisticsFriendsAndWebRpc)
{
    Game g;
    Client a(ConnectionProtocol::UDP), c(ConnectionProtocol::UDP);
    ASSERT_EQ(g.create(a, "den")->getReturnCode(), 0); // a is user-1
    std::string const t = g.token(c);                  // c is user-2
    ASSERT_TRUE(c.connectWithToken(g.host.masterAddress().udp, t));
    ASSERT_TRUE(c.call(229, Parameters(), false));

    auto stats = c.call(221, Parameters(), false);
    ASSERT_TRUE(stats);
    // A request without a lobby list gets all three columns back: here one lobby with the empty
    // name, holding one room and one player.
    EXPECT_EQ(asStrings(stats->getParameterForCode(213)), (std::vector<std::string>{""}));
    EXPECT_EQ(integers(stats->getParameterForCode(229)), (std::vector<int>{1}));
    EXPECT_EQ(integers(stats->getParameterForCode(228)), (std::vector<int>{1}));
    ASSERT_TRUE(c.waitEvent(224));
    // Two lobby names against a single type cannot be paired up, so the request is refused.
    Parameters unequal;
    JString two[] = {L"a", L"b"};
    unequal.put(213, ValueObject<JString*>(two, 2));
    unequal.put(212, ValueObject<unsigned char*>(std::vector<unsigned char>{0}.data(), 1));
    EXPECT_EQ(c.call(221, unequal, false)->getReturnCode(), -2);

    // The three cases of a friend search: in a room, online without a room, and unknown to the
    // server.
    JString ids[] = {L"user-1", L"user-2", L"nobody"};
    Parameters friends;
    friends.put(1, ValueObject<JString*>(ids, 3));
    auto found = c.call(222, friends, false);
    ASSERT_TRUE(found);
    Object const online = found->getParameterForCode(1);
    // Type and length are checked before the raw pointer is cast and indexed up to 2; a wrong type
    // or a shorter array would otherwise be read out of bounds.
    ASSERT_EQ(online.getType(), TypeCode::BOOLEAN);
    ASSERT_EQ(online.getSizes()[0], 3);
    auto const* flags = static_cast<bool const*>(online.getData());
    EXPECT_TRUE(flags[0]);
    EXPECT_TRUE(flags[1]);
    EXPECT_FALSE(flags[2]);
    // The last two entries are both empty, so the room name alone cannot tell an online friend
    // outside a room from an unknown one; the flags do.
    EXPECT_EQ(asStrings(found->getParameterForCode(2)), (std::vector<std::string>{"den", "", ""}));
    // With this switch the answer holds two room names for three ids, giving clients a list
    // shorter than their request.
    MasterServerScript shortLists;
    shortLists.shortFriendLists = true;
    g.host.master().setScript(shortLists);
    auto shorter = c.call(222, friends, false);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(asStrings(shorter->getParameterForCode(2))->size(), 2u);
    // Puts the default script back, so the calls below run against normal behaviour.
    g.host.master().setScript({});

    struct Case
    {
        char const* name;
        short returnCode;
        int result;
    };
    // "fails" keeps return code 0 and reports the failure in 207: the operation went through and
    // the called method did not succeed. An unknown name is refused by the operation itself and
    // brings no data, whereas the other two return a dictionary even though an empty object was
    // sent.
    for (auto const& k : {Case{"echo", 0, 0}, Case{"fails", 0, 1}, Case{"unknown", -2, -999}})
    {
        Parameters p;
        p.put(209, str(k.name));
        p.put(208, Object());
        auto r = c.call(219, p, false);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->getReturnCode(), k.returnCode) << k.name;
        EXPECT_EQ(asString(r->getParameterForCode(209)), std::string(k.name));
        EXPECT_EQ(integer(r->getParameterForCode(207)), k.result) << k.name;
        EXPECT_EQ(r->getParameterForCode(208).getType(), k.returnCode == 0 ? TypeCode::DICTIONARY : TypeCode::EG_NULL);
    }
}

// Follows one room through creation, closing and removal as seen from the lobby. The watcher takes
// the full list first, so whatever comes later must arrive as an update.
TEST(MatchLobby, RoomListUpdatesReachTheDefaultLobbyAsRoomsComeChangeAndGo)
{
    Game g;
    Client watcher(ConnectionProtocol::UDP), a(ConnectionProtocol::UDP);
    std::string const t = g.token(watcher);
    ASSERT_TRUE(watcher.connectWithToken(g.host.masterAddress().udp, t));
    ASSERT_TRUE(watcher.call(229, Parameters(), false));
    ASSERT_TRUE(watcher.waitEvent(230));

    // Each update names one room: its listing, or 251 = true once it is gone.
    auto update = [&](std::size_t from) -> std::optional<Hashtable>
    {
        std::optional<Hashtable> entry;
        watcher.pump(
            [&]
            {
                auto got = eventsOf(watcher, 229, from);
                if (got.empty())
                    return false;
                Hashtable const list = tableOf(got[0].getParameterForCode(222));
                if (Object const* e = list.getValue(L"late"))
                    entry = tableOf(*e);
                return true;
            });
        return entry;
    };
    // Taken before the create, so the update counts however early it arrives. It is taken anew
    // before every later step; otherwise the search would find the previous update again.
    std::size_t mark = watcher.events.size();
    ASSERT_EQ(g.create(a, "late")->getReturnCode(), 0);
    auto added = update(mark);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added->getValue<unsigned char>(252), byte(1));

    mark = watcher.events.size();
    Hashtable closed;
    // Property 253 was true in the listing of an untouched room; setting it to false must reach
    // the lobby as a changed entry and must not remove the room.
    closed.put<unsigned char>(253, ValueObject<bool>(false));
    Parameters p;
    p.put(251, table(closed));
    p.put(250, ValueObject<bool>(true));
    ASSERT_EQ(a.call(252, p, false)->getReturnCode(), 0);
    auto changed = update(mark);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed->getValue<unsigned char>(253), ValueObject<bool>(false));

    mark = watcher.events.size();
    // The creator is the sole player, so its leaving empties the room and ends it.
    ASSERT_TRUE(a.call(254, Parameters(), false));
    auto removed = update(mark);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed->getValue<unsigned char>(251), ValueObject<bool>(true));
    // The host must have dropped the room itself, not merely its entry in the lobby.
    EXPECT_FALSE(g.host.rooms().find("late"));
}
