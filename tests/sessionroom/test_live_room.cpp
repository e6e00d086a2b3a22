// Snapshots of a real room of our room service: the setters of a live snapshot change the room on the
// game server (others see it), a snapshot dies with its stay in the room (leave, another room,
// disconnect) and one that outlives its matchmaking client touches nothing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "roomservice/Matchmaking/Host.h"
#include "session/Room.h"
#include "tests/mmclient/ClientRecorder.h"
#include "tests/session/SessionTestSupport.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::RoomOptions;
using Quarnel::Common::Hashtable;
using Quarnel::Common::ValueObject;
using SorvicCore::Matchmaking::BuildRoom;
using SorvicCore::Matchmaking::Room;
using SorvicCore::Matchmaking::RoomLink;
using SorvicCore::Matchmaking::SorvicMap;
using SorvicCore::Matchmaking::SorvicValue;
namespace ClientState = Quarnel::Brannic::ClientState;

namespace
{
    struct PropsRecorder : Recorder
    {
        void joinRoomReturn(int, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            add("joinRoomReturn(" + std::to_string(code) + ")");
        }
        void createRoomReturn(int, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            add("createRoomReturn(" + std::to_string(code) + ")");
        }
        void onRoomPropertiesChange(Hashtable const& changes) override { add("roomProps(" + utf8(changes.toString()) + ")"); }
        void onMasterClientChanged(int now, int) override { add("master(" + std::to_string(now) + ")"); }
    };

    // One player: a matchmaking client in the lobby, and the live-link records a session client would
    // keep, its "in a room" state standing in for the session state.
    struct Member
    {
        Member(Host& host, wchar_t const* name)
            : client(std::make_unique<Client>(listener, L"app", L"1")), link(std::make_shared<RoomLink>(this, &epochOf, &liveOf))
        {
            EXPECT_TRUE(connectTo(*client, listener, host.nameServerAddress().udp, name));
        }
        static std::uint64_t epochOf(void const* owner) { return static_cast<Member const*>(owner)->roomEpoch; }
        static Quarnel::Brannic::MutableRoom* liveOf(void const* owner)
        {
            auto const* m = static_cast<Member const*>(owner);
            return m->client && m->client->getIsInGameRoom() ? m->liveRoom : nullptr;
        }
        bool until(std::string const& prefix)
        {
            return pump(*client, [&] { return listener.hasPrefix(prefix); });
        }
        bool untilState(int state)
        {
            return pump(*client, [&] { return client->getState() == state; });
        }
        Room snapshot() { return BuildRoom(*client, liveRoom, roomEpoch, link); }

        PropsRecorder listener;
        std::unique_ptr<Client> client;
        Quarnel::Brannic::MutableRoom* liveRoom = nullptr;
        std::uint64_t roomEpoch = 0;
        std::shared_ptr<RoomLink> link;
    };

    struct SessionLiveRoom : ::testing::Test
    {
        void SetUp() override { ASSERT_TRUE(host.start()); }

        // Services both members until the game server's room satisfies done.
        bool untilServer(Member& a, Member& b, std::function<bool(Kestro::RoomService::Match::RoomSummary const&)> done)
        {
            return pump(*a.client, [&] {
                b.client->service();
                auto const room = host.rooms().find("L");
                return room && done(*room);
            });
        }

        // Services both members until done.
        bool untilBoth(Member& a, Member& b, std::function<bool()> const& done)
        {
            return pump(*a.client, [&] {
                b.client->service();
                return done();
            });
        }

        void meet(Member& a, Member& b)
        {
            Hashtable custom;
            custom.put(JString(L"level"), ValueObject<int>(1));
            custom.put(JString(L"mode"), ValueObject<JString>(L"duel"));
            ASSERT_TRUE(a.client->opCreateRoom(L"L", RoomOptions().setMaxPlayers(4).setCustomRoomProperties(custom)));
            ASSERT_TRUE(a.until("createRoomReturn(0)"));
            ASSERT_TRUE(b.client->opJoinRoom(L"L"));
            ASSERT_TRUE(b.until("joinRoomReturn(0)"));
            ASSERT_TRUE(pump(*a.client, [&] { return a.client->getCurrentlyJoinedRoom().getPlayerCount() == 2; }));
        }

