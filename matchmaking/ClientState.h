/*
 * Names the numbers used for a client's connection state, the cause of a disconnect and the way a
 * region is selected. Each set sits in a namespace of its own, so its names are written with a
 * prefix, as in ClientState::JOINED, and cannot clash with another set. There are only constants
 * here, no logic.
 */
#pragma once

namespace Quarnel::Brannic
{
    namespace ClientState
    {
        // The values have gaps, as 14 is followed by 16 and 18 by 20, so code that loops over the
        // range or indexes a table by state must allow for them.
        enum ClientState : int
        {
            UNINITIALIZED = 0,
            DISCONNECTED = 1,
            CONNECTING_TO_NAMESERVER = 2,
            CONNECTED_TO_NAMESERVER = 3,
            REGIONS_RECEIVED = 4,
            AUTHENTICATING = 5,
            DISCONNECTING_FROM_NAMESERVER = 6,
            CONNECTING_TO_MASTER = 7,
            CONNECTED_TO_MASTER = 8,
            WAITING_FOR_CUSTOM_AUTH_NEXT_STEP = 9,
            AUTHENTICATED_ON_MASTER = 10,
            JOINED_LOBBY = 11,
            DISCONNECTING_FROM_MASTER = 12,
            CONNECTING_TO_GAMESERVER = 13,
            CONNECTED_TO_GAMESERVER = 14,
            JOINING = 16,
            JOINED = 17,
            LEAVING = 18,
            DISCONNECTING_FROM_GAMESERVER = 20,
            CONNECTING_BACK_TO_MASTER = 21,
            CONNECTED_BACK_TO_MASTER = 22,
            AUTHENTICATED_BACK_ON_MASTER = 23,
            DISCONNECTING = 24,
            DISCONNECTED_BY_OWNER = 25 // never entered; counts as disconnected
        };
    }

    namespace DisconnectCause
    {
        // A digit in a name is not the value: DISCONNECT_BY_SERVER_REASON_3 is 1, while
        // DISCONNECT_BY_SERVER_REASON_1 is 4.
        enum DisconnectCause : int
        {
            NONE = 0,
            DISCONNECT_BY_SERVER_REASON_3 = 1,
            EXCEPTION_ON_CONNECT = 2,
            DISCONNECT_BY_SERVER = 3,
            DISCONNECT_BY_SERVER_REASON_1 = 4,
            TIMEOUT_DISCONNECT = 5,
            EXCEPTION = 6,
            INVALID_AUTHENTICATION = 7,
            MAX_CCU_REACHED = 8,
            INVALID_REGION = 9,
            OPERATION_NOT_ALLOWED_IN_CURRENT_STATE = 10,
            CUSTOM_AUTHENTICATION_FAILED = 11,
            AUTHENTICATION_TICKET_EXPIRED = 12,
            CLIENT_VERSION_TOO_OLD = 13,
            CLIENT_VERSION_INVALID = 14,
            DASHBOARD_VERSION_INVALID = 15,
            OPERATION_LIMIT_REACHED = 16,
            REGION_LIST_REQUEST_FAILED = 17,
            EMPTY_REGION_LIST = 18
        };
    }

    namespace RegionSelectionMode
    {
        // Typed as unsigned char rather than as an enum, so a byte-sized parameter takes them
        // without a cast.
        inline constexpr unsigned char DEFAULT = 0;
        inline constexpr unsigned char SELECT = 1;
        inline constexpr unsigned char BEST = 2;
    }
} // namespace Quarnel::Brannic
