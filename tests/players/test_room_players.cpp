// Two engine-side players in one room of our room service, each its own process: the master's
// hand-over when it leaves, and scene requests of the master seen by the other player (scene paths
// from another player load only when they are scenes of this project).
#include "tests/players/players_test.h"
#include "tests/testkit/players/PlayerRoom.h"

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
class RoomPlayers : public players_test::PlayersTest
{
protected:
    void SetUp() override
    {
        Kestro::Testkit::PlayerRoomOptions options;
        options.player.scenarios = {"project_scenes"};
        ASSERT_TRUE(room.start(2, options)) << room.error();
        ann = &room[0];
        bob = &room[1];
        meet(*ann, ann->name(), *bob, bob->name(), "hall");
        must(*ann, "await player_joined(2,");
        ann->takeEvents();
        bob->takeEvents();
    }
    static Lines room_signals(const Lines &p_lines)
    {
        Lines out;
        std::copy_if(p_lines.begin(), p_lines.end(), std::back_inserter(out), [](const std::string &p_line) {
            return p_line.rfind("connection_status_changed", 0) != 0 && p_line.rfind("room_list_updated", 0) != 0;
        });
        return out;
    }

    PlayerRoom room;
    PlayerProcess *ann = nullptr;
    PlayerProcess *bob = nullptr;
};

TEST_F(RoomPlayers, MasterLeavesAndTheOtherTakesOver)
{
    EXPECT_EQ(must(*bob, "call is_master_client"), "false");
    must(*ann, "call leave_room");
    must(*ann, "await room_left");
    must(*bob, "await \"master_client_changed(2, 1)\"");
    must(*bob, "await \"player_left(1, false)\"");
    must(*bob, "until Kestro is_master_client true");
    EXPECT_EQ(must(*bob, "call_on room get_master_client_id"), "2");
    EXPECT_EQ(room_signals(bob->takeEvents()), (Lines{"master_client_changed(2, 1)", "player_left(1, false)"}));
    EXPECT_EQ(room_signals(ann->takeEvents()), Lines{"room_left()"}) << "room_left once, nothing after it";
}

// An object the master owns follows the master: when the master leaves, the other player's
// replicator of it hears that it has authority now.
TEST_F(RoomPlayers, MasterOwnedObjectMovesWithTheMaster)
{
    must(*bob, "watch_remote");
    const std::string id = must(*ann, "spawn_networked Body Node2D owner_mode 3");
    EXPECT_EQ(must(*bob, "adopt_remote Body Node2D 3000 owner_mode 3"), id);
    must(*bob, "watch Body/Replicator replicator");
    EXPECT_EQ(must(*bob, "call_on Body/Replicator has_authority"), "false");
    EXPECT_EQ(must(*bob, "call_on Body/Replicator get_owner_id"), "1");
    must(*ann, "call leave_room");
    must(*bob, "await \"master_client_changed(2, 1)\"");
    must(*bob, "await replicator.authority_changed(true)");
    EXPECT_EQ(must(*bob, "call_on Body/Replicator get_owner_id"), "2");
}

TEST_F(RoomPlayers, MastersSceneLoadsOnTheOtherPlayer)
{
    EXPECT_EQ(must(*ann, "load_scene_path res://arena.tscn"), "5");
    must(*ann, "await scene_ready(5)");
    // The other player's singleton loads the scene the room's table names, as the project's own.
    must(*bob, "await scene_ready(5) 3000");
    must(*bob, "await scene_load_requested(5, 3000");
    EXPECT_EQ(must(*bob, "call get_loaded_scenes").rfind("[{ \"sequence\": 5, \"path\": \"res://arena.tscn\"", 0), 0u);
    EXPECT_EQ(must(*bob, "load_scene_path res://lobby.tscn"), "-1") << "only the master changes scenes";
    ASSERT_EQ(bob->errors().size(), 1u);
    EXPECT_NE(bob->errors()[0].find("Only the master client can initiate scene changes."), std::string::npos);
    must(*ann, "call unload_scene 5");
    must(*bob, "await \"scene_unloaded(5, res://arena.tscn)\" 3000");
}
} // namespace
