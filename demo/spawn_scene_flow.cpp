#include "demo/spawn_scene_flow.h"

#include "demo/player_pair.h"

#include <cstdio>
#include <string>
#include <vector>

namespace Kestro::Demo
{
    namespace
    {
        using Testkit::PlayerProcess;

        bool run(PlayerProcess& player, std::string const& line, std::string* reply = nullptr)
        {
            Testkit::PlayerReply const answer = player.command(line);
            if (!answer.ok)
                std::printf("  %s> %s -> FAILED: %s\n", player.name().c_str(), line.c_str(), answer.text.c_str());
            else if (reply)
                *reply = answer.text;
            return answer.ok;
        }

        // Waits for the next signal starting with the prefix, within the player's own frames.
        bool await(PlayerProcess& player, std::string const& prefix)
        {
            return run(player, "await " + Testkit::quoted(prefix) + " 1200");
        }

        // The three signals as the player's scripts saw them, printed in order; true when all
        // three came, in that order.
        bool printSignals(PlayerProcess const& player)
        {
            std::vector<std::string> const wanted{"spawned", "scene_ready", "scene_unloaded"};
            std::size_t next = 0;
            for (std::string const& event : player.events())
            {
                // The spawner's signals come prefixed with the node the player watches.
                std::string const name = event.rfind("spawner.", 0) == 0 ? event.substr(8) : event;
                for (std::string const& signal : wanted)
                {
                    if (name.rfind(signal + "(", 0) != 0)
                        continue;
                    std::printf("  %s   %s\n", player.name().c_str(), name.c_str());
                    if (next < wanted.size() && signal == wanted[next])
                        ++next;
                }
            }
            return next == wanted.size();
        }
    } // namespace

    int runSpawnSceneFlow(std::string const& self, std::string const& roomService)
    {
        // A spawner of a runner scene under the root, and an arena scene for the master to load.
        Testkit::PlayerRoom room;
        if (!start_player_pair(room, self, roomService, {}, {"spawner_scenes"}))
            return 1;
        PlayerProcess& a = room[0];
        PlayerProcess& b = room[1];
        std::string runner, sequence;
        // Bob awaits ann's runner before the scene: his simulation connection is up by then.
        bool ok = meet_in_room(a, b, "spawn-room",
                               [](PlayerProcess& p_player, std::string const& p_line) { return run(p_player, p_line); }) &&
                  run(a, "spawn_runner", &runner) && await(a, "spawner.spawned") && await(b, "spawner.spawned") &&
                  run(a, "load_arena", &sequence) && await(a, "scene_ready(" + sequence) && await(b, "scene_ready(" + sequence) &&
                  run(a, "call unload_scene " + sequence) && await(a, "scene_unloaded(" + sequence) &&
                  await(b, "scene_unloaded(" + sequence);
        for (std::size_t i = 0; i < room.size(); ++i)
        {
            for (std::string const& error : room[i].errors())
            {
                std::printf("  FAILED: %s reported an engine error: %s\n", room[i].name().c_str(), error.c_str());
                ok = false;
            }
        }
        room.stop();
        std::printf("  ann spawned runner %s and, as master, loaded the arena as scene %s, then unloaded it\n", runner.c_str(),
                    sequence.c_str());
        bool const annSaw = printSignals(a);
        bool const bobSaw = printSignals(b);
        if (!ok || !annSaw || !bobSaw)
        {
            std::printf("  FAILED: both players should see spawned, scene_ready and scene_unloaded in that order\n%s%s",
                        a.transcript(20).c_str(), b.transcript(20).c_str());
            return 1;
        }
        return 0;
    }
} // namespace Kestro::Demo
