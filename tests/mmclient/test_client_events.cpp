// Server events handed straight to the client (no network): the edge cases the room service never
// sends, and arrays shorter than the steps index into.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "tests/mmclient/ClientRecorder.h"
#include "transport/EventData.h"

using namespace Kestro::MatchClientTest;
using Quarnel::Brannic::Client;
using Quarnel::Common::Hashtable;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
using Quarnel::Tarvex::EventData;
using Quarnel::Tarvex::Parameters;

namespace
{
    // Writes the arguments of the room events, and records further reports that Recorder doesn't.
    // The tests hand events to onEvent() directly and read calls right after it, without pumping.
    struct EventRecorder : Recorder
    {
        // Only the size of the actor list is written: join(0,0) is player 0 with no actors.
        void joinRoomEventAction(int nr, JVector<int> const& all, Quarnel::Brannic::Player const&) override
        {
            add("join(" + std::to_string(nr) + "," + std::to_string(all.getSize()) + ")");
        }
        // The bool prints as 0 or 1, so player 9 leaving for good gives leave(9,0).
        void leaveRoomEventAction(int nr, bool inactive) override
        {
            add("leave(" + std::to_string(nr) + "," + std::to_string(inactive) + ")");
        }
        void customEventAction(int nr, unsigned char code, Object const& content) override
        {
            add("custom(" + std::to_string(nr) + "," + std::to_string(code) + "," + utf8(content.toString()) + ")");
        }
        void onRoomPropertiesChange(Hashtable const& changes) override
        {
            add("roomProps(" + std::to_string(changes.getSize()) + ")");
        }
        void onLobbyStatsUpdate(JVector<Quarnel::Brannic::LobbyStatsResponse> const& list) override
        {
            std::string s = "lobbyStats(";
            for (unsigned i = 0; i < list.getSize(); ++i)
                s += (i ? " " : "") + utf8(list[i].toString());
            add(s + ")");
        }
        void onRoomListUpdate() override { add("roomList"); }
        // The new master is written first, then the old one.
        void onMasterClientChanged(int now, int before) override
        {
            add("master(" + std::to_string(now) + "," + std::to_string(before) + ")");
        }
    };

    // Builds the properties of one room for a list event. Key 251 marks a removal and key 255
    // carries the player limit; a negative limit leaves 255 out. The limit is narrowed to a byte,
    // so 256 would be sent as 0.
    Hashtable roomEntry(bool removed, int maxPlayers = -1)
    {
        Hashtable h;
        if (removed)
            h.put(ValueObject<unsigned char>(251), ValueObject<bool>(true));
        if (maxPlayers >= 0)
            h.put(ValueObject<unsigned char>(255), ValueObject<unsigned char>(static_cast<unsigned char>(maxPlayers)));
        return h;
    }

    // Puts a table from room name to properties under parameter 222. The tests use code 230 for a
    // full list and 229 for changes.
    EventData roomList(unsigned char code, std::vector<std::pair<std::wstring, Hashtable>> const& entries)
    {
        Hashtable list;
        for (auto const& [name, props] : entries)
            list.put(JString(name.c_str()), ValueObject<Hashtable>(props));
        Parameters p;
        p.put(222, ValueObject<Hashtable>(list));
        return EventData(code, p);
    }

    std::string names(Client const& c)
    {
        return join(c.getRoomNameList());
    }
} // namespace

// Six events on one client, each building on the list that the one before left.
TEST(MatchClientEvents, RoomListUpdatesKeepOrderAndIgnoreUnknownRemovals)
{
    EventRecorder listener;
    Client client(listener, L"a", L"1");
    client.onEvent(roomList(230, {{L"a", roomEntry(false, 2)}, {L"b", roomEntry(false)}}));
    ASSERT_EQ(client.getRoomList().getSize(), 2u);
    // Read back instead of written as "a b", because the order of the first two rooms comes out of
    // the table and not from the argument.
    std::string const initial = names(client);
    // An update of a known room keeps its place, a new room goes last, a removal of an unknown one is nothing.
    client.onEvent(roomList(229, {{L"a", roomEntry(false, 5)}}));
    client.onEvent(roomList(229, {{L"c", roomEntry(false)}}));
    client.onEvent(roomList(229, {{L"zz", roomEntry(true)}}));
    EXPECT_EQ(names(client), initial + " c");
    // For the same reason a may be at 0 or 1; c was appended at 2.
    unsigned const ia = utf8(client.getRoomNameList()[0]) == "a" ? 0 : 1;
    EXPECT_EQ(client.getRoomList()[ia]->getMaxPlayers(), 5);
    client.onEvent(roomList(229, {{L"a", roomEntry(true)}}));
    // Of a, b and c, the last two remain.
    EXPECT_EQ(client.getRoomList().getSize(), 2u);
    EXPECT_EQ(names(client).find('a'), std::string::npos);
    // A new full list replaces everything.
    client.onEvent(roomList(230, {}));
    EXPECT_EQ(client.getRoomList().getSize(), 0u);
    // One report for each of the six events, even for the removal of zz, which changed nothing.
    EXPECT_EQ(std::count(listener.calls.begin(), listener.calls.end(), std::string("roomList")), 6);
}

