#pragma once

// A room's server-side plug-in, as the game server sees it: the plug-in takes some raised events
// for itself (never relayed), sends its own events to one player at a time with sender 0, may set
// string room properties at creation and runs from the game server's service loop. The game server
// knows only this interface, so the matchmaking roles link no plug-in code.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Kestro::RoomService::Match
{
    class RoomPlugin
    {
    public:
        // (actor, code, bytes, reliable): one event to one player of the room, sender 0.
        using SendFn = std::function<void(int, std::uint8_t, std::span<const std::uint8_t>, bool)>;

        virtual ~RoomPlugin() = default;
        // The room's string-valued custom properties at creation; what the plug-in adds or changes
        // is written to the room before the creator's join is answered.
        virtual void roomCreated(std::map<std::string, std::string>& stringProperties) = 0;
        virtual bool takes(std::uint8_t code) const = 0;
        virtual void event(int actor, std::uint8_t code, std::span<const std::uint8_t> bytes) = 0;
        virtual void joined(int actor) = 0;
        virtual void left(int actor) = 0;
        virtual void masterChanged(int actor) = 0;
        virtual void service() = 0;
        // String properties the plug-in changed since the last call (after service); the room takes
        // them and tells its players as any property change.
        virtual std::map<std::string, std::string> takeChangedProperties() { return {}; }
        // Error lines since the last call; the game server logs them under the room's name.
        virtual std::vector<std::string> takeLogLines() { return {}; }
    };

    // Makes the plug-in of a new room; null factory = rooms without one.
    using RoomPluginFactory = std::function<std::unique_ptr<RoomPlugin>(RoomPlugin::SendFn)>;
} // namespace Kestro::RoomService::Match
