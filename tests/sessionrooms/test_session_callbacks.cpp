// Orderings a server cannot force, through the session client's listener callbacks directly:
// answers with nothing waiting, refused leaves, pushed statistics, room lists with holes,
// received tables with bad entries, injected events of every shape.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/Containers/JVector.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/LobbyStatsResponse.h"
#include "session/SorvicClient.h"
#include "session/SorvicClientImpl.h"
#include "tests/session/SessionTestSupport.h"

namespace SorvicCore::Matchmaking
{
    // Hands out the client's implementation object, so a test can set its state, arm its request
    // slots and call its listener callbacks without a server.
    struct SorvicClientTestAccess
    {
        static SorvicClient::Impl& impl(SorvicClient& client) { return *client.mImpl; }
    };
} // namespace SorvicCore::Matchmaking

using namespace SorvicCore::Matchmaking;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::JVector;
using Quarnel::Common::Object;

namespace
{
    // Copies the UTF-8 bytes unchanged, so session text can be joined and compared with plain
    // string literals.
    std::string str(std::u8string_view s) { return std::string(s.begin(), s.end()); }

    // Builds an int array of two dimensions, a shape that the conversion of received tables skips.
    // The arrays are static, so the pointers handed over stay valid after the return.
    Object twoDimensional()
    {
        static int const row0[] = {1, 2}, row1[] = {3, 4};
        static int const* rows[] = {row0, row1};
        static int const sizes[] = {2, 2};
        return Object(rows, 'i', 0, 2, sizes, true);
    }

    // A client that never connects, with its events written as short lines into one list.
    // Comparing that list checks the order and number of events as well as their content.
    struct Fixture
    {
        Fixture()
        {
            ClientConstructOptions o;
            o.AppId = u8"app";
            o.AppVersion = u8"1";
            client = std::make_unique<SorvicClient>(o);
            // The handlers capture this, so a fixture has to stay where it was built; copying or
            // moving it would leave them pointing at the old object.
            bag += client->OnError.Subscribe([this](ClientError c, std::u8string_view t)
                                             { seen.push_back("error " + std::to_string(int(c)) + " " + str(t)); });
            bag += client->OnRoomJoined.Subscribe([this] { seen.push_back("joined"); });
            bag += client->OnRoomLeft.Subscribe([this] { seen.push_back("left"); });
            bag += client->OnPropertiesChangeFailed.Subscribe([this] { seen.push_back("props failed"); });
            // The event passes the new number first, but the line is written old to new: arguments
            // 3 and 1 become "master 1->3".
            bag += client->OnMasterClientChanged.Subscribe(
                [this](int n, int o) { seen.push_back("master " + std::to_string(o) + "->" + std::to_string(n)); });
            bag += client->OnRoomPropertiesChanged.Subscribe(
                [this](SorvicMap const& m) { seen.push_back("room props " + std::to_string(m.Keys.size())); });
            bag += client->OnLobbyStatsUpdated.Subscribe(
                [this](std::vector<LobbyStats> const& l)
                { seen.push_back("stats " + std::to_string(l.size()) + (l.empty() ? "" : " " + str(l[0].Name))); });
            bag += client->OnRoomListUpdated.Subscribe(
                [this](std::vector<RoomListing> const& l)
                {
                    seen.push_back("list " + std::to_string(l.size()));
                    // Keeps the address and not a copy, so a test can tell whether the event
                    // passed the client's own cached list.
                    listSeen = &l;
                });
        }
        SorvicClient::Impl& impl() { return SorvicClientTestAccess::impl(*client); }

        std::unique_ptr<SorvicClient> client;
        std::vector<std::string> seen;
        std::vector<RoomListing> const* listSeen = nullptr;
        // Declared last and therefore destroyed first: the subscriptions end while the client and
        // the lists their handlers write to still exist.
        SorvicCore::Common::SubscriptionBag bag;
    };
} // namespace

