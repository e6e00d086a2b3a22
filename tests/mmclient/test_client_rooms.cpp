// Two real clients meeting in rooms of our room service: every enter-room request goes to the master,
// hops to the game server where it is repeated, and comes back to the master on leave or refusal.
#include <gtest/gtest.h>

#include <algorithm>

#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmclient/ClientRecorder.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::RoomOptions;
using Quarnel::Common::Hashtable;
namespace ClientState = Quarnel::Brannic::ClientState;

namespace
{
    // Flattens the room callbacks into one-line entries that the tests compare as text. Property
    // tables and error strings of the return callbacks are dropped; a test that needs properties
    // reads them from the client's model instead.
    struct RoomRecorder : Recorder
    {
        // Shared format of the five enter-room returns: player number, then code, so an accepted
        // create reads "createRoomReturn(1,0)". The waits below match these strings by prefix, so
        // a changed format breaks them.
        void report(char const* name, int nr, int code)
        {
            add(std::string(name) + "(" + std::to_string(nr) + "," + std::to_string(code) + ")");
        }
        void createRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            report("createRoomReturn", nr, code);
        }
        void joinOrCreateRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            report("joinOrCreateRoomReturn", nr, code);
        }
        void joinRandomOrCreateRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            report("joinRandomOrCreateRoomReturn", nr, code);
        }
        void joinRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            report("joinRoomReturn", nr, code);
        }
        void joinRandomRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            report("joinRandomRoomReturn", nr, code);
        }
        // The middle part lists the numbers of all players in the room, separated by spaces: bob
        // entering as 2 after ann gives "join(2,1 2,bob)". A wait for "join(2," therefore matches
        // whatever the list holds.
        void joinRoomEventAction(int nr, JVector<int> const& all, Quarnel::Brannic::Player const& player) override
        {
            std::string list;
            for (unsigned i = 0; i < all.getSize(); ++i)
                list += (i ? " " : "") + std::to_string(all[i]);
            add("join(" + std::to_string(nr) + "," + list + "," + utf8(player.getName()) + ")");
        }
        // "inactive" means the place is kept for a return, "gone" that the player has left for
        // good.
        void leaveRoomEventAction(int nr, bool inactive) override
        {
            add("leave(" + std::to_string(nr) + "," + (inactive ? "inactive" : "gone") + ")");
        }
        void onRoomPropertiesChange(Hashtable const& changes) override
        {
            add("roomProps(" + utf8(changes.toString()) + ")");
        }
        void onPlayerPropertiesChange(int nr, Hashtable const& changes) override
        {
            add("playerProps(" + std::to_string(nr) + "," + utf8(changes.toString()) + ")");
        }
        // Recorded without content. These entries can land between the answers a test waits for,
        // so a test should search for its entry rather than count on its position.
        void onRoomListUpdate() override { add("roomList"); }
        void onAppStatsUpdate() override { add("appStats"); }
        void onMasterClientChanged(int now, int before) override
        {
            add("master(" + std::to_string(now) + "," + std::to_string(before) + ")");
        }
    };

    // A client with its own recorder, already in the lobby once constructed. The listener is
    // declared before the client because members are built in that order and destroyed in reverse:
    // the client is handed a finished listener and is gone before it.
    struct Player
    {
        // EXPECT is used because a gtest ASSERT returns from the function, which does not compile
        // in a constructor. A failed connect marks the test as failed but lets its body run on.
        Player(Host& host, wchar_t const* name) : client(listener, L"app", L"1")
        {
            EXPECT_TRUE(connectTo(client, listener, host.nameServerAddress().udp, name));
            EXPECT_EQ(client.getState(), ClientState::JOINED_LOBBY);
        }
        // An entry recorded earlier satisfies the wait too, so a test clears listener.calls before
        // it waits for a second entry of the same kind.
        bool until(std::string const& prefix) { return pump(client, [&] { return listener.hasPrefix(prefix); }); }
        // Services other as well, so that its requests go out while this one waits.
        bool until(std::string const& prefix, Player& other)
        {
            // The other client is serviced inside the condition, so it advances each time the
            // condition is evaluated.
            return pump(client, [&] {
                other.client.service();
                return listener.hasPrefix(prefix);
            });
        }
        // Looks at the current state, not at a history: unlike a recorded callback, a state that
        // has already been left is not found.
        bool untilState(int state) { return pump(client, [&] { return client.getState() == state; }); }
        RoomRecorder listener;
        Client client;
    };

    // gtest builds a new fixture for each test, so no rooms or players carry over. Players are
    // locals of the test body and so are destroyed before the host.
    struct MatchClientRooms : ::testing::Test
    {
        void SetUp() override { ASSERT_TRUE(host.start()); }
        Host host;
    };
} // namespace

