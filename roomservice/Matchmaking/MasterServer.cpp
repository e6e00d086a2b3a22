/*
 * Authenticates clients of the master server, keeps track of their lobby and sends them to the
 * game server for rooms. A client is authenticated either by a token in its connect data, in
 * onConnected(), or by an AUTHENTICATE request; handle() refuses other operations until then.
 * Lobby joins and leaves are handled here, and handleAuthenticated() passes on the rest. Each step
 * works on its own copy of the script, which can force refusals, withheld answers and extra
 * messages.
 */
#include "roomservice/Matchmaking/MasterServer.h"

namespace Kestro::RoomService::Match
{
    void MasterServer::setScript(MasterServerScript const& s)
    {
        std::lock_guard lock(mScriptMutex);
        mScript = s;
    }

    // Returns a copy, so a caller that keeps it sees one consistent set of values for the whole
    // request, even when setScript() runs meanwhile.
    MasterServerScript MasterServer::script() const
    {
        std::lock_guard lock(mScriptMutex);
        return mScript;
    }

    void MasterServer::onConnected(Session& session)
    {
        InitRequest const& init = session.init();
        if (!init.textForm || init.customData.empty())
            return; // the client authenticates with a request of its own
        MasterServerScript const s = script();
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        // There is no request to answer here, so all replies below go out with an empty message
        // info and under the script's answer code.
        MessageInfo none;
        MatchValue data;
        // The connect data must decode to a single string value, which is the token itself.
        if (!decodeValue(init.customData, session.protocol(), data) || !data.is(Kind::STRING))
        {
            log(who + "connect data is not a token");
            refuse(session, s.authAnswerCode, ReturnCode::INVALID_AUTHENTICATION, "connect data is not a token", none);
            return;
        }
        // The scripted refusal comes before the token is looked at, so it hits valid tokens as
        // well.
        if (s.authReturnCode != 0)
        {
            log(who + "token connect refused with " + std::to_string(s.authReturnCode));
            refuse(session, s.authAnswerCode, s.authReturnCode, "authentication refused", none);
            return;
        }
        AuthResult r = authenticateToken(data.text);
        if (r.returnCode != 0)
        {
            log(who + "token connect refused (" + r.debug + ")");
            refuse(session, s.authAnswerCode, r.returnCode, r.debug, none);
            return;
        }
        // The client's record is touched only after the token was accepted; the refusals above
        // leave it unauthenticated.
        Client& c = client(session);
        c.account = r.account;
        c.token = r.token;
        c.authenticated = true;
        // The name server's user-data key: this client now encrypts with it without a key exchange.
        if (r.account.userDataKey && !session.usePayloadKey(*r.account.userDataKey))
            log(who + "the connection cannot take the user-data key");
        // The client is already marked as authenticated at this point, so its operations are
        // served although it was never told.
        if (s.withholdAuthAnswer)
        {
            log(who + "token accepted, announcement withheld");
            return;
        }
        log(who + "token accepted");
        sendAuthenticated(session, s.authAnswerCode, false, false, none);
        // Only the answer is sent. The client's lobby is not set, so no lobby events follow from
        // it.
        if (s.unpromptedLobbyAnswer)
        {
            log(who + "join-lobby answer sent unasked");
            respond(session, Op::JOIN_LOBBY, ReturnCode::OK, "", Writer(session.protocol()), none);
        }
    }

    void MasterServer::sendAuthenticated(Session& session, std::uint8_t code, bool withToken, bool assigned,
                                         MessageInfo const& info)
    {
        // Reads account and token from the client's record, so callers must have filled it before.
        Client& c = client(session);
        MasterServerScript const s = script();
        Writer w(session.protocol());
        if (withToken)
            w.string(221, c.token);
        // The user ID is sent only when the server chose it; a client that brought its own knows
        // it already.
        if (assigned && c.account)
            w.string(225, c.account->userID);
        // A nickname in the script overrides the account's; when both are empty the field is left
        // out.
        std::string const nickname = !s.nickname.empty() ? s.nickname : (c.account ? c.account->nickname : "");
        if (!nickname.empty())
            w.string(202, nickname);
        respond(session, code, ReturnCode::OK, "", std::move(w), info, withToken);
    }

