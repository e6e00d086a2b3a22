/*
 * Drives two player processes through a scripted session and checks that both sent statistics
 * reports. The commands form one && chain, so the first failure skips the rest. The room is
 * stopped in either case, the report events are then counted, and the verdict needs both an
 * unbroken chain and two reports from each player.
 */
#include "demo/debugger_stats_flow.h"

#include "demo/player_pair.h"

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
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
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
    Kestro::Testkit::PlayerRoom room;
    if (!start_player_pair(room, p_self, p_room_service)) {
        return 1;
    }
    PlayerProcess &a = room[0];
    PlayerProcess &b = room[1];
    const bool ok = meet_in_room(a, b, "stats-room", run) && run(b, "core_spawner crates all") && run(a, "core_create 7") && run(a, "core_create 7") && run(a, "core_stats_watch") &&
                    run(b, "core_stats_watch") && run(b, "await crates.created") && run(a, "frames 150") && run(b, "await kestro:stats") &&
                    run(b, "await kestro:stats");
    // Reports are printed and counted after a failed chain too, so the failure message can show
    // how far each player got.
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