TEST(SessionCallbacks, RoomAnswersWithNothingWaiting)
{
    Fixture f;
    auto& impl = f.impl();
    // No connection exists, so the state that an answer is meant to meet is set by hand before the
    // callback.
    impl.state = SessionState::Connected;
    // A successful join that nobody waits for (a reconnect's rejoin, say) still enters the room.
    impl.joinRoomReturn(1, Hashtable(), Hashtable(), 0, JString());
    EXPECT_EQ(f.client->GetState(), SessionState::InRoom);
    EXPECT_EQ(f.client->GetRoomEpoch(), 1u);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"joined"}));
    // A refused leave keeps the room and raises nothing; a late failure of a create sets Connected.
    f.seen.clear();
    impl.leaveRoomReturn(-2, JString(L"nope"));
    EXPECT_EQ(f.client->GetState(), SessionState::InRoom);
    EXPECT_TRUE(f.seen.empty());
    // Code 32766 is a failure, yet the state moves from InRoom to Connected without any event.
    impl.createRoomReturn(0, Hashtable(), Hashtable(), 32766, JString(L"taken"));
    EXPECT_EQ(f.client->GetState(), SessionState::Connected);
    EXPECT_TRUE(f.seen.empty());
    // The state is already Connected here, and a successful leave still raises "left".
    impl.leaveRoomReturn(0, JString());
    EXPECT_EQ(f.seen, (std::vector<std::string>{"left"}));
    EXPECT_EQ(f.client->GetLiveMutableRoom(), nullptr);

    f.seen.clear();
    impl.onMasterClientChanged(3, 1);
    impl.onPropertiesChangeFailed();
    EXPECT_EQ(f.seen, (std::vector<std::string>{"master 1->3", "props failed"}));
}

TEST(SessionCallbacks, ServerRefusalsMapPerOperationKind)
{
    Fixture f;
    auto& impl = f.impl();
    // A create refused with a code that maps to 62 is not a create error: -1 with the raw code.
    impl.state = SessionState::Connected;
    // Marking the slot active stands in for a started request; the callback then stores its answer
    // there and Take hands it out.
    impl.createRoomSlot.active = true;
    impl.createRoomReturn(0, Hashtable(), Hashtable(), 32748, JString(L"gone"));
    auto created = impl.createRoomSlot.Take();
    ASSERT_TRUE(created);
    // Alternative 1 of the answer is the error and 0 the success value, so the index is checked
    // before std::get<1>.
    ASSERT_EQ(created->index(), 1u);
    EXPECT_EQ(std::get<1>(*created).Code, CreateRoomError::Unmapped);
    EXPECT_EQ(str(std::get<1>(*created).Message), "Create room failed: gone (Tarvex error 32748)");
    impl.joinRoomSlot.active = true;
    // The same code 32748 has a matching join error, so this text leaves out the raw number that
    // the create text had to carry.
    impl.joinRoomReturn(0, Hashtable(), Hashtable(), 32748, JString(L"gone"));
    auto joined = impl.joinRoomSlot.Take();
    ASSERT_TRUE(joined);
    EXPECT_EQ(std::get<1>(*joined).Code, JoinRoomError::RejoinerNotFound);
    EXPECT_EQ(str(std::get<1>(*joined).Message), "Join room failed: gone");
    // A leave the server refused waits no more.
    impl.state = SessionState::LeavingRoom;
    impl.leaveRoomSlot.active = true;
    impl.leaveRoomReturn(-3, JString(L"busy"));
    auto left = impl.leaveRoomSlot.Take();
    // Two optionals are nested here: the outer one says that an answer arrived, the inner one that
    // it is an error. A successful leave would leave the inner one empty.
    ASSERT_TRUE(left && *left);
    EXPECT_EQ((*left)->Code, LeaveRoomError::OperationNotAllowedInCurrentState);
    // The refusal also takes the state back from LeavingRoom to InRoom, since the player is still
    // there.
    EXPECT_EQ(f.client->GetState(), SessionState::InRoom);
}