    void MasterServer::pushSecretUpdate(Session& session)
    {
        Client& c = client(session);
        // Without an accepted token there is nothing to renew. If the refresh fails, the old token
        // stays and no event is sent.
        if (!c.authenticated || c.token.empty())
            return;
        auto fresh = state().refresh(c.token);
        if (!fresh)
            return;
        // Stored as well as sent, so the next renewal starts from the token the client now holds.
        c.token = *fresh;
        Writer w(session.protocol());
        w.string(221, *fresh);
        // A token travels under the payload key whenever the connection has one.
        session.sendEvent(223, w.take(), SendOptions{0, true, session.hasPayloadKey()});
        log("peer " + std::to_string(session.peerID()) + ": token renewed by event");
    }

    // Tries three things in order: the scripted refusal, a token under 221, and credentials sent
    // directly. The client's record changes only once one of the last two has succeeded.
    void MasterServer::authenticate(Session& session, Values const& values, MessageInfo const& info)
    {
        MasterServerScript const s = script();
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        auto fail = [&](std::int16_t rc, std::string const& text)
        {
            log(who + "authentication refused with " + std::to_string(rc) + " (" + text + ")");
            refuse(session, Op::AUTHENTICATE, rc, text, info);
        };
        if (s.authReturnCode != 0)
            return fail(s.authReturnCode, "authentication refused");
        Client& c = client(session);
        // A token takes precedence: credentials in the same request are then not read, and a
        // rejected token does not fall back to them.
        if (auto token = values.string(221))
        {
            AuthResult r = authenticateToken(*token);
            if (r.returnCode != 0)
                return fail(r.returnCode, r.debug);
            c.account = r.account;
            c.token = r.token;
            c.authenticated = true;
            log(who + "token accepted");
            sendAuthenticated(session, Op::AUTHENTICATE, false, false, info);
            return;
        }
        // A client that came here directly brings its credentials, under the payload key only.
        if (!info.encrypted)
            return fail(ReturnCode::INVALID_OPERATION, "credentials must be sent encrypted");
        auto appID = values.string(224);
        auto appVersion = values.string(220);
        // The version must be present but may be empty, while the application ID must have
        // content.
        if (!appID || appID->empty() || !appVersion)
            return fail(ReturnCode::INVALID_OPERATION, "application ID (224) and version (220) are required");
        // Parameters (216 or 214) mean nothing without the type under 217 that says how to read
        // them.
        if ((values.has(216) || values.has(214)) && !values.has(217))
            return fail(ReturnCode::INVALID_OPERATION, "authentication parameters without a type");
        Account account;
        account.appID = *appID;
        account.appVersion = *appVersion;
        account.userID = values.string(225).value_or("");
        account.region = values.string(210).value_or("");
        bool assigned = false;
        // If the script does not assign IDs, a client without one is accepted with an empty user
        // ID.
        if (account.userID.empty() && s.assignUserID)
        {
            account.userID = state().assignUserID();
            assigned = true;
        }
        // An empty token is the failure signal. The account is still a local value here, so a
        // failure leaves the client's record as it was.
        std::string token = state().issue(account);
        if (token.empty())
            return fail(ReturnCode::INVALID_OPERATION, "no token material available");
        c.account = account;
        c.token = token;
        c.authenticated = true;
        log(who + "authenticated a direct client");
        // This client has no token yet, so unlike the token path above the answer includes it,
        // along with the user ID if one was assigned.
        sendAuthenticated(session, Op::AUTHENTICATE, true, assigned, info);
    }

