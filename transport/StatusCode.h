/*
 * Numbers the connection, queue, traffic and encryption events that a peer reports to its
 * listener.
 */
#pragma once

namespace Quarnel::Tarvex
{
    // Codes of TarvexListener::onStatusChanged.
    namespace StatusCode
    {
        // Unscoped with an int base, so a value converts implicitly to the int that
        // onStatusChanged takes, while the enclosing namespace keeps the names qualified.
        enum StatusCode : int
        {
            // Values are explicit and have gaps, for example 1027 then 1029.
            CONNECT_FAILED = 1023,
            CONNECTED = 1024,
            DISCONNECTED = 1025,
            CONNECTION_LOST = 1026,
            QUEUE_OUTGOING_RELIABLE_WARNING = 1027,
            QUEUE_OUTGOING_UNRELIABLE_WARNING = 1029,
            SEND_ERROR = 1030,
            QUEUE_OUTGOING_ACKS_WARNING = 1031,
            QUEUE_INCOMING_RELIABLE_WARNING = 1033,
            QUEUE_INCOMING_UNRELIABLE_WARNING = 1035,
            QUEUE_SENT_WARNING = 1037,
            RECEIVE_ERROR = 1039,
            TIMEOUT_DISCONNECT = 1040,
            DISCONNECT_BY_SERVER = 1041,
            DISCONNECT_BY_SERVER_REASON_3 = 1042,
            DISCONNECT_BY_SERVER_REASON_1 = 1043,
            ENCRYPTION_ESTABLISHED = 1048,
            ENCRYPTION_FAILED = 1049
        };
    }
} // namespace Quarnel::Tarvex
