#pragma once

namespace Quarnel::Tarvex
{
    // The public state of a peer.
    namespace PeerState
    {
        enum PeerState : int
        {
            DISCONNECTED = 0,
            CONNECTING = 1,
            INITIALIZING = 2, // connected, the init response not yet received
            CONNECTED = 3,
            DISCONNECTING = 4 // also after a failure, until the disconnect ends
        };
    }
} // namespace Quarnel::Tarvex
