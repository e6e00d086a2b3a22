#pragma once

// Every matchmaking role of our room service in one process, each on its own loopback ports (reliable
// UDP and TCP): the name server, a master server, a game server, a ping responder per region. They share one
// account table and one log; each stops by itself after the lifetime.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "roomservice/Matchmaking/GameServer.h"
#include "roomservice/Matchmaking/MasterServer.h"
#include "roomservice/Matchmaking/NameServer.h"
#include "roomservice/RegionPing.h"
#include "roomservice/RoomService.h"

namespace Kestro::RoomService::Match
{
    struct RegionSpec
    {
        std::string code;
        int pingDelayMs = 0;
        bool pingSilent = false;
    };

    struct HostConfig
    {
        std::vector<RegionSpec> regions{{"eu", 0, false}, {"us", 0, false}};
        int lifetimeMs = 60000;
        int sessionTimeoutMs = 15000;
        std::function<void(std::string const&)> log; // every line of every role; null = kept only
        RoomPluginFactory roomPlugins;               // every room of the game server gets one; null = none
        std::uint16_t gameUdpPort = 0;               // the game server's UDP port; 0 = ephemeral
        std::string advertisedGameUdp;               // the UDP address the master hands out (a proxy); empty = its own
    };

    class Host
    {
    public:
        explicit Host(HostConfig config = {});
        ~Host();
        Host(Host const&) = delete;
        Host& operator=(Host const&) = delete;

        // Binds every role on 127.0.0.1; false when one cannot be bound.
        bool start();
        void stop();

        NameServer& nameServer() { return *mNameServer; }
        MasterServer& master() { return *mMaster; }
        RoomService& nameService() { return *mNameService; }
        RoomService& masterService() { return *mMasterService; }
        GameServer& gameServer() { return *mGameServer; }
        RoomService& gameService() { return *mGameService; }
        RoomDirectory& rooms() { return *mRooms; }
        RegionPingResponder& ping(std::size_t region) { return *mPings.at(region); }
        std::size_t regionCount() const { return mPings.size(); }
        SharedState& state() { return *mState; }

        Endpoint nameServerAddress() const;
        Endpoint masterAddress() const;
        Endpoint gameServerAddress() const;
        // The name server's script with the regions and master addresses filled in, for a test to
        // change and set back.
        NameServerScript nameServerScript() const { return mNameServer->script(); }

        // Every role's transport log and role log, in order of arrival.
        std::vector<std::string> logLines() const { return mState->logLines(); }

    private:
        HostConfig mConfig;
        std::shared_ptr<SharedState> mState;
        std::shared_ptr<NameServer> mNameServer;
        std::shared_ptr<MasterServer> mMaster;
        std::unique_ptr<RoomService> mNameService;
        std::unique_ptr<RoomService> mMasterService;
        std::shared_ptr<RoomDirectory> mRooms;
        std::shared_ptr<GameServer> mGameServer;
        std::unique_ptr<RoomService> mGameService;
        std::vector<std::unique_ptr<RegionPingResponder>> mPings;
    };

    // "127.0.0.1:port" of a port that was free a moment ago and is closed now: nothing answers there.
    std::string closedPortAddress(bool tcp);
} // namespace Kestro::RoomService::Match
