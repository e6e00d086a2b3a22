/*
 * Defines the one-byte keys under which request and event values travel, and the values for join
 * mode and lobby type. The enums are unscoped, so their constants convert to unsigned char without
 * a cast, and the enclosing namespaces keep equal names apart: LOBBY_STATS is 211 here but 221 as
 * an operation.
 */
#pragma once

namespace Quarnel::Brannic
{
    // Parameter codes of requests, responses and events; a code means what its operation makes
    // of it, so some codes have two names.
    namespace ParameterCode
    {
        enum : unsigned char
        {
            ROOM_NAME = 255,
            PLAYER_NUMBER = 254,
            TARGET_PLAYER_NUMBER = 253,
            TARGET_PLAYERS = 252,
            PLAYER_NUMBERS = 252,
            PROPERTIES = 251,
            FLAG_250 = 250,
            PLAYER_PROPERTIES = 249,
            ROOM_PROPERTIES = 248,
            EVENT_CACHING = 247,
            RECEIVER_GROUP = 246,
            DATA = 245,
            // Shares 245 with DATA: raising an event puts its payload there, while a random join
            // or a room list request puts the filter there.
            SQL_LOBBY_FILTER = 245,
            EVENT_CODE = 244,
            AUTO_CLEAN_UP = 241,
            INTEREST_GROUP = 240,
            PUBLISH_USER_ID = 239,
            // Shares 239 with PUBLISH_USER_ID, which belongs to entering a room, so the two never
            // meet in one request.
            CHANGE_GROUPS_FIRST = 239,
            EXPECTED_USERS = 238,
            CHANGE_GROUPS_SECOND = 238,
            SUPPRESS_ROOM_EVENTS = 237,
            EMPTY_ROOM_TTL = 236,
            PLAYER_TTL = 235,
            WEB_FLAGS = 234,
            IS_INACTIVE = 233,
            FLAG_232 = 232,
            EXPECTED_PROPERTIES = 231,
            SERVER_ADDRESS = 230,
            PEER_COUNT = 229,
            ROOM_COUNT = 228,
            MASTER_PEER_COUNT = 227,
            USER_ID = 225,
            APP_ID = 224,
            MATCHMAKING_MODE = 223,
            ROOM_LIST = 222,
            SECRET = 221,
            APP_VERSION = 220,
            ERROR_TEXT = 218,
            AUTH_TYPE = 217,
            AUTH_PARAMETERS = 216,
            JOIN_MODE = 215,
            AUTH_DATA = 214,
            LOBBY_NAME = 213,
            LOBBY_TYPE = 212,
            LOBBY_STATS = 211,
            REGION = 210,
            WEB_RPC_NAME = 209,
            WEB_RPC_PARAMETERS = 208,
            WEB_RPC_RETURN_DATA = 208,
            WEB_RPC_RESULT_CODE = 207,
            CACHE_SLICE_INDEX = 205,
            PLUGINS = 204,
            MASTER_CLIENT_ID = 203,
            NICKNAME = 202,
            CLUSTER = 196,
            CONNECTION_PROTOCOL = 195,
            AUTH_OPTIONS = 194,
            ENCRYPTION_MODE = 193,
            ENCRYPTION_DATA = 192,
            ROOM_FLAGS = 191,
            FRIEND_ROOMS = 2,
            FRIEND_USER_IDS = 1,
            FRIEND_ONLINE_FLAGS = 1
        };
    }

    namespace JoinMode
    {
        enum : unsigned char
        {
            // Peer doesn't send this value: a plain join simply has no JOIN_MODE entry.
            DEFAULT = 0,
            CREATE_IF_NOT_EXISTS = 1,
            REJOIN = 3
        };
    }

    namespace LobbyType
    {
        enum : unsigned char
        {
            // The one type for which Peer accepts an empty lobby name.
            DEFAULT = 0,
            SQL_LOBBY = 2
        };
    }
} // namespace Quarnel::Brannic
