// Two engine-side players, each a process of its own with its own stand-in engine and singleton,
// in one room of our room service: what each player's scripts see, in order, with arguments.
#include "tests/players/players_test.h"
#include "tests/testkit/players/ProxiedPlayerRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerReply;
using Kestro::Testkit::PlayerRoom;
using Lines = std::vector<std::string>;

namespace
{
// The events without the status reports and lobby lists, which are checked on their own.
Lines without_status(const Lines &p_lines)
{
    Lines out;
    std::copy_if(p_lines.begin(), p_lines.end(), std::back_inserter(out), [](const std::string &p_line) {
        return p_line.rfind("connection_status_changed", 0) != 0 && p_line.rfind("room_list_updated", 0) != 0;
    });
    return out;
}

class TwoPlayers : public players_test::PlayersTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(room.start(2)) << room.error();
        shown = {&room[0], &room[1]};
    }

    PlayerRoom room;
};

TEST_F(TwoPlayers, JoinSetPropertyLeave)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    connect(ann, "ann");
    connect(bob, "bob");
    EXPECT_EQ(ann.takeEvents(), (Lines{"connection_status_changed(1)", "connection_status_changed(2)", "room_list_updated([])",
                                       "connected_to_tarvex()"}));
    bob.takeEvents();

    ok(ann, "call create_room arena");
    await(ann, "room_joined");
    EXPECT_EQ(without_status(ann.takeEvents()), (Lines{"master_client_changed(1, 0)", "player_joined(1, user-1)", "room_joined()"}));
    EXPECT_EQ(ok(ann, "call is_master_client"), "true");

    ok(bob, "call join_room arena");
    await(bob, "room_joined");
    await(ann, "player_joined(2");
    EXPECT_EQ(without_status(bob.takeEvents()), (Lines{"master_client_changed(1, 0)", "player_joined(2, user-2)", "room_joined()"}));
    EXPECT_EQ(ok(bob, "call get_local_player_id"), "2");
    EXPECT_EQ(ok(bob, "call is_master_client"), "false");
    EXPECT_EQ(ok(bob, "call_on room get_player_count"), "2");

    // A property one player sets reaches the other's room view.
    EXPECT_EQ(ok(ann, "call_on room set_property score 7"), "true");
    ok(bob, "until_in room get_custom_properties score 7");

    ok(bob, "call leave_room");
    await(bob, "room_left");
    await(ann, "player_left(2, false)");
    EXPECT_EQ(ok(bob, "call is_in_room"), "false");
    EXPECT_TRUE(ann.errors().empty()) << ::testing::PrintToString(ann.errors());
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}
} // namespace

namespace
{
TEST(PlayerHarness, ScenarioConnectsFromReadyAndCommandErrorsAreReplies)
{
    PlayerRoom room;
    ASSERT_TRUE(room.startService()) << room.error();
    Kestro::Testkit::PlayerOptions options;
    options.scenarios = {"connect_from_ready"};
    PlayerProcess *ann = room.addPlayer(options);
    ASSERT_NE(ann, nullptr) << room.error();
    const PlayerReply connected = ann->await("connected_to_tarvex");
    EXPECT_TRUE(connected.ok) << connected.text << ann->transcript();
    EXPECT_EQ(ann->command("call_on Main get_name").text, "Main");

    // What a test gets wrong is an ERR reply, never a stuck or dead player.
    EXPECT_FALSE(ann->command("no_such_command").ok);
    EXPECT_FALSE(ann->command("call_on NoNode get_name").ok);
    EXPECT_FALSE(ann->command("echo [1, 2").ok);
    EXPECT_FALSE(ann->await("never_emitted", 5).ok);
    EXPECT_EQ(ann->command("echo [1, V2(1, 2)] {\"a\": true} ^\"x/y\"").text, "[1, (1.0, 2.0)] { \"a\": true } x/y");
    EXPECT_EQ(ann->stop(), 0);

    // A player that cannot start says why.
    options.scenarios = {"no_such_scenario"};
    EXPECT_EQ(room.addPlayer(options), nullptr);
    EXPECT_NE(room.error().find("unknown scenario 'no_such_scenario'"), std::string::npos) << room.error();
}
} // namespace

namespace
{
// The game server's traffic through the fault proxy: a lossy, late, reordering link still carries
// the room's joins and properties, and the proxy really sat in between.
TEST(PlayersThroughTheProxy, JoinAndShareAPropertyOverALossyLink)
{
    Kestro::Testkit::LinkFaults faults;
    faults.loss = 0.2;
    faults.delayMs = 50;
    faults.jitterMs = 20;
    faults.reorder = 0.1;
    Kestro::Testkit::ProxiedPlayerRoom room;
    ASSERT_TRUE(room.start(2, faults, faults)) << room.error();
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    for (PlayerProcess *player : {&ann, &bob}) {
        ASSERT_TRUE(player->command("call connect_to_tarvex " + player->name()).ok);
        ASSERT_TRUE(player->await("connected_to_tarvex").ok) << player->transcript();
    }
    ASSERT_TRUE(ann.command("call create_room lossy").ok);
    ASSERT_TRUE(ann.await("room_joined", 3000).ok) << ann.transcript();
    ASSERT_TRUE(bob.command("call join_room lossy").ok);
    ASSERT_TRUE(bob.await("room_joined", 3000).ok) << bob.transcript();
    EXPECT_EQ(ann.command("call_on room set_property score 9").text, "true");
    const PlayerReply seen = bob.command("until_in room get_custom_properties score 9 3000");
    EXPECT_TRUE(seen.ok) << seen.text;
    const Kestro::Testkit::LinkStats up = room.faults().statsToServer();
    const Kestro::Testkit::LinkStats down = room.faults().statsToClient();
    EXPECT_GT(up.forwarded, 0u);
    EXPECT_GT(down.forwarded, 0u);
    EXPECT_GT(up.dropped + down.dropped, 0u) << "the link lost datagrams on the way";
}
} // namespace
