#pragma once

namespace Kestro::Demo
{
    // A player on the engine stand-in: the extension is loaded, a RigidBody3D gets a replicator with a
    // configuration, and its word layout and first words are printed. 0 when the layout is the one the
    // word format gives a rigid body (12 built-in words, two sleep words, the entry, the spawn word).
    int runReplicationLayoutFlow();
} // namespace Kestro::Demo
