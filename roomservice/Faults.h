#pragma once

// The fault switches of the room service: each makes it misbehave on purpose in one way.

#include <cstdint>

namespace Kestro::RoomService
{
    // Switches that make the service misbehave on purpose; all off by default.
    struct Faults
    {
        bool silent = false;                    // receive as usual but send nothing
        bool ignoreIncoming = false;            // drop every datagram unread
        unsigned dropIncomingEvery = 0;         // drop every Nth received datagram (0 = none)
        unsigned dropOutgoingEvery = 0;         // drop every Nth datagram to send
        bool duplicateOutgoing = false;         // send every datagram twice
        bool wrongChallenge = false;            // stamp a challenge other than the client's
        bool forceCrc = false;                  // send with CRC even to a client that sends none
        bool corruptCrc = false;                // send CRC datagrams with a wrong CRC
        bool trailingGarbage = false;           // one extra byte after the last command
        bool reverseFragments = false;          // send each fragment series last-first
        bool badFragmentOffset = false;         // shift the offset of fragment 1 of each series by one
        bool noVerifyConnect = false;           // acknowledge CT_CONNECT, never verify
        bool noInitResponse = false;            // accept the init, never answer it
        std::int16_t keyExchangeReturnCode = 0; // non-zero: refuse the key exchange with it
        bool keyExchangeWithoutKey = false;     // answer the key exchange without the public key
        int keyExchangeDelayMs = 0;             // answer the key exchange this late
        bool badPadding = false;                // encrypted messages go out with invalid padding
    };
} // namespace Kestro::RoomService
