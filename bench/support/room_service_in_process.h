#pragma once

#include <string>

namespace KestroBench
{
    // Starts the service once per process; the name server's UDP address, empty when it cannot bind.
    std::string startRoomServiceInProcess(int lifetimeMs);
} // namespace KestroBench
