// A rigid body between two player processes through the fault proxy: the authority's body is moved
// by its own engine's physics, the other player's copy is simulated by its physics too and pulled
// toward the received state projected forward by its age. In a room without gravity the thrown
// body slows down and sleeps; the copy ends where the authority left it, within the dead band a
// sleeping copy keeps (one unit). A teleport (a rigid body's state has no teleport word: the copy
// finds itself beyond the teleport threshold) moves the copy in one jump, never across the gap.
#include "tests/players/players_test.h"
#include "tests/testkit/players/ProxiedPlayerRoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using Kestro::Testkit::LinkFaults;
using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerReply;
using Kestro::Testkit::PlayerRoomOptions;
using Kestro::Testkit::ProxiedPlayerRoom;

namespace
{
class ForecastPlayers : public players_test::PlayersTest
{
protected:
    void SetUp() override
    {
        const LinkFaults faults{.loss = 0.2, .delayMs = 80, .jitterMs = 40, .reorder = 0.1}; // 100 +- 20 ms
        PlayerRoomOptions options;
        // A top-down room: nothing to rest on, so no gravity.
        options.player.settings = {"physics/2d/default_gravity=0.0"};
        ASSERT_TRUE(room.start(2, faults, faults, options)) << room.error();
        ann = &room[0];
        bob = &room[1];
        meet(*ann, ann->name(), *bob, bob->name(), "forecast", 3000);
        must(*bob, "watch_remote");
    }
    // "(x, y)" as the command syntax's vector.
    static std::string vector_of(const std::string &p_text) { return "V2" + p_text; }
    // Besides the adopted root's wait for a spawner, the forecast's line that collisions cannot
    // pause it (the bodies report no contacts).
    static void expect_quiet(const PlayerProcess &p_player)
    {
        EXPECT_EQ(reports(p_player, {"collisions never pause the forecast"}), std::vector<std::string>{});
    }

    ProxiedPlayerRoom room;
    PlayerProcess *ann = nullptr;
    PlayerProcess *bob = nullptr;
};

TEST_F(ForecastPlayers, AThrownBodyEndsWhereTheAuthorityLeftIt)
{
    const std::string id = must(*ann, "spawn_networked Body RigidBody2D");
    EXPECT_EQ(must(*bob, "adopt_remote Body RigidBody2D 3000"), id);
    EXPECT_EQ(must(*bob, "get Body/Replicator root_interpolation_mode"), "2"); // forecast for a rigid root
    // Both bodies damp alike, so the forecast projects what the authority's physics does.
    must(*ann, "set Body linear_damp 1.5");
    must(*bob, "set Body linear_damp 1.5");
    must(*ann, "set Body angular_damp 0.5");
    must(*bob, "set Body angular_damp 0.5");
    must(*ann, "set Body angular_velocity 2.0");
    must(*ann, "set Body linear_velocity V2(150, -90)");
    // About 3 s to slow below the sleep threshold, half a second more to sleep.
    must(*ann, "until_get Body sleeping true 1200");
    const std::string end = vector_of(must(*ann, "get Body position"));
    const std::string turned = must(*ann, "get Body rotation");
    must(*bob, "until_near Body position " + end + " 1.0 3000");
    must(*bob, "until_near Body rotation " + turned + " 0.05 3000");
    must(*bob, "frames 60");
    must(*bob, "until_near Body position " + end + " 1.0 1");
    // It went the whole way: about 175 / 1.6 units from where it started.
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(end.c_str(), "V2(%lf, %lf)", &x, &y), 2) << end;
    EXPECT_GT(std::hypot(x, y), 100.0) << end;
    expect_quiet(*ann);
    expect_quiet(*bob);
}

TEST_F(ForecastPlayers, ATeleportMovesTheCopyInOneJump)
{
    must(*ann, "spawn_networked Body RigidBody2D");
    must(*bob, "adopt_remote Body RigidBody2D 3000");
    must(*ann, "set Body linear_velocity V2(30, 0)");
    must(*bob, "frames 60");
    ASSERT_TRUE(bob->send("record_path Body 240"));
    must(*ann, "call_on Body/Replicator teleport_2d V2(500, 400) 0.0");
    const PlayerReply path = bob->reply();
    ASSERT_TRUE(path.ok) << path.text;
    std::vector<std::pair<double, double>> points;
    for (const char *at = path.text.c_str(); *at;) {
        double t = 0, x = 0, y = 0;
        int used = 0;
        if (std::sscanf(at, "%lf %lf %lf;%n", &t, &x, &y, &used) != 3 || used == 0) {
            break;
        }
        points.emplace_back(x, y);
        at += used;
    }
    ASSERT_EQ(points.size(), 240u) << path.text;
    int jumps = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        const double step = std::hypot(points[i].first - points[i - 1].first, points[i].second - points[i - 1].second);
        jumps += step > 100.0;
        EXPECT_TRUE(step < 5.0 || step > 300.0) << "frame " << i << " moved " << step;
    }
    EXPECT_EQ(jumps, 1);
    // And it keeps up with the body, which went on moving from where it was put.
    const std::string there = must(*ann, "get Body position");
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(there.c_str(), "(%lf, %lf)", &x, &y), 2) << there;
    EXPECT_GT(x, 500.0);
    EXPECT_LT(std::hypot(points.back().first - x, points.back().second - y), 20.0) << there;
    expect_quiet(*bob);
}
} // namespace
