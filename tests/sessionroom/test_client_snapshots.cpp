// The session client's snapshots against our room service: empty outside a game room, the local
// player before and in a room, a snapshot that dies with the stay it was taken in (disconnect, the
// rejoin after it) and one that outlives its client and touches nothing.
#include <gtest/gtest.h>

#include <optional>

#include "common/ValueObject.h"
#include "roomservice/Matchmaking/Host.h"
#include "session/SorvicClientImpl.h"
#include "tests/sessclient/SessionRig.h"
#include "tests/session/SessionTestSupport.h"

using namespace Kestro::SessionTest;

namespace
{
    template <typename T> bool ready(Rig& rig, SorvicCore::Common::Task<T>& task)
    {
        return rig.until(task) && !task.GetResult().has_value();
    }

    bool connect(Rig& rig, SorvicClient& client, std::u8string user)
    {
        auto task = client.Connect(rig.options(std::move(user)));
        return pump(client, [&] { return task.IsReady(); }) && !task.GetResult().has_value();
    }

    // Creates or joins room L below the session client: the session's room operations are not the
    // subject here.
    bool enter(SorvicClient& client, bool create)
    {
        auto& mm = impl(client).client;
        bool const sent = create ? mm.opCreateRoom(L"L", Quarnel::Brannic::RoomOptions().setPlayerTtl(60000))
                                 : mm.opJoinRoom(L"L");
        return sent && pump(client, [&] { return mm.getIsInGameRoom(); });
    }
} // namespace

TEST(SessionClientSnapshots, CurrentRoomAndLocalPlayerThroughTheClient)
{
    Rig rig;
    ASSERT_TRUE(rig.started);
    SorvicClient& a = *rig.client;

    // Before connecting and in the lobby: no room, a local player without a room.
    EXPECT_FALSE(a.GetCurrentRoom().has_value());
    EXPECT_EQ(a.GetLocalPlayer().Number, -1);
    ASSERT_TRUE(connect(rig, a, u8"ann"));
    EXPECT_FALSE(a.GetCurrentRoom().has_value());
    EXPECT_EQ(a.GetRoomEpoch(), 0u);
    EXPECT_EQ(a.GetLiveMutableRoom(), nullptr);
    EXPECT_EQ(str(a.GetLocalPlayer().Name), "ann");
    EXPECT_EQ(a.GetLocalPlayer().Number, -1);

    ASSERT_TRUE(enter(a, true));
    std::optional<Room> const first = a.GetCurrentRoom();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(str(first->GetName()), "L");
    EXPECT_EQ(first->GetPlayerCount(), 1);
    EXPECT_EQ(first->GetPlayerTtlMs(), 60000);
    EXPECT_TRUE(first->IsMasterClient());
    EXPECT_EQ(a.GetLocalPlayer().Number, 1);
    EXPECT_TRUE(a.GetLocalPlayer().IsMasterClient);
    EXPECT_EQ(a.GetRoomEpoch(), 1u);
    EXPECT_EQ(a.GetCurrentRoom()->GetPlayers().size(), 1u);
    EXPECT_EQ(a.GetRoomEpoch(), 1u) << "one stay, one epoch";

    // A second client joins; the next snapshot shows it, the earlier one does not.
    SorvicClient b(constructOptions());
    ASSERT_TRUE(connect(rig, b, u8"bob"));
    ASSERT_TRUE(enter(b, false));
    ASSERT_TRUE(pump(a, [&] { return a.GetCurrentRoom()->GetPlayerCount() == 2; }));
    EXPECT_EQ(first->GetPlayerCount(), 1);
    EXPECT_EQ(str(a.GetCurrentRoom()->GetPlayers()[1].Name), "bob");
    EXPECT_EQ(b.GetLocalPlayer().Number, 2);
    EXPECT_FALSE(b.GetCurrentRoom()->IsMasterClient());

    // Lost and rejoined (the session's own reconnect): the state is InRoom again, the old snapshot
    // stays dead, the new one is live and changes the room on the server.
    auto lost = a.Disconnect();
    ASSERT_TRUE(ready(rig, lost));
    EXPECT_FALSE(a.GetCurrentRoom().has_value());
    EXPECT_EQ(first->LiveRoom(), nullptr);
    auto back = a.Reconnect();
    ASSERT_TRUE(ready(rig, back));
    ASSERT_EQ(a.GetState(), SessionState::InRoom);
    std::optional<Room> const again = a.GetCurrentRoom();
    ASSERT_TRUE(again.has_value());
    EXPECT_GT(a.GetRoomEpoch(), 1u);
    EXPECT_NE(again->LiveRoom(), nullptr);
    EXPECT_EQ(again->LiveRoom(), a.GetLiveMutableRoom());
    EXPECT_EQ(first->LiveRoom(), nullptr);
    EXPECT_FALSE(first->SetOpen(false));
    SorvicMap change;
    change.Set(std::u8string(u8"level"), std::int32_t{5});
    EXPECT_TRUE(again->SetProperties(change));
    EXPECT_TRUE(pump(a, [&] {
        b.Service(true);
        auto const room = rig.host.rooms().find("L");
        return room && room->custom.get(Kestro::RoomService::MatchValue::string("level"));
    }));
    EXPECT_TRUE(pump(b, [&] { return b.GetCurrentRoom()->GetCustomProperties().Find(std::u8string(u8"level")) != nullptr; }));

    // The client goes; its snapshot stays readable and is dead without touching the freed room.
    rig.client.reset();
    EXPECT_EQ(again->LiveRoom(), nullptr);
    EXPECT_FALSE(again->SetMaxPlayers(2));
    EXPECT_FALSE(again->SetMasterClient(2));
    EXPECT_EQ(str(again->GetName()), "L");
}