TEST_F(MatchClientRooms, CreateJoinLeaveThroughTheGameServerAndBack)
{
    Player a(host, L"ann");
    Player b(host, L"bob");

    RoomOptions options;
    options.setMaxPlayers(4).setCustomRoomProperties(Hashtable()).setPlayerTtl(0);
    Hashtable custom;
    custom.put(JString(L"level"), Quarnel::Common::ValueObject<int>(3));
    options.setCustomRoomProperties(custom);
    ASSERT_TRUE(a.client.opCreateRoom(L"R", options));
    // The model is replaced at once; the join type stays for the repeat on the game server.
    EXPECT_EQ(utf8(a.client.getCurrentlyJoinedRoom().getName()), "R");
    // Waits for the bare name, so that a refusal ends the wait as well and the next line can show
    // the code that came.
    ASSERT_TRUE(a.until("createRoomReturn"));
    EXPECT_TRUE(a.listener.has("createRoomReturn(1,0)")) << a.listener.calls.back();
    EXPECT_EQ(a.client.getState(), ClientState::JOINED);
    EXPECT_TRUE(a.client.getIsOnGameServer());
    // The repeat carried the custom properties the master never saw.
    Quarnel::Common::Object const* level =
        a.client.getCurrentlyJoinedRoom().getCustomProperties().getValue(JString(L"level"));
    // Fatal on null, because the next line dereferences it. The value is only known as an Object
    // here, so the comparison goes through toString.
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->toString(), Quarnel::Common::ValueObject<int>(3).toString());
    ASSERT_TRUE(host.rooms().find("R"));
    EXPECT_EQ(host.rooms().find("R")->custom.count(), 1u);

    ASSERT_TRUE(b.client.opJoinRoom(L"R"));
    ASSERT_TRUE(b.until("joinRoomReturn"));
    EXPECT_TRUE(b.listener.has("joinRoomReturn(2,0)")) << b.listener.calls.back();
    // The count includes bob himself: ann is 1, bob is 2.
    EXPECT_EQ(b.client.getCurrentlyJoinedRoom().getPlayerCount(), 2);

    // Inside a room the enter-room and lobby requests are refused with their texts.
    EXPECT_FALSE(b.client.opJoinRoom(L"R"));
    EXPECT_TRUE(b.listener.errorLogged("already in a gameroom"));
    EXPECT_FALSE(b.client.opCreateRoom(L"S"));
    EXPECT_FALSE(b.client.opJoinLobby());
    EXPECT_TRUE(b.listener.errorLogged("the client can't join a lobby while it is in a game room"));
    EXPECT_FALSE(b.client.opGetRoomList(L"", L""));
    EXPECT_TRUE(b.listener.errorLogged("room lists can't be retrieved while being inside a game room"));
    EXPECT_FALSE(b.client.opLobbyStats());

    ASSERT_TRUE(b.client.opLeaveRoom());
    // Checked before the client is serviced again: the state changes with the request, not with
    // the answer.
    EXPECT_EQ(b.client.getState(), ClientState::LEAVING);
    ASSERT_TRUE(b.until("leaveRoomReturn"));
    EXPECT_TRUE(b.listener.has("leaveRoomReturn(0)")) << b.listener.calls.back();
    EXPECT_TRUE(b.untilState(ClientState::JOINED_LOBBY));
    EXPECT_FALSE(b.client.opLeaveRoom());
    EXPECT_TRUE(b.listener.errorLogged("no gameroom is currently joined"));
    // Without willComeBack the game server is forgotten.
    b.client.disconnect();
    ASSERT_TRUE(b.untilState(ClientState::DISCONNECTED));
    EXPECT_FALSE(b.client.reconnectAndRejoin());
}

