#pragma once

#include <string>

namespace Kestro::Demo
{
    // Two player processes (this program again, with --player: the engine stand-in with the
    // extension loaded) against our room service: both connect through the singleton, called by
    // name, one creates a room, the other joins, a room property set by one reaches the other,
    // both leave. Every signal each player's singleton emitted is printed. 0 when all went as it
    // should.
    int runTwoPlayersFlow(std::string const& self, std::string const& roomService);

    // True when the arguments ask this program to be a player process.
    bool isPlayerProcess(int argc, char** argv);
    int runPlayerProcess(int argc, char** argv);
} // namespace Kestro::Demo
