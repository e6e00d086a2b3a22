#pragma once

#include <string>

namespace Kestro::Demo
{
    // Two player processes (this program again, with --player) in one room of our room service:
    // the first spawns a scene through its spawner, then as master loads a scene and unloads it.
    // Each prints "spawned", "scene_ready" and "scene_unloaded" as its scripts see them; 0 when
    // both saw all three in that order.
    int runSpawnSceneFlow(std::string const& self, std::string const& roomService);
} // namespace Kestro::Demo
