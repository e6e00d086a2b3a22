// The session client's room, event, lobby and statistics side with two and three real clients
// against our room service's matchmaking roles on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "matchmaking/MutableRoom.h"
#include "matchmaking/Player.h"
#include "roomservice/Matchmaking/Host.h"
#include "session/QueryText.h"
#include "session/SorvicClient.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/testkit/punch_fixtures.h"

using namespace SorvicCore::Matchmaking;
using Kestro::RoomService::Match::Host;

namespace
{
    std::string str(std::u8string_view s) { return std::string(s.begin(), s.end()); }
    std::u8string u8(std::string const& s) { return std::u8string(s.begin(), s.end()); }

    template <typename T> bool ready(SorvicCore::Common::Task<T> const& t) { return t.IsReady(); }

    // Index 1 of a result is the error, index 0 the value. Success gives 0, so tests can compare
    // plain numbers, and the text is empty then.
    template <typename V, typename E> int codeOf(std::variant<V, Error<E>> const& r)
    {
        return r.index() == 1 ? static_cast<int>(std::get<1>(r).Code) : 0;
    }
    template <typename V, typename E> std::string textOf(std::variant<V, Error<E>> const& r)
    {
        return r.index() == 1 ? str(std::get<1>(r).Message) : "";
    }
    // For operations without a value: an empty optional is success and gives 0, as with the
    // variant above.
    template <typename E> int codeOf(std::optional<Error<E>> const& r) { return r ? static_cast<int>(r->Code) : 0; }
    template <typename E> std::string textOf(std::optional<Error<E>> const& r) { return r ? str(r->Message) : ""; }

    // A few session clients of one room service, serviced together.
    class SessionRooms : public ::testing::Test
    {
    protected:
        // The bag stands last and so is destroyed first, ahead of seen and client, which its
        // subscriptions refer to.
        struct Player
        {
            std::string name;
            std::unique_ptr<SorvicClient> client;
            std::vector<std::string> seen; // events, in order
            SorvicCore::Common::SubscriptionBag bag;
        };

        // An ASSERT that fails here keeps the test body from running, so no test connects to a
        // host that did not start.
        void SetUp() override { ASSERT_TRUE(host.start()); }

        // The subscriptions capture a reference to the Player, so it lives on the heap: when
        // players grows, the pointers move but the Player does not. The reference returned stays
        // good as long as the fixture.
        Player& add(std::string const& name)
        {
            auto p = std::make_unique<Player>();
            p->name = name;
            ClientConstructOptions o;
            o.AppId = u8"app-id-1";
            o.AppVersion = u8"1.0";
            // StatisticsAndSettingsReachTheTransport expects to read this value back before
            // connecting.
            o.DisconnectTimeout = 3000;
            p->client = std::make_unique<SorvicClient>(o);
            Player& me = *p;
            SorvicClient& c = *me.client;
            me.bag += c.OnRoomJoined.Subscribe([&me] { me.seen.push_back("joined"); });
            me.bag += c.OnRoomLeft.Subscribe([&me] { me.seen.push_back("left"); });
            // Events become short texts that tests compare: "player+2:bob" for a join, "player-2"
            // for a leave and "player-2i" when the player is inactive.
            me.bag += c.OnPlayerJoined.Subscribe(
                [&me](SorvicCore::Matchmaking::Player const& pl)
                { me.seen.push_back("player+" + std::to_string(pl.Number) + ":" + str(pl.Name)); });
            me.bag += c.OnPlayerLeft.Subscribe([&me](int n, bool inactive)
                                               { me.seen.push_back("player-" + std::to_string(n) + (inactive ? "i" : "")); });
            // The new master comes first in the callback but last in the text: master 1 leaving to
            // 2 is "master 1->2".
            me.bag += c.OnMasterClientChanged.Subscribe(
                [&me](int n, int old) { me.seen.push_back("master " + std::to_string(old) + "->" + std::to_string(n)); });
            me.bag += c.OnPropertiesChangeFailed.Subscribe([&me] { me.seen.push_back("props failed"); });
            me.bag += c.OnError.Subscribe([&me](ClientError e, std::u8string_view t)
                                          { me.seen.push_back("error " + std::to_string(int(e)) + " " + str(t)); });
            players.push_back(std::move(p));
            return me;
        }

        // Drives the clients from the test's own thread: one pass services each client, then the
        // helper if there is one, then asks done. It may be asked many times, so it should change
        // nothing. The last call after the loop still counts a condition met at the deadline, and
        // asks once even with a timeout of 0.
        bool run(std::function<bool()> const& done, int timeoutMs = 8000)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (std::chrono::steady_clock::now() < end)
            {
                for (auto& p : players)
                    p->client->Service(true);
                if (alsoPump)
                    alsoPump();
                if (done())
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        }

        // A failed ASSERT in here ends this helper but not the test that called it, which goes on
        // with an unconnected client.
        void connect(Player& p)
        {
            ConnectOptions o;
            o.Username = u8(p.name);
            // The user id equals the name, which is what lets the friends test look for "bob" and
            // the statistics test expect "ann".
            o.AuthValues.UserId = u8(p.name);
            o.ServerAddress = u8(host.nameServerAddress().udp);
            // With no background thread, sending and receiving depend on run(), so the tests can
            // look at states before the server has had a chance to answer.
            o.UseBackgroundSendReceiveThread = false;
            auto task = p.client->Connect(o);
            ASSERT_TRUE(run([&] { return task.IsReady(); }));
            auto const result = task.GetResult();
            // A value here is an error. The message after << is evaluated on failure alone, so the
            // empty optional is not read on success.
            ASSERT_FALSE(result.has_value()) << str(result->Message);
        }