// Checks on calls.back() look at the latest event's report, so each has to follow its event
// directly.
TEST(MatchClientEvents, MissingAndShortParametersReadAsEmpty)
{
    EventRecorder listener;
    Client client(listener, L"a", L"1");

    // A custom event without parameters: sender 0, empty content.
    client.onEvent(EventData(7));
    // The expected content is printed from an empty Object, so the test doesn't fix how that
    // looks.
    EXPECT_EQ(listener.calls.back(), "custom(0,7," + utf8(Object().toString()) + ")");

    // Lobby statistics with shorter count arrays: entries by name, the missing counts 0.
    Parameters p;
    // Two names against one count: L1 finds 4 at index 0, while index 1 for L2 is past the end of
    // the counts.
    JString lobbyNames[2] = {L"L1", L"L2"};
    int peers[1] = {4};
    // The length is passed by hand and has to agree with the array.
    p.put(213, ValueObject<JString*>(lobbyNames, 2));
    p.put(229, ValueObject<int const*>(peers, 1));
    client.onEvent(EventData(224, p));
    ASSERT_EQ(listener.calls.back().rfind("lobbyStats(", 0), 0u);
    EXPECT_NE(listener.calls.back().find("L2"), std::string::npos) << listener.calls.back();

    // A join without an actor list still reports, with no actors; a leave of an unknown player warns.
    client.onEvent(EventData(255, Parameters()));
    EXPECT_EQ(listener.calls.back(), "join(0,0)");
    Parameters leave;
    // Parameter 254 is the leaving player's number; the event code happens to be 254 too, but
    // codes and parameter keys are separate.
    leave.put(254, ValueObject<int>(9));
    leave.put(203, ValueObject<int>(0));
    client.onEvent(EventData(254, leave));
    EXPECT_EQ(listener.calls.back(), "leave(9,0)");
    bool warned = false;
    // Level and text must both fit, so the same message logged as an error wouldn't count.
    for (auto const& l : listener.lines)
        warned |= l.level == 2 && l.text.find("player 9 who is leaving the room, has not been found") != std::string::npos;
    EXPECT_TRUE(warned);
    // 203 = 0 leaves the master as it was.
    EXPECT_FALSE(listener.hasPrefix("master("));

    // Only well-known keys changed: the room learns them, the listener gets an empty table.
    Hashtable changes;
    // Inside this table 253 is the room's open flag, as the last check shows. Among the event's
    // parameters 253 is a different entry, and 251 holds the table.
    changes.put(ValueObject<unsigned char>(253), ValueObject<bool>(false));
    Parameters props;
    props.put(253, ValueObject<int>(0));
    props.put(251, ValueObject<Hashtable>(changes));
    client.onEvent(EventData(253, props));
    EXPECT_EQ(listener.calls.back(), "roomProps(0)");
    EXPECT_FALSE(client.getCurrentlyJoinedRoom().getIsOpen());
}

TEST(MatchClientEvents, TokenUpdateAndErrorInfoLogging)
{
    EventRecorder listener;
    Client client(listener, L"a", L"1");
    Parameters token;
    token.put(221, ValueObject<JString>(L"tok-123"));
    client.onEvent(EventData(223, token));
    EXPECT_EQ(listener.calls.back(), "onSecretReceival");
    EXPECT_EQ(listener.token, "tok-123");
    // The listener may see the token, the log may not; this covers the lines since construction.
    for (auto const& l : listener.lines)
        EXPECT_EQ(l.text.find("tok-123"), std::string::npos) << l.text;

    Parameters info;
    info.put(218, ValueObject<JString>(L"plugin failed"));
    // At level 0 the event must leave no line, at level 1 the same event must. The lines are
    // cleared in between so that earlier ones don't spoil the check for emptiness.
    client.setDebugOutputLevel(0);
    listener.lines.clear();
    client.onEvent(EventData(251, info));
    EXPECT_TRUE(listener.lines.empty());
    client.setDebugOutputLevel(1);
    client.onEvent(EventData(251, info));
    ASSERT_FALSE(listener.lines.empty());
    EXPECT_EQ(listener.lines.back().level, 1);
    EXPECT_EQ(listener.lines.back().text.find("plugin failed") != std::string::npos, true);
}
