#pragma once

#include <string>

// Two engine-side players, each its own process (this program again with --player), in a room of
// our room service: each player's stand-in debugger peer is active, one player's objects are
// spawned on the other's side, and each player prints its "kestro:stats" report once a second.
// 0 when each printed at least two reports.
int run_debugger_stats_flow(const std::string &p_self, const std::string &p_room_service);
