#pragma once

// The game server role: rooms with their players (create, join, join-or-create, rejoin of an
// inactive player, leave), room and player properties with check-and-set and null deletes, the
// master-client hand-over, interest groups, raised events routed by targets, interest group or
// receiver group, the event cache and cache slices, and the relay of punch-through messages.
// Authentication is the master server's (a token connect, or the token in an authenticate request).
// Rooms live on the service thread; a summary of each goes to the shared directory.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "roomservice/Matchmaking/MasterServer.h"
#include "roomservice/Matchmaking/RoomPlugin.h"
#include "roomservice/Matchmaking/Rooms.h"

namespace Kestro::RoomService::Match
{
    struct GameServerScript
    {
        bool mistypedWellKnownKeys = false; // join answers carry 255 as an integer and 253 as a byte
        bool unknownFlagBits = false;       // join answers carry 191 with bits no option has
        bool duplicateEvents = false;       // every event goes out twice
        std::string errorInfo;              // non-empty: event 251 with this text after every join
    };

    class GameServer final : public MasterServer
    {
    public:
        GameServer(std::shared_ptr<SharedState> state, std::shared_ptr<RoomDirectory> rooms)
            : MasterServer(std::move(state), "gameserver"), mDirectory(std::move(rooms))
        {
        }

        void setGameScript(GameServerScript const& s);
        GameServerScript gameScript() const;
        // Rooms made after this get a plug-in of the factory (null: none). Set before the service starts.
        void setRoomPlugins(RoomPluginFactory factory) { mPluginFactory = std::move(factory); }

        // Runs the rooms' plug-ins from the service loop.
        void onService() override;

        void onConnected(Session& session) override;
        void onClosed(Session& session) override;

    protected:
        void handleAuthenticated(Session& session, std::uint8_t code, Values const& values,
                                 MessageInfo const& info) override;

    private:
        struct Player
        {
            int actor = 0;
            std::uint16_t peer = 0; // 0 while inactive
            std::string userID;
            MatchValue props = MatchValue::table(); // 255 name and custom keys
            std::set<std::uint8_t> groups;
            std::chrono::steady_clock::time_point leftAt; // when it became inactive
        };
        struct CachedEvent
        {
            int sender = 0;
            std::uint8_t code = 0;
            MatchValue data;
            int slice = 0;
        };
        struct Room
        {
            std::string name;
            MatchValue props = MatchValue::table(); // well-known byte keys with their exact types, custom keys
            int flags = 35;
            int playerTtl = 0;
            int emptyRoomTtl = 0;
            bool publishUserID = false;
            int nextActor = 1;
            std::map<int, Player> players;
            std::vector<CachedEvent> cache;
            int cacheSlice = 0;
            std::chrono::steady_clock::time_point emptySince; // when the last active player went
            std::unique_ptr<RoomPlugin> plugin;
            int pluginMaster = 0; // the master the plug-in was last told of
        };

        void enter(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info);
        void leave(Session& session, bool inactive, bool answered, MessageInfo const& info);
        void setProperties(Session& session, Values const& values, MessageInfo const& info);
        void raiseEvent(Session& session, Values const& values, MessageInfo const& info);
        void changeGroups(Session& session, Values const& values);

        Room* roomOf(std::uint16_t peer, Player** player = nullptr);
        // Drops inactive players whose time to live is over and rooms empty for longer than
        // theirs; run on every call into the role (there is no timer of its own).
        void expire();
        bool anyActive(Room const& room) const;
        void createRoom(std::string const& name, Values const& values);
        void publish(Room const& room);
        void tellPluginMaster(Room& room);
        void takePluginProperties(Room& room);
        MatchValue roomProperties(Room const& room) const;
        MatchValue playerProperties(Room const& room, Player const& p) const;
        std::vector<int> actors(Room const& room) const;
        int master(Room const& room) const;
        // Each receiver gets the event written in its own value protocol.
        void send(Room const& room, int actor, std::uint8_t code, std::function<void(Writer&)> const& fill,
                  SendOptions opts);

        std::shared_ptr<RoomDirectory> mDirectory;
        GameServerScript mGameScript;
        RoomPluginFactory mPluginFactory;
        std::map<std::string, Room> mRoomsByName;       // service thread only
        std::map<std::uint16_t, std::string> mRoomOfPeer; // peer ID -> room name
        std::map<std::uint16_t, Session*> mSessions;     // valid until onClosed
    };
} // namespace Kestro::RoomService::Match
