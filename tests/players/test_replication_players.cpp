// Replicated nodes between two player processes, each with its own engine and singleton, through
// our room service with the fault proxy in front of its game server: a node one player moves is
// written by its frame driver, sent, read by the other's and smoothed there, and ends where the
// authority left it once the authority stops, however the link lost, delayed or reordered the
// state on the way.
#include "tests/players/players_test.h"
#include "tests/testkit/players/ProxiedPlayerRoom.h"

#include <gtest/gtest.h>

#include <string>

using Kestro::Testkit::LinkFaults;
using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerReply;
using Kestro::Testkit::ProxiedPlayerRoom;

namespace
{
class ReplicationPlayers : public players_test::PlayersTest
{
protected:
    void SetUp() override
    {
        const LinkFaults faults{.loss = 0.2, .delayMs = 80, .jitterMs = 40, .reorder = 0.1}; // 100 +- 20 ms
        ASSERT_TRUE(room.start(2, faults, faults)) << room.error();
        ann = &room[0];
        bob = &room[1];
        meet(*ann, ann->name(), *bob, bob->name(), "replication", 3000);
        must(*bob, "watch_remote");
    }

    ProxiedPlayerRoom room;
    PlayerProcess *ann = nullptr;
    PlayerProcess *bob = nullptr;
};

struct Body {
    const char *kind;
    const char *start_step; // what the authority adds each frame
    const char *end;        // where it ends after 60 frames
};

void PrintTo(const Body &p_body, std::ostream *r_out) { *r_out << p_body.kind; }

class ReplicationPlayersBodies : public ReplicationPlayers, public ::testing::WithParamInterface<Body>
{
};

TEST_P(ReplicationPlayersBodies, ConvergeOnceTheAuthorityStops)
{
    const Body body = GetParam();
    const std::string id = must(*ann, std::string("spawn_networked Body ") + body.kind);
    EXPECT_EQ(must(*bob, std::string("adopt_remote Body ") + body.kind + " 3000"), id);
    must(*ann, std::string("drive Body position ") + body.start_step + " 60");
    must(*ann, "frames 61");
    must(*ann, std::string("until_near Body position ") + body.end + " 0.001 10");
    // Level-2 floats: the other side ends within a hundredth of where the authority stopped.
    must(*bob, std::string("until_near Body position ") + body.end + " 0.02 3000");
    must(*bob, "frames 30");
    must(*bob, std::string("until_near Body position ") + body.end + " 0.02 1");
    EXPECT_TRUE(ann->errors().empty()) << ::testing::PrintToString(ann->errors());
    EXPECT_TRUE(bob->errors().empty()) << ::testing::PrintToString(bob->errors());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplicationPlayersBodies,
                         ::testing::Values(Body{"Node2D", "V2(1.5, -0.5)", "V2(90, -30)"},
                                           Body{"CharacterBody3D", "V3(0.25, 0, -1)", "V3(15, 0, -60)"}),
                         [](const ::testing::TestParamInfo<Body> &p_info) { return std::string(p_info.param.kind); });
} // namespace

namespace
{
// A teleport on the authority reaches the other side as a snap: no smoothing across the jump.
TEST_F(ReplicationPlayers, TeleportSnapsTheOtherSide)
{
    must(*ann, "spawn_networked Body Node2D");
    must(*bob, "adopt_remote Body Node2D 3000");
    must(*bob, "watch Body/Replicator replicator");
    must(*ann, "call_on Body/Replicator teleport_2d V2(500, 400) 0.0");
    must(*bob, "until_near Body position V2(500, 400) 0.02 3000");
    const PlayerReply reset = bob->await("replicator.state_reset", 600);
    EXPECT_TRUE(reset.ok) << reset.text;
}
} // namespace

namespace
{
// A text (through the object's string heap) and a packed array (count-prefixed words) set on the
// authority arrive on the other side, and a later change replaces them there.
TEST_F(ReplicationPlayers, TextsAndPackedArraysArrive)
{
    const std::string layout = " members [[\"label\", 4], [\"points\", 35]] config [\":label\", [\":points\", 4]]";
    must(*ann, "spawn_networked Tagged Node2D" + layout);
    must(*bob, "adopt_remote Tagged Node2D 3000" + layout);
    must(*ann, "set Tagged label \"héllo\"");
    must(*ann, "set_points Tagged points 1.5 2 -3 4.25");
    must(*bob, "until_get Tagged label \"héllo\" 3000");
    must(*bob, "until_get Tagged points \"[(1.5, 2.0), (-3.0, 4.25)]\" 3000");
    must(*ann, "set Tagged label \"second\"");
    must(*ann, "set_points Tagged points 7 8");
    must(*bob, "until_get Tagged label second 3000");
    must(*bob, "until_get Tagged points \"[(7.0, 8.0)]\" 3000");
    EXPECT_TRUE(bob->errors().empty()) << ::testing::PrintToString(bob->errors());
    // The object is adopted by the scenario, not a spawner: the singleton's one line for a root no
    // spawner takes is expected; nothing else may be warned.
    std::vector<std::string> warnings;
    for (const std::string &line : bob->warnings()) {
        if (line.find("No spawner takes remote object") == std::string::npos) {
            warnings.push_back(line);
        }
    }
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
}
} // namespace
