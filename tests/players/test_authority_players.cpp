// Authority between two player processes through our room service, with the fault proxy in front of
// its game server. Client Server: the predicting player's inputs run on the master, the predicting
// player re-runs its own after the master's state, and both end where the master's state says.
// Shared Authority: an owner's handler grants or refuses a request, authority moves, and only the
// owner's writes reach the other side; a Dynamic object taken by another player's claim reaches
// its former holder's script as a state override. An interest area of one player drops a distant object and
// takes it back.
#include "tests/players/players_test.h"
#include "tests/testkit/players/ProxiedPlayerRoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Kestro::Testkit::LinkFaults;
using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerReply;
using Kestro::Testkit::ProxiedPlayerRoom;
using Lines = std::vector<std::string>;

namespace
{
class AuthorityPlayers : public players_test::PlayersTest
{
protected:
    void start(int p_mode)
    {
        const LinkFaults faults{.loss = 0.1, .delayMs = 40, .jitterMs = 20, .reorder = 0.1};
        Kestro::Testkit::PlayerRoomOptions options;
        options.player.settings = {"kestro/simulation/mode=" + std::to_string(p_mode)};
        ASSERT_TRUE(room.start(2, faults, faults, options)) << room.error();
        ann = &room[0];
        bob = &room[1];
        meet(*ann, ann->name(), *bob, bob->name(), "authority", 3000);
        must(*ann, "await player_joined(2, 3000");
        must(*bob, "watch_remote");
    }
    static Lines starting(const Lines &p_lines, const std::string &p_prefix)
    {
        Lines out;
        std::copy_if(p_lines.begin(), p_lines.end(), std::back_inserter(out),
                     [&](const std::string &p_line) { return p_line.rfind(p_prefix, 0) == 0; });
        return out;
    }
    void no_errors()
    {
        EXPECT_EQ(reports(*ann), Lines{});
        EXPECT_EQ(reports(*bob), Lines{});
    }
    // Ann owns a shared body that bob has adopted; both stream its replicator's signals.
    void shared_body()
    {
        start(0);
        const std::string id = must(*ann, "spawn_networked Body Node2D replicator KestroSharedReplicator");
        EXPECT_EQ(must(*bob, "adopt_remote Body Node2D 3000 replicator KestroSharedReplicator"), id);
        for (PlayerProcess *player : {ann, bob}) {
            must(*player, "watch Body/Replicator rep");
        }
        EXPECT_EQ(must(*bob, "call_on Body/Replicator has_authority"), "false");
    }

    ProxiedPlayerRoom room;
    PlayerProcess *ann = nullptr;
    PlayerProcess *bob = nullptr;
};

TEST_F(AuthorityPlayers, ClientServerInputsRunOnTheMaster)
{
    start(1);
    const std::string id = must(*ann, "spawn_networked Body Node2D replicator KestroServerReplicator owner_mode 5");
    EXPECT_EQ(must(*bob, "adopt_remote Body Node2D 3000 replicator KestroServerReplicator owner_mode 5"), id);
    for (PlayerProcess *player : {ann, bob}) {
        must(*player, "watch Body/Replicator rep");
        must(*player, "note_resets Body/Replicator rep");
        must(*player, "run_inputs Body/Replicator position V2(60, 0)");
    }
    // Only the master hands out input authority; the other player is warned and nothing changes.
    must(*bob, "call_on Body/Replicator set_input_authority 2");
    ASSERT_EQ(reports(*bob).size(), 1u);
    EXPECT_NE(reports(*bob)[0].find("Trying to set input authority from a non-master client in Client-Server."), std::string::npos);
    EXPECT_EQ(must(*bob, "call_on Body/Replicator has_input_authority"), "false");
    must(*ann, "call_on Body/Replicator set_input_authority 2");
    EXPECT_EQ(must(*ann, "call_on Body/Replicator get_input_authority"), "2");
    must(*bob, "until Body/Replicator has_input_authority true 3000");
    EXPECT_EQ(must(*ann, "steer Body/Replicator 1 10"), "0") << "the master is not the input authority";

    // One second of input at 60 per second moves the body up to 60 along x on the master (a slice
    // the lossy link never delivered is time the master did not run); the other side ends there too.
    EXPECT_EQ(must(*bob, "steer Body/Replicator 1 60"), "60");
    must(*ann, "until Body/Replicator get_input_queue_count 0 3000");
    must(*ann, "frames 60");
    const std::string rest = must(*ann, "get Body position");
    must(*ann, "frames 30");
    EXPECT_EQ(must(*ann, "get Body position"), rest) << "the master's body rests once the inputs end";
    const double x = std::stod(rest.substr(rest.find('(') + 1));
    EXPECT_GT(x, 30.0) << rest;
    EXPECT_LE(x, 60.5) << rest;
    must(*bob, "until_near Body position V2(" + std::to_string(x) + ", 0) 0.05 3000");

    const Lines master_inputs = starting(ann->events(), "rep.on_process_input(");
    ASSERT_FALSE(master_inputs.empty());
    for (const std::string &line : master_inputs) {
        EXPECT_NE(line.find(", [1], [], "), std::string::npos) << line;
    }
    // The predicting player ran its inputs first as new, then again after the master's state
    // arrived, and was told of every such reset.
    const Lines own = starting(bob->events(), "rep.on_process_input(");
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const std::string &p) { return p.find("], 3)") != std::string::npos; }));
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const std::string &p) {
        return p.find("], 0)") != std::string::npos || p.find("], 2)") != std::string::npos;
    })) << "no re-run of predicted inputs";
    const Lines resets = starting(bob->events(), "rep.reset_reason(");
    ASSERT_FALSE(resets.empty()) << ::testing::PrintToString(own);
    // Prediction resets (1) beside the base's resets for received state (0); no override here.
    EXPECT_GT(std::count(resets.begin(), resets.end(), "rep.reset_reason(1)"), 0) << ::testing::PrintToString(resets);
    EXPECT_EQ(std::count(resets.begin(), resets.end(), "rep.reset_reason(0)") +
                  std::count(resets.begin(), resets.end(), "rep.reset_reason(1)"),
              static_cast<long>(resets.size()))
        << ::testing::PrintToString(resets);
    EXPECT_TRUE(starting(ann->events(), "rep.reset_reason(").empty()) << "the master predicts nothing";
    EXPECT_EQ(reports(*ann), Lines{});
}

