/*
 * Drives two player processes through one scripted session and judges it by their replies and
 * engine errors. Each command passes through Script, which prints the reply and then the signals
 * that player has gained since the last look, so the output follows the course of the session. The
 * command-line helpers serve the other side, where this same program runs as a player.
 */
#include "demo/two_players_flow.h"

#include "tests/testkit/players/PlayerHost.h"
#include "demo/player_pair.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace Kestro::Demo
{
    namespace
    {
        using Testkit::PlayerProcess;
        using Testkit::PlayerReply;

        // One command of one player, printed with its reply and the signals it brought.
        struct Script
        {
            int failures = 0;
            // How many events of each player are already printed, by player index 0 or 1. With 5
            // events and a count of 3, signals() prints entries 3 and 4 and leaves the count at 5.
            std::vector<std::size_t> printed = std::vector<std::size_t>(2, 0);

            bool run(PlayerProcess& player, std::size_t index, std::string const& line)
            {
                PlayerReply const reply = player.command(line);
                std::printf("  %s> %s -> %s%s\n", player.name().c_str(), line.c_str(), reply.ok ? "" : "FAILED: ",
                            reply.text.c_str());
                // Comes before the failure check, so a failed command still shows the signals it
                // brought.
                signals(player, index);
                if (!reply.ok)
                    ++failures;
                return reply.ok;
            }
            void signals(PlayerProcess& player, std::size_t index)
            {
                auto const& events = player.events();
                for (; printed[index] < events.size(); ++printed[index])
                    std::printf("  %s   signal %s\n", player.name().c_str(), events[printed[index]].c_str());
            }
        };
    } // namespace

    bool isPlayerProcess(int argc, char** argv)
    {
        // Starts at 1 to skip the program name; the flag may stand anywhere after it.
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--player") == 0)
                return true;
        return false;
    }

    int runPlayerProcess(int argc, char** argv)
    {
        return kestro_player::run_player(argc, argv);
    }

    int runTwoPlayersFlow(std::string const& self, std::string const& roomService)
    {
        Testkit::PlayerRoom room;
        if (!start_player_pair(room, self, roomService))
            return 1;
        std::printf("  room service: master server on %s, game server on %s\n", room.masterServer().c_str(),
                    room.gameServer().c_str());
        std::printf("  two player processes, pids %d and %d, each with its own engine and singleton\n",
                    static_cast<int>(room[0].pid()), static_cast<int>(room[1].pid()));

        Script s;
        PlayerProcess& a = room[0];
        PlayerProcess& b = room[1];
        // The step is given a player but no index, so the index is recovered by comparing
        // addresses with the first player.
        PlayerStep const step = [&](PlayerProcess& player, std::string const& line)
        { return s.run(player, &player == &a ? 0 : 1, line); };
        // The chain stops at the first failed command. Player b leaves while a is still in the
        // room, so that a can receive player_left before leaving too.
        bool ok = meet_in_room(a, b, "demo-room", step) && s.run(a, 0, "call_on room set_property \"score\" 42") &&
                  s.run(b, 1, "until_in room get_custom_properties \"score\" 42") && s.run(b, 1, "call leave_room") &&
                  s.run(b, 1, "await room_left") && s.run(a, 0, "await \"player_left(2, false)\"") &&
                  s.run(a, 0, "call leave_room") && s.run(a, 0, "await room_left");
        for (std::size_t i = 0; i < room.size(); ++i)
        {
            for (std::string const& error : room[i].errors())
            {
                std::printf("  FAILED: %s reported an engine error: %s\n", room[i].name().c_str(), error.c_str());
                ok = false;
            }
        }
        room.stop();
        // Prints the signals that came in after each player's last command.
        s.signals(a, 0);
        s.signals(b, 1);
        if (!ok || s.failures != 0)
        {
            std::printf("%s%s", a.transcript(20).c_str(), b.transcript(20).c_str());
            return 1;
        }
        std::printf("  both players joined one room, saw each other come and go, shared a property and left\n");
        return 0;
    }
} // namespace Kestro::Demo
