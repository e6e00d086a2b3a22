// Responses on the master server of our room service, read by the client into its reports: web RPCs,
// lobby statistics, room lists, an operation the client has no row for, and the operation limit; then
// friends, lobby and application statistics and room lists asked for through the client's own operations.
#include <gtest/gtest.h>

#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmclient/ClientRecorder.h"
#include "transport/ConnectionProtocol.h"
#include "transport/OperationRequest.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::ConnectOptions;
using Quarnel::Common::Dictionary;
using Quarnel::Common::Object;
namespace ClientState = Quarnel::Brannic::ClientState;

namespace
{
    struct ResponseRecorder : Recorder
    {
        void webRpcReturn(int code, JString const& text, JString const& uri, int result,
                          Dictionary<Object, Object> const& data) override
        {
            add("webRpcReturn(" + std::to_string(code) + "," + (text.length() ? "text" : "") + "," + utf8(uri) + "," +
                std::to_string(result) + "," + std::to_string(data.getSize()) + ")");
        }
        void onLobbyStatsResponse(JVector<Quarnel::Brannic::LobbyStatsResponse> const& list) override
        {
            std::string s = "onLobbyStatsResponse(";
            for (unsigned i = 0; i < list.getSize(); ++i)
                s += (i ? " " : "") + utf8(list[i].toString());
            add(s + ")");
        }
        void onGetRoomListResponse(JVector<Quarnel::Common::Helpers::SharedPointer<Quarnel::Brannic::Room>> const& rooms,
                                   JVector<JString> const& names) override
        {
            add("onGetRoomListResponse(" + std::to_string(rooms.getSize()) + "," + join(names) + ")");
        }
    };

    struct Connected
    {
        Connected() : client(listener, L"app", L"1")
        {
            EXPECT_TRUE(host.start());
            EXPECT_TRUE(connectTo(client, listener, host.nameServerAddress().udp, L"ann"));
        }
        bool until(std::string const& prefix)
        {
            return pump(client, [&] { return listener.hasPrefix(prefix); });
        }
        Host host;
        ResponseRecorder listener;
        Client client;
    };
} // namespace

TEST(MatchClientResponses, WebRpcLobbyStatsRoomListAndCustomOperations)
{
    Connected c;
    ASSERT_TRUE(c.client.getPeer().opWebRpc(L"echo"));
    ASSERT_TRUE(c.until("webRpcReturn"));
    EXPECT_EQ(c.listener.calls.back(), "webRpcReturn(0,,echo,0,2)");
    ASSERT_TRUE(c.client.getPeer().opWebRpc(L"missing"));
    ASSERT_TRUE(c.until("webRpcReturn(-2"));
    EXPECT_EQ(c.listener.calls.back().rfind("webRpcReturn(-2,text,missing,0,0)", 0), 0u) << c.listener.calls.back();

    ASSERT_TRUE(c.client.getPeer().opLobbyStats());
    ASSERT_TRUE(c.until("onLobbyStatsResponse"));
    EXPECT_NE(c.listener.calls.back().find("onLobbyStatsResponse({"), std::string::npos) << c.listener.calls.back();

    c.listener.calls.clear();
    ASSERT_TRUE(c.client.getPeer().opGetRoomList(L"sql", L"level > 1"));
    ASSERT_TRUE(c.until("onGetRoomListResponse"));
    EXPECT_EQ(c.listener.calls.back(), "onGetRoomListResponse(0,)");

    // An operation without a row of its own reaches the listener unchanged.
    c.listener.calls.clear();
    ASSERT_TRUE(c.client.opCustom(Quarnel::Tarvex::OperationRequest(200), true));
    ASSERT_TRUE(c.until("onCustomOperationResponse"));
    EXPECT_EQ(c.listener.calls.back(), "onCustomOperationResponse(200)");
    EXPECT_EQ(c.client.getState(), ClientState::JOINED_LOBBY);
}

TEST(MatchClientResponses, OperationLimitDisconnectsAndStillLogsTheFailure)
{
    Connected c;
    auto script = c.host.master().commonScript();
    script.refuse[219] = 32743;
    c.host.master().setCommonScript(script);
    ASSERT_TRUE(c.client.getPeer().opWebRpc(L"echo"));
    ASSERT_TRUE(c.until("disconnectReturn"));
    EXPECT_EQ(c.listener.calls.front().rfind("webRpcReturn(32743", 0), 0u);
    EXPECT_EQ(c.client.getDisconnectedCause(), Quarnel::Brannic::DisconnectCause::OPERATION_LIMIT_REACHED);
    bool logged = false;
    for (auto const& l : c.listener.lines)
        logged = logged || l.text.find("operation limit was reached") != std::string::npos;
    EXPECT_TRUE(logged);
}

