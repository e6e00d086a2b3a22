#pragma once

namespace Quarnel::Brannic
{
    // Byte keys of the well-known entries of room properties; custom entries have string keys.
    namespace RoomPropertyKey
    {
        enum : unsigned char
        {
            MAX_PLAYERS = 255,            // b
            IS_VISIBLE = 254,             // o
            IS_OPEN = 253,                // o
            PLAYER_COUNT = 252,           // b
            REMOVED = 251,                // o
            PROPS_LISTED_IN_LOBBY = 250,  // s array
            CLEANUP_CACHE_ON_LEAVE = 249, // o
            MASTER_CLIENT_ID = 248,       // i
            EXPECTED_USERS = 247,         // s array
            DIRECT_MODE = 244             // b
        };
    }

    // Byte keys of the well-known entries of player properties.
    namespace PlayerPropertyKey
    {
        enum : unsigned char
        {
            PLAYER_NAME = 255, // s
            IS_INACTIVE = 254, // o
            USER_ID = 253      // s
        };
    }

    namespace DirectMode
    {
        enum : unsigned char
        {
            // Who starts a punch to a joining player (and, in 2 and 4, to a new master client).
            NONE = 0,
            ALL_CLIENTS = 1,
            MASTER_ONLY = 2,
            ALL_CLIENTS_AND_SELF = 3,
            MASTER_AND_SELF = 4,
            ALL_TO_OTHERS = ALL_CLIENTS,
            MASTER_TO_OTHERS = MASTER_ONLY,
            ALL_TO_ALL = ALL_CLIENTS_AND_SELF,
            MASTER_TO_ALL = MASTER_AND_SELF
        };
    }
} // namespace Quarnel::Brannic
