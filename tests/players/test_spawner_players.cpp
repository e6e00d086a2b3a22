// Spawning and scenes between two engine-side players, each its own process, in one room of our
// room service: what one spawns or despawns the other sees, scenes the master loads and unloads
// reach the other player and a late joiner, and scene objects get the same identifiers on both.
#include "tests/players/players_test.h"
#include "tests/testkit/players/PlayerRoom.h"
#include "tests/testkit/players/ProxiedPlayerRoom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Kestro::Testkit::PlayerOptions;
using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerRoom;
using Kestro::Testkit::PlayerRoomOptions;

namespace
{
class SpawnerPlayers : public players_test::PlayersTest
{
protected:
    SpawnerPlayers() { await_frames = 1200; }
    void SetUp() override
    {
        PlayerRoomOptions options;
        options.player.scenarios = {"spawner_scenes"};
        ASSERT_TRUE(room.start(2, options)) << room.error();
        meet(room[0], "ann", room[1], "bob", "arena");
    }

    // Ann's object first, so bob's simulation connection is up; then the master's arena on both.
    // The arena's identifiers as ann has them.
    std::string load_arena(PlayerProcess &p_ann, PlayerProcess &p_bob)
    {
        ok(p_ann, "spawn_runner");
        await(p_bob, "spawner.spawned");
        EXPECT_EQ(ok(p_ann, "load_arena"), "5");
        await(p_ann, "scene_ready(5)");
        await(p_bob, "scene_ready(5)");
        const std::string ids = ok(p_ann, "arena_ids");
        EXPECT_EQ(ok(p_bob, "arena_ids"), ids);
        return ids;
    }

    PlayerRoom room;
};

TEST_F(SpawnerPlayers, WhatOneSpawnsAndDespawnsTheOtherSeesBothWays)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    EXPECT_EQ(ok(ann, "spawn_runner").rfind("[1:", 0), 0u);
    await(ann, "spawner.spawned");
    await(bob, "spawner.spawned");
    EXPECT_EQ(ok(bob, "runner_count"), "1");

    EXPECT_EQ(ok(bob, "spawn_runner").rfind("[2:", 0), 0u);
    await(ann, "spawner.spawned");
    EXPECT_EQ(ok(ann, "runner_count"), "2");

    // Ann despawns her own: bob's node of it goes, his own stays.
    EXPECT_EQ(ok(ann, "despawn_own_runners"), "1");
    await(ann, "spawner.despawned");
    await(bob, "spawner.despawned");
    EXPECT_EQ(ok(bob, "runner_count"), "1");
    EXPECT_EQ(ok(ann, "runner_count"), "1");
    EXPECT_TRUE(ann.errors().empty()) << ::testing::PrintToString(ann.errors());
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}

TEST_F(SpawnerPlayers, SubObjectsThroughSubSpawnersComeAndGoWithTheirRoot)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    ok(ann, "spawn_runner");
    await(bob, "spawner.spawned");
    EXPECT_EQ(ok(ann, "spawn_gear").rfind("[1:", 0), 0u);
    EXPECT_EQ(ok(ann, "gear_count"), "1");
    EXPECT_EQ(ok(bob, "gear_count 1 1200"), "1");
    // The root's despawn takes its sub-object along on both sides.
    EXPECT_EQ(ok(ann, "despawn_own_runners"), "1");
    await(bob, "spawner.despawned");
    EXPECT_EQ(ok(bob, "gear_count 0 1200"), "0");
    EXPECT_TRUE(ann.errors().empty()) << ::testing::PrintToString(ann.errors());
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}

TEST_F(SpawnerPlayers, AnObjectLeavingAndReenteringInterestIsDespawnedAndRecreated)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    ok(bob, "call add_user_key 4");
    ok(ann, "spawn_scout");
    await(ann, "spawner.spawned");
    await(bob, "spawner.spawned");
    for (int cycle = 0; cycle < 2; ++cycle) {
        ok(bob, "call remove_user_key 4");
        await(bob, "spawner.despawned");
        EXPECT_EQ(ok(bob, "runner_count"), "0") << cycle;
        ok(bob, "call add_user_key 4");
        await(bob, "spawner.spawned");
        EXPECT_EQ(ok(bob, "runner_count"), "1") << cycle;
    }
    // Ann, the authority, keeps hers throughout.
    EXPECT_EQ(ok(ann, "runner_count"), "1");
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}

