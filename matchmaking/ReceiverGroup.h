#pragma once

namespace Quarnel::Brannic::ReceiverGroup
{
    enum : unsigned char
    {
        OTHERS = 0,        // every player in the room but the sender
        ALL = 1,           // every player, the sender included
        MASTER_CLIENT = 2  // the room's master client only
    };
} // namespace Quarnel::Brannic::ReceiverGroup
