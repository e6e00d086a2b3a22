/*
 * Holds the default ports as compile-time rows, one nested class per protocol. Each row passes its
 * three constants to the Protocol base, so code can take a row as a Protocol and read master, game
 * and name without knowing which row it is.
 */
#pragma once

namespace Quarnel::Tarvex
{
    // Default server ports per connection protocol, for server addresses that carry none.
    class NetworkPort
    {
    public:
        // Master server, game server and name server port, in this order.
        class Protocol
        {
        public:
            // All three arguments have the same type, so swapped ports would still compile; the
            // order matters.
            constexpr Protocol(unsigned short masterPort, unsigned short gamePort, unsigned short nameServerPort)
                : master(masterPort), game(gamePort), name(nameServerPort)
            {
            }

            // Copies of the row's constants, which survive when a row is passed by value as a
            // Protocol.
            unsigned short master;
            unsigned short game;
            unsigned short name;
        };

        // Game is master + 1 and name is master + 3 here, as in the TCP, WS and WSS rows: 5055,
        // 5056, 5058.
        class UDP : public Protocol
        {
        public:
            static constexpr unsigned short MASTER = 5055;
            static constexpr unsigned short GAME = 5056;
            static constexpr unsigned short NAME = 5058;
            constexpr UDP() : Protocol(MASTER, GAME, NAME) {}
        };

        // The name-server port of this row lies below its master port.
        class UDPAlternative : public Protocol
        {
        public:
            static constexpr unsigned short MASTER = 27001;
            static constexpr unsigned short GAME = 27002;
            static constexpr unsigned short NAME = 27000;
            constexpr UDPAlternative() : Protocol(MASTER, GAME, NAME) {}
        };

        class TCP : public Protocol
        {
        public:
            static constexpr unsigned short MASTER = 4530;
            static constexpr unsigned short GAME = 4531;
            static constexpr unsigned short NAME = 4533;
            constexpr TCP() : Protocol(MASTER, GAME, NAME) {}
        };

        class WS : public Protocol
        {
        public:
            static constexpr unsigned short MASTER = 9090;
            static constexpr unsigned short GAME = 9091;
            static constexpr unsigned short NAME = 9093;
            constexpr WS() : Protocol(MASTER, GAME, NAME) {}
        };

        // Each port is the WS port plus 10000.
        class WSS : public Protocol
        {
        public:
            static constexpr unsigned short MASTER = 19090;
            static constexpr unsigned short GAME = 19091;
            static constexpr unsigned short NAME = 19093;
            constexpr WSS() : Protocol(MASTER, GAME, NAME) {}
        };
    };
} // namespace Quarnel::Tarvex
