#pragma once

// The rooms of the game server as the master server sees them: the game server owns the rooms on
// its own thread and publishes a summary of each here after every change; the master reads it to
// answer creates, joins and random joins.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "roomservice/MatchValue.h"

namespace Kestro::RoomService::Match
{
    struct RoomSummary
    {
        std::string name;
        bool open = true;
        bool visible = true;
        std::uint8_t maxPlayers = 0; // 0 = no limit
        unsigned players = 0;        // active and inactive
        std::uint8_t directMode = 0;
        std::vector<std::string> listed; // properties listed in the lobby (250)
        std::vector<std::string> users;  // user IDs of the active players
        MatchValue custom = MatchValue::table(); // string-keyed room properties
    };

    class RoomDirectory
    {
    public:
        void publish(RoomSummary const& room);
        void remove(std::string const& name);
        std::optional<RoomSummary> find(std::string const& name) const;
        std::vector<RoomSummary> list() const; // in name order
        // Told of every change after it is made (removed: the room is gone), on the caller's thread.
        void setListener(std::function<void(RoomSummary const&, bool removed)> listener);

        // A name no room has, for creates that leave the choice to the server.
        std::string freshName();

    private:
        mutable std::mutex mMutex;
        std::map<std::string, RoomSummary> mRooms;
        std::function<void(RoomSummary const&, bool)> mListener;
        unsigned mNext = 1;
    };

    // Return codes of room operations.
    namespace RoomReturnCode
    {
        enum : std::int16_t
        {
            ROOM_EXISTS = 32766,
            ROOM_FULL = 32765,
            ROOM_CLOSED = 32764,
            NO_MATCH = 32760,
            ROOM_NOT_FOUND = 32758,
        };
    }
} // namespace Kestro::RoomService::Match
