/*
 * Takes a matchmaker through a whole session against a matchmaking service started in the same
 * process: connect, create a room with custom properties, leave it and disconnect. Each request is
 * followed by a frames() wait that pumps service() until the expected state is reached, and a
 * missed deadline ends the flow with 1. Callbacks add their text to one list as they arrive. The
 * last check compares that list, and a property read back from the room, with what was expected.
 */
#include "demo/engine_bridge_flow.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "roomservice/Matchmaking/Host.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_room_options.h"
#include "src/kestro_value_converter.h"

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <kestro_standin/host.hpp>

namespace Kestro::Demo
{
    namespace
    {
        using State = KestroMatchmaker::State;

        // The bridge's console lines printed so far, indented under the step.
        void flushConsole()
        {
            for (std::string const& line : kestro_standin::console())
                std::printf("    %s\n", line.c_str());
            // Clearing after printing keeps a line from being shown again by the next flush.
            kestro_standin::clear_capture();
        }

        // One service() per frame until the matchmaker reaches state; false on the deadline.
        bool frames(KestroMatchmaker& matchmaker, State state, int timeoutMs = 10000)
        {
            // The steady clock does not jump when the system time is changed, so the timeout keeps
            // its length.
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (matchmaker.get_state() != state && std::chrono::steady_clock::now() < end)
            {
                matchmaker.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            flushConsole();
            // Asks for the state again instead of the time, so a state reached in the last pass
            // before the deadline still counts as success.
            return matchmaker.get_state() == state;
        }
    } // namespace

    int runEngineBridgeFlow()
    {
        RoomService::Match::HostConfig config;
        config.regions = {{"eu", 0, false}};
        config.lifetimeMs = 20000;
        // Declared before the engine and the matchmaker, so it is destroyed after them, on the
        // early returns too.
        RoomService::Match::Host service(config);
        if (!service.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        kestro_standin::Host engine;
        // Stored before load_settings() runs, because a level set later would miss that load.
        engine.project_settings().set_setting("kestro/debug/log_level", KestroProjectSettings::LOG_LEVEL_INFO);
        KestroProjectSettings::load_settings();
        // Drops what setup has printed, so the first flush starts with the lines of the
        // connection.
        kestro_standin::clear_capture();

        // The callbacks hold references to this list and to note. Both are declared before the
        // matchmaker and so outlive it, even if it were to call back while being destroyed.
        std::vector<std::string> callbacks;
        auto note = [&callbacks](std::string const& line)
        {
            flushConsole(); // the matchmaker's own lines come before the callback they lead to
            callbacks.push_back(line);
            std::printf("  callback %s\n", line.c_str());
        };
        KestroMatchmaker matchmaker;
        // The handlers are set before initialize() and connect_local(), so that no early event is
        // lost.
        matchmaker.on_connected = [&] { note("on_connected"); };
        matchmaker.on_room_joined = [&] { note("on_room_joined"); };
        matchmaker.on_room_left = [&] { note("on_room_left"); };
        matchmaker.on_error = [&](std::string const& text) { note("on_error(" + text + ")"); };
        matchmaker.on_disconnected = [&](std::string const& text) { note("on_disconnected(" + text + ")"); };
        matchmaker.on_player_joined = [&](int32_t number, std::string const&)
        { note("on_player_joined(" + std::to_string(number) + ")"); };
        matchmaker.on_master_client_changed = [&](int32_t now, int32_t before)
        { note("on_master_client_changed(" + std::to_string(now) + ", " + std::to_string(before) + ")"); };
        matchmaker.on_room_list_updated = [&](std::vector<SorvicCore::Matchmaking::RoomListing> const& list)
        { note("on_room_list_updated(" + std::to_string(list.size()) + " rooms)"); };
        matchmaker.initialize("kestro-demo-application", "1.0");

        std::string const address = service.masterAddress().udp; // a self-hosted server: its master
        matchmaker.connect_local(address, "demo-engine-player", SorvicCore::Matchmaking::AuthenticationValues());
        flushConsole();
        if (!frames(matchmaker, State::Connected))
        {
            std::printf("  FAILED: the matchmaker did not connect\n");
            return 1;
        }

        // The room is described the way a script describes it.
        godot::Ref<KestroRoomOptions> options;
        // A default Ref is null, so the options object has to be created before its first use.
        options.instantiate();
        godot::Dictionary properties;
        properties["mode"] = "demo";
        properties["started"] = int64_t(1767225600123); // a millisecond time: beyond 32 bits
        options->set_custom_properties(properties);
        // Names keys of the custom properties, not values; "started" is not listed here and is set
        // on the room only.
        options->set_lobby_properties(godot::PackedStringArray{"mode"});
        options->set_max_players(4);
        matchmaker.create_room("engine-bridge-room", options->get_values());
        if (!frames(matchmaker, State::InRoom))
        {
            std::printf("  FAILED: the matchmaker did not join its room\n");
            return 1;
        }
        // Read while still in the room, since the final check runs after leaving. Without a room
        // the dictionary is empty, and the flow goes on to fail at that check.
        auto const room = matchmaker.rtc->GetCurrentRoom();
        godot::Dictionary const seen =
            room ? KestroValueConverter::map_to_dictionary(room->GetCustomProperties()) : godot::Dictionary();
        std::printf("  in room '%s', custom properties %s\n",
                    room ? std::string(room->GetName().begin(), room->GetName().end()).c_str() : "?",
                    godot::Variant(seen).stringify().utf8().get_data());

        matchmaker.leave_room();
        flushConsole();
        // Connected is awaited a second time: leaving the room leads back to it, and only the
        // disconnect below leads to Idle.
        if (!frames(matchmaker, State::Connected))
        {
            std::printf("  FAILED: the matchmaker did not leave its room\n");
            return 1;
        }
        matchmaker.disconnect();
        flushConsole();
        if (!frames(matchmaker, State::Idle))
        {
            std::printf("  FAILED: the matchmaker did not disconnect\n");
            return 1;
        }
        // Matches the whole text, arguments included, so a disconnect with another reason than
        // "Disconnected" does not count. Errors, player numbers and room lists are printed but not
        // required.
        auto const saw = [&](std::string const& line)
        { return std::find(callbacks.begin(), callbacks.end(), line) != callbacks.end(); };
        // A missing "started" falls back to 0 and fails. The 64-bit comparison also fails if the
        // value lost its upper bits on the way through the room, as 1767225600123 is far above
        // 2147483647.
        bool const ok = saw("on_connected") && saw("on_room_joined") && saw("on_room_left") &&
                        saw("on_disconnected(Disconnected)") && seen.get("started", 0) == godot::Variant(int64_t(1767225600123));
        if (!ok)
            std::printf("  FAILED: a callback or a property is missing\n");
        return ok ? 0 : 1;
    }
} // namespace Kestro::Demo
