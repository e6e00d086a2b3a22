#pragma once

// The singleton on the engine stand-in, in a room of the in-process room plug-in with a second
// player's client: the stand-in's debugger peer is active and prints every "kestro:stats" report,
// once a second of frame time, while the other player's objects arrive and are spawned.
// 0 when three reports came, each with its seven elements.
int run_debugger_stats_flow();