TEST_F(SpawnerPlayers, ScenesOfTheMasterReachEveryoneWithTheSameObjects)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    const std::string ids = load_arena(ann, bob);
    // The root's own path in the scene is ".", hashed 177619.
    EXPECT_EQ(ids.rfind("[None:177619] ", 0), 0u) << ids;

    PlayerOptions late;
    late.name = "carol";
    late.scenarios = {"spawner_scenes"};
    PlayerProcess *carol = room.addPlayer(late);
    ASSERT_NE(carol, nullptr) << room.error();
    shown.push_back(carol);
    connect(*carol, "carol");
    ok(*carol, "call join_room arena");
    await(*carol, "scene_ready(5)");
    EXPECT_EQ(ok(*carol, "arena_ids"), ids);

    ok(ann, "call unload_scene 5");
    await(ann, "scene_unloaded(5");
    await(bob, "scene_unloaded(5");
    await(*carol, "scene_unloaded(5");
}
// Spawns and despawns both ways over a game-server link that loses, delays and reorders datagrams.
class SpawnerPlayersLossy : public players_test::PlayersTest, public ::testing::WithParamInterface<std::uint32_t>
{
protected:
    SpawnerPlayersLossy() { await_frames = 1800; }

    Kestro::Testkit::ProxiedPlayerRoom room;
};

TEST_P(SpawnerPlayersLossy, SpawnsAndDespawnsArriveThroughTheFaultProxy)
{
    const Kestro::Testkit::LinkFaults faults{.loss = 0.1, .delayMs = 15, .jitterMs = 10, .reorder = 0.05};
    PlayerRoomOptions options;
    options.player.scenarios = {"spawner_scenes"};
    ASSERT_TRUE(room.start(2, faults, faults, options, GetParam())) << room.error();
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    meet(ann, "ann", bob, "bob", "arena");
    // Each player's own spawns and despawns raise its signals too: every event is awaited in turn.
    const auto spawnBoth = [&](PlayerProcess &p_from, PlayerProcess &p_to) {
        ok(p_from, "spawn_runner");
        await(p_from, "spawner.spawned");
        await(p_to, "spawner.spawned");
        return !HasFailure();
    };
    const auto despawnBoth = [&](PlayerProcess &p_from, PlayerProcess &p_to) {
        EXPECT_EQ(ok(p_from, "despawn_own_runners"), "1");
        await(p_from, "spawner.despawned");
        await(p_to, "spawner.despawned");
        return !HasFailure();
    };
    // Several rounds: each destroy is issued as soon as the other player first sees the object.
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(spawnBoth(ann, bob)) << round;
        ASSERT_TRUE(spawnBoth(bob, ann)) << round;
        EXPECT_EQ(ok(ann, "runner_count"), "2") << round;
        EXPECT_EQ(ok(bob, "runner_count"), "2") << round;
        ASSERT_TRUE(despawnBoth(ann, bob)) << round;
        ASSERT_TRUE(despawnBoth(bob, ann)) << round;
        EXPECT_EQ(ok(ann, "runner_count"), "0") << round;
        EXPECT_EQ(ok(bob, "runner_count"), "0") << round;
    }
    EXPECT_TRUE(ann.errors().empty()) << ::testing::PrintToString(ann.errors());
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}
INSTANTIATE_TEST_SUITE_P(Seeds, SpawnerPlayersLossy, ::testing::Values(34u, 35u, 36u));
} // namespace

namespace
{
// A scene object destroyed through the singleton goes through the core: the other player drops
// its node of it as well, not only the one who asked.
TEST_F(SpawnerPlayers, ADestroyedSceneObjectLeavesEveryPlayer)
{
    PlayerProcess &ann = room[0];
    PlayerProcess &bob = room[1];
    load_arena(ann, bob);

    EXPECT_EQ(ok(ann, "destroy_crate"), "destroyed");
    EXPECT_EQ(ok(ann, "crate_gone"), "gone");
    EXPECT_EQ(ok(bob, "crate_gone"), "gone");
    // The arena's root stays on both.
    EXPECT_EQ(ok(bob, "arena_ids").rfind("[None:177619] ", 0), 0u);
    EXPECT_TRUE(ann.errors().empty()) << ::testing::PrintToString(ann.errors());
    EXPECT_TRUE(bob.errors().empty()) << ::testing::PrintToString(bob.errors());
}
} // namespace
