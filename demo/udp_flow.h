#pragma once

namespace Kestro::Demo
{
    // One client through TarvexPeer over reliable UDP against the room service at 127.0.0.1:port:
    // connect, key exchange, plain and encrypted operations, a raised event, server time, round trip,
    // traffic statistics and a clean disconnect. Prints what happens; returns 0 when every step worked.
    int runUdpFlow(unsigned short port);
} // namespace Kestro::Demo
