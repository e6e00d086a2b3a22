/*
 * Assembles a name server, a master server and a game server in one process, each behind its own
 * transport service with UDP and TCP on the loopback address, plus one ping responder per
 * configured region. The constructor only builds and wires the parts; start() brings them up and
 * then hands the resulting addresses on: the game server's to the master, the master's to the name
 * server. The master and game server share one room directory, and its listener carries room
 * changes to the master's sessions. stop() cuts that listener before it stops the services.
 */
#include "roomservice/Matchmaking/Host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "roomservice/TcpEndpoint.h"

namespace Kestro::RoomService::Match
{
    namespace
    {
        std::string local(std::uint16_t port)
        {
            return "127.0.0.1:" + std::to_string(port);
        }

        Endpoint endpointOf(RoomService& service)
        {
            // The TCP part stays empty when the service has no TCP endpoint; start() refuses to go
            // on in that case.
            Endpoint e;
            e.udp = local(service.port());
            if (service.tcp())
                e.tcp = service.tcp()->address();
            return e;
        }
    } // namespace

    Host::Host(HostConfig config) : mConfig(std::move(config)), mState(std::make_shared<SharedState>())
    {
        // The config has been moved into mConfig, so everything from here on must read the member
        // and not the parameter.
        if (mConfig.log)
            mState->setPrinter(mConfig.log);
        mNameServer = std::make_shared<NameServer>(mState);
        mMaster = std::make_shared<MasterServer>(mState);
        mRooms = std::make_shared<RoomDirectory>();
        mGameServer = std::make_shared<GameServer>(mState, mRooms);
        mGameServer->setRoomPlugins(mConfig.roomPlugins);
        auto serviceConfig = [this](std::shared_ptr<OperationHandler> handler, std::string const& role)
        {
            Config c;
            c.lifetimeMs = mConfig.lifetimeMs;
            c.sessionTimeoutMs = mConfig.sessionTimeoutMs;
            c.handler = std::move(handler);
            c.tcp = true;
            // Captures the shared state by value and not the Host, so the logger keeps alive what
            // it writes to.
            c.log = [state = mState, role](std::string const& line) { state->log(role, line); };
            return c;
        };
        mNameService = std::make_unique<RoomService>(serviceConfig(mNameServer, "nameserver transport"));
        mMasterService = std::make_unique<RoomService>(serviceConfig(mMaster, "master transport"));
        Config game = serviceConfig(mGameServer, "gameserver transport");
        // Only the game server's UDP port comes from the config; the other services keep the
        // default of Config.
        game.port = mConfig.gameUdpPort;
        mGameService = std::make_unique<RoomService>(game);
    }

    Host::~Host()
    {
        stop();
    }

    bool Host::start()
    {
        for (auto const& r : mConfig.regions)
        {
            RegionPingConfig pc;
            pc.replyDelayMs = r.pingDelayMs;
            pc.silent = r.pingSilent;
            pc.lifetimeMs = mConfig.lifetimeMs;
            auto responder = std::make_unique<RegionPingResponder>(pc);
            if (!responder->start())
                return false;
            // Order matters: mPings[i] belongs to mConfig.regions[i], and the region loop below
            // relies on that index.
            mPings.push_back(std::move(responder));
        }
        // The tcp() checks guard the room listener below, which dereferences the master's endpoint
        // unchecked. On false, whatever has already started keeps running until stop() or the
        // destructor.
        if (!mGameService->start() || !mMasterService->start() || !mNameService->start() || !mGameService->tcp() ||
            !mMasterService->tcp() || !mNameService->tcp())
            return false;
        // Clients go where the master sends them: a fault proxy in front of the game server, if given.
        Endpoint advertised = gameServerAddress();
        if (!mConfig.advertisedGameUdp.empty())
            advertised.udp = mConfig.advertisedGameUdp;
        mMaster->setRooms(mRooms, advertised);
        // Room changes happen on the game server's thread; the master pushes them from its own.
        mRooms->setListener(
            [master = mMaster.get(), service = mMasterService.get()](RoomSummary const& room, bool removed)
            {
                // Holds its own copy of the summary, so a push does not depend on the listener's
                // reference staying valid.
                auto push = [master, room, removed](Session& s) { master->pushRoomUpdate(s, room, removed); };
                service->forEachSession(push);
                service->tcp()->forEachSession(push);
            });
        NameServerScript script;
        // One master serves every region, so the entries differ only in code and ping addresses.
        Endpoint const master = masterAddress();
        for (std::size_t i = 0; i < mConfig.regions.size(); ++i)
        {
            NameServerRegion region;
            region.code = mConfig.regions[i].code;
            region.ping.udp = mPings[i]->udpAddress();
            region.ping.tcp = mPings[i]->tcpAddress();
            region.master = master;
            script.regions.push_back(region);
        }
        mNameServer->setScript(script);
        mState->log("", "name server on " + nameServerAddress().udp + " (udp) and " + nameServerAddress().tcp +
                            " (tcp), master server on " + master.udp + " (udp) and " + master.tcp + " (tcp), game server on " +
                            gameServerAddress().udp + " (udp) and " + gameServerAddress().tcp + " (tcp)");
        return true;
    }

    void Host::stop()
    {
        // Goes first because the listener holds raw pointers to the master and its service, and
        // the game server can still change rooms until it is stopped.
        if (mRooms)
            mRooms->setListener(nullptr);
        if (mNameService)
            mNameService->stop();
        if (mMasterService)
            mMasterService->stop();
        if (mGameService)
            mGameService->stop();
        for (auto& p : mPings)
            p->stop();
    }

    Endpoint Host::nameServerAddress() const
    {
        return endpointOf(*mNameService);
    }

    Endpoint Host::masterAddress() const
    {
        return endpointOf(*mMasterService);
    }

    Endpoint Host::gameServerAddress() const
    {
        return endpointOf(*mGameService);
    }

    // Finds a loopback port by binding to port 0, which lets the system choose, reading the number
    // back and closing the socket. Nothing reserves the port afterwards, so use the address soon.
    // Returns an empty string if any step fails.
    std::string closedPortAddress(bool tcp)
    {
        int const fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0)
            return {};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Stays 0 unless both bind and getsockname succeed, which the return below turns into the
        // empty string.
        std::uint16_t port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port ? local(port) : std::string();
    }
} // namespace Kestro::RoomService::Match
