#pragma once

// The simulation plug-in as a room plug-in of the game server.

#include "roomservice/Matchmaking/RoomPlugin.h"

namespace Kestro::RoomService
{
    // Every room gets its own SimPlugin on a monotonic room clock.
    Match::RoomPluginFactory SimRoomPluginFactory();
} // namespace Kestro::RoomService
