// Script RPCs between two player processes through our room service: calls to the owner of an
// object the master client owns reach the master only, from either side, and the caller's own
// copy runs only when the caller is that master.
#include "tests/players/players_test.h"
#include "tests/testkit/players/PlayerRoom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerRoom;
using Lines = std::vector<std::string>;

namespace
{
// One method that runs only where the call is delivered, one that also runs on its caller.
const std::string kCrate = " owner_mode 3 rpcs [\"res://crate.gd\", [\"poke\", \"any_peer\", false], [\"poke_local\", \"any_peer\", true]]";

class RpcPlayers : public players_test::PlayersTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(room.start(2)) << room.error();
        ann = &room[0];
        bob = &room[1];
        meet(*ann, ann->name(), *bob, bob->name(), "owned", 3000);
        must(*ann, "await player_joined(2, 3000");
        must(*bob, "watch_remote");
    }
    // The calls the player's methods saw since the last look.
    static Lines calls(PlayerProcess &p_player)
    {
        Lines out;
        for (const std::string &line : p_player.takeEvents()) {
            if (line.rfind("rpc ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    PlayerRoom room;
    PlayerProcess *ann = nullptr;
    PlayerProcess *bob = nullptr;
};

TEST_F(RpcPlayers, OwnerOfAMasterClientObjectIsTheMaster)
{
    // The master (player 1) creates the crate; the other player binds its copy.
    const std::string id = must(*ann, "spawn_networked Crate Node2D" + kCrate);
    EXPECT_EQ(must(*bob, "adopt_remote Crate Node2D 3000" + kCrate), id);
    EXPECT_EQ(must(*bob, "call_on Crate/Replicator get_owner_mode"), "3");
    EXPECT_EQ(must(*ann, "call_on Crate/Replicator has_authority"), "true");
    EXPECT_EQ(must(*bob, "call_on Crate/Replicator has_authority"), "false");
    calls(*ann);
    calls(*bob);

    // From the other player: sent to the master (target -1); neither method runs on the caller,
    // which is not the master, call_local or not. A call to player 1 after them comes in behind.
    for (const char *line : {"send_rpc rpc_to -3 Crate poke b1", "send_rpc rpc_to -3 Crate poke_local b2", "send_rpc rpc_to_player 1 Crate poke b3"}) {
        EXPECT_NE(must(*bob, line), "0") << line;
    }
    EXPECT_EQ(calls(*bob), Lines{});
    must(*ann, "await \"rpc Crate.poke(b3)\" 3000");
    EXPECT_EQ(calls(*ann), (Lines{"rpc Crate.poke(b1) from 2 to -1 at Crate", "rpc Crate.poke_local(b2) from 2 to -1 at Crate",
                                  "rpc Crate.poke(b3) from 2 to 1 at Crate"}));

    // From the master: the call is its own, so both methods run there once and nothing is sent; a
    // broadcast after them is the first call the other player sees.
    EXPECT_EQ(must(*ann, "send_rpc rpc_to -3 Crate poke a1"), "0");
    EXPECT_EQ(must(*ann, "send_rpc rpc_to -3 Crate poke_local a2"), "0");
    EXPECT_EQ(calls(*ann), (Lines{"rpc Crate.poke(a1) from 1 to 0 at Crate", "rpc Crate.poke_local(a2) from 1 to 0 at Crate"}));
    EXPECT_NE(must(*ann, "send_rpc rpc Crate poke a3"), "0");
    must(*bob, "await \"rpc Crate.poke(a3)\" 3000");
    EXPECT_EQ(calls(*bob), Lines{"rpc Crate.poke(a3) from 1 to 0 at Crate"});
    EXPECT_EQ(calls(*ann), Lines{});

    EXPECT_EQ(reports(*ann), Lines{});
    EXPECT_EQ(reports(*bob), Lines{});
}
} // namespace
