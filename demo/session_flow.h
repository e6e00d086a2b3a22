#pragma once

namespace Kestro::Demo
{
    // A session client through the name server to the master server of a room service hosted in
    // this process: the region list awaited, one region chosen by the application, then a clean
    // disconnect; every step is an operation's Task finished inside Service. 0 when all worked.
    int runSessionFlow();
} // namespace Kestro::Demo