TEST_F(AuthorityPlayers, SharedRequestRefusedByTheOwnersHandler)
{
    shared_body();
    must(*ann, "answer_authority Body/Replicator false");
    must(*bob, "call_on Body/Replicator want_authority true");
    must(*ann, "await rep.authority_requested(2) 3000");
    must(*bob, "await rep.authority_response(false) 3000");
    must(*bob, "frames 30");
    EXPECT_EQ(must(*ann, "call_on Body/Replicator has_authority"), "true");
    EXPECT_EQ(must(*bob, "call_on Body/Replicator has_authority"), "false");
    EXPECT_EQ(must(*bob, "call_on Body/Replicator get_owner_id"), "1");
    no_errors();
}

TEST_F(AuthorityPlayers, SharedRequestGrantedMovesAuthority)
{
    shared_body();
    must(*ann, "answer_authority Body/Replicator true");
    must(*bob, "call_on Body/Replicator want_authority true");
    must(*ann, "await rep.authority_requested(2) 3000");
    must(*bob, "await rep.authority_response(true) 3000");
    must(*bob, "until Body/Replicator has_authority true 3000");
    must(*ann, "until Body/Replicator has_authority false 3000");
    EXPECT_EQ(must(*ann, "call_on Body/Replicator get_owner_id"), "2");

    // The new owner's writes reach the old one; the old one's own write reaches nobody.
    must(*ann, "set Body position V2(-100, 0)");
    must(*bob, "drive Body position V2(1, 0) 30");
    must(*bob, "frames 31");
    must(*ann, "until_near Body position V2(30, 0) 0.02 3000");
    must(*bob, "frames 30");
    must(*bob, "until_near Body position V2(30, 0) 0.001 1");
    no_errors();
}

// Dynamic ownership in a Shared Authority room: ann holds the body she created, bob claims it and
// the room hands it over once ann's last change has cooled down. Ann still claims the body, so the
// record that takes it from her reaches her script as a state override, and she gives it up.
TEST_F(AuthorityPlayers, LostDynamicClaimArrivesAsStateOverride)
{
    start(0);
    const std::string id = must(*ann, "spawn_networked Body Node2D replicator KestroServerReplicator owner_mode 2");
    EXPECT_EQ(must(*bob, "adopt_remote Body Node2D 3000 replicator KestroServerReplicator owner_mode 2"), id);
    for (PlayerProcess *player : {ann, bob}) {
        must(*player, "note_resets Body/Replicator rep");
    }
    must(*ann, "until Body/Replicator has_authority true 3000");
    must(*bob, "until Body/Replicator get_owner_id 1 3000");
    must(*bob, "claim Body/Replicator true");
    must(*bob, "until Body/Replicator has_authority true 3000");
    must(*ann, "await rep.reset_reason(2) 3000");
    must(*ann, "until Body/Replicator has_authority false 3000");
    EXPECT_EQ(must(*ann, "call_on Body/Replicator get_owner_id"), "2");
    EXPECT_TRUE(starting(bob->events(), "rep.reset_reason(2)").empty()) << "the claim that won overrides nothing";
    // Every record the room sent ann while she held and claimed the body overrode her state (the
    // room answers each of bob's early claims); once she gave it up, nothing overrides her.
    const auto overrides = [&] { return std::count(ann->events().begin(), ann->events().end(), "rep.reset_reason(2)"); };
    const auto before = overrides();

    // Ann gave the body up: only bob's writes survive, and ann does not take it back.
    must(*ann, "set Body position V2(-100, 0)");
    must(*bob, "drive Body position V2(1, 0) 30");
    must(*bob, "frames 31");
    must(*ann, "until_near Body position V2(30, 0) 0.02 3000");
    must(*ann, "frames 30");
    EXPECT_EQ(must(*bob, "call_on Body/Replicator get_owner_id"), "2");
    EXPECT_EQ(overrides(), before);
    no_errors();
}

// Bob's area covers the cells around the origin: ann's area-mode object leaves bob's interest when
// it moves far away and comes back when it returns.
TEST_F(AuthorityPlayers, InterestAreaDropsADistantObjectAndTakesItBack)
{
    start(0);
    must(*bob, "add_node / Node2D Eye");
    must(*bob, "add_node Eye KestroInterestArea Area");
    must(*bob, "call_on Eye/Area set_grid_size 3");
    must(*bob, "frames 5");
    const std::string id = must(*ann, "spawn_networked Body Node2D interest_mode 1");
    EXPECT_EQ(must(*bob, "adopt_remote Body Node2D 3000 interest_mode 1"), id);
    bob->takeEvents();
    must(*ann, "set Body position V2(100000, 0)");
    must(*bob, "await interest_exit( 3000");
    must(*ann, "set Body position V2(1, 1)");
    must(*bob, "await interest_enter( 3000");
    must(*bob, "until_near Body position V2(1, 1) 0.02 3000");
    no_errors();
}
} // namespace