// ---- lookups through the client's own operations, with a second player in a room -------------

namespace
{
    struct LookupRecorder : ResponseRecorder
    {
        void createRoomReturn(int nr, Quarnel::Common::Hashtable const&, Quarnel::Common::Hashtable const&, int code,
                              JString const&) override
        {
            add("createRoomReturn(" + std::to_string(nr) + "," + std::to_string(code) + ")");
        }
        void onFindFriendsResponse() override { add("onFindFriendsResponse"); }
        void onLobbyStatsUpdate(JVector<Quarnel::Brannic::LobbyStatsResponse> const& list) override
        {
            add("onLobbyStatsUpdate(" + std::to_string(list.getSize()) + ")");
        }
        void onAppStatsUpdate() override { add("onAppStatsUpdate"); }
        void onGetRoomListResponse(JVector<Quarnel::Common::Helpers::SharedPointer<Quarnel::Brannic::Room>> const& rooms,
                                   JVector<JString> const& names) override
        {
            ResponseRecorder::onGetRoomListResponse(rooms, names);
            listed.clear();
            for (unsigned i = 0; i < rooms.getSize(); ++i)
                listed.push_back(utf8(rooms[i]->getName()) + ":" + std::to_string(rooms[i]->getPlayerCount()) + "/" +
                                 std::to_string(rooms[i]->getMaxPlayers()) + " " +
                                 utf8(rooms[i]->getCustomProperties().toString()));
        }
        std::vector<std::string> listed;
    };

    struct Member
    {
        Member(Host& host, wchar_t const* name, wchar_t const* userID) : client(listener, L"app", L"1")
        {
            Quarnel::Brannic::AuthenticationValues values;
            values.setUserID(userID);
            EXPECT_TRUE(client.connect(
                ConnectOptions(values, name, JString(host.nameServerAddress().udp.c_str()))));
            EXPECT_TRUE(until("connectReturn(0"));
        }
        bool until(std::string const& prefix) { return pump(client, [&] { return listener.hasPrefix(prefix); }); }
        LookupRecorder listener;
        Client client;
    };

    struct MatchClientLookups : ::testing::Test
    {
        void SetUp() override { ASSERT_TRUE(host.start()); }
        // bob creates room "R": four places, "level" 3 listed in the lobby, "hidden" 7 not listed.
        void bobInRoom(Member& bob)
        {
            Quarnel::Common::Hashtable custom;
            custom.put(JString(L"level"), Quarnel::Common::ValueObject<int>(3));
            custom.put(JString(L"hidden"), Quarnel::Common::ValueObject<int>(7));
            JVector<JString> listed;
            listed.addElement(L"level");
            Quarnel::Brannic::RoomOptions options;
            options.setMaxPlayers(4).setCustomRoomProperties(custom).setPropsListedInLobby(listed);
            ASSERT_TRUE(bob.client.opCreateRoom(L"R", options));
            ASSERT_TRUE(bob.until("createRoomReturn"));
            ASSERT_TRUE(bob.listener.has("createRoomReturn(1,0)"));
        }
        Host host;
    };
} // namespace

// Friends by user ID: one in a room, one only on the master, one unknown; the list keeps the asked
// order, and while an answer is pending a second request is refused and the age reads 0.
TEST_F(MatchClientLookups, FindFriendsReportsOnlineAndRoomInTheAskedOrder)
{
    Member bob(host, L"bob", L"bob-id");
    bobInRoom(bob);
    Member cid(host, L"cid", L"cid-id");
    Member ann(host, L"ann", L"ann-id");
    EXPECT_EQ(ann.client.getFriendListAge(), 0);

    JString const ids[] = {L"bob-id", L"nobody", L"cid-id"};
    ASSERT_TRUE(ann.client.opFindFriends(ids, 3));
    EXPECT_FALSE(ann.client.opFindFriends(ids, 3)); // one request at a time
    EXPECT_EQ(ann.client.getFriendListAge(), 0);
    ASSERT_TRUE(ann.until("onFindFriendsResponse"));
    auto const& friends = ann.client.getFriendList();
    ASSERT_EQ(friends.getSize(), 3u);
    std::vector<std::string> seen;
    for (unsigned i = 0; i < friends.getSize(); ++i)
        seen.push_back(utf8(friends[i].getUserID()) + (friends[i].getIsOnline() ? " online " : " offline ") +
                       utf8(friends[i].getRoom()));
    EXPECT_EQ(seen, (std::vector<std::string>{"bob-id online R", "nobody offline ", "cid-id online "}));
    EXPECT_TRUE(friends[0].getIsInRoom());
    EXPECT_FALSE(friends[2].getIsInRoom());
    pump(ann.client, [] { return false; }, 20);
    EXPECT_GT(ann.client.getFriendListAge(), 0);

    // Refused on the game server, silently.
    EXPECT_FALSE(bob.client.opFindFriends(ids, 3));

    // An empty request is refused before it is sent and leaves nothing pending.
    EXPECT_FALSE(ann.client.opFindFriends(nullptr, 0));
    EXPECT_GT(ann.client.getFriendListAge(), 0);
    ann.listener.calls.clear();
    EXPECT_TRUE(ann.client.opFindFriends(ids, 1));
    ASSERT_TRUE(ann.until("onFindFriendsResponse"));
    ASSERT_EQ(ann.client.getFriendList().getSize(), 1u);
}