TEST_F(MatchClientRooms, JoinOrCreateAndJoinRandom)
{
    Player a(host, L"ann");
    Player b(host, L"bob");
    // An empty name is refused when the operation has to name a room. The random variant further
    // down accepts one and leaves the naming to the server.
    EXPECT_FALSE(a.client.opJoinOrCreateRoom(L""));
    EXPECT_FALSE(a.client.opJoinRoom(L""));
    // Passes with no log lines at all, or when none of them mentions a gameroom: these refusals
    // must not be reported as being in the wrong place.
    EXPECT_TRUE(a.listener.lines.empty() || !a.listener.errorLogged("gameroom"));

    ASSERT_TRUE(a.client.opJoinOrCreateRoom(L"J", RoomOptions().setMaxPlayers(2)));
    ASSERT_TRUE(a.until("joinOrCreateRoomReturn"));
    EXPECT_TRUE(a.listener.has("joinOrCreateRoomReturn(1,0)")) << a.listener.calls.back();
    ASSERT_TRUE(b.client.opJoinOrCreateRoom(L"J", RoomOptions().setMaxPlayers(2)));
    ASSERT_TRUE(b.until("joinOrCreateRoomReturn"));
    // Number 2 shows that bob joined the existing room; a creator gets 1, as in ann's case above.
    EXPECT_TRUE(b.listener.has("joinOrCreateRoomReturn(2,0)")) << b.listener.calls.back();
    // ann stays behind, which keeps J alive with one of its two places free for the random join
    // below.
    ASSERT_TRUE(b.client.opLeaveRoom());
    ASSERT_TRUE(b.untilState(ClientState::JOINED_LOBBY));

    // A random join with a bad lobby is refused before anything is sent; a plain one finds J.
    EXPECT_FALSE(b.client.opJoinRandomRoom(Hashtable(), 0, 0, L"", 1));
    EXPECT_TRUE(b.listener.errorLogged("The name of a lobby with a non-default type cannot be an empty string."));
    b.listener.calls.clear();
    ASSERT_TRUE(b.client.opJoinRandomRoom());
    ASSERT_TRUE(b.until("joinRandomRoomReturn"));
    // Numbers are not reused: ann holds 1, bob had 2 and left for good, so the same client comes
    // back as 3.
    EXPECT_TRUE(b.listener.has("joinRandomRoomReturn(3,0)")) << b.listener.calls.back();
    EXPECT_EQ(utf8(b.client.getCurrentlyJoinedRoom().getName()), "J");
    ASSERT_TRUE(b.client.opLeaveRoom());
    ASSERT_TRUE(b.untilState(ClientState::JOINED_LOBBY));

    // Join-random-or-create with a filter no room matches creates a room under the server's name.
    Hashtable filter;
    // J has a free place again but no "mode" property, so it is the filter that rules it out and
    // forces the create, hence player number 1 below.
    filter.put(JString(L"mode"), Quarnel::Common::ValueObject<int>(9));
    ASSERT_TRUE(b.client.opJoinRandomOrCreateRoom(L"", RoomOptions(), filter));
    ASSERT_TRUE(b.until("joinRandomOrCreateRoomReturn"));
    EXPECT_TRUE(b.listener.has("joinRandomOrCreateRoomReturn(1,0)")) << b.listener.calls.back();
    EXPECT_EQ(b.client.getState(), ClientState::JOINED);
    EXPECT_NE(utf8(b.client.getCurrentlyJoinedRoom().getName()), "J");
    EXPECT_FALSE(b.client.getCurrentlyJoinedRoom().getName().length() == 0);
}

