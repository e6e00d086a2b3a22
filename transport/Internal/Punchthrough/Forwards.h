/*
 * Gives the punch code its state values, the platform's socket address type, and two small
 * wrappers that convert implicitly to and from the plain values they hold.
 */
#pragma once

#include "transport/Internal/SocketPlatform.h"

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    // PunchConn starts in INIT. Its readyToConn() refuses on FAILED alone, so SEND_FAILED does not
    // hold back further tries.
    enum PunchConnState : int
    {
        INIT = 0,
        OFFER_SENT = 1,
        PUNCHING = 2,
        CONNECTED = 3,
        FAILED = 4,
        SEND_FAILED = 5
    };

    namespace Forwards
    {
        // The platform's IPv4 socket address; port and address in network order.
        using SockaddrIn = sockaddr_in;

        // Within Forwards this name hides the enum, so the enum has to be written as
        // Punchthrough::PunchConnState here.
        class PunchConnState
        {
        public:
            PunchConnState(Punchthrough::PunchConnState value) : mValue(value) {}
            operator Punchthrough::PunchConnState() const { return mValue; }

        private:
            Punchthrough::PunchConnState mValue;
        };

        class StunMsgType
        {
        public:
            StunMsgType(unsigned short value) : mValue(value) {}
            operator unsigned short() const { return mValue; }

        private:
            unsigned short mValue;
        };
    } // namespace Forwards
} // namespace Quarnel::Tarvex::Internal::Punchthrough
