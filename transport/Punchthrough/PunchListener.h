#pragma once

#include "common/Containers/JVector.h"

namespace Quarnel::Tarvex::Punchthrough
{
    class PunchListener
    {
    public:
        virtual ~PunchListener() = default;
        virtual void onDirectConnectionEstablished(int playerNr) = 0;
        virtual void onDirectConnectionFailedToEstablish(int playerNr) = 0;
        // relay is true for data that came through the room service.
        virtual void onReceiveDirect(Common::JVector<unsigned char> const& data, int playerNr, bool relay) = 0;
    };
} // namespace Quarnel::Tarvex::Punchthrough
