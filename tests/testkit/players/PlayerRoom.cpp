/*
 * Starts a room service as a child process, learns its addresses from its output, and starts
 * players pointed at its master server. startService() must succeed before addPlayer(), which uses
 * the options and the address stored there; start() does both in order. Players are owned here and
 * stay readable after stop().
 */
#include "tests/testkit/players/PlayerRoom.h"

#include <sstream>

namespace Kestro::Testkit
{
    // Also ends whatever a failed start() left running, since start() returns without stopping the
    // service or the players it had already started.
    PlayerRoom::~PlayerRoom()
    {
        stop();
    }

    bool PlayerRoom::startService(PlayerRoomOptions const& options)
    {
        mOptions = options;
        std::string executable = options.serviceExecutable;
#ifdef KESTRO_BINARY_DIR
        if (executable.empty())
            executable = playerRoomServiceExecutable();
#endif
        std::vector<std::string> args{executable, "--lifetime", std::to_string(options.lifetimeSeconds)};
        args.insert(args.end(), options.serviceArgs.begin(), options.serviceArgs.end());
        if (!mService.start(args, false))
        {
            mError = mService.error();
            return false;
        }
        // The service prints its roles, then PORT; it binds before it prints, so this is quick.
        std::string line;
        while (mService.nextLine(line, 30000))
        {
            mServiceOutput.push_back(line);
            std::istringstream words(line);
            std::string role, protocol, address;
            // A role line has three words, such as "MASTER udp <address>"; the PORT line and other
            // shapes fail this test and are only kept as output.
            if (words >> role >> protocol >> address && protocol == "udp")
            {
                if (role == "NAMESERVER")
                    mNameServer = address;
                else if (role == "MASTER")
                    mMasterServer = address;
                else if (role == "GAMESERVER")
                    mGameServer = address;
            }
            if (line.rfind("PORT ", 0) == 0)
                break;
        }
        // A missing game server is not an error here; gameServer() then stays empty.
        if (mNameServer.empty() || mMasterServer.empty())
        {
            mError = "the room service printed no name or master server";
            for (auto const& l : mServiceOutput)
                mError += "\n  " + l;
            return false;
        }
        return true;
    }

    PlayerProcess* PlayerRoom::addPlayer(PlayerOptions options)
    {
        options.lifetimeSeconds = mOptions.lifetimeSeconds;
        // Put in front so that the caller's own settings follow these on the player's command
        // line.
        options.settings.insert(options.settings.begin(),
                                {"kestro/connection/app_id=" + quoted(mOptions.appId), "kestro/connection/mode=1",
                                 "kestro/connection/local_server_address=" + quoted(mMasterServer)});
        auto player = std::make_unique<PlayerProcess>();
        if (!player->start(options))
        {
            // The transcript is copied now because the failed player is destroyed on return.
            mError = player->error() + "\n" + player->transcript();
            return nullptr;
        }
        mPlayers.push_back(std::move(player));
        // The pointer stays valid when more players are added: the vector moves its unique_ptrs,
        // not the players.
        return mPlayers.back().get();
    }

    bool PlayerRoom::start(std::size_t players, PlayerRoomOptions const& options)
    {
        if (!startService(options))
            return false;
        for (std::size_t i = 0; i < players; ++i)
        {
            PlayerOptions each = options.player;
            each.name = "player-" + std::to_string(i + 1);
            if (!addPlayer(each))
                return false;
        }
        return true;
    }

    void PlayerRoom::stop()
    {
        // Players go first, so the service is still there while they quit.
        for (auto& p : mPlayers)
            p->stop();
        mService.stop(0);
    }
} // namespace Kestro::Testkit
