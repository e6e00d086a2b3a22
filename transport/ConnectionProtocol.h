#pragma once

namespace Quarnel::Tarvex
{
    // Connection protocol codes (one unsigned byte wherever a protocol is stored or passed).
    // Codes 2 and 3 are not used.
    class ConnectionProtocol
    {
    public:
        static constexpr unsigned char UDP = 0;
        static constexpr unsigned char TCP = 1;
        static constexpr unsigned char WS = 4;
        static constexpr unsigned char WSS = 5;
        static constexpr unsigned char DEFAULT = UDP;

        static constexpr bool getIsUDP(unsigned char protocol) { return protocol == UDP; }
        static constexpr bool getIsTCP(unsigned char protocol) { return protocol == TCP; }
        static constexpr bool getIsWebSocket(unsigned char protocol) { return protocol == WS || protocol == WSS; }
        static constexpr bool getIsSecure(unsigned char protocol) { return protocol == WSS; }
    };
} // namespace Quarnel::Tarvex