        // Compares whole entries: "player-2" does not match "player-2i", which is how a test tells
        // a real leave from an inactive player.
        bool has(Player const& p, std::string const& what) const
        {
            for (auto const& s : p.seen)
                if (s == what)
                    return true;
            return false;
        }
        // For entries whose number or text is not known beforehand. An entry shorter than the
        // prefix does not match.
        bool hasPrefix(Player const& p, std::string const& what) const
        {
            for (auto const& s : p.seen)
                if (s.compare(0, what.size(), what) == 0)
                    return true;
            return false;
        }

        // The local player's number: the entry of the room that carries this client's name.
        int number(Player& p)
        {
            // Gives -1 outside a room and also while the room's player list lacks this name, so
            // callers can poll it. Names must differ between clients, and as they are widened byte
            // by byte they must be plain ASCII.
            Quarnel::Brannic::MutableRoom const* room = p.client->GetLiveMutableRoom();
            if (!room)
                return -1;
            auto const& list = room->getPlayers();
            for (unsigned int i = 0; i < list.getSize(); ++i)
                if (list[i] && list[i]->getName() == Quarnel::Common::JString(std::wstring(p.name.begin(), p.name.end()).c_str()))
                    return list[i]->getNumber();
            return -1;
        }

        // Declared before players, so the clients are destroyed while the host still exists.
        Host host;
        std::vector<std::unique_ptr<Player>> players;
        // Empty when no helper is needed. What it captures by reference belongs to a test body,
        // which ends before the fixture does.
        std::function<void()> alsoPump; // a loopback helper serviced with the clients
    };

    SorvicMap mapOf(std::initializer_list<std::pair<SorvicKey, SorvicValue>> entries)
    {
        SorvicMap m;
        for (auto const& [k, v] : entries)
            m.Set(k, v);
        return m;
    }
} // namespace

