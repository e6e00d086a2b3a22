// The simulation core over the real session client: the adapter's conversions, then two simulation
// clients, each over its own session client, in one room of our room service's game server with the
// simulation plug-in, sharing an object and calls across loopback sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/Simulation/SimRoomPlugin.h"
#include "session/SorvicClient.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "simulation/sorvic/SorvicSessionSlice.h"

using namespace SorvicCore::Matchmaking;
using KestroCore::SessionValue;
using KestroCore::SorvicSessionSlice;

namespace
{
    // Both helpers copy code units one by one and convert no encoding, so the UTF-8 bytes are the
    // same on either side.
    std::string str(std::u8string_view s) { return std::string(s.begin(), s.end()); }
    std::u8string u8(std::string const& s) { return std::u8string(s.begin(), s.end()); }

    // Fills a session map with one entry per kind of value, converts it, and checks the result
    // against a table of the same keys. The last loop compares by index, so the table must list
    // its cases in the order of the Set calls.
    TEST(SorvicSessionSlice, CustomPropertiesKeepStringKeysAndTheCoresAlternatives)
    {
        SorvicMap m;
        m.Set(u8"none", SorvicValue{});
        m.Set(u8"flag", true);
        // The integers need the width and signedness they are stored with: 200 would read as -56
        // in a signed byte, -300 does not fit in 8 bits, -70000 does not fit in 16, and 1 << 40
        // does not fit in 32.
        m.Set(u8"u8", std::uint8_t{200});
        m.Set(u8"i16", std::int16_t{-300});
        m.Set(u8"i32", std::int32_t{-70000});
        m.Set(u8"i64", std::int64_t{1} << 40);
        m.Set(u8"f", 1.5f);
        m.Set(u8"d", -2.25);
        m.Set(u8"kestro_config", std::u8string(u8"{\"RoomSendRate\":30}"));
        m.Set(u8"bytes", std::vector<std::uint8_t>{1, 2, 3});
        m.Set(u8"ints", std::vector<std::int32_t>{1, 2});
        // The one entry with a key that is not a string. The map gets 13 entries and the table
        // below has 12 cases, so this one must vanish without shifting its neighbours.
        m.Set(std::int32_t{7}, std::u8string(u8"number key"));
        m.Set(u8"map", SorvicMap{});

        KestroCore::PropertyMap const p = KestroCore::ToPropertyMap(m);
        struct Case
        {
            char const* key;
            SessionValue want;
        };
        // A new Set call with a string key above needs a case at the same position here, or the
        // size and order checks at the end fail.
        Case const cases[] = {
            {"none", std::monostate{}},
            {"flag", true},
            {"u8", std::uint8_t{200}},
            {"i16", std::int16_t{-300}},
            {"i32", std::int32_t{-70000}},
            {"i64", std::int64_t{1} << 40},
            {"f", 1.5f},
            {"d", -2.25},
            {"kestro_config", std::string("{\"RoomSendRate\":30}")},
            {"bytes", std::vector<std::uint8_t>{1, 2, 3}},
            // Kinds the core never reads: found, but of no alternative it accepts.
            {"ints", std::monostate{}},
            {"map", std::monostate{}},
        };
        for (auto const& c : cases)
        {
            SessionValue const* v = p.Find(c.key);
            ASSERT_NE(v, nullptr) << c.key;
            // Comparing the variants would already catch a wrong alternative. The separate index
            // check tells a value of the wrong kind from a wrong value of the right kind.
            EXPECT_EQ(v->index(), c.want.index()) << c.key;
            EXPECT_TRUE(*v == c.want) << c.key;
        }
        // Keys that are not strings are left out, and the order is the session map's.
        ASSERT_EQ(p.entries.size(), std::size(cases));
        // Indexing entries by i relies on the size assertion just before, which ends the test when
        // the two lengths differ.
        for (std::size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(p.entries[i].first, cases[i].key);

        // A map whose parallel lists differ in length is read up to the shorter.
        SorvicMap broken;
        // Pushing into the lists directly leaves two keys and one value, so only "a" has a value
        // to pair with.
        broken.Keys.push_back(std::u8string(u8"a"));
        broken.Keys.push_back(std::u8string(u8"b"));
        broken.Values.push_back(std::int32_t{1});
        EXPECT_EQ(KestroCore::ToPropertyMap(broken).entries.size(), 1u);
    }

    TEST(SorvicSessionSlice, EventOptionsMapFieldByField)
    {
        // The small numbers 3, 2, 5 and 6 all differ, so two fields swapped in the conversion
        // would fail a check. The -1 among the target players must pass through unchanged.
        KestroCore::EventOptions o;
        o.reliable = true;
        o.channel = 3;
        o.receiverGroup = 2;
        o.targetPlayers = {4, -1, 9};
        o.interestGroup = 5;
        o.eventCaching = 6;
        o.encrypt = true;
        EventOptions const s = KestroCore::ToSessionEventOptions(o);
        EXPECT_TRUE(s.Reliable);
        EXPECT_EQ(s.ChannelId, 3);
        EXPECT_EQ(s.ReceiverGroup, 2);
        EXPECT_EQ(s.TargetPlayers, (std::vector<int>{4, -1, 9}));
        EXPECT_EQ(s.InterestGroup, 5);
        EXPECT_EQ(s.EventCaching, 6);
        EXPECT_TRUE(s.Encrypt);

        // Braces give default options, which must come out as false, zero and an empty list, not
        // as some other default of the session's type.
        EventOptions const zero = KestroCore::ToSessionEventOptions({});
        EXPECT_FALSE(zero.Reliable);
        EXPECT_EQ(zero.ChannelId, 0);
        EXPECT_EQ(zero.ReceiverGroup, 0);
        EXPECT_TRUE(zero.TargetPlayers.empty());
        EXPECT_EQ(zero.InterestGroup, 0);
        EXPECT_EQ(zero.EventCaching, 0);
        EXPECT_FALSE(zero.Encrypt);
    }

    TEST(SorvicSessionSlice, OutsideARoomTheSliceIsNeutral)
    {
        // The client is never connected. It is declared before the slice built on it, so it is
        // destroyed after it.
        SorvicClient client(ClientConstructOptions{});
        SorvicSessionSlice slice(client);
        EXPECT_EQ(slice.GetState(), 0);
        EXPECT_FALSE(slice.IsConnected());
        EXPECT_FALSE(slice.IsInRoom());
        EXPECT_FALSE(slice.GetCurrentRoom().has_value());
        EXPECT_EQ(slice.GetLocalPlayerNumber(), 0);
        std::uint8_t const bytes[] = {1, 2};
        // Sending without a room reports false to the caller.
        EXPECT_FALSE(slice.SendEvent(7, bytes, {}));
        // An empty handler yields a subscription that is not active, even over the whole code
        // range 0 to 255.
        EXPECT_FALSE(slice.SubscribeEventBytes(0, 255, {}).IsSubscribed());
        // A real handler can subscribe with no room and no connection. The fixture's make()
        // depends on this, since it creates the simulation client before any room exists.
        KestroCore::Subscription sub = slice.SubscribeEventBytes(0, 255, [](std::uint8_t, std::int32_t, auto) {});
        EXPECT_TRUE(sub.IsSubscribed());
        sub.Unsubscribe();
        EXPECT_FALSE(sub.IsSubscribed());
        // A simulation client can be made outside a room, and refuses to start there.
        auto created = KestroCore::Client::Create(slice);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created));
        EXPECT_FALSE(std::get<std::unique_ptr<KestroCore::Client>>(created)->Start());
    }

    // Two players, each a session client with its adapter and its simulation client, framed as the
    // engine bridge does on the real clock.
    class SimOverSession : public ::testing::Test
    {
    protected:
        // The order of the members matters: each is built on the one above it, and destruction
        // runs in reverse, so sim goes first and session last.
        struct Player
        {
            std::unique_ptr<SorvicClient> session;
            std::unique_ptr<SorvicSessionSlice> slice;
            std::unique_ptr<KestroCore::Client> sim;
        };

        // Static, because it runs in the initializer of host, before the fixture is fully
        // constructed.
        static Kestro::RoomService::Match::HostConfig config()
        {
            Kestro::RoomService::Match::HostConfig c;
            c.lifetimeMs = 30000;
            c.roomPlugins = Kestro::RoomService::SimRoomPluginFactory();
            return c;
        }

        // Declared before players, so the host is still there when the session clients are
        // destroyed.
        Kestro::RoomService::Match::Host host{config()};
        Player players[2];
        // Time of the previous frame. It starts at the fixture's construction, so the first
        // frame's delta also covers the setup done up to then.
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

        std::vector<std::string> coreLog;
        int sink = -1;

        void SetUp() override
        {
            // The logger is global while the sink captures this fixture, so TearDown must remove
            // it before the fixture goes away. It is added before the host starts, and googletest
            // runs TearDown even when the assertion below fails.
            sink = KestroCore::GlobalLogger().AddSink([this](KestroCore::LogLevel, std::string_view line)
                                                      { coreLog.emplace_back(line); });
            ASSERT_TRUE(host.start());
        }
        void TearDown() override
        {
            KestroCore::GlobalLogger().RemoveSink(sink);
            // The collected lines are printed only for a failed test, which keeps passing runs
            // quiet.
            if (HasFailure())
            {
                for (auto const& l : coreLog)
                    std::fprintf(stderr, "core: %s\n", l.c_str());
                for (auto const& l : host.logLines())
                    std::fprintf(stderr, "host: %s\n", l.c_str());
            }
            // The simulation clients unsubscribe from the session clients they use.
            for (auto& p : players)
                p.sim.reset();
        }

        // A failed ASSERT returns from this function alone and not from the test, so the tests
        // check HasFailure() after their calls to make() and connect().
        void make(Player& p)
        {
            ClientConstructOptions o;
            o.AppId = u8"app-id-1";
            o.AppVersion = u8"1.0";
            o.DisconnectTimeout = 5000;
            p.session = std::make_unique<SorvicClient>(o);
            p.slice = std::make_unique<SorvicSessionSlice>(*p.session);
            // Before the room: the core subscribes to the room's events from the start.
            auto created = KestroCore::Client::Create(*p.slice);
            // Create returns either a client or another alternative, and std::get on the wrong one
            // would throw, so the kind is checked first.
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created));
            p.sim = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
        }

        // One frame for every player that has a simulation client, with the real elapsed time.
        void frame()
        {
            // Every player is serviced and ends its frame before the pause, so both sides have had
            // their turn before either begins the next frame.
            for (auto& p : players)
                if (p.sim)
                {
                    p.sim->UpdateServiceOnly();
                    p.sim->UpdateFrameEnd();
                }
            // Gives the loopback traffic a moment to arrive and keeps run() from spinning at full
            // speed.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            auto const now = std::chrono::steady_clock::now();
            // Elapsed time in seconds, measured once and given to both players: a frame that took
            // 2.5 ms passes 0.0025 to each.
            double const dt = std::chrono::duration<double>(now - last).count();
            last = now;
            for (auto& p : players)
                if (p.sim)
                    p.sim->UpdateFrameBegin(dt);
        }

        // Runs frames until done() holds or the time is up. The condition is tested after each
        // frame and once more past the deadline, so a result that came with the last frame still
        // counts. It may be called many times and must tolerate that.
        bool run(std::function<bool()> const& done, int timeoutMs = 8000)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (std::chrono::steady_clock::now() < end)
            {
                frame();
                if (done())
                    return true;
            }
            return done();
        }

        // Needs make() to have run for this player, because frame() skips players without a
        // simulation client.
        void connect(Player& p, std::string const& name)
        {
            ConnectOptions o;
            o.Username = u8(name);
            o.AuthValues.UserId = u8(name);
            o.ServerAddress = u8(host.nameServerAddress().udp);
            // With no background thread, the session makes progress only through the frames that
            // run() drives.
            o.UseBackgroundSendReceiveThread = false;
            auto task = p.session->Connect(o);
            ASSERT_TRUE(run([&] { return task.IsReady(); }));
            // The result is an optional error: empty means connected, otherwise its message goes
            // into the failure text.
            auto const result = task.GetResult();
            ASSERT_FALSE(result.has_value()) << str(result->Message);
        }
    };

    TEST_F(SimOverSession, TwoClientsShareAnObjectAndCallsThroughThePlugin)
    {
        Player& a = players[0];
        Player& b = players[1];
        make(a);
        make(b);
        ASSERT_FALSE(HasFailure());
        connect(a, "ann");
        connect(b, "bob");
        ASSERT_FALSE(HasFailure());
        // The tests pin the state numbers along the way: 0 for a client that never connected, 2
        // once connected, 3 as soon as a room is requested, and 4 inside the room.
        EXPECT_EQ(a.slice->GetState(), 2);
        EXPECT_TRUE(a.slice->IsConnected());
        EXPECT_FALSE(a.slice->IsInRoom());

        CreateRoomOptions options;
        options.CustomProperties.Set(u8"kestro_config",
                                     std::u8string(u8R"({"ClientSendRate":30,"RoomSendRate":30})"));
        auto create = a.session->CreateRoom(u8"sim", options);
        // No frame has run since CreateRoom, so the state must change within the call itself and
        // not when the answer arrives.
        EXPECT_EQ(a.slice->GetState(), 3);
        ASSERT_TRUE(run([&] { return create.IsReady(); }));
        ASSERT_EQ(create.GetResult().index(), 0u);
        auto join = b.session->JoinRoom(u8"sim", JoinRoomOptions{});
        ASSERT_TRUE(run([&] { return join.IsReady(); }));
        ASSERT_EQ(join.GetResult().index(), 0u);
        // The join completing at b does not mean that a has heard of it, so frames go on until a's
        // own snapshot counts both players.
        ASSERT_TRUE(run([&] { return a.slice->GetCurrentRoom() && a.slice->GetCurrentRoom()->GetPlayerCount() == 2; }));

        // The snapshot as the core sees it: the plug-in's map data beside our config, as strings.
        for (Player* p : {&a, &b})
        {
            EXPECT_EQ(p->slice->GetState(), 4);
            auto room = p->slice->GetCurrentRoom();
            ASSERT_TRUE(room);
            EXPECT_EQ(room->GetPlayerCount(), 2);
            // The first player created the room, so both snapshots must name it as master.
            EXPECT_EQ(room->GetMasterClientId(), a.slice->GetLocalPlayerNumber());
            EXPECT_EQ(room->localPlayerId, p->slice->GetLocalPlayerNumber());
            // This test never sets the key, so finding it shows that the plug-in added it. The
            // assertion also guards the dereference below.
            ASSERT_NE(room->GetCustomProperties().Find("kestro_map_data"), nullptr);
            EXPECT_TRUE(std::holds_alternative<std::string>(*room->GetCustomProperties().Find("kestro_map_data")));
            EXPECT_TRUE(std::holds_alternative<std::string>(*room->GetCustomProperties().Find("kestro_config")));
        }
        EXPECT_NE(a.slice->GetLocalPlayerNumber(), b.slice->GetLocalPlayerNumber());
        // The plug-in's datagrams (sender 0, code 101) reach the core through the adapter.
        std::size_t datagrams = 0;
        // Equal bounds select the single code 101. The comparison adds 1 for a datagram from
        // sender 0 and 0 for one from anybody else.
        KestroCore::Subscription count = b.slice->SubscribeEventBytes(
            101, 101, [&](std::uint8_t, std::int32_t sender, std::span<std::uint8_t const>) { datagrams += sender == 0; });
        ASSERT_TRUE(a.sim->Start());
        ASSERT_TRUE(b.sim->Start());
        ASSERT_TRUE(run([&] { return datagrams >= 3; }));
        // The handler refers to the local counter, and counting ends once the three datagrams have
        // been seen.
        count.Unsubscribe();


        using namespace KestroCore;
        ObjectRoot* made = a.sim->CreateObject(6, {42, 6}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        ASSERT_NE(made, nullptr);
        // The words are written directly, with no call to announce the change. The frames run
        // below must notice the new values and carry them to the other client.
        made->words[0] = 123456;
        made->words[1] = -7;
        ObjectId const id = made->id;
        ObjectRoot* seen = nullptr;
        ASSERT_TRUE(run(
            [&]
            {
                // The object is looked up again on each frame, since it is null until it arrives.
                // Both words must match, so an object seen before its values does not end the
                // wait.
                seen = b.sim->FindObjectRoot(id);
                return seen && seen->words[0] == 123456 && seen->words[1] == -7;
            }));
        // No frame has run since the lookup that filled seen, so the pointer is still the one just
        // found. Sharing the object leaves ownership with its creator.
        EXPECT_TRUE(a.sim->IsOwner(made));
        EXPECT_FALSE(b.sim->IsOwner(seen));

        // A call to the object's owner and the owner's answer to the caller.
        std::vector<std::string> atA, atB;
        std::vector<std::int32_t> sources;
        SubscriptionBag bag;
        // The bag is declared after the vectors its handlers write to, so it is destroyed, and the
        // handlers with it, before they are.
        bag += a.sim->OnRpc.Subscribe(
            [&](Rpc const& rpc)
            {
                atA.emplace_back(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length);
                sources.push_back(rpc.source);
                std::string const reply = "pong";
                // The answer goes to the player number the call came from and names no object,
                // unlike the call itself.
                Rpc back = a.sim->CreateUserRpc(1025, rpc.source, {}, 0,
                                                reinterpret_cast<std::uint8_t const*>(reply.data()), reply.size());
                a.sim->SendUserRpc(back);
            });
        bag += b.sim->OnRpc.Subscribe(
            [&](Rpc const& rpc) { atB.emplace_back(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length); });
        std::string const ping = "ping";
        // Addressed to the owner of the object and not to a player number, so the caller need not
        // know who owns it.
        Rpc call = b.sim->CreateUserRpc(1024, PlayerIds::ObjectOwner, id, 0,
                                        reinterpret_cast<std::uint8_t const*>(ping.data()), ping.size());
        ASSERT_TRUE(b.sim->SendUserRpc(call));
        ASSERT_TRUE(run([&] { return !atA.empty() && !atB.empty(); }));
        // The wait ends when each side has at least one call. Comparing whole lists then also
        // rejects a duplicate.
        EXPECT_EQ(atA, std::vector<std::string>{"ping"});
        EXPECT_EQ(atB, std::vector<std::string>{"pong"});
        EXPECT_EQ(sources, std::vector<std::int32_t>{b.slice->GetLocalPlayerNumber()});
    }

    TEST_F(SimOverSession, RawEventsByCodeRangeAndSenderBetweenPlayers)
    {
        Player& a = players[0];
        Player& b = players[1];
        make(a);
        make(b);
        ASSERT_FALSE(HasFailure());
        connect(a, "ann");
        connect(b, "bob");
        ASSERT_FALSE(HasFailure());
        CreateRoomOptions options;
        // An empty JSON object serves as configuration here. The simulation clients are never
        // started in this test and only drive their sessions through frame().
        options.CustomProperties.Set(u8"kestro_config", std::u8string(u8"{}"));
        auto create = a.session->CreateRoom(u8"raw", options);
        ASSERT_TRUE(run([&] { return create.IsReady(); }));
        auto join = b.session->JoinRoom(u8"raw", JoinRoomOptions{});
        ASSERT_TRUE(run([&] { return join.IsReady(); }));
        ASSERT_EQ(join.GetResult().index(), 0u);

        struct Got
        {
            std::uint8_t code;
            std::int32_t sender;
            // The handler receives a span, which owns nothing, so the bytes are copied for the
            // checks made later.
            std::vector<std::uint8_t> bytes;
        };
        std::vector<Got> got;
        // Both ends of the range are included: codes 20 and 30 must arrive, while 19 and 31 must
        // not.
        KestroCore::Subscription sub = b.slice->SubscribeEventBytes(
            20, 30, [&](std::uint8_t code, std::int32_t sender, std::span<std::uint8_t const> bytes)
            { got.push_back({code, sender, {bytes.begin(), bytes.end()}}); });
        std::uint8_t const payload[] = {9, 8, 7};
        KestroCore::EventOptions reliable;
        reliable.reliable = true;
        EXPECT_TRUE(a.slice->SendEvent(19, payload, reliable)); // below the range
        EXPECT_TRUE(a.slice->SendEvent(20, payload, reliable));
        // An event without payload must still be delivered, as an empty span.
        EXPECT_TRUE(a.slice->SendEvent(30, std::span<std::uint8_t const>{}, reliable));
        EXPECT_TRUE(a.slice->SendEvent(31, payload, reliable)); // above
        // Asks for the queued events to go out now, before the next frame.
        a.slice->SendOutgoingCommands();
        ASSERT_TRUE(run([&] { return got.size() >= 2; }));
        // Code 19 was sent first, so had it passed the filter it would be in the list by now.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].code, 20);
        EXPECT_EQ(got[0].sender, a.slice->GetLocalPlayerNumber());
        EXPECT_EQ(got[0].bytes, (std::vector<std::uint8_t>{9, 8, 7}));
        EXPECT_EQ(got[1].code, 30);
        EXPECT_TRUE(got[1].bytes.empty());

        // Targeted at the sender itself: the other player gets nothing more.
        KestroCore::EventOptions toSelf = reliable;
        toSelf.targetPlayers = {a.slice->GetLocalPlayerNumber()};
        EXPECT_TRUE(a.slice->SendEvent(25, payload, toSelf));
        sub.Unsubscribe();
        // Code 26 lies inside the old range, so only the ended subscription keeps it out of the
        // list.
        EXPECT_TRUE(a.slice->SendEvent(26, payload, reliable));
        // Absence cannot be waited for with a condition, so a fixed 50 frames run. Each sleeps at
        // least 2 ms, which gives a stray event at least 100 ms to show up.
        for (int i = 0; i < 50; ++i)
            frame();
        EXPECT_EQ(got.size(), 2u);
    }
} // namespace
