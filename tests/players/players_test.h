// What the two-player suites share: commands and events that must come, two players meeting in a
// room, and every player's transcript when a case failed.
#pragma once

#include "tests/testkit/players/PlayerProcess.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace players_test
{
using Kestro::Testkit::PlayerProcess;
using Kestro::Testkit::PlayerReply;

class PlayersTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (HasFailure()) {
            for (PlayerProcess *player : shown) {
                std::cerr << player->transcript(transcript_lines);
            }
        }
    }
    // A command that must succeed; its reply text.
    std::string must(PlayerProcess &p_player, const std::string &p_line)
    {
        const PlayerReply reply = p_player.command(p_line);
        EXPECT_TRUE(reply.ok) << p_player.name() << ": " << p_line << " -> " << reply.text;
        return reply.text;
    }
    std::string ok(PlayerProcess &p_player, const std::string &p_line) { return must(p_player, p_line); }
    // The next event starting with the prefix, which must come within the frames (0: await_frames).
    std::string await(PlayerProcess &p_player, const std::string &p_prefix, int p_frames = 0)
    {
        const PlayerReply reply = p_player.await(p_prefix, p_frames > 0 ? p_frames : await_frames);
        EXPECT_TRUE(reply.ok) << p_player.name() << ": await " << p_prefix << " -> " << reply.text;
        return reply.text;
    }
    void connect(PlayerProcess &p_player, const std::string &p_user, int p_frames = 0)
    {
        must(p_player, "call connect_to_tarvex " + Kestro::Testkit::quoted(p_user));
        await(p_player, "connected_to_tarvex", p_frames);
    }
    // Both connect, the first creates the room and the second joins it; the players are shown when
    // a case fails.
    void meet(PlayerProcess &p_first, const std::string &p_first_user, PlayerProcess &p_second,
              const std::string &p_second_user, const std::string &p_room, int p_frames = 0)
    {
        shown = {&p_first, &p_second};
        connect(p_first, p_first_user, p_frames);
        connect(p_second, p_second_user, p_frames);
        must(p_first, "call create_room " + p_room);
        await(p_first, "room_joined", p_frames);
        must(p_second, "call join_room " + p_room);
        await(p_second, "room_joined", p_frames);
    }

    // Errors, and warnings other than the adopted object's wait for a spawner (the suites adopt by
    // hand) and those containing one of the texts also allowed.
    static std::vector<std::string> reports(const PlayerProcess &p_player,
                                            std::initializer_list<const char *> p_also_allowed = {})
    {
        std::vector<std::string> out = p_player.errors();
        for (const std::string &line : p_player.warnings()) {
            bool allowed = line.find("No spawner takes remote object") != std::string::npos;
            for (const char *text : p_also_allowed) {
                allowed = allowed || line.find(text) != std::string::npos;
            }
            if (!allowed) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::vector<PlayerProcess *> shown;
    std::size_t transcript_lines = 60;
    int await_frames = 600;
};
} // namespace players_test
