#pragma once

#include <string>

namespace KestroBench
{
    // Starts the service once per process; the master server's UDP address (local mode goes there
    // directly), empty when it cannot bind.
    std::string startRoomServiceInProcess(int lifetimeMs);
} // namespace KestroBench