    void MasterServer::handle(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        // Must come before the authentication check below, since this request is how a client
        // passes it.
        if (code == Op::AUTHENTICATE)
            return authenticate(session, values, info);
        if (code == Op::AUTHENTICATE_ONCE)
        {
            log(who + "authenticate-once belongs to the name server");
            return refuse(session, code, ReturnCode::INVALID_OPERATION, "authenticate-once is served by the name server",
                          info);
        }
        // A reference into the client table: the lobby cases below change the stored record
        // through it.
        Client& c = client(session);
        if (!c.authenticated)
        {
            log(who + "operation " + std::to_string(code) + " before authentication");
            return refuse(session, code, ReturnCode::INVALID_OPERATION, "not authenticated", info);
        }
        MasterServerScript const s = script();
        switch (code)
        {
        case Op::JOIN_LOBBY:
        {
            if (s.joinLobbyReturnCode != 0)
                return refuse(session, code, s.joinLobbyReturnCode, "lobby join refused", info);
            // Tells a mistyped parameter from a missing one. Without this test, value_or() below
            // would turn a mistyped name into the default lobby.
            if ((values.has(213) && !values.string(213)) || (values.has(212) && !values.byte(212)))
                return refuse(session, code, ReturnCode::INVALID_OPERATION, "lobby name (213) or type (212) mistyped",
                              info);
            std::string const lobby = values.string(213).value_or("");
            std::uint8_t const type = values.byte(212).value_or(0);
            // The unnamed lobby exists only with type 0, which is how the lobby code recognises
            // the default lobby.
            if (lobby.empty() && type != 0)
                return refuse(session, code, ReturnCode::INVALID_OPERATION, "a typed lobby needs a name", info);
            // Stored before anything is sent; pushRoomUpdate() and the lobby statistics go by
            // these two fields.
            c.lobby = lobby;
            c.lobbyType = type;
            log(who + "joined lobby '" + lobby + "' of type " + std::to_string(type));
            // The client gets its answer first, then the lobby events, and last the renewed token
            // if the script asks for one.
            respond(session, code, ReturnCode::OK, "", Writer(session.protocol()), info);
            if (s.lobbyEvents)
                lobbyJoined(session, lobby, type);
            if (s.secretUpdateAfterJoinLobby)
                pushSecretUpdate(session);
            return;
        }
        case Op::LEAVE_LOBBY:
            // The type keeps its old value, but it is read only while a lobby is set. Leaving
            // without having joined is answered with OK too.
            c.lobby.reset();
            log(who + "left the lobby");
            respond(session, code, ReturnCode::OK, "", Writer(session.protocol()), info);
            return;
        default:
            handleAuthenticated(session, code, values, info);
        }
    }

    void MasterServer::handleAuthenticated(Session& session, std::uint8_t code, Values const& values,
                                           MessageInfo const& info)
    {
        // Without a room directory the room operations and the room list fall through to the
        // refusal at the end, while web RPCs, statistics and friend look-ups still work.
        if (mRooms && (code == Op::CREATE_ROOM || code == Op::JOIN_ROOM || code == Op::JOIN_RANDOM_ROOM))
            return roomOperation(session, code, values, info);
        if (mRooms && code == Op::GET_ROOM_LIST)
            return roomList(session, values, info);
        if (code == Op::WEB_RPC)
            return webRpc(session, values, info);
        if (code == Op::LOBBY_STATS)
            return lobbyStats(session, values, info);
        if (code == Op::FIND_FRIENDS)
            return findFriends(session, values, info);
        log("peer " + std::to_string(session.peerID()) + ": operation " + std::to_string(code) +
            " is not served by this server");
        refuse(session, code, ReturnCode::INVALID_OPERATION, "not served by this server", info);
    }

    namespace
    {
        // A random join's filter: every string key must hold an equal value, 255 the same limit.
        bool matches(RoomSummary const& room, MatchValue const* filter)
        {
            // No filter, or one that is not a table, accepts every room.
            if (!filter || !filter->is(Kind::TABLE))
                return true;
            auto const& keys = filter->keys;
            for (std::size_t i = 0; i < keys.size(); ++i)
            {
                MatchValue const& key = keys[i];
                if (auto k = key.asByte())
                {
                    // Of the byte keys only the player limit is compared; others are ignored
                    // rather than failing the match.
                    if (*k != 255)
                        continue;
                    // A limit that is not a byte counts as 0 and so fits only rooms without a
                    // limit. A filter of 4 fits rooms made for exactly four players, not larger
                    // ones.
                    if (filter->items[i].asByte().value_or(0) != room.maxPlayers)
                        return false;
                    continue;
                }
                // Any other key must exist among the room's custom properties, whether or not the
                // room lists it, with an equal value. One miss rejects the room.
                MatchValue const* have = room.custom.get(key);
                if (!have || !(*have == filter->items[i]))
                    return false;
            }
            return true;
        }