TEST(SessionCallbacks, LobbyAnswersPushesAndRefusals)
{
    Fixture f;
    auto& impl = f.impl();
    // Pushed statistics reach the event and never finish a request.
    impl.lobbyStatsSlot.active = true;
    JVector<Quarnel::Brannic::LobbyStatsResponse> stats;
    stats.addElement(Quarnel::Brannic::LobbyStatsResponse(JString(L"main"), 0, 4, 2));
    impl.onLobbyStatsUpdate(stats);
    EXPECT_EQ(f.seen, (std::vector<std::string>{"stats 1 main"}));
    EXPECT_FALSE(impl.lobbyStatsSlot.result);
    // The same list, now arriving as the response, does fill the slot; the 4 and 2 given above
    // come back as peers and rooms.
    impl.onLobbyStatsResponse(stats);
    auto answered = impl.lobbyStatsSlot.Take();
    ASSERT_TRUE(answered && answered->index() == 0);
    EXPECT_EQ(std::get<0>(*answered)[0].PeerCount, 4);
    EXPECT_EQ(std::get<0>(*answered)[0].RoomCount, 2);

    // A joined-lobby answer with nothing waiting only logs.
    impl.joinLobbyReturn();
    EXPECT_FALSE(impl.joinLobbySlot.result);

    // Refusals the server sends end their request with its code kept in the text.
    struct Case
    {
        // The operation code by which the failure callback finds the request to end.
        unsigned char op;
        // The slots have different types, so each row brings its own functions to arm and read
        // one. The assignment inside yields true, which serves as the return value.
        std::function<bool()> arm;
        // Gives the error text, or an empty string when the slot has no answer or a successful
        // one; the search below then fails.
        std::function<std::string()> take;
    } const cases[] = {
        {221, [&] { return impl.lobbyStatsSlot.active = true; },
         [&] { auto r = impl.lobbyStatsSlot.Take(); return r && r->index() == 1 ? str(std::get<1>(*r).Message) : ""; }},
        {217, [&] { return impl.roomListSlot.active = true; },
         [&] { auto r = impl.roomListSlot.Take(); return r && r->index() == 1 ? str(std::get<1>(*r).Message) : ""; }},
        {222, [&] { return impl.findFriendsSlot.active = true; },
         [&] { auto r = impl.findFriendsSlot.Take(); return r && r->index() == 1 ? str(std::get<1>(*r).Message) : ""; }},
        {229, [&] { return impl.joinLobbySlot.active = true; },
         [&] { auto r = impl.joinLobbySlot.Take(); return r && *r ? str((*r)->Message) : ""; }},
        {228, [&] { return impl.leaveLobbySlot.active = true; },
         [&] { auto r = impl.leaveLobbySlot.Take(); return r && *r ? str((*r)->Message) : ""; }},
    };
    for (Case const& c : cases)
    {
        c.arm();
        impl.onLobbyOperationFailed(c.op, -2, JString(L"refused"));
        std::string const text = c.take();
        // The code is cast to int because an unsigned char would be printed as a character.
        EXPECT_NE(text.find("refused (Tarvex error -2)"), std::string::npos) << int(c.op) << ": " << text;
    }
}

TEST(SessionCallbacks, RoomListWithHolesAndBadEntriesIsReportedOnce)
{
    Fixture f;
    auto& impl = f.impl();
    // An empty list still fires, with the cached list itself.
    impl.onRoomListUpdate();
    EXPECT_EQ(f.seen, (std::vector<std::string>{"list 0"}));
    EXPECT_EQ(f.listSeen, &f.client->GetCachedRoomList());

    // Received room-property changes keep their good entries and report the rest once.
    f.seen.clear();
    // One entry that converts and two that do not, to show that the bad ones are counted together.
    Hashtable changes;
    int const one = 1;
    changes.put(L"ok", Object(&one, 'i', 0, true));
    changes.put(L"grid", twoDimensional());
    changes.put(L"grid2", twoDimensional());
    impl.onRoomPropertiesChange(changes);
    ASSERT_EQ(f.seen.size(), 2u);
    // The error comes before the event, and the event carries just the "ok" entry, hence the size
    // of 1.
    EXPECT_EQ(f.seen[0],
              "error 55 Room property change: 2 entries could not be converted and were skipped (first key 'grid')");
    EXPECT_EQ(f.seen[1], "room props 1");
}