// Lobby statistics by the client: all lobbies (the server's list) or the asked ones in their order,
// each answer followed by the statistics event; the application statistics of the lobby join.
TEST_F(MatchClientLookups, LobbyAndApplicationStatistics)
{
    Member bob(host, L"bob", L"bob-id");
    bobInRoom(bob);
    Member ann(host, L"ann", L"ann-id");
    // ann's lobby join brought the application statistics: bob in one game, ann on the master.
    ASSERT_TRUE(ann.listener.has("onAppStatsUpdate"));
    EXPECT_EQ(ann.client.getCountPlayersIngame(), 1);
    EXPECT_EQ(ann.client.getCountGamesRunning(), 1);
    EXPECT_EQ(ann.client.getCountPlayersOnline(), 2);

    ann.listener.calls.clear();
    ASSERT_TRUE(ann.client.opLobbyStats());
    ASSERT_TRUE(ann.until("onLobbyStatsUpdate"));
    EXPECT_EQ(ann.listener.calls, (std::vector<std::string>{"onLobbyStatsResponse({name=\"\", type=0, peerCount=1, "
                                                            "roomCount=1})",
                                                            "onLobbyStatsUpdate(1)"}));

    JVector<Quarnel::Brannic::LobbyStatsRequest> asked;
    asked.addElement(Quarnel::Brannic::LobbyStatsRequest(L"cards", 2));
    asked.addElement(Quarnel::Brannic::LobbyStatsRequest());
    ann.listener.calls.clear();
    ASSERT_TRUE(ann.client.opLobbyStats(asked));
    ASSERT_TRUE(ann.until("onLobbyStatsResponse"));
    EXPECT_EQ(ann.listener.calls.front(), "onLobbyStatsResponse({name=\"cards\", type=2, peerCount=0, roomCount=0} "
                                          "{name=\"\", type=0, peerCount=1, roomCount=1})");

    // Not on the game server.
    EXPECT_FALSE(bob.client.opLobbyStats());
}

// Room lists by filter: only rooms whose lobby-listed properties match, read into rooms with their
// counts and listed properties; a filter the server does not understand is reported as a failure.
TEST_F(MatchClientLookups, RoomListByFilter)
{
    Member bob(host, L"bob", L"bob-id");
    bobInRoom(bob);
    Member ann(host, L"ann", L"ann-id");

    ASSERT_TRUE(ann.client.opGetRoomList(L"sql", L"level > 1"));
    ASSERT_TRUE(ann.until("onGetRoomListResponse"));
    EXPECT_EQ(ann.listener.calls.back(), "onGetRoomListResponse(1,R)");
    ASSERT_EQ(ann.listener.listed.size(), 1u);
    // Only the listed property travels with the listing.
    EXPECT_EQ(ann.listener.listed[0], "R:1/4 {\"level\"=3}");

    ann.listener.calls.clear();
    ASSERT_TRUE(ann.client.opGetRoomList(L"sql", L"level > 3"));
    ASSERT_TRUE(ann.until("onGetRoomListResponse"));
    EXPECT_EQ(ann.listener.calls.back(), "onGetRoomListResponse(0,)");

    // An unlisted property matches nothing; a broken filter is refused and logged, never reported.
    ann.listener.calls.clear();
    ASSERT_TRUE(ann.client.opGetRoomList(L"sql", L"hidden = 7"));
    ASSERT_TRUE(ann.until("onGetRoomListResponse"));
    EXPECT_EQ(ann.listener.calls.back(), "onGetRoomListResponse(0,)");
    ann.listener.calls.clear();
    ann.listener.lines.clear();
    ASSERT_TRUE(ann.client.opGetRoomList(L"sql", L"level >"));
    pump(ann.client, [&] { return !ann.listener.lines.empty(); }, 2000);
    EXPECT_TRUE(ann.listener.calls.empty());
    bool logged = false;
    for (auto const& l : ann.listener.lines)
        logged = logged || l.text.find("opGetRoomList failed with errorcode") != std::string::npos;
    EXPECT_TRUE(logged);
}
