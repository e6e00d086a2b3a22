#pragma once

namespace Kestro::Demo
{
    // Two simulation clients, each over its own session client, in a room of the game server with the
    // simulation plug-in on loopback: the first creates an object the second must receive, the second
    // calls the object's owner and gets an answer. 0 when both arrived as sent.
    int runSimulationSessionFlow();
} // namespace Kestro::Demo
