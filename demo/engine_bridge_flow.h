#pragma once

namespace Kestro::Demo
{
    // The engine-side matchmaker on our engine stand-in, against a room service hosted in this
    // process: it connects to the given server, creates a room, leaves it and disconnects, driven
    // one service() per frame; every callback it makes and its own log lines are printed. 0 when
    // every step reported what it should.
    int runEngineBridgeFlow();
} // namespace Kestro::Demo
