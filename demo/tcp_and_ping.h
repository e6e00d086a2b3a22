#pragma once

namespace Kestro::Demo
{
    // Our room service's TCP endpoint and a region-ping responder on loopback; one client connects
    // over TCP, measures its round trip, pings the "region" over TCP and disconnects.
    // Prints what happens; returns 0 when every step worked.
    int runTcpAndPing();
} // namespace Kestro::Demo
