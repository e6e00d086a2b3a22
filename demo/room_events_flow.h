#pragma once

namespace Kestro::Demo
{
    // Two matchmaking clients on a room service hosted in this process: one creates a room, the other
    // joins it through the master and game servers, and they raise events to each other. 0 when every
    // event arrived with its sender and content.
    int runRoomEventsFlow();
} // namespace Kestro::Demo
