// Another player's networked objects reaching a player's spawners and replicators, each player a
// process of its own through our room service and its simulation plug-in: roots offered until a
// spawner takes one, waiting for spawners that register later, sub-objects waiting for their
// parent's node, destroys, and the local requests' refusals outside a room.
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
size_t count(const Lines &p_lines, const std::string &p_line) { return static_cast<size_t>(std::count(p_lines.begin(), p_lines.end(), p_line)); }
size_t count_containing(const Lines &p_lines, const std::string &p_part)
{
    return static_cast<size_t>(
        std::count_if(p_lines.begin(), p_lines.end(), [&](const std::string &p_line) { return p_line.find(p_part) != std::string::npos; }));
}

class RemoteObjects : public players_test::PlayersTest
{
protected:
    RemoteObjects()
    {
        await_frames = 900;
        transcript_lines = 120;
    }
    void SetUp() override
    {
        ASSERT_TRUE(room.start(2)) << room.error();
        meet(room[0], "ann", room[1], "bob", "objects");
        await(room[0], "player_joined(2");
    }
    static std::string counter_of(const std::string &p_id) { return p_id.substr(p_id.find(':') + 1); }

    PlayerRoom room;
};

TEST_F(RemoteObjects, RootsWaitForASpawnerThatTakesThemAndAreAskedOnce)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    ok(bob, "core_spawner picky 8");
    const std::string waiting = ok(ann, "core_create 7");
    const std::string taken = ok(ann, "core_create 8");
    // Created in this order, offered in this order.
    await(bob, "picky.created " + waiting);
    await(bob, "picky.created " + taken);
    EXPECT_EQ(ok(bob, "core_has_node 1 " + counter_of(taken)), "true") << "the second root did not wait for the first";
    EXPECT_EQ(ok(bob, "core_has_node 1 " + counter_of(waiting)), "false");
    ok(bob, "frames 30");
    EXPECT_EQ(count(bob.events(), "picky.created " + waiting), 1u) << "a spawner that refused is not asked again";
    EXPECT_EQ(count_containing(bob.warnings(), "No spawner takes remote object"), 1u) << ::testing::PrintToString(bob.warnings());

    // A spawner registered later gets the waiting root; the first is not asked again.
    ok(bob, "core_spawner late all");
    await(bob, "late.created " + waiting);
    EXPECT_EQ(ok(bob, "core_has_node 1 " + counter_of(waiting)), "true");
    EXPECT_EQ(count(bob.events(), "picky.created " + waiting), 1u);
    EXPECT_EQ(count(bob.events(), "late.created " + taken), 0u) << "a taken root is not offered again";

    // Destroying it on its owner's side frees the node here.
    ok(ann, "core_destroy " + counter_of(waiting));
    await(bob, "late.destroyed " + waiting);
    EXPECT_EQ(ok(bob, "core_has_node 1 " + counter_of(waiting)), "false");
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}

TEST_F(RemoteObjects, SubObjectsWaitForTheirParentsNode)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    const std::string root = ok(ann, "core_create 5");
    const std::string child = ok(ann, "core_create_sub " + counter_of(root) + " 6");
    // No spawner yet: root and sub-object wait.
    ok(bob, "frames 60");
    EXPECT_EQ(count_containing(bob.events(), "node.sub_created"), 0u);
    ok(bob, "core_spawner all all");
    await(bob, "all.created " + root);
    await(bob, "node.sub_created " + child);
    // Destroying the parent destroys the sub-object with it.
    ok(ann, "core_destroy " + counter_of(root));
    await(bob, "all.destroyed " + root);
    EXPECT_EQ(count(bob.events(), "node.sub_destroyed " + child), 1u);
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}
TEST_F(RemoteObjects, MasterChangeReachesTheReplicatorsOfMasterOwnedObjects)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    ok(bob, "core_spawner all all 3");
    const std::string root = ok(ann, "core_create 9 3");
    await(bob, "all.created " + root);
    ok(ann, "call leave_room");
    await(bob, "master_client_changed(2, 1)");
    // The replicator of the master-owned object is told after the signal; it now may write it.
    await(bob, "node.authority_changed(");
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}
} // namespace