TEST_F(SessionRooms, TwoClientsCreateJoinExchangeEventsAndLeave)
{
    Player& a = add("ann");
    Player& b = add("bob");
    connect(a);
    connect(b);

    CreateRoomOptions options;
    options.MaxPlayers = 4;
    options.CustomProperties = mapOf({{std::u8string(u8"kestro_config"), std::u8string(u8"{\"rate\":30}")}});
    // The state changes within the call itself: it is JoiningRoom before the clients have been
    // serviced once.
    auto create = a.client->CreateRoom(u8"R1", options);
    EXPECT_EQ(a.client->GetState(), SessionState::JoiningRoom);
    ASSERT_TRUE(run([&] { return create.IsReady(); }));
    auto created = create.GetResult();
    // Index 0 holds the room result; index 1 would be an error, whose text is shown on failure.
    ASSERT_EQ(created.index(), 0u) << textOf(created);
    EXPECT_EQ(a.client->GetState(), SessionState::InRoom);
    EXPECT_TRUE(a.client->IsInRoom());
    // The server's join event for the local player reaches OnPlayerJoined too.
    EXPECT_TRUE(has(a, "joined"));
    EXPECT_TRUE(has(a, "player+1:ann"));
    ASSERT_NE(a.client->GetLiveMutableRoom(), nullptr);
    // The first room this client enters has epoch 1.
    EXPECT_EQ(a.client->GetRoomEpoch(), 1u);
    // The initial properties reached the room.
    EXPECT_NE(a.client->GetLiveMutableRoom()->getCustomProperties().getValue(L"kestro_config"), nullptr);

    // Events by code range, as bytes and as values, subscribed before the other joins.
    std::vector<std::string> bytesSeen, valuesSeen;
    // The ranges 0..99 and 100..199 do not overlap, so the code alone decides which of the two
    // lists gets an event. An entry reads code/sender/size, then the first byte: code 10 from
    // player 1 with 200 bytes of 7 gives "10/1/200:7".
    auto bytes = b.client->SubscribeEventBytes(
        0, 99,
        [&](std::uint8_t code, int sender, std::span<std::uint8_t const> data)
        { bytesSeen.push_back(std::to_string(code) + "/" + std::to_string(sender) + "/" + std::to_string(data.size()) +
                              (data.empty() ? "" : ":" + std::to_string(data[0]))); });
    auto values = b.client->SubscribeEventValues(100, 199,
                                                 [&](std::uint8_t code, int sender, SorvicValue const& v)
                                                 {
                                                     // A payload that is no map, or a map without a
                                                     // number under "hp", is noted as "?", so an
                                                     // unexpected payload shows up in the comparison
                                                     // instead of being lost.
                                                     auto const* m = std::get_if<SorvicMap>(&v);
                                                     auto const* hp = m ? m->Find(std::u8string(u8"hp")) : nullptr;
                                                     valuesSeen.push_back(std::to_string(code) + "/" +
                                                                          std::to_string(sender) + "/" +
                                                                          (hp && hp->TryGetNumber<int>()
                                                                               ? std::to_string(*hp->TryGetNumber<int>())
                                                                               : "?"));
                                                 });

    auto join = b.client->JoinRoom(u8"R1", JoinRoomOptions{});
    // The creator's own arrival is reported too; wait for bob's, which may come after bob's answer.
    ASSERT_TRUE(run([&] { return join.IsReady() && has(a, "player+" + std::to_string(number(b)) + ":bob"); }));
    auto joined = join.GetResult();
    ASSERT_EQ(joined.index(), 0u) << textOf(joined);
    // Both are in the room by now, so neither number should be -1.
    int const na = number(a), nb = number(b);
    EXPECT_TRUE(has(a, "player+" + std::to_string(nb) + ":bob"));
    EXPECT_TRUE(has(b, "joined"));

    // The exact lists compared below need each event to arrive, and in the order sent, so these go
    // reliably.
    EventOptions reliable;
    reliable.Reliable = true;
    std::vector<std::uint8_t> const payload(200, 7);
    EXPECT_TRUE(a.client->SendEvent(10, payload, reliable));
    // An empty payload is still an event: it arrives with size 0 and no first byte, as "11/1/0"
    // when the sender is player 1.
    EXPECT_TRUE(a.client->SendEvent(11, std::span<std::uint8_t const>(), reliable));
    EXPECT_TRUE(a.client->SendEvent(150, SorvicValue(mapOf({{std::u8string(u8"hp"), std::int32_t(5)}})), reliable));
    // The values subscription does not take byte events' codes, nor the bytes one value codes.
    EXPECT_TRUE(a.client->SendEvent(120, payload, reliable));
    // Not encodable: refused here with 54, nothing sent.
    EXPECT_FALSE(a.client->SendEvent(12, SorvicValue(SorvicCustom{255, {1}}), reliable));
    // Nothing has been serviced since the call, so the error is raised inside SendEvent and not by
    // an answer from the server.
    EXPECT_TRUE(hasPrefix(a, "error 54 Event encode failed: code=12 "));
    ASSERT_TRUE(run([&] { return bytesSeen.size() >= 2 && valuesSeen.size() >= 2; }));
    std::string const from = "/" + std::to_string(na) + "/";
    // Comparing the whole list also shows that the refused code 12 did not arrive and that 150 and
    // 120 went elsewhere.
    EXPECT_EQ(bytesSeen, (std::vector<std::string>{"10" + from + "200:7", "11" + from + "0"}));
    EXPECT_EQ(valuesSeen[0], "150" + from + "5");
    EXPECT_EQ(valuesSeen[1], "120" + from + "?");

    // Player properties go to the other player as a change of that player.
    std::vector<std::string> changes;
    auto props = a.client->OnPlayerPropertiesChanged.Subscribe(
        [&](int n, SorvicMap const& m)
        {
            auto const* hp = m.Find(std::u8string(u8"hp"));
            // Writes "-" when the change carries no number for "hp", which is how the removal
            // below becomes visible.
            changes.push_back(std::to_string(n) + ":" + (hp && hp->TryGetNumber<int>() ? std::to_string(*hp->TryGetNumber<int>()) : "-"));
        });
    EXPECT_TRUE(b.client->SetPlayerProperties(mapOf({{std::u8string(u8"hp"), std::int32_t(9)}})));
    // Player property keys must be text; the call says so by returning false, with no need to
    // wait.
    EXPECT_FALSE(b.client->SetPlayerProperties(mapOf({{std::int32_t(3), std::int32_t(9)}}))) << "a key that is not text";
    ASSERT_TRUE(run([&] { return !changes.empty(); }));
    EXPECT_EQ(changes[0], std::to_string(nb) + ":9");
    // A removal reaches the other player as a change too, this time without a number under "hp".
    EXPECT_TRUE(b.client->RemovePlayerProperties({u8"hp"}));
    ASSERT_TRUE(run([&] { return changes.size() >= 2; }));
    EXPECT_EQ(changes[1], std::to_string(nb) + ":-");

    // Room properties with check-and-set: a wrong expectation is refused by the server.
    std::vector<std::string> roomChanges;
    // Watches from bob's side, so an entry means that the server accepted the change and passed it
    // on.
    auto roomProps = b.client->OnRoomPropertiesChanged.Subscribe(
        [&](SorvicMap const& m) { roomChanges.push_back(std::to_string(m.Keys.size())); });
    Quarnel::Common::Hashtable set, expected;
    int const level = 2, wrong = 99;
    set.put(L"level", Quarnel::Common::Object(&level, 'i', 0, true));
    // The room holds a text under this key, so an expected int 99 cannot match it.
    expected.put(L"kestro_config", Quarnel::Common::Object(&wrong, 'i', 0, true));
    // True says that the request went out, not that it was accepted: the refusal comes later as
    // "props failed".
    ASSERT_TRUE(a.client->GetLiveMutableRoom()->mergeCustomProperties(set, expected));
    ASSERT_TRUE(run([&] { return has(a, "props failed"); }));
    EXPECT_TRUE(roomChanges.empty());
    // The same change without an expectation goes through, so the refusal above was due to the
    // expectation and not to the new value.
    ASSERT_TRUE(a.client->GetLiveMutableRoom()->mergeCustomProperties(set));
    ASSERT_TRUE(run([&] { return !roomChanges.empty(); }));

    // Leaving: the task finishes, the room is left on both sides.
    auto leave = b.client->LeaveRoom(false);
    EXPECT_EQ(b.client->GetState(), SessionState::LeavingRoom);
    // Waits for both sides: bob's own task and the notice to ann, which may come in either order.
    ASSERT_TRUE(run([&] { return leave.IsReady() && hasPrefix(a, "player-"); }));
    auto const left = leave.GetResult();
    EXPECT_FALSE(left.has_value()) << textOf(left);
    // Leaving ends the room but not the connection, so the client is ready for another room.
    EXPECT_EQ(b.client->GetState(), SessionState::Connected);
    EXPECT_EQ(b.client->GetLiveMutableRoom(), nullptr);
    EXPECT_TRUE(has(b, "left"));
    // The exact text without the trailing "i": after LeaveRoom(false) the player is gone, not
    // inactive.
    EXPECT_TRUE(has(a, "player-" + std::to_string(nb)));
    EXPECT_FALSE(b.client->SendEvent(10, payload, reliable)) << "outside a room";
    // Outside a room the result is -1, unlike SendEvent, which returns false; the direct message
    // test gets 1 for its one target.
    EXPECT_EQ(b.client->SendDirect(payload, DirectMessageOptions{}), -1);
}

