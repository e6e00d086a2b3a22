/*
 * Lets two player processes meet in one room and gives the second one control over a body the
 * first has spawned, then checks that both end with the body in the same place. Each step is a
 * text command sent to a player, and the chain stops at the first command that fails. The position
 * read from the first player becomes the target the second must come near to.
 */
#include "demo/input_authority_flow.h"

#include "demo/player_pair.h"

#include <cstdio>
#include <string>

namespace
{
using Kestro::Testkit::PlayerProcess;

// r_reply is written only on success, so the caller's string stays as it was, here empty, when a
// command fails.
bool run(PlayerProcess &p_player, const std::string &p_line, std::string *r_reply = nullptr)
{
    const auto reply = p_player.command(p_line);
    if (!reply.ok) {
        std::printf("  %s> %s -> FAILED: %s\n", p_player.name().c_str(), p_line.c_str(), reply.text.c_str());
    } else if (r_reply) {
        *r_reply = reply.text;
    }
    return reply.ok;
}
} // namespace

int run_input_authority_flow(const std::string &p_self, const std::string &p_room_service)
{
    Kestro::Testkit::PlayerRoom room;
    if (!start_player_pair(room, p_self, p_room_service, {"kestro/simulation/mode=1"})) { // Client Server
        return 1;
    }
    PlayerProcess &a = room[0];
    PlayerProcess &b = room[1];
    const char *body = "spawn_networked Body Node2D replicator KestroServerReplicator owner_mode 5";
    const char *adopt = "adopt_remote Body Node2D 3000 replicator KestroServerReplicator owner_mode 5";
    std::string accepted, on_ann, on_bob;
    const PlayerStep step = [](PlayerProcess &p_player, const std::string &p_line) { return run(p_player, p_line); };
    bool ok = meet_in_room(a, b, "inputs-room", step) && run(b, "watch_remote") && run(a, body) && run(b, adopt) && run(a, "run_inputs Body/Replicator position V2(60, 0)") &&
              run(b, "run_inputs Body/Replicator position V2(60, 0)") && run(a, "call_on Body/Replicator set_input_authority 2") &&
              run(b, "until Body/Replicator has_input_authority true 3000") && run(b, "steer Body/Replicator 1 60", &accepted) &&
              run(a, "until Body/Replicator get_input_queue_count 0 3000") && run(a, "frames 60") && run(a, "get Body position", &on_ann);
    // A reply of "(12.5, 0.0)" is cut from its opening to its closing parenthesis and gives
    // "until_near Body position V2(12.5, 0.0) 0.05 3000".
    if (ok) {
        // The master's position, as the other player should end with it.
        const std::string near = "until_near Body position " + std::string("V2") +
                                 on_ann.substr(on_ann.find('('), on_ann.find(')') - on_ann.find('(') + 1) + " 0.05 3000";
        ok = run(b, near) && run(b, "get Body position", &on_bob);
    }
    room.stop();
    std::printf("  bob queued %s inputs; the body on the master (ann): %s, on bob: %s\n", accepted.c_str(), on_ann.c_str(), on_bob.c_str());
    // A body still at the origin counts as a failure even when both players agree on it, since two
    // bodies that never moved would match as well.
    if (!ok || on_ann == "(0.0, 0.0)" || on_ann.empty()) {
        std::printf("  FAILED: the inputs did not move the body on both\n%s%s", a.transcript(20).c_str(), b.transcript(20).c_str());
        return 1;
    }
    return 0;
}
