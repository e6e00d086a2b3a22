#pragma once

// The two players of the main job's RPC step, in a unit of its own: the singleton's class shares
// its name with the demo's namespace.
int run_rpc_players();