TEST_F(SessionRooms, GuardsAndServerRefusals)
{
    Player& a = add("ann");
    Player& b = add("bob");

    // Not connected; and the rejoin check comes before the state check.
    auto notConnected = a.client->CreateRoom(u8"R", CreateRoomOptions{});
    ASSERT_TRUE(notConnected.IsReady());
    auto const nc = notConnected.GetResult();
    EXPECT_EQ(codeOf(nc), 50);
    EXPECT_EQ(textOf(nc), "Not connected");
    // The client is not connected, so a state check made first would have given 50 instead of 61.
    auto rejoin = a.client->JoinOrCreateRoom(u8"R", CreateRoomOptions{}, JoinRoomOptions{true, {}});
    ASSERT_TRUE(rejoin.IsReady());
    auto const rj = rejoin.GetResult();
    EXPECT_EQ(codeOf(rj), 61);
    EXPECT_EQ(textOf(rj), "JoinOrCreateRoom cannot rejoin; use JoinRoom with JoinRoomOptions::Rejoin");
    // Leaving has its own code: 51 for not being in a room, even though the client is not
    // connected either.
    auto leaveOutside = a.client->LeaveRoom(false);
    ASSERT_TRUE(leaveOutside.IsReady());
    EXPECT_EQ(codeOf(leaveOutside.GetResult()), 51);

    connect(a);
    connect(b);
    // A property that cannot be sent refuses the create and names its key; nothing is sent.
    CreateRoomOptions bad;
    // A convertible entry comes first, so the message must pick out the key that failed and not
    // just the first one.
    bad.CustomProperties = mapOf({{std::u8string(u8"ok"), std::int32_t(1)},
                                  {std::u8string(u8"kestro_map_data"), SorvicCustom{0, {1, 2}}}});
    auto refused = a.client->CreateRoom(u8"R", bad);
    ASSERT_TRUE(refused.IsReady());
    auto const rf = refused.GetResult();
    EXPECT_EQ(codeOf(rf), 61);
    EXPECT_EQ(textOf(rf), "Custom room property 'kestro_map_data' cannot be converted for sending");
    // A refusal leaves the state as it was; otherwise the next request would be turned away with
    // 59.
    EXPECT_EQ(a.client->GetState(), SessionState::Connected);
    MatchmakingOptions badFilter;
    // The same conversion guards the random join, with a message of its own so that the two
    // sources can be told apart.
    badFilter.ExpectedProperties = mapOf({{std::u8string(u8"mode"), SorvicCustom{255, {}}}});
    auto refusedRandom = a.client->JoinRandomRoom(badFilter);
    ASSERT_TRUE(refusedRandom.IsReady());
    auto const rr = refusedRandom.GetResult();
    EXPECT_EQ(codeOf(rr), 61);
    EXPECT_EQ(textOf(rr), "Expected room property 'mode' cannot be converted for sending");

    // The matchmaking client refuses an empty name: 60, and the next join is accepted.
    auto empty = a.client->JoinRoom(u8"", JoinRoomOptions{});
    ASSERT_TRUE(empty.IsReady());
    auto const em = empty.GetResult();
    EXPECT_EQ(codeOf(em), 60);
    EXPECT_EQ(textOf(em), "Failed to initiate room join");
    EXPECT_EQ(a.client->GetState(), SessionState::Connected);

    // A room that does not exist: the server's refusal mapped (32758 -> 22).
    auto missing = a.client->JoinRoom(u8"nowhere", JoinRoomOptions{});
    // The join before it is still waiting for the server, so this create is refused at once, and
    // the first request goes on to its own result undisturbed.
    auto second = a.client->CreateRoom(u8"X", CreateRoomOptions{});
    ASSERT_TRUE(second.IsReady());
    auto const sc = second.GetResult();
    EXPECT_EQ(codeOf(sc), 59);
    EXPECT_EQ(textOf(sc), "Another room operation is in progress");
    ASSERT_TRUE(run([&] { return missing.IsReady(); }));
    auto const ms = missing.GetResult();
    EXPECT_EQ(codeOf(ms), 22);
    // rfind with position 0 is a test for the start of the text; what follows comes with the
    // server's refusal and is left open.
    EXPECT_EQ(textOf(ms).rfind("Join room failed: ", 0), 0u) << textOf(ms);
    EXPECT_EQ(a.client->GetState(), SessionState::Connected);

    // The room was never made with the refused properties.
    auto made = b.client->CreateRoom(u8"R", CreateRoomOptions{});
    ASSERT_TRUE(run([&] { return made.IsReady(); }));
    ASSERT_EQ(made.GetResult().index(), 0u);
    // Its name is taken now: a create of the same name maps to 23 on the create kind.
    auto taken = a.client->CreateRoom(u8"R", CreateRoomOptions{});
    ASSERT_TRUE(run([&] { return taken.IsReady(); }));
    auto const tk = taken.GetResult();
    EXPECT_EQ(codeOf(tk), 23) << textOf(tk);
    // Bob is in "R", so the client refuses by itself with 58, before any question of whether "Y"
    // is free.
    auto inRoom = b.client->CreateRoom(u8"Y", CreateRoomOptions{});
    ASSERT_TRUE(inRoom.IsReady());
    auto const ir = inRoom.GetResult();
    EXPECT_EQ(codeOf(ir), 58);
    EXPECT_EQ(textOf(ir), "Already in a room");
    // No run() until the end of these checks, so the client stays in LeavingRoom: a join then
    // counts as a second operation (59), while another leave finds no room to leave (51).
    auto leaving = b.client->LeaveRoom(false);
    auto whileLeaving = b.client->JoinRoom(u8"R", JoinRoomOptions{});
    ASSERT_TRUE(whileLeaving.IsReady());
    EXPECT_EQ(codeOf(whileLeaving.GetResult()), 59);
    auto secondLeave = b.client->LeaveRoom(false);
    ASSERT_TRUE(secondLeave.IsReady());
    EXPECT_EQ(codeOf(secondLeave.GetResult()), 51) << "no longer in the room while leaving";
    // The two refused calls do not disturb the first leave, which still ends without an error.
    ASSERT_TRUE(run([&] { return leaving.IsReady(); }));
    EXPECT_FALSE(leaving.GetResult().has_value());
}

