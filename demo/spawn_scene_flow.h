#pragma once

namespace Kestro::Demo
{
    // A player on the engine stand-in in a single-player room, where it is its own master: a spawner
    // spawns a scene, a scene is loaded, and it is unloaded. Prints "spawned", "scene_ready" and
    // "scene_unloaded" as a script sees them; 0 when all three arrived in that order.
    int runSpawnSceneFlow();
} // namespace Kestro::Demo