        Host host;
    };

    SorvicMap one(char8_t const* key, SorvicValue value)
    {
        SorvicMap m;
        m.Set(std::u8string(key), std::move(value));
        return m;
    }
} // namespace

TEST_F(SessionLiveRoom, SettersOfALiveSnapshotChangeTheRoomOnTheServer)
{
    Member a(host, L"ann");
    Member b(host, L"bob");
    meet(a, b);

    Room const room = a.snapshot();
    ASSERT_NE(room.LiveRoom(), nullptr);
    EXPECT_EQ(room.GetName(), u8"L");
    EXPECT_EQ(room.GetPlayerCount(), 2);
    EXPECT_EQ(room.GetPlayers().size(), 2u);
    EXPECT_TRUE(room.IsMasterClient());
    EXPECT_EQ(room.GetMaxPlayers(), 4);
    EXPECT_EQ(*room.GetCustomProperties().Find(std::u8string(u8"level")), SorvicValue(std::int32_t{1}));

    // Flags and the player limit: true, the snapshot unchanged, the next snapshot and the server changed.
    EXPECT_TRUE(room.SetMaxPlayers(8));
    EXPECT_TRUE(room.SetOpen(false));
    EXPECT_TRUE(room.SetVisible(false));
    EXPECT_TRUE(room.SetMaxPlayers(8)) << "unchanged values send nothing and still answer true";
    EXPECT_EQ(room.GetMaxPlayers(), 4);
    EXPECT_TRUE(room.IsOpen());
    EXPECT_EQ(a.snapshot().GetMaxPlayers(), 8);
    EXPECT_TRUE(untilServer(a, b, [](auto const& r) { return r.maxPlayers == 8 && !r.open && !r.visible; }));

    // A custom property, then a check-and-set that holds and one that does not.
    EXPECT_TRUE(room.SetProperties(one(u8"level", std::int32_t{2})));
    EXPECT_TRUE(untilBoth(a, b, [&] {
        Room const seen = b.snapshot();
        auto const* level = seen.GetCustomProperties().Find(std::u8string(u8"level"));
        return level && *level == SorvicValue(std::int32_t{2});
    }));
    EXPECT_TRUE(room.SetProperties(one(u8"level", std::int32_t{3}), one(u8"level", std::int32_t{99})));
    EXPECT_TRUE(room.SetProperties(one(u8"mode", std::u8string(u8"team")), one(u8"level", std::int32_t{2})));
    EXPECT_TRUE(untilServer(a, b, [](auto const& r) {
        auto const* mode = r.custom.get(Kestro::RoomService::MatchValue::string("mode"));
        return mode && mode->asString() == std::optional<std::string>("team");
    }));
    auto const summary = host.rooms().find("L");
    ASSERT_TRUE(summary);
    auto const* level = summary->custom.get(Kestro::RoomService::MatchValue::string("level"));
    ASSERT_TRUE(level);
    EXPECT_EQ(level->asInt(), std::optional<std::int32_t>(2))
        << "the change whose expected value did not hold was refused";
    // Refused before anything is sent.
    SorvicMap numberKey;
    numberKey.Set(std::int32_t{5}, true);
    EXPECT_FALSE(room.SetProperties(numberKey));

    // Lobby-listed names, two removals, expected users.
    EXPECT_TRUE(room.SetLobbyProperties({u8"mode"}));
    EXPECT_TRUE(room.RemoveProperties({u8"level", u8"mode"}));
    EXPECT_TRUE(untilServer(a, b, [](auto const& r) {
        return r.custom.count() == 0 && r.listed == std::vector<std::string>{"mode"};
    }));
    // The server's room can be empty before the change comes back to this client.
    EXPECT_TRUE(untilBoth(a, b, [&] { return a.snapshot().GetCustomProperties().Keys.empty(); }));
    // One change per removed name.
    EXPECT_TRUE(untilBoth(a, b, [&] {
        return b.listener.has("roomProps({\"level\"=NULL})") && b.listener.has("roomProps({\"mode\"=NULL})");
    })) << ::testing::PrintToString(b.listener.calls);
    EXPECT_TRUE(room.SetExpectedUsers({u8"cy"}));

    // The master client: a number not in the room sends nothing; the other player becomes master.
    EXPECT_FALSE(room.SetMasterClient(9));
    EXPECT_TRUE(room.SetMasterClient(2));
    EXPECT_TRUE(untilBoth(a, b, [&] { return b.listener.has("master(2)") && a.snapshot().GetMasterClientId() == 2; }))
        << ::testing::PrintToString(b.listener.calls);
    EXPECT_FALSE(a.snapshot().IsMasterClient());
    EXPECT_TRUE(b.snapshot().IsMasterClient());
    EXPECT_EQ(b.snapshot().GetExpectedUsers(), (std::vector<std::u8string>{u8"cy"}));
}