TEST_F(SessionRooms, ThreeClientsMatchmakeByFilterAndSeeTheMasterMove)
{
    Player& a = add("ann");
    Player& b = add("bob");
    Player& c = add("cid");
    connect(a);
    connect(b);
    connect(c);

    CreateRoomOptions room;
    // The quote in "it's" goes through creation as part of the value, next to the number that the
    // random joins below look for.
    room.CustomProperties = mapOf({{std::u8string(u8"mode"), std::int32_t(2)}, {std::u8string(u8"map"), std::u8string(u8"it's")}});
    room.LobbyProperties = {u8"mode", u8"map"};
    room.ExpectedUsers = {u8"bob", u8"ann"};
    // No room "M" exists yet, so ann's call creates it with these options and she becomes its
    // first player.
    auto first = a.client->JoinOrCreateRoom(u8"M", room, JoinRoomOptions{false, {u8"ann", u8"cid"}});
    ASSERT_TRUE(run([&] { return first.IsReady(); }));
    ASSERT_EQ(first.GetResult().index(), 0u);
    // The same call from bob finds the room and joins it. His empty create options do not replace
    // its properties: the search for mode 2 below still finds it.
    auto second = b.client->JoinOrCreateRoom(u8"M", CreateRoomOptions{}, JoinRoomOptions{});
    ASSERT_TRUE(run([&] { return second.IsReady(); }));
    ASSERT_EQ(second.GetResult().index(), 0u);

    MatchmakingOptions nothing;
    // The one room has mode 2, so mode 3 finds nothing. That is an error with code 24, and the
    // client stays Connected and may search again.
    nothing.ExpectedProperties = mapOf({{std::u8string(u8"mode"), std::int32_t(3)}});
    auto none = c.client->JoinRandomRoom(nothing);
    ASSERT_TRUE(run([&] { return none.IsReady(); }));
    auto const nn = none.GetResult();
    EXPECT_EQ(codeOf(nn), 24) << textOf(nn);
    EXPECT_EQ(c.client->GetState(), SessionState::Connected);

    MatchmakingOptions match;
    match.ExpectedProperties = mapOf({{std::u8string(u8"mode"), std::int32_t(2)}});
    auto random = c.client->JoinRandomRoom(match);
    ASSERT_TRUE(run([&] { return random.IsReady(); }));
    ASSERT_EQ(random.GetResult().index(), 0u) << textOf(random.GetResult());
    ASSERT_TRUE(run([&] { return hasPrefix(a, "player+") && hasPrefix(b, "player+"); }));

    // Events to a target player reach only that player.
    int const nb = number(b), nc = number(c);
    std::vector<int> atB, atC;
    // Both subscribe to the full code range, so what each list lacks was not delivered to that
    // player.
    auto sb = b.client->SubscribeEventBytes(0, 255, [&](std::uint8_t code, int, std::span<std::uint8_t const>) { atB.push_back(code); });
    auto scc = c.client->SubscribeEventBytes(0, 255, [&](std::uint8_t code, int, std::span<std::uint8_t const>) { atC.push_back(code); });
    EventOptions toC;
    toC.Reliable = true;
    // Code 30 names one target; code 31 names none and goes to both of the others.
    toC.TargetPlayers = {nc};
    EXPECT_TRUE(a.client->SendEvent(30, std::vector<std::uint8_t>{1}, toC));
    EventOptions all;
    all.Reliable = true;
    EXPECT_TRUE(a.client->SendEvent(31, std::vector<std::uint8_t>{1}, all));
    // Bob is asked for one event and cid for two. Code 31 was sent last, so once bob has it, a 30
    // meant for him would have come before it.
    ASSERT_TRUE(run([&] { return atB.size() >= 1 && atC.size() >= 2; }));
    EXPECT_EQ(atB, (std::vector<int>{31}));
    EXPECT_EQ(atC, (std::vector<int>{30, 31}));
    EXPECT_TRUE(b.client->ChangeGroups({}, {}));

    // The master leaves: the others see the master move.
    auto leave = a.client->LeaveRoom(false);
    // Ann is the creator and master, so her leaving makes the role move. Both remaining players
    // must hear of it, not just the new master.
    ASSERT_TRUE(run([&] { return leave.IsReady() && hasPrefix(b, "master ") && hasPrefix(c, "master "); }));
    EXPECT_FALSE(leave.GetResult().has_value());
    (void)nb;

    // No room matches: one is made, in the lobby that was searched (the default one here, though
    // the create options name another), and found by the next random join.
    CreateRoomOptions fresh;
    fresh.CustomProperties = mapOf({{std::u8string(u8"mode"), std::int32_t(7)}});
    fresh.LobbyProperties = {u8"mode"};
    fresh.LobbyName = u8"elsewhere";
    MatchmakingOptions seven;
    seven.ExpectedProperties = mapOf({{std::u8string(u8"mode"), std::int32_t(7)}});
    auto made = a.client->JoinRandomOrCreateRoom(fresh, seven);
    ASSERT_TRUE(run([&] { return made.IsReady(); }));
    ASSERT_EQ(made.GetResult().index(), 0u);
    EXPECT_EQ(a.client->GetState(), SessionState::InRoom);
    // Cid has to be out of the first room before asking for another, since a client in a room is
    // refused with 58.
    auto leaveC = c.client->LeaveRoom(false);
    ASSERT_TRUE(run([&] { return leaveC.IsReady() && c.client->GetState() == SessionState::Connected; }));
    // This call would also succeed by making a room of its own, so success alone does not show a
    // match; the comparison of names below does.
    auto found = c.client->JoinRandomOrCreateRoom(CreateRoomOptions{}, seven);
    ASSERT_TRUE(run([&] { return found.IsReady(); }));
    ASSERT_EQ(found.GetResult().index(), 0u);
    EXPECT_EQ(c.client->GetLiveMutableRoom()->getName(), a.client->GetLiveMutableRoom()->getName());
}

