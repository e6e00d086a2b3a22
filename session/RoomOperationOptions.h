#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/Lobby.h"
#include "session/SorvicValue.h"

namespace SorvicCore::Matchmaking
{
    struct CreateRoomOptions
    {
        bool IsVisible = true;
        bool IsOpen = true;
        std::uint8_t MaxPlayers = 0;
        SorvicMap CustomProperties;
        std::vector<std::u8string> LobbyProperties;
        std::u8string LobbyName;
        SorvicCore::Matchmaking::LobbyType LobbyType = SorvicCore::Matchmaking::LobbyType::Default;
        std::int32_t PlayerTtlMs = 0;
        std::int32_t EmptyRoomTtlMs = 0;
        std::uint8_t DirectMode = 0;
        std::vector<std::u8string> Plugins;
        std::vector<std::u8string> ExpectedUsers;
        // Bit 0 always set when sent; 2 auto clean-up, 4 suppress room events, 8 publish user id,
        // 16 delete null properties, 32 broadcast property changes to all, 64 suppress player info.
        std::int32_t OptionFlags = 35;
    };

    struct JoinRoomOptions
    {
        bool Rejoin = false;
        std::vector<std::u8string> ExpectedUsers;
    };

    struct MatchmakingOptions
    {
        SorvicMap ExpectedProperties;
        std::uint8_t MaxPlayers = 0;
        std::uint8_t MatchmakingMode = 0;
        std::u8string LobbyName;
        SorvicCore::Matchmaking::LobbyType LobbyType = SorvicCore::Matchmaking::LobbyType::Default;
        // Raw filter text for SQL-type lobbies: build it with BuildLobbyFilter, never by pasting
        // player input into it.
        std::u8string SqlLobbyFilter;
        std::vector<std::u8string> ExpectedUsers;
    };
} // namespace SorvicCore::Matchmaking
