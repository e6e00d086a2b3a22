// Our room service's matchmaking roles with the simulation plug-in in this process, on loopback,
// for benchmarks whose own file includes the singleton (its class shares the service's namespace
// name, so the two live in separate files).
#include "bench/support/room_service_in_process.h"

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/Simulation/SimRoomPlugin.h"

#include <memory>

namespace KestroBench
{
    std::string startRoomServiceInProcess(int lifetimeMs)
    {
        static std::unique_ptr<Kestro::RoomService::Match::Host> host;
        if (host)
            return host->masterAddress().udp;
        Kestro::RoomService::Match::HostConfig config;
        config.lifetimeMs = lifetimeMs;
        config.roomPlugins = Kestro::RoomService::SimRoomPluginFactory();
        host = std::make_unique<Kestro::RoomService::Match::Host>(config);
        if (!host->start())
        {
            host.reset();
            return {};
        }
        return host->masterAddress().udp;
    }
} // namespace KestroBench