TEST_F(SessionRooms, LobbiesRoomListsStatisticsAndFriends)
{
    Player& a = add("ann");
    Player& b = add("bob");
    // Subscribed before connecting, so that a list pushed right after the connect is not missed.
    std::vector<std::size_t> listSizes;
    a.bag += a.client->OnRoomListUpdated.Subscribe([&](std::vector<RoomListing> const& l) { listSizes.push_back(l.size()); });
    connect(a);
    connect(b);
    EXPECT_TRUE(a.client->IsInLobby());

    // A room made by the other client shows in the pushed room list.
    CreateRoomOptions room;
    // C0 holds a text that looks like a filter condition, for the filter checks further down.
    room.CustomProperties = mapOf({{std::u8string(u8"C0"), std::u8string(u8"x' OR C1 = 'y")}, {std::u8string(u8"n"), std::int32_t(4)}});
    room.LobbyProperties = {u8"C0", u8"n"};
    room.MaxPlayers = 6;
    auto made = b.client->CreateRoom(u8"Listed", room);
    ASSERT_TRUE(run([&] { return made.IsReady(); }));
    ASSERT_EQ(made.GetResult().index(), 0u);
    ASSERT_TRUE(run([&] { return !a.client->GetCachedRoomList().empty(); }));
    // Copied, so that a later push to the cached list does not change what is checked here.
    RoomListing const listed = a.client->GetCachedRoomList().front();
    EXPECT_EQ(str(listed.Name), "Listed");
    EXPECT_EQ(listed.MaxPlayers, 6);
    EXPECT_EQ(listed.PlayerCount, 1);
    EXPECT_TRUE(listed.IsOpen);
    // Stops the test if the property is missing, as the next line dereferences the result of the
    // same lookup.
    ASSERT_NE(listed.CustomProperties.Find(std::u8string(u8"n")), nullptr);
    EXPECT_EQ(*listed.CustomProperties.Find(std::u8string(u8"n")), SorvicValue(std::int32_t(4)));
    EXPECT_FALSE(listSizes.empty());

    // A room list by a built filter; a quote in the value stays inside it.
    auto filter = BuildLobbyFilter({{u8"C0", FilterOperator::Equal, std::u8string(u8"x' OR C1 = 'y")}});
    ASSERT_TRUE(filter);
    auto list = a.client->GetRoomList(u8"sql", *filter);
    // A second list request while the first is open gets 59, the code also used for overlapping
    // room operations.
    auto busy = a.client->GetRoomList(u8"sql", *filter);
    ASSERT_TRUE(busy.IsReady());
    EXPECT_EQ(codeOf(busy.GetResult()), 59);
    ASSERT_TRUE(run([&] { return list.IsReady(); }));
    auto const rooms = list.GetResult();
    ASSERT_EQ(rooms.index(), 0u) << textOf(rooms);
    ASSERT_EQ(std::get<0>(rooms).size(), 1u);
    // "x" is the part of the stored value before its quote. A list with the room in it would mean
    // that the value had been cut there.
    auto const noMatch = BuildLobbyFilter({{u8"C0", FilterOperator::Equal, std::u8string(u8"x")}});
    auto none = a.client->GetRoomList(u8"sql", *noMatch);
    ASSERT_TRUE(run([&] { return none.IsReady(); }));
    // No match is a success with an empty list, not an error as it is for a random join.
    EXPECT_TRUE(std::get<0>(none.GetResult()).empty());
    // A filter the server does not understand is refused by it, and the request ends.
    auto refused = a.client->GetRoomList(u8"sql", u8"C0 = = 1");
    // Has half the usual time: the refusal should come back as an answer and not through a
    // timeout.
    ASSERT_TRUE(run([&] { return refused.IsReady(); }, 4000)) << "a refused request must not hang";
    auto const rf = refused.GetResult();
    // The code is the general -1, and the number given by the service is kept in the message text
    // instead.
    EXPECT_EQ(codeOf(rf), -1);
    EXPECT_NE(textOf(rf).find("(Tarvex error -2)"), std::string::npos) << textOf(rf);
    // Refused on the client, with the task ready at once. BuildLobbyFilter with no conditions
    // gives just such an empty text, so its result cannot be used here to ask for everything.
    auto emptyFilter = a.client->GetRoomList(u8"sql", u8"");
    ASSERT_TRUE(emptyFilter.IsReady());
    EXPECT_EQ(textOf(emptyFilter.GetResult()), "Failed to request room list");

    auto stats = a.client->GetLobbyStats();
    ASSERT_TRUE(run([&] { return stats.IsReady(); }));
    EXPECT_EQ(stats.GetResult().index(), 0u);

    // The answers come in the order asked. Bob is connected and in "Listed"; "zed" is no client of
    // this host and comes back as offline, not as an error.
    auto friends = a.client->FindFriends({u8"bob", u8"zed"});
    // The age is 0 while the request is still open.
    EXPECT_EQ(a.client->GetFriendListAge(), 0);
    ASSERT_TRUE(run([&] { return friends.IsReady(); }));
    auto const found = friends.GetResult();
    ASSERT_EQ(found.index(), 0u) << textOf(found);
    auto const& f = std::get<0>(found);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(str(f[0].UserId), "bob");
    EXPECT_TRUE(f[0].IsOnline);
    EXPECT_EQ(str(f[0].RoomName), "Listed");
    EXPECT_TRUE(f[0].IsInRoom);
    EXPECT_FALSE(f[1].IsOnline);
    // The answer is also kept in the client, where it can be read without another request.
    EXPECT_EQ(a.client->GetFriendList().size(), 2u);
    auto noFriends = a.client->FindFriends({});
    ASSERT_TRUE(noFriends.IsReady());
    EXPECT_EQ(textOf(noFriends.GetResult()), "Failed to initiate find friends");
    // 32768 is one more than a signed 16-bit number can hold. The list is refused with a message
    // of its own, unlike the empty one above.
    auto tooMany = a.client->FindFriends(std::vector<std::u8string>(32768, u8"x"));
    ASSERT_TRUE(tooMany.IsReady());
    auto const tm = tooMany.GetResult();
    EXPECT_EQ(codeOf(tm), 61);
    EXPECT_EQ(textOf(tm), "Too many friend ids");

    auto leaveLobby = a.client->LeaveLobby();
    ASSERT_TRUE(run([&] { return leaveLobby.IsReady(); }));
    EXPECT_FALSE(leaveLobby.GetResult().has_value());
    EXPECT_FALSE(a.client->IsInLobby());
    // The client is in no lobby now, so the second leave cannot start and is refused at once.
    auto again = a.client->LeaveLobby();
    ASSERT_TRUE(again.IsReady());
    EXPECT_EQ(textOf(again.GetResult()), "Failed to initiate leave lobby");
    // An empty name with the default type means the default lobby, the one that connecting had put
    // the client in.
    auto join = a.client->JoinLobby(u8"", LobbyType::Default);
    ASSERT_TRUE(run([&] { return join.IsReady(); }));
    EXPECT_FALSE(join.GetResult().has_value());
    EXPECT_TRUE(a.client->IsInLobby());

    // The cached list stays after a disconnect.
    std::size_t const cached = a.client->GetCachedRoomList().size();
    auto bye = a.client->Disconnect();
    ASSERT_TRUE(run([&] { return bye.IsReady(); }));
    EXPECT_EQ(a.client->GetCachedRoomList().size(), cached);
    auto notConnected = a.client->JoinLobby(u8"", LobbyType::Default);
    ASSERT_TRUE(notConnected.IsReady());
    EXPECT_EQ(codeOf(notConnected.GetResult()), 50);
}

