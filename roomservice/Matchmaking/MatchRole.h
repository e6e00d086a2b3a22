#pragma once

// What the name, master and game servers have in common: the shared state, a script of faults a
// test can change while the role runs, the per-connection bookkeeping and the answers that every
// operation may get (a scripted refusal, a scripted disconnect, a refreshed token).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "roomservice/Matchmaking/MatchState.h"
#include "roomservice/Matchmaking/MatchValues.h"
#include "roomservice/RoomService.h"

namespace Kestro::RoomService::Match
{
    // Return codes our servers answer with.
    namespace ReturnCode
    {
        enum : std::int16_t
        {
            OK = 0,
            INVALID_OPERATION = -2,        // malformed, misplaced or not served here
            INVALID_AUTHENTICATION = 32767, // unknown token, refused credentials
            OPERATION_LIMIT = 32743,        // the client must disconnect
        };
    }

    // Operation codes of the matchmaking protocol the roles serve.
    namespace Op
    {
        enum : std::uint8_t
        {
            GET_ROOM_LIST = 217,
            WEB_RPC = 219,
            GET_REGIONS = 220,
            LOBBY_STATS = 221,
            FIND_FRIENDS = 222,
            JOIN_RANDOM_ROOM = 225,
            JOIN_ROOM = 226,
            CREATE_ROOM = 227,
            LEAVE_LOBBY = 228,
            JOIN_LOBBY = 229,
            AUTHENTICATE = 230,
            AUTHENTICATE_ONCE = 231,
            CHANGE_GROUPS = 248,
            SET_PROPERTIES = 252,
            RAISE_EVENT = 253,
            LEAVE = 254,
        };
    }

    struct Endpoint
    {
        std::string udp; // "127.0.0.1:port", handed to clients that came over reliable UDP
        std::string tcp; // the same for TCP clients
    };

    // Faults every role can be told to show, by operation code.
    struct CommonScript
    {
        std::map<std::uint8_t, std::int16_t> refuse;      // answer the operation with this return code
        std::map<std::uint8_t, std::uint8_t> disconnectOn; // CT_DISCONNECT with this reason instead of an answer
        std::map<std::uint8_t, bool> ignore;              // never answer the operation
        bool refreshTokenInResponses = false;              // every answer carries 221 with a fresh token
        bool strictShapes = false; // refuse (-2) a request whose shape is wrong, besides noting it
    };

    class Role : public OperationHandler
    {
    public:
        Role(std::shared_ptr<SharedState> state, std::string name) : mState(std::move(state)), mName(std::move(name)) {}

        void setCommonScript(CommonScript const& s);
        CommonScript commonScript() const;
        SharedState& state() { return *mState; }
        std::string const& name() const { return mName; }

        void onOperation(Session& session, OperationRequest const& request, MessageInfo const& info) final;
        void onClosed(Session& session) override;

    protected:
        struct Client
        {
            std::optional<Account> account;
            std::string token;
            bool authenticated = false;
            unsigned customSteps = 0; // intermediate custom-authentication steps answered
            std::optional<std::string> lobby;
            std::uint8_t lobbyType = 0;
        };

        // The operation after the common faults; values are already decoded.
        virtual void handle(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info) = 0;

        // Sends a response on the request's channel, encrypted when the request was or when the
        // caller asks; adds a refreshed token when the script says so.
        void respond(Session& session, std::uint8_t code, std::int16_t returnCode, std::string const& debug,
                     Writer params, MessageInfo const& info, bool encrypt = false);
        void refuse(Session& session, std::uint8_t code, std::int16_t returnCode, std::string const& debug,
                    MessageInfo const& info);
        void event(Session& session, std::uint8_t code, Writer params, bool reliable = true);

        Client& client(Session& session);
        std::map<std::uint16_t, Client> const& clients() const { return mClients; }
        void log(std::string const& line) { mState->log(mName, line); }
        static bool isTcp(Session const& session) { return session.peerID() >= 0x8001; }

        // Authentication common to name and master servers: validates the token or the
        // credentials of an authenticate request. Fills the account, or returns the refusal.
        struct AuthResult
        {
            std::int16_t returnCode = 0;
            std::string debug;
            Account account;
            std::string token; // the token presented, or a new one for fresh credentials
        };
        AuthResult authenticateToken(std::string const& token);

        mutable std::mutex mScriptMutex;

    private:
        std::shared_ptr<SharedState> mState;
        std::string mName;
        CommonScript mCommon;
        std::map<std::uint16_t, Client> mClients; // by peer ID; service thread only
    };
} // namespace Kestro::RoomService::Match
