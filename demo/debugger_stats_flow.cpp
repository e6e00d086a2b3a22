#include "demo/debugger_stats_flow.h"

#include "tests/testkit/players/PlayerRoom.h"

#include <cstdio>
#include <string>

namespace
{
using Kestro::Testkit::PlayerProcess;

bool run(PlayerProcess &p_player, const std::string &p_line)
{
    const auto reply = p_player.command(p_line);
    if (!reply.ok) {
        std::printf("  %s> %s -> FAILED: %s\n", p_player.name().c_str(), p_line.c_str(), reply.text.c_str());
    }
    return reply.ok;
}

int print_reports(PlayerProcess &p_player)
{
    int reports = 0;
    for (const std::string &event : p_player.events()) {
        if (event.rfind("kestro:stats ", 0) == 0) {
            ++reports;
            std::printf("  %s: %s\n", p_player.name().c_str(), event.c_str());
        }
    }
    return reports;
}
} // namespace

int run_debugger_stats_flow(const std::string &p_self, const std::string &p_room_service)
{
    if (p_room_service.empty()) {
        std::printf("  FAILED: needs the room service program beside this one\n");
        return 1;
    }
    Kestro::Testkit::PlayerRoomOptions options;
    options.serviceExecutable = p_room_service;
    options.lifetimeSeconds = 30;
    options.appId = "kestro-demo";
    options.player.executable = p_self;
    options.player.extraArgs = {"--player"};
    Kestro::Testkit::PlayerRoom room;
    if (!room.startService(options)) {
        std::printf("  FAILED: %s\n", room.error().c_str());
        return 1;
    }
    Kestro::Testkit::PlayerOptions ann = options.player;
    ann.name = "ann";
    Kestro::Testkit::PlayerOptions bob = options.player;
    bob.name = "bob";
    if (!room.addPlayer(ann) || !room.addPlayer(bob)) {
        std::printf("  FAILED: %s\n", room.error().c_str());
        return 1;
    }
    PlayerProcess &a = room[0];
    PlayerProcess &b = room[1];
    const bool ok = run(a, "call connect_to_tarvex \"ann\"") && run(a, "await connected_to_tarvex") && run(b, "call connect_to_tarvex \"bob\"") &&
                    run(b, "await connected_to_tarvex") && run(a, "call create_room \"stats-room\"") && run(a, "await room_joined") &&
                    run(b, "call join_room \"stats-room\"") && run(b, "await room_joined") && run(a, "await player_joined(2,") &&
                    run(b, "core_spawner crates all") && run(a, "core_create 7") && run(a, "core_create 7") && run(a, "core_stats_watch") &&
                    run(b, "core_stats_watch") && run(b, "await crates.created") && run(a, "frames 150") && run(b, "await kestro:stats") &&
                    run(b, "await kestro:stats");
    room.stop();
    const int from_ann = print_reports(a);
    const int from_bob = print_reports(b);
    if (!ok || from_ann < 2 || from_bob < 2) {
        std::printf("  FAILED: reports from ann %d, from bob %d\n%s%s", from_ann, from_bob, a.transcript(20).c_str(), b.transcript(20).c_str());
        return 1;
    }
    std::printf("  each player sent its report once a second through its debugger peer\n");
    return 0;
}
