// A player room whose game-server traffic goes through the test kit's fault proxy: the room service
// binds its game server on a chosen port and its master hands out the proxy's address instead, so
// every player's simulation datagrams see the proxy's loss, delay, jitter and reordering. (Name
// server and master traffic goes direct.) Link kestro_testkit beside kestro_players.
#pragma once

#include "tests/testkit/UdpFaultProxy.h"
#include "tests/testkit/players/PlayerRoom.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestro::Testkit
{
    class ProxiedPlayerRoom
    {
    public:
        // Starts the proxy (faults in both directions) and the room service behind it, then the
        // players. A port taken by someone else between the pick and the bind is tried again.
        bool start(std::size_t players, LinkFaults const& toServer, LinkFaults const& toClient, PlayerRoomOptions options = {},
                   std::uint32_t seed = 1)
        {
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                std::uint16_t const gamePort = freeUdpPort();
                if (gamePort == 0)
                    continue;
                ProxyConfig config;
                config.serverPort = gamePort;
                config.seed = seed;
                config.toServer = toServer;
                config.toClient = toClient;
                config.lifetimeMs = options.lifetimeSeconds * 1000;
                proxy = std::make_unique<UdpFaultProxy>(config);
                if (!proxy->start())
                    continue;
                PlayerRoomOptions attemptOptions = options;
                attemptOptions.serviceArgs.insert(attemptOptions.serviceArgs.end(),
                                                  {"--game-port", std::to_string(gamePort), "--game-address",
                                                   "127.0.0.1:" + std::to_string(proxy->port())});
                room = std::make_unique<PlayerRoom>();
                if (room->start(players, attemptOptions))
                    return true;
                mError = room->error();
            }
            if (mError.empty())
                mError = "no proxy could be started";
            return false;
        }

        PlayerProcess& operator[](std::size_t i) { return (*room)[i]; }
        PlayerRoom& players() { return *room; }
        UdpFaultProxy& faults() { return *proxy; }
        std::string const& error() const { return mError; }

        static std::uint16_t freeUdpPort()
        {
            int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0)
                return 0;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            std::uint16_t port = 0;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                port = ntohs(a.sin_port);
            ::close(fd);
            return port;
        }

    private:
        // The players stop before the proxy their traffic goes through.
        std::unique_ptr<UdpFaultProxy> proxy;
        std::unique_ptr<PlayerRoom> room;
        std::string mError;
    };
} // namespace Kestro::Testkit