TEST_F(MatchClientRooms, RefusalsOnEitherServerAreReported)
{
    Player a(host, L"ann");
    Player b(host, L"bob");

    // On the master: no such room, then leave the lobby and the lobby rules.
    ASSERT_TRUE(b.client.opJoinRoom(L"missing"));
    ASSERT_TRUE(b.until("joinRoomReturn"));
    // A refused request reports player number 0, since no place in a room was given.
    EXPECT_TRUE(b.listener.has("joinRoomReturn(0,32758)")) << b.listener.calls.back();
    EXPECT_EQ(b.client.getState(), ClientState::JOINED_LOBBY);
    EXPECT_FALSE(b.client.opCreateRoom(L"x", RoomOptions().setLobbyType(2)));
    EXPECT_TRUE(b.listener.errorLogged("The name of a lobby with a non-default type cannot be an empty string."));

    // On the game server: both creates pass the master; the slower one is refused on the game server
    // and reported only once the client is back on the master.
    ASSERT_TRUE(a.client.opCreateRoom(L"same"));
    ASSERT_TRUE(b.client.opCreateRoom(L"same"));
    // Fixes who is slower. bob is serviced just until the master has let his create pass, then
    // stands still while ann is pumped to the end of hers. When bob goes on, the name is already
    // taken on the game server.
    ASSERT_TRUE(b.untilState(ClientState::CONNECTING_TO_GAMESERVER));
    ASSERT_TRUE(a.until("createRoomReturn"));
    EXPECT_TRUE(a.listener.has("createRoomReturn(1,0)")) << a.listener.calls.back();
    // Cleared while bob's create is still pending, so the first entry afterwards has to be its
    // result.
    b.listener.calls.clear();
    ASSERT_TRUE(b.until("createRoomReturn"));
    // Reported once, before anything of the lobby it lands in.
    EXPECT_EQ(b.listener.calls.front(), "createRoomReturn(0,32766)");
    // rfind with position 0 tests for a prefix. A count of 1 shows that the refusal is not
    // reported a second time on the way back to the master.
    EXPECT_EQ(std::count_if(b.listener.calls.begin(), b.listener.calls.end(),
                            [](std::string const& c) { return c.rfind("createRoomReturn", 0) == 0; }),
              1);
    EXPECT_TRUE(b.untilState(ClientState::JOINED_LOBBY));

    // The lobby itself: leave it, then leaving again is refused.
    ASSERT_TRUE(b.client.opLeaveLobby());
    // Either authenticated state will do, as bob has been to a game server and back. The second is
    // looked at after the wait for the first has failed.
    ASSERT_TRUE(b.untilState(ClientState::AUTHENTICATED_ON_MASTER) ||
                b.client.getState() == ClientState::AUTHENTICATED_BACK_ON_MASTER);
    EXPECT_FALSE(b.client.opLeaveLobby());
    EXPECT_TRUE(b.listener.errorLogged("no lobby is currently joined"));
}

TEST_F(MatchClientRooms, ServerEventsReachBothModelsAndListeners)
{
    Player a(host, L"ann");
    Player b(host, L"bob");
    ASSERT_TRUE(a.client.opCreateRoom(L"E", RoomOptions().setMaxPlayers(3)));
    ASSERT_TRUE(a.until("createRoomReturn(1,0)"));
    // The creator gets a join event for himself too, with a list holding just his own number.
    ASSERT_TRUE(a.until("join(1,1,ann)"));

    // The lobby's room list learns of the new room.
    ASSERT_TRUE(pump(b.client, [&] { return b.client.getRoomNameList().getSize() == 1; }));
    EXPECT_EQ(utf8(b.client.getRoomNameList()[0]), "E");
    EXPECT_EQ(b.client.getRoomList()[0]->getMaxPlayers(), 3);

    ASSERT_TRUE(b.client.opJoinRoom(L"E"));
    ASSERT_TRUE(b.until("joinRoomReturn(2,0)"));
    ASSERT_TRUE(b.until("join(2,1 2,bob)"));
    ASSERT_TRUE(a.until("join(2,1 2,bob)"));
    // Fatal on a mismatch, because the next line dereferences player 2, and the lookup gives null
    // for a number that is not in the room.
    ASSERT_EQ(a.client.getCurrentlyJoinedRoom().getPlayerCount(), 2);
    EXPECT_EQ(utf8(a.client.getCurrentlyJoinedRoom().getPlayerForNumber(2)->getName()), "bob");

    // A property change by one reaches the other's model and listener.
    Hashtable props;
    props.put(JString(L"score"), Quarnel::Common::ValueObject<int>(7));
    ASSERT_TRUE(a.client.getCurrentlyJoinedRoom().mergeCustomProperties(props));
    // ann is serviced along with bob, otherwise her change might never leave her client.
    ASSERT_TRUE(b.until("roomProps(", a));
    ASSERT_NE(b.client.getCurrentlyJoinedRoom().getCustomProperties().getValue(JString(L"score")), nullptr);
    Hashtable mine;
    mine.put(JString(L"hp"), Quarnel::Common::ValueObject<int>(5));
    ASSERT_TRUE(b.client.getLocalPlayer().mergeCustomProperties(mine));
    ASSERT_TRUE(a.until("playerProps(2,", b));
    EXPECT_NE(a.client.getCurrentlyJoinedRoom().getPlayerForNumber(2)->getCustomProperties().getValue(JString(L"hp")),
              nullptr);

    // The master leaves: the other sees the leave and becomes master.
    ASSERT_TRUE(a.client.opLeaveRoom());
    ASSERT_TRUE(b.until("leave(1,gone)", a));
    EXPECT_EQ(b.client.getCurrentlyJoinedRoom().getPlayerCount(), 1);
    EXPECT_EQ(b.client.getCurrentlyJoinedRoom().getPlayerForNumber(1), nullptr);
    // Pumped rather than checked at once, as the change of master may arrive after the leave
    // event.
    EXPECT_TRUE(pump(b.client, [&] { return b.client.getCurrentlyJoinedRoom().getMasterClientID() == 2; }));
    ASSERT_TRUE(a.untilState(ClientState::JOINED_LOBBY));
}

