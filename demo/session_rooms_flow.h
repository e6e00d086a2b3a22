#pragma once

namespace Kestro::Demo
{
    // Two session clients of a room service hosted in this process: one creates a room, the other
    // joins it, they exchange room events through byte subscriptions, then both leave and
    // disconnect; every step is an operation's Task finished inside Service. 0 when all worked.
    int runSessionRoomsFlow();
} // namespace Kestro::Demo