TEST_F(SessionLiveRoom, ASnapshotDiesWithItsStayInTheRoom)
{
    Member a(host, L"ann");
    Member b(host, L"bob");
    meet(a, b);

    Room const first = a.snapshot();
    Room const second = a.snapshot();
    EXPECT_NE(first.LiveRoom(), nullptr);
    EXPECT_EQ(second.LiveRoom(), first.LiveRoom()) << "one stay, one epoch";

    // Once the leave is handed over nothing is live, and outside a game room there is no snapshot.
    ASSERT_TRUE(a.client->opLeaveRoom());
    EXPECT_EQ(a.client->getState(), ClientState::LEAVING);
    EXPECT_EQ(first.LiveRoom(), nullptr);
    EXPECT_FALSE(first.SetOpen(false));
    EXPECT_EQ(a.snapshot().LiveRoom(), nullptr) << "outside a game room the snapshot is the default one";
    ASSERT_TRUE(a.untilState(ClientState::JOINED_LOBBY));
    a.liveRoom = nullptr; // what the session client does on a successful leave

    // Back in the same room, perhaps in an object at the old address: the old snapshots stay dead.
    ASSERT_TRUE(a.client->opJoinRoom(L"L"));
    ASSERT_TRUE(a.until("joinRoomReturn(0)"));
    Room const back = a.snapshot();
    EXPECT_NE(back.LiveRoom(), nullptr);
    EXPECT_EQ(first.LiveRoom(), nullptr);
    EXPECT_EQ(second.LiveRoom(), nullptr);
    EXPECT_FALSE(first.SetMaxPlayers(3));
    EXPECT_TRUE(back.SetMaxPlayers(3));
    EXPECT_TRUE(untilServer(a, b, [](auto const& r) { return r.maxPlayers == 3; }));

    // A disconnect forgets the room as well; a snapshot that outlives the client is dead and safe.
    a.client->disconnect();
    ASSERT_TRUE(a.untilState(ClientState::DISCONNECTED));
    a.liveRoom = nullptr;
    EXPECT_EQ(back.LiveRoom(), nullptr);
    std::optional<Room> survivor = b.snapshot();
    ASSERT_NE(survivor->LiveRoom(), nullptr);
    b.link.reset(); // the session client going, with its matchmaking client and room
    b.client.reset();
    EXPECT_EQ(survivor->LiveRoom(), nullptr);
    EXPECT_FALSE(survivor->SetOpen(true));
    EXPECT_FALSE(survivor->SetMasterClient(1));
    EXPECT_EQ(survivor->GetName(), u8"L");
}