TEST_F(SessionRooms, StatisticsAndSettingsReachTheTransport)
{
    Player& a = add("ann");
    // Before any connect: the matchmaking client's values, not zeros.
    ClientStats const before = a.client->GetStats();
    // 3000 comes from the options in add(); the ping interval and the allowance were not set by
    // this test.
    EXPECT_EQ(before.DisconnectTimeout, 3000);
    EXPECT_EQ(before.PingInterval, 2000);
    EXPECT_EQ(before.SentCountAllowance, 15);
    // Set with no connection, and read back right away through the getters, so these do not depend
    // on a peer.
    a.client->SetDisconnectTimeout(4000);
    a.client->SetPingInterval(500);
    a.client->SetSentCountAllowance(7);
    a.client->SetQuickResendAttempts(2);
    a.client->SetCrcEnabled(true);
    a.client->SetLimitOfUnreliableCommands(9);
    EXPECT_EQ(a.client->GetDisconnectTimeout(), 4000);
    EXPECT_EQ(a.client->GetPingInterval(), 500);
    EXPECT_EQ(a.client->GetSentCountAllowance(), 7);
    EXPECT_EQ(a.client->GetQuickResendAttempts(), 2);
    EXPECT_TRUE(a.client->GetCrcEnabled());
    EXPECT_EQ(a.client->GetLimitOfUnreliableCommands(), 9);
    // The statistics show the new value as well, so they follow the setting and do not keep the
    // one from construction.
    EXPECT_EQ(a.client->GetStats().DisconnectTimeout, 4000);
    a.client->SetCrcEnabled(false);
    // Without a connection the protocol may change. It goes back to Udp before connect(), which
    // uses the host's udp address.
    EXPECT_TRUE(a.client->SetConnectionProtocol(ConnectionProtocol::Tcp));
    EXPECT_EQ(a.client->GetConnectionProtocol(), ConnectionProtocol::Tcp);
    EXPECT_TRUE(a.client->SetConnectionProtocol(ConnectionProtocol::Udp));
    // Switched on before connecting, so that the packets of the connect itself are counted; the
    // checks for more than 0 below rely on them.
    a.client->SetTrafficStatsEnabled(true);

    connect(a);
    // Returns false and leaves the protocol as it was, as the next line checks.
    EXPECT_FALSE(a.client->SetConnectionProtocol(ConnectionProtocol::Tcp)) << "refused while connected";
    EXPECT_EQ(a.client->GetConnectionProtocol(), ConnectionProtocol::Udp);
    ClientStats const stats = a.client->GetStats();
    EXPECT_GT(stats.BytesIn, 0);
    EXPECT_GT(stats.BytesOut, 0);
    EXPECT_FALSE(stats.MasterServerAddress.empty());
    EXPECT_EQ(stats.MasterServerAddress, a.client->GetMasterServerAddress());
    EXPECT_EQ(str(a.client->GetUserId()), "ann");
    EXPECT_GT(a.client->GetTrafficStatsIncoming().TotalPacketCount, 0);
    EXPECT_GT(a.client->GetTrafficStatsOutgoing().TotalPacketCount, 0);
    EXPECT_GT(a.client->GetTrafficStatsGameLevel().ResultCount, 0);
    EXPECT_FALSE(a.client->GetVitalStatsToString(true).empty());
    EXPECT_FALSE(a.client->GetVitalStatsToString(false).empty());
    // A copy: later traffic leaves the snapshot as it was.
    a.client->SendOutgoingCommands();
    // Clears the client's traffic statistics, after which the copy taken earlier must still hold
    // its count.
    a.client->ResetTrafficStats();
    EXPECT_GT(stats.BytesIn, 0);
}

