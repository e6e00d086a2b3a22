#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/SorvicValue.h"

namespace Quarnel::Brannic
{
    class MutableRoom;
}

namespace SorvicCore::Matchmaking
{
    class SorvicClient;

    // A player as it was when the snapshot was taken.
    struct Player
    {
        std::int32_t Number = 0;
        std::u8string Name;
        std::u8string UserId;
        SorvicMap CustomProperties;
        bool IsInactive = false;
        bool IsMasterClient = false;
    };

    // The snapshot of the joined room. Its contents and live link are filled by the room
    // snapshot code; a default Room is empty and never live.
    class Room
    {
    public:
        Room() = default;
    };
} // namespace SorvicCore::Matchmaking
