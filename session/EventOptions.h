#pragma once

#include <cstdint>
#include <vector>

namespace SorvicCore::Matchmaking
{
    struct EventOptions
    {
        bool Reliable = false;
        std::uint8_t ChannelId = 0;
        // 0 others, 1 all, 2 the master client.
        std::uint8_t ReceiverGroup = 0;
        // Sent only when not empty.
        std::vector<int> TargetPlayers;
        std::uint8_t InterestGroup = 0;
        std::uint8_t EventCaching = 0;
        bool Encrypt = false;
    };

    struct DirectMessageOptions
    {
        // When not empty the receiver group is ignored.
        std::vector<int> TargetPlayers;
        std::uint8_t ReceiverGroup = 0;
        bool FallbackRelay = false;
    };
} // namespace SorvicCore::Matchmaking