        bool full(RoomSummary const& room)
        {
            // A limit of 0 means unlimited. With a limit of 4, the room is full from the fourth
            // player on.
            return room.maxPlayers != 0 && room.players >= room.maxPlayers;
        }
    } // namespace

    // Settles which room is meant and whether the request may go ahead, then answers with the game
    // server's address, where the client continues.
    void MasterServer::roomOperation(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        MasterServerScript const s = script();
        auto fail = [&](std::int16_t rc, std::string const& text)
        {
            log(who + "room operation " + std::to_string(code) + " refused with " + std::to_string(rc) + " (" + text +
                ")");
            refuse(session, code, rc, text, info);
        };
        // A name of the wrong type is refused here; otherwise it would count as missing and a
        // create request would get a generated name.
        if (values.has(255) && !values.string(255))
            return fail(ReturnCode::INVALID_OPERATION, "room name (255) must be a string");
        std::string name = values.string(255).value_or("");
        // Absent means 0. In the checks below, 1 accepts that no room exists yet, and 3 skips the
        // tests for a closed or full room.
        std::uint8_t const joinMode = values.byte(215).value_or(0);
        bool generated = false;
        Writer w(session.protocol());
        if (code == Op::CREATE_ROOM)
        {
            if (name.empty())
            {
                name = mRooms->freshName();
                generated = true;
            }
            // Applies to given and generated names alike.
            if (mRooms->find(name))
                return fail(RoomReturnCode::ROOM_EXISTS, "a room of that name exists");
        }
        else if (code == Op::JOIN_ROOM)
        {
            if (name.empty())
                return fail(ReturnCode::INVALID_OPERATION, "room name (255) missing");
            auto room = mRooms->find(name);
            // With mode 1 a missing room passes, and the two tests below are then skipped because
            // there is no room to look at. Mode 3 still needs an existing room.
            if (!room && joinMode != 1)
                return fail(RoomReturnCode::ROOM_NOT_FOUND, "no room of that name");
            if (room && joinMode != 3 && !room->open)
                return fail(RoomReturnCode::ROOM_CLOSED, "the room is closed");
            if (room && joinMode != 3 && full(*room))
                return fail(RoomReturnCode::ROOM_FULL, "the room is full");
        }
        else
        {
            std::optional<std::string> found;
            // Takes the first room in directory order that is open, visible, not full and fits the
            // filter under 248; it does not look for a best match.
            for (auto const& room : mRooms->list())
                if (room.open && room.visible && !full(room) && matches(room, values.find(248)))
                {
                    found = room.name;
                    break;
                }
            if (!found && joinMode != 1)
                return fail(RoomReturnCode::NO_MATCH, "no room matches");
            // A match replaces any name the client sent. Without one, which only mode 1 gets this
            // far, the client's name is used, or a fresh one if it sent none.
            if (found)
                name = *found;
            else if (name.empty())
                name = mRooms->freshName();
            // The client cannot know which room was picked, so a random join returns the name even
            // if it is the client's own, unless the script suppresses it.
            generated = !s.joinRandomWithoutName;
        }
        // For a create or join by name the client already has the name, so it is not repeated.
        if (generated)
            w.string(255, name);
        // The client is sent on over the transport it already uses, TCP to the TCP address and UDP
        // to the UDP one.
        w.string(230, isTcp(session) ? mGame.tcp : mGame.udp);
        log(who + "room operation " + std::to_string(code) + " sent to the game server for room '" + name + "'");
        respond(session, code, ReturnCode::OK, "", std::move(w), info);
    }
} // namespace Kestro::RoomService::Match
