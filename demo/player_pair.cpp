/*
 * Starts the room service and two player processes for the steps that need a pair, and then brings
 * both players into one room. The room object belongs to the caller, who goes on to use and stop
 * it. The meeting runs through a callback, so each step decides how its commands are sent and
 * reported.
 */
#include "demo/player_pair.h"

#include <cstdio>

bool start_player_pair(Kestro::Testkit::PlayerRoom &r_room, const std::string &p_self, const std::string &p_room_service,
                       const std::vector<std::string> &p_settings, const std::vector<std::string> &p_scenarios)
{
    if (p_room_service.empty()) {
        std::printf("  FAILED: needs the room service program beside this one\n");
        return false;
    }
    Kestro::Testkit::PlayerRoomOptions options;
    options.serviceExecutable = p_room_service;
    options.lifetimeSeconds = 30;
    options.appId = "kestro-demo";
    options.player.executable = p_self;
    options.player.extraArgs = {"--player"};
    options.player.settings = p_settings;
    options.player.scenarios = p_scenarios;
    if (!r_room.startService(options)) {
        std::printf("  FAILED: %s\n", r_room.error().c_str());
        return false;
    }
    // Both players are copies of the shared options and differ only in name, so anything common
    // has to be set before this point.
    Kestro::Testkit::PlayerOptions ann = options.player;
    ann.name = "ann";
    Kestro::Testkit::PlayerOptions bob = options.player;
    bob.name = "bob";
    if (!r_room.addPlayer(ann) || !r_room.addPlayer(bob)) {
        std::printf("  FAILED: %s\n", r_room.error().c_str());
        return false;
    }
    return true;
}

// The order matters: the room must exist before bob can join it, and ann's last wait makes sure
// that she has seen player 2 before the caller goes on. The && chain sends nothing more after the
// first failure.
bool meet_in_room(Kestro::Testkit::PlayerProcess &p_ann, Kestro::Testkit::PlayerProcess &p_bob, const std::string &p_room,
                  const PlayerStep &p_run)
{
    const std::string room = Kestro::Testkit::quoted(p_room);
    return p_run(p_ann, "call connect_to_tarvex \"ann\"") && p_run(p_ann, "await connected_to_tarvex") &&
           p_run(p_bob, "call connect_to_tarvex \"bob\"") && p_run(p_bob, "await connected_to_tarvex") &&
           p_run(p_ann, "call create_room " + room) && p_run(p_ann, "await room_joined") &&
           p_run(p_bob, "call join_room " + room) && p_run(p_bob, "await room_joined") &&
           p_run(p_ann, "await player_joined(2,");
}
