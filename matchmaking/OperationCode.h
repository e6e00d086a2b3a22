/*
 * Names the one-byte codes that say which operation a request asks for; each one is the first
 * argument of an OperationRequest built in Peer.cpp.
 */
#pragma once

namespace Quarnel::Brannic::OperationCode
{
    enum : unsigned char
    {
        GET_ROOM_LIST = 217,
        WEB_RPC = 219,
        GET_REGIONS = 220,
        LOBBY_STATS = 221,
        FIND_FRIENDS = 222,
        JOIN_RANDOM_ROOM = 225,
        JOIN_ROOM = 226,
        CREATE_ROOM = 227,
        LEAVE_LOBBY = 228,
        JOIN_LOBBY = 229,
        AUTHENTICATE = 230,
        AUTHENTICATE_ONCE = 231,
        CHANGE_GROUPS = 248,
        SET_PROPERTIES = 252,
        RAISE_EVENT = 253,
        LEAVE = 254
    };
} // namespace Quarnel::Brannic::OperationCode
