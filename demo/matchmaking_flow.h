#pragma once

namespace Kestro::Demo
{
    // A matchmaking client through the name server (regions pinged, the best one chosen) to the master
    // server of a room service hosted in this process; prints the chosen region and the ping table.
    // 0 when the client reached the master's lobby.
    int runMatchmakingFlow();
} // namespace Kestro::Demo
