// Our room service (every matchmaking role and the simulation plug-in) in a child process on
// 127.0.0.1, and player host processes set up to connect to it in local mode.
//
//   Kestro::Testkit::PlayerRoom room;
//   ASSERT_TRUE(room.start(2)) << room.error();
//   ASSERT_TRUE(room[0].command("call connect_to_tarvex ann")) ...
//   room[0].command("await connected_to_tarvex");
#pragma once

#include "tests/testkit/players/ChildProcess.h"
#include "tests/testkit/players/PlayerProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestro::Testkit
{
    struct PlayerRoomOptions
    {
        std::string serviceExecutable; // empty: the room service built beside the tests
        std::vector<std::string> serviceArgs{"--matchmaking", "--sim-plugin"};
        int lifetimeSeconds = 120; // the service's and every player's
        // Every player gets these (app id, local mode and the master server are set already).
        PlayerOptions player;
        std::string appId = "kestro-players";
    };

    class PlayerRoom
    {
    public:
        PlayerRoom() = default;
        ~PlayerRoom();
        PlayerRoom(PlayerRoom const&) = delete;
        PlayerRoom& operator=(PlayerRoom const&) = delete;

        // Starts the room service, then the players ("player-1", ...); false with error().
        bool start(std::size_t players, PlayerRoomOptions const& options = {});
        // The room service only; players come with addPlayer.
        bool startService(PlayerRoomOptions const& options = {});
        PlayerProcess* addPlayer(PlayerOptions options);

        PlayerProcess& operator[](std::size_t i) { return *mPlayers.at(i); }
        std::size_t size() const { return mPlayers.size(); }
        // Stops the players, then the service.
        void stop();

        // "127.0.0.1:<port>" of each role, from the service's start-up lines.
        std::string const& nameServer() const { return mNameServer; }
        // Local mode goes straight to the master server.
        std::string const& masterServer() const { return mMasterServer; }
        std::string const& gameServer() const { return mGameServer; }
        std::vector<std::string> const& serviceOutput() const { return mServiceOutput; }
        std::string const& error() const { return mError; }

    private:
        PlayerRoomOptions mOptions;
        ChildProcess mService;
        std::vector<std::string> mServiceOutput;
        std::string mNameServer;
        std::string mMasterServer;
        std::string mGameServer;
        std::vector<std::unique_ptr<PlayerProcess>> mPlayers;
        std::string mError;
    };

#ifdef KESTRO_BINARY_DIR
    inline std::string playerRoomServiceExecutable()
    {
        return std::string(KESTRO_BINARY_DIR) + "/roomservice/kestro-roomservice";
    }
#endif
} // namespace Kestro::Testkit
