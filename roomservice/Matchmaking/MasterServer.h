#pragma once

// The master server role: authentication by the token of the name server (announced unprompted
// after a connect that carried it, or asked for with the authenticate operation, also with full
// credentials when a client connects here directly), the default lobby and token refresh.

#include <map>
#include <optional>
#include <string>

#include "roomservice/Matchmaking/MatchRole.h"
#include "roomservice/Matchmaking/Rooms.h"

namespace Kestro::RoomService::Match
{
    struct MasterServerScript
    {
        bool withholdAuthAnswer = false;       // never announce the authentication of a token connect
        std::uint8_t authAnswerCode = 231;      // operation code of that announcement
        std::int16_t authReturnCode = 0;        // non-zero: refuse every authentication with it
        std::int16_t joinLobbyReturnCode = 0;   // non-zero: refuse lobby joins with it
        bool secretUpdateAfterJoinLobby = false; // push event 223 with a fresh token after a lobby join
        bool assignUserID = true;               // a direct client without a user ID gets one of ours
        std::string nickname;                   // non-empty: set for every client (202)
        bool joinRandomWithoutName = false;     // a random join's success leaves out the room name (255)
        bool unpromptedLobbyAnswer = false;     // a join-lobby answer (229) right after the announcement
        bool lobbyEvents = true;                // a lobby join is followed by events 226 and 230
        bool shortLobbyStats = false;           // lobby statistics with one peer count too few
        bool shortFriendLists = false;          // find-friends answers with one entry too few
        std::optional<std::int32_t> listingIntegerKey; // every room listing also carries this integer key
        // Web RPCs answered from this table: name -> result code (207). Others are refused.
        std::map<std::string, std::int32_t> webRpc{{"echo", 0}, {"fails", 1}};
    };

    class MasterServer : public Role
    {
    public:
        explicit MasterServer(std::shared_ptr<SharedState> state, std::string name = "master")
            : Role(std::move(state), std::move(name))
        {
        }

        void setScript(MasterServerScript const& s);
        MasterServerScript script() const;

        void onConnected(Session& session) override;

        // Where creates and joins go: the game server's rooms and addresses (none: refused).
        void setRooms(std::shared_ptr<RoomDirectory> rooms, Endpoint game)
        {
            mRooms = std::move(rooms);
            mGame = std::move(game);
        }

        // Event 229 with one room's change to a client of the default lobby (others hear nothing).
        void pushRoomUpdate(Session& session, RoomSummary const& room, bool removed);

        // Pushes event 223 with a fresh token to every authenticated client of this session.
        void pushSecretUpdate(Session& session);

    protected:
        void handle(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info) override;
        // Operations beyond authentication and lobbies (the game server's and the master's room
        // work); the default refuses them.
        virtual void handleAuthenticated(Session& session, std::uint8_t code, Values const& values,
                                         MessageInfo const& info);

        void authenticate(Session& session, Values const& values, MessageInfo const& info);
        // Announces or answers a successful authentication.
        void sendAuthenticated(Session& session, std::uint8_t code, bool withToken, bool assigned,
                               MessageInfo const& info);

        MasterServerScript mScript;

    private:
        void roomList(Session& session, Values const& values, MessageInfo const& info);
        void webRpc(Session& session, Values const& values, MessageInfo const& info);
        void lobbyStats(Session& session, Values const& values, MessageInfo const& info);
        void findFriends(Session& session, Values const& values, MessageInfo const& info);
        void lobbyJoined(Session& session, std::string const& lobby, std::uint8_t type);
        void roomOperation(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info);

        std::shared_ptr<RoomDirectory> mRooms;
        Endpoint mGame;
    };
} // namespace Kestro::RoomService::Match
