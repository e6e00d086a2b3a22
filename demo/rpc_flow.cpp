/*
 * Runs the RPC demo through run_rpc_players() and returns its result.
 */
#include "demo/rpc_flow.h"

#include "demo/rpc_players.h"

namespace Kestro::Demo
{
    int runRpcFlow() { return run_rpc_players(); }
} // namespace Kestro::Demo
