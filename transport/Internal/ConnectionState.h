#pragma once

namespace Quarnel::Tarvex::Internal
{
    // The connection object's own state (the public one is PeerState).
    namespace ConnectionState
    {
        enum ConnectionState : int
        {
            DISCONNECTED = 0,
            CONNECTING = 1,
            CONNECTED = 3,
            DISCONNECTING = 4,
            FAILED = 6
        };
    }

    // Message types of the 0xF3 message layer (bit 7 of the type byte marks an encrypted body).
    namespace MessageType
    {
        enum MessageType : unsigned char
        {
            INIT = 0,
            INIT_RESPONSE = 1,
            OPERATION_REQUEST = 2,
            OPERATION_RESPONSE = 3,
            EVENT = 4,
            DISCONNECT_MESSAGE = 5,
            INTERNAL_OPERATION_REQUEST = 6,
            INTERNAL_OPERATION_RESPONSE = 7,
            MESSAGE = 8,
            RAW_MESSAGE = 9
        };
        inline constexpr unsigned char MAGIC = 0xF3;
        inline constexpr unsigned char ENCRYPTED_BIT = 0x80;
    } // namespace MessageType
} // namespace Quarnel::Tarvex::Internal
