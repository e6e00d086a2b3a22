#pragma once

namespace Kestro::Demo
{
    // Two sides of one networked Node2D on the engine stand-in: the authority moves it and writes its
    // words every tick, the remote side reads them and smooths; both positions are printed side by
    // side. The words pass from one object to the other directly (the room's transport is the
    // singleton's). 0 when the remote side converges on the sender once it stops.
    int runReplicationSmoothingFlow();
} // namespace Kestro::Demo
