#pragma once

#include <cstdint>
#include <string>

#include "session/SorvicValue.h"

namespace SorvicCore::Matchmaking
{
    // Passed unchanged as the matchmaking lobby type byte: 0 default, 2 SQL.
    enum class LobbyType : std::uint8_t
    {
        Default = 0,
        SqlLobby = 2,
    };

    // One room of a lobby's room list.
    struct RoomListing
    {
        std::u8string Name;
        std::int32_t PlayerCount = 0;
        std::uint8_t MaxPlayers = 0;
        bool IsOpen = false;
        std::uint8_t DirectMode = 0;
        SorvicMap CustomProperties;
    };

    struct LobbyStats
    {
        std::u8string Name;
        std::uint8_t Type = 0;
        std::int32_t PeerCount = 0;
        std::int32_t RoomCount = 0;
    };

    struct FriendInfo
    {
        std::u8string UserId;
        bool IsOnline = false;
        std::u8string RoomName;
        bool IsInRoom = false;
    };
} // namespace SorvicCore::Matchmaking
