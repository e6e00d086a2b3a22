#pragma once

#include "common/Containers/JVector.h"

namespace Quarnel::Tarvex::Punchthrough
{
    // The relay path through the room service, and the own player number.
    class RelayClient
    {
    public:
        virtual ~RelayClient() = default;
        virtual int getLocalID() = 0;
        // True when the relay accepted the message.
        virtual bool sendRelay(bool reliable, Common::JVector<unsigned char> const& data,
                               Common::JVector<int> const& targetPlayers) = 0;
    };
} // namespace Quarnel::Tarvex::Punchthrough
