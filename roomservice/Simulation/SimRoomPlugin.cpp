/*
 * Adapts the simulation plug-in to the interface through which the game server runs a room. The
 * room's events go straight into one SimPlugin, and its messages leave at once through the send
 * function. Rewritten properties and log lines gather in two members instead, until the server
 * takes them. Time comes from a steady clock started with the room.
 */
#include "roomservice/Simulation/SimRoomPlugin.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "roomservice/Simulation/SimPlugin.h"

namespace Kestro::RoomService
{
    namespace
    {
        class SimRoomPlugin final : public Match::RoomPlugin
        {
        public:
            explicit SimRoomPlugin(SendFn send)
                : mStart(std::chrono::steady_clock::now()),
                  mPlugin([send = std::move(send)](std::int32_t p, std::uint8_t code, std::span<const std::uint8_t> b,
                                                   bool reliable) { send(p, code, b, reliable); },
                          [this] { return clock(); })
            {
                // Hooked up in the body, because mChanged and mLog are declared after mPlugin and
                // do not exist yet while it is constructed. Map texts that come between two takes
                // overwrite each other, so only the newest is handed out.
                mPlugin.OnMapData([this](std::string const& text) { mChanged["kestro_map_data"] = text; });
                mPlugin.OnLog([this](std::string const& line) { mLog.push_back(line); });
            }

            void roomCreated(std::map<std::string, std::string>& props) override
            {
                mPlugin.OnRoomCreated(props);
            }
            bool takes(std::uint8_t code) const override { return SimPlugin::TakesEvent(code); }
            void event(int actor, std::uint8_t code, std::span<const std::uint8_t> bytes) override
            {
                mPlugin.OnEvent(actor, code, bytes);
            }
            // A player's connection starts with its client's event 103, not with the join.
            void joined(int) override {}
            void left(int actor) override { mPlugin.PlayerLeft(actor); }
            void masterChanged(int actor) override { mPlugin.SetMasterClient(actor); }
            void service() override { mPlugin.Service(); }
            // Taking empties the member, so a change is handed out once.
            std::map<std::string, std::string> takeChangedProperties() override { return std::exchange(mChanged, {}); }
            std::vector<std::string> takeLogLines() override { return std::exchange(mLog, {}); }

        private:
            // Seconds since the room was made, one second ahead so the room's time is never 0 ("not synced").
            double clock() const
            {
                return 1.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
            }

            // Declared before mPlugin, and so initialised first: the clock given to mPlugin reads
            // it.
            std::chrono::steady_clock::time_point mStart;
            SimPlugin mPlugin;
            std::map<std::string, std::string> mChanged;
            std::vector<std::string> mLog;
        };
    } // namespace

    Match::RoomPluginFactory SimRoomPluginFactory()
    {
        return [](Match::RoomPlugin::SendFn send) -> std::unique_ptr<Match::RoomPlugin>
        { return std::make_unique<SimRoomPlugin>(std::move(send)); };
    }
} // namespace Kestro::RoomService