// Direct messages over a punched connection between two real clients (the room's direct mode
// has the master punch every joiner), with a loopback STUN responder.
TEST_F(SessionRooms, DirectMessagesGoPeerToPeerOnceConnected)
{
    // The responder lives in the test body, and alsoPump refers to it. The pump is cleared at the
    // end, as the fixture outlives it.
    punchkit::StunResponder stun;
    punchkit::StunSettings stunSettings{stun.addr()};
    alsoPump = [&stun] { stun.pump(); };
    Player& a = add("ann");
    Player& b = add("bob");
    std::vector<std::string> atA;
    a.bag += a.client->OnDirectMessage.Subscribe(
        [&](int sender, std::span<std::uint8_t const> bytes, bool relayed)
        {
            // An entry reads sender/size/first byte, with an "r" at the end for a relayed message.
            atA.push_back(std::to_string(sender) + "/" + std::to_string(bytes.size()) + "/" +
                          (bytes.empty() ? std::string() : std::to_string(bytes[0])) + (relayed ? "r" : ""));
        });
    // Counted on both sides, because a punched connection can be up at one end before the other.
    int upAtA = 0, upAtB = 0;
    a.bag += a.client->OnDirectConnectionEstablished.Subscribe([&](int) { ++upAtA; });
    b.bag += b.client->OnDirectConnectionEstablished.Subscribe([&](int) { ++upAtB; });
    connect(a);
    connect(b);
    CreateRoomOptions room;
    room.DirectMode = 2; // the master connects to every joiner
    auto create = a.client->CreateRoom(u8"D", room);
    ASSERT_TRUE(run([&] { return create.IsReady(); }));
    ASSERT_EQ(create.GetResult().index(), 0u);
    auto join = b.client->JoinRoom(u8"D", JoinRoomOptions{});
    ASSERT_TRUE(run([&] { return join.IsReady(); }));
    ASSERT_EQ(join.GetResult().index(), 0u);
    // Takes up to 15 seconds instead of the usual 8, since the punch comes after the join and
    // needs both ends.
    ASSERT_TRUE(run([&] { return upAtA > 0 && upAtB > 0; }, 15000));

    int const na = number(a), nb = number(b);
    DirectMessageOptions toMaster;
    toMaster.TargetPlayers = {na};
    std::vector<std::uint8_t> const bytes{9, 8, 7};
    // One target gives 1.
    EXPECT_EQ(b.client->SendDirect(bytes, toMaster), 1);
    ASSERT_TRUE(run([&] { return !atA.empty(); }));
    // The bytes 9, 8, 7 arrive as size 3 with first byte 9. The missing "r" shows that the message
    // came over the direct connection.
    EXPECT_EQ(atA[0], std::to_string(nb) + "/3/9");
    // Drops the reference to the responder before it goes out of scope.
    alsoPump = nullptr;
}

TEST_F(SessionRooms, SwitchingLobbiesFinishesEveryJoin)
{
    // Connected means in the default lobby already; each join of another lobby from there finishes.
    Player& a = add("ann");
    connect(a);
    ASSERT_TRUE(a.client->IsInLobby());
    // Starts from the default lobby, goes to a named one of the same type, then to one of another
    // type, and back to the default with the empty name. No leave comes between, so each join is a
    // switch.
    struct Step
    {
        char const* name;
        LobbyType type;
    } steps[] = {{"arena", LobbyType::Default}, {"sql", LobbyType::SqlLobby}, {"", LobbyType::Default}};
    for (auto const& s : steps)
    {
        auto join = a.client->JoinLobby(u8(s.name), s.type);
        // A join whose answer got lost among the leave and join steps would show here as a
        // timeout, with the lobby's name.
        ASSERT_TRUE(run([&] { return join.IsReady(); })) << s.name;
        EXPECT_FALSE(join.GetResult().has_value()) << s.name;
        EXPECT_TRUE(a.client->IsInLobby());
    }
    // Errors are recorded with the prefix "error", so this covers the connect and the three
    // switches whatever the code.
    EXPECT_FALSE(hasPrefix(a, "error"));
}
