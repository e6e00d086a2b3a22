#pragma once

namespace Kestro::Demo
{
    // Two simulation clients in one in-process room of the room service's simulation plug-in: they
    // start from the room properties and run about a second of frames (round-trip and network time
    // printed), then the first creates an object whose words and string the second must receive.
    // 0 when the second client read back exactly what the first wrote.
    int runSimulationFlow();
} // namespace Kestro::Demo
