#pragma once

namespace Kestro::Demo
{
    // Script RPCs on the engine stand-in, in a room of a room service hosted in this process: the
    // singleton's player and a second player (the engine-side matchmaker with a simulation client of
    // its own) call each other's methods (rpc, rpc_to_player, and one call to a player who is not
    // there, answered through on_fail); each call is printed as the method sees it. 0 when every
    // call arrived as sent.
    int runRpcFlow();
} // namespace Kestro::Demo