TEST_F(MatchClientRooms, LeaveWithComeBackThenRejoinAsTheInactivePlayer)
{
    Player a(host, L"ann");
    Player b(host, L"bob");
    // The player TTL keeps bob's place while he is away. Without it the leave in the previous test
    // reads "gone" instead of "inactive".
    ASSERT_TRUE(a.client.opCreateRoom(L"T", RoomOptions().setPlayerTtl(60000).setEmptyRoomTtl(60000)));
    ASSERT_TRUE(a.until("createRoomReturn(1,0)"));
    ASSERT_TRUE(b.client.opJoinRoom(L"T"));
    ASSERT_TRUE(b.until("joinRoomReturn(2,0)"));
    // ann's model must hold bob before he leaves, so that the later checks concern an entry that
    // was already there.
    ASSERT_TRUE(a.until("join(2,"));

    // Leaving for good would forget the game server; coming back keeps it.
    ASSERT_TRUE(b.client.opLeaveRoom(true));
    ASSERT_TRUE(a.until("leave(2,inactive)", b));
    ASSERT_TRUE(b.untilState(ClientState::JOINED_LOBBY));
    b.client.disconnect();
    ASSERT_TRUE(b.untilState(ClientState::DISCONNECTED));
    // Drops the joinRoomReturn of the first join, which would otherwise end the wait below before
    // the rejoin is answered.
    b.listener.calls.clear();
    ASSERT_TRUE(b.client.reconnectAndRejoin());
    ASSERT_TRUE(b.until("joinRoomReturn", a));
    // Again number 2, not 3: the kept place is taken up, unlike the new join after a final leave
    // in the random join test.
    EXPECT_TRUE(b.listener.has("joinRoomReturn(2,0)")) << b.listener.calls.back();
    EXPECT_EQ(b.client.getState(), ClientState::JOINED);
    // The same actor comes back active: no second entry in the other's model.
    ASSERT_TRUE(a.until("join(2,", b));
    // Waits on the model itself until the entry is active again; the null check covers a moment
    // without an entry.
    ASSERT_TRUE(pump(a.client, [&] {
        auto const* p = a.client.getCurrentlyJoinedRoom().getPlayerForNumber(2);
        return p && !p->getIsInactive();
    }));
    EXPECT_EQ(a.client.getCurrentlyJoinedRoom().getPlayerCount(), 2);
}

namespace
{
    // A client whose create is refused once it is on the game server (a full queue, say).
    struct RefusingClient : Client
    {
        using Client::Client;
        bool opCreateRoom(JString const& name, RoomOptions const& options,
                          JVector<JString> const& expected) override
        {
            // The first call, on the master, goes through. The client's own repeat on the game
            // server reaches this override because the method is virtual, and gets false.
            return getIsOnGameServer() ? false : Client::opCreateRoom(name, options, expected);
        }
    };
} // namespace

TEST_F(MatchClientRooms, RefusedRepeatOnTheGameServerGoesBackWithTheReport)
{
    RoomRecorder listener;
    RefusingClient client(listener, L"app", L"1");
    ASSERT_TRUE(connectTo(client, listener, host.nameServerAddress().udp, L"cy"));
    // All three arguments are spelled out: the override hides the other opCreateRoom overloads of
    // Client and declares no defaults of its own.
    ASSERT_TRUE(client.opCreateRoom(L"never", RoomOptions(), JVector<JString>()));
    ASSERT_TRUE(pump(client, [&] { return listener.hasPrefix("createRoomReturn"); }));
    // A repeat that could not be sent has no server code to report, so the listener gets -2 with
    // player number 0.
    EXPECT_EQ(listener.calls.front(), "createRoomReturn(0,-2)");
    EXPECT_TRUE(pump(client, [&] { return client.getState() == ClientState::JOINED_LOBBY; }));
    // The master's acceptance alone leaves no room behind; the create has to arrive on the game
    // server.
    EXPECT_FALSE(host.rooms().find("never"));
}
