#pragma once

#include "tests/testkit/players/PlayerRoom.h"

#include <functional>
#include <string>
#include <vector>

// The set-up the two-player steps share: our room service and two player processes, "ann" and
// "bob" (this program again with --player), with the player settings given. False, with the reason
// printed, when the service or a player did not start. p_scenarios: the players' scenarios.
bool start_player_pair(Kestro::Testkit::PlayerRoom &r_room, const std::string &p_self, const std::string &p_room_service,
                       const std::vector<std::string> &p_settings = {}, const std::vector<std::string> &p_scenarios = {});

// One command of a player; false stops the step.
using PlayerStep = std::function<bool(Kestro::Testkit::PlayerProcess &, const std::string &)>;

// Both connect, ann creates the room, bob joins it and ann sees him come, each command through
// p_run.
bool meet_in_room(Kestro::Testkit::PlayerProcess &p_ann, Kestro::Testkit::PlayerProcess &p_bob, const std::string &p_room,
                  const PlayerStep &p_run);
