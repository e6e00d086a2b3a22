// Two player processes through the fault proxy in front of our room service's game server, for the
// benchmarks that measure smoothing between them (100 +- 20 ms each way, 5 % loss).
#pragma once

#include "tests/testkit/players/ProxiedPlayerRoom.h"

#include <cstdio>
#include <string>
#include <vector>

namespace KestroBench
{
    // A command that must succeed; on failure the player's last lines go to stderr.
    inline bool must(Kestro::Testkit::PlayerProcess& player, std::string const& line, std::string* reply = nullptr)
    {
        Kestro::Testkit::PlayerReply const r = player.command(line);
        if (!r.ok)
            std::fprintf(stderr, "%s: %s -> %s\n%s", player.name().c_str(), line.c_str(), r.text.c_str(), player.transcript(15).c_str());
        if (reply)
            *reply = r.text;
        return r.ok;
    }

    // The proxy, the service and two quiet players with the extra project settings.
    inline bool startProxiedPlayers(Kestro::Testkit::ProxiedPlayerRoom& room, std::vector<std::string> const& settings = {})
    {
        Kestro::Testkit::LinkFaults const faults{.loss = 0.05, .delayMs = 80, .jitterMs = 40};
        Kestro::Testkit::PlayerRoomOptions options;
        options.serviceExecutable = KESTRO_BENCH_ROOMSERVICE;
        options.player.executable = KESTRO_BENCH_PLAYER;
        options.player.settings = {"kestro/debug/log_level=0"};
        options.player.settings.insert(options.player.settings.end(), settings.begin(), settings.end());
        if (room.start(2, faults, faults, options))
            return true;
        std::fprintf(stderr, "%s\n", room.error().c_str());
        return false;
    }

    // Both connect; the first creates a Shared room sending 20 states a second, the second joins it
    // and watches the remote objects.
    inline bool meetInSharedRoom(Kestro::Testkit::PlayerProcess& ann, Kestro::Testkit::PlayerProcess& bob, std::string const& name)
    {
        return must(ann, "call connect_to_tarvex ann") && must(ann, "await connected_to_tarvex 3000") &&
               must(bob, "call connect_to_tarvex bob") && must(bob, "await connected_to_tarvex 3000") &&
               must(ann, "create_room_config " + name +
                             " \"{\\\"SimulationMode\\\":\\\"Shared\\\",\\\"InputRate\\\":60,\\\"ClientSendRate\\\":20,"
                             "\\\"RoomSendRate\\\":20}\"") &&
               must(ann, "await room_joined 3000") && must(bob, "call join_room " + name) &&
               must(bob, "await room_joined 3000") && must(bob, "watch_remote");
    }
} // namespace KestroBench