TEST(SessionCallbacks, InjectedEventsReachFiltersByShapeAndRange)
{
    Fixture f;
    std::vector<std::string> got;
    // Both ends of a range belong to it. The three subscriptions overlap on purpose: code 15 lies
    // in all of them, 12 in the first and the last, 21 in the last alone.
    auto bytes = f.client->SubscribeEventBytes(10, 20, [&](std::uint8_t c, int s, std::span<std::uint8_t const> b)
                                               { got.push_back("b" + std::to_string(c) + "/" + std::to_string(s) + "/" + std::to_string(b.size())); });
    auto narrow = f.client->SubscribeEventBytes(15, 15, [&](std::uint8_t c, int, std::span<std::uint8_t const>)
                                                { got.push_back("n" + std::to_string(c)); });
    auto values = f.client->SubscribeEventValues(0, 255, [&](std::uint8_t c, int, SorvicValue const& v)
                                                 { got.push_back("v" + std::to_string(c) + ":" + std::to_string(v.index())); });
    EXPECT_FALSE(f.client->SubscribeEventBytes(0, 255, nullptr).IsSubscribed()) << "an empty callback subscribes nothing";

    f.client->InjectEventForTesting(15, 2, SorvicValue(std::vector<std::uint8_t>{1, 2}));
    f.client->InjectEventForTesting(21, 2, SorvicValue(std::vector<std::uint8_t>{}));
    f.client->InjectEventForTesting(12, 3, SorvicValue(std::int32_t(5)));
    // Code 15 reaches the subscribers in the order they subscribed. The value subscriber also gets
    // byte arrays, as index 9, and the int32 sent with code 12 as index 4.
    EXPECT_EQ(got, (std::vector<std::string>{"b15/2/2", "n15", "v15:9", "v21:9", "v12:4"}));
    // Code 12 lies in one byte range, so the int32 payload gives one error and no call to that
    // byte callback.
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0], "error 56 Event payload type mismatch: code=12 sender=3 (byte-span subscription received a "
                         "non-byte-array payload; subscribe with const SorvicValue& for structured payloads)");
    // A value that cannot be sent is not injected.
    f.client->InjectEventForTesting(12, 3, SorvicValue(SorvicCustom{0, {}}));
    EXPECT_EQ(got.size(), 5u);

    // A subscriber's exception stops at the callback and is reported.
    f.seen.clear();
    // Code 30 is outside the other byte ranges, so this is the one byte callback that the event
    // below reaches.
    auto thrower = f.client->SubscribeEventBytes(30, 30, [](std::uint8_t, int, std::span<std::uint8_t const>)
                                                 { throw std::runtime_error("boom"); });
    f.client->InjectEventForTesting(30, 1, SorvicValue(std::vector<std::uint8_t>{1}));
    ASSERT_FALSE(f.seen.empty());
    EXPECT_NE(f.seen[0].find("boom"), std::string::npos);

    // Outside a room nothing is sent.
    EXPECT_FALSE(f.client->SendEvent(1, std::vector<std::uint8_t>{1}, EventOptions{}));
    EXPECT_EQ(f.client->SendDirect(std::vector<std::uint8_t>{1}, DirectMessageOptions{}), -1);
}

TEST(SessionCallbacks, DirectMessagesAndConnections)
{
    Fixture f;
    auto& impl = f.impl();
    std::vector<std::string> got;
    f.bag += f.client->OnDirectMessage.Subscribe(
        [&](int sender, std::span<std::uint8_t const> b, bool relayed)
        { got.push_back(std::to_string(sender) + "/" + std::to_string(b.size()) + (relayed ? "r" : "")); });
    f.bag += f.client->OnDirectConnectionEstablished.Subscribe([&](int p) { got.push_back("up " + std::to_string(p)); });
    f.bag += f.client->OnDirectConnectionFailed.Subscribe([&](int p) { got.push_back("failed " + std::to_string(p)); });
    std::uint8_t const three[] = {1, 2, 3};
    // Three bytes from player 2, relayed, are recorded as "2/3r".
    impl.onDirectMessage(Object(three, 3, true), 2, true);
    int const number = 4;
    // A payload that is no byte array is still delivered, with an empty span: "3/0" and no "r", as
    // it was not relayed.
    impl.onDirectMessage(Object(&number, 'i', 0, true), 3, false);
    impl.onDirectConnectionEstablished(2);
    impl.onDirectConnectionFailedToEstablish(3);
    EXPECT_EQ(got, (std::vector<std::string>{"2/3r", "3/0", "up 2", "failed 3"}));
}

TEST(SessionCallbacks, StatisticsBeforeAnyConnectAreTheClientsOwn)
{
    Fixture f;
    // Settings and statistics before any connect are the matchmaking client's own.
    ClientStats const s = f.client->GetStats();
    // The fixture sets just the app id and version, so these numbers are defaults; changing one of
    // them fails here.
    EXPECT_EQ(s.DisconnectTimeout, 10000);
    EXPECT_EQ(s.SentCountAllowance, 15);
    EXPECT_EQ(f.client->GetQuickResendAttempts(), 1);
    EXPECT_EQ(f.client->GetConnectionProtocol(), ConnectionProtocol::Udp);
}
