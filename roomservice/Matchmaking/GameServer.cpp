/*
 * Runs the rooms on the game server: clients enter, leave, set properties, raise events and change
 * groups, and the results go out as events. Each authenticated operation first runs expire() and
 * is then dispatched by its code. mRoomOfPeer leads from a peer to a room name, mRoomsByName owns
 * the rooms, and mSessions gives send() the live connection. A player with peer 0 is inactive: it
 * keeps its actor number and counts against the limit but is sent nothing. Rooms are published to
 * a directory, and a room may have a plug-in that hears of joins, leaves and its own events.
 */
#include "roomservice/Matchmaking/GameServer.h"

#include <algorithm>

namespace Kestro::RoomService::Match
{

    namespace
    {
        // Bounds on what clients can make the server keep.
        constexpr std::size_t kMaxRooms = 1024;
        constexpr std::size_t kMaxPlayers = 255; // active and inactive, whatever the room's limit
        constexpr std::size_t kMaxCachedEvents = 1024;

        // Well-known room keys.
        enum : std::uint8_t
        {
            MAX_PLAYERS = 255,
            IS_VISIBLE = 254,
            IS_OPEN = 253,
            PROPS_LISTED = 250,
            AUTO_CLEAN_UP = 249,
            MASTER_CLIENT = 248,
            EXPECTED_USERS = 247,
            DIRECT_MODE = 244,
        };
        // These numbers overlap with the room keys: 255 is MAX_PLAYERS in a room's table and
        // PLAYER_NAME in a player's, so a key has a meaning only together with its table.
        enum : std::uint8_t
        {
            PLAYER_NAME = 255,
            PLAYER_INACTIVE = 254,
            PLAYER_USER_ID = 253,
        };

        MatchValue const* table(MatchValue const* o)
        {
            return o && o->is(Kind::TABLE) ? o : nullptr;
        }

        // out is 0 for a key that is not a byte, but 0 is also a valid byte key, so callers have
        // to test the result before they use out.
        bool isByteKey(MatchValue const& key, std::uint8_t& out)
        {
            auto const b = key.asByte();
            out = b.value_or(0);
            return b.has_value();
        }

        bool isString(MatchValue const& key)
        {
            return key.is(Kind::STRING);
        }

        // Every entry of the expected table holds in the current one (null: the key is absent).
        bool expectationsHold(MatchValue const& current, MatchValue const& expected)
        {
            for (std::size_t i = 0; i < expected.keys.size(); ++i)
            {
                MatchValue const* have = current.get(expected.keys[i]);
                MatchValue const& want = expected.items[i];
                if (want.isNull() ? have != nullptr : (!have || !(*have == want)))
                    return false;
            }
            return true;
        }

        // Puts the changes in; a null value deletes its key.
        void merge(MatchValue& target, MatchValue const& changes)
        {
            for (std::size_t i = 0; i < changes.keys.size(); ++i)
            {
                if (changes.items[i].isNull())
                    target.remove(changes.keys[i]);
                else
                    target.put(changes.keys[i], changes.items[i]);
            }
        }
    } // namespace

    // The script is copied in and out under the mutex, so a reader works on a whole snapshot of
    // its own; enter() and send() each take one per call.
    void GameServer::setGameScript(GameServerScript const& s)
    {
        std::lock_guard lock(mScriptMutex);
        mGameScript = s;
    }

    GameServerScript GameServer::gameScript() const
    {
        std::lock_guard lock(mScriptMutex);
        return mGameScript;
    }

    void GameServer::onConnected(Session& session)
    {
        expire();
        mSessions[session.peerID()] = &session;
        MasterServer::onConnected(session);
    }

    void GameServer::onClosed(Session& session)
    {
        expire();
        // A client gone without leaving stays inactive where the room keeps players.
        Player* p = nullptr;
        if (Room* room = roomOf(session.peerID(), &p))
        {
            log("peer " + std::to_string(session.peerID()) + ": gone while in room '" + room->name + "'");
            leave(session, room->playerTtl != 0, false, MessageInfo{});
        }
        mSessions.erase(session.peerID());
        MasterServer::onClosed(session);
    }

    // Returns null unless the peer's room exists and holds a player with that peer. *player is
    // written only on success, so callers preset it to null. Do not keep either pointer across
    // expire(), which can erase both.
    GameServer::Room* GameServer::roomOf(std::uint16_t peer, Player** player)
    {
        auto it = mRoomOfPeer.find(peer);
        if (it == mRoomOfPeer.end())
            return nullptr;
        auto r = mRoomsByName.find(it->second);
        if (r == mRoomsByName.end())
            return nullptr;
        for (auto& [actor, p] : r->second.players)
            if (p.peer == peer)
            {
                if (player)
                    *player = &p;
                return &r->second;
            }
        return nullptr;
    }

    bool GameServer::anyActive(Room const& room) const
    {
        for (auto const& [a, p] : room.players)
            if (p.peer != 0)
                return true;
        return false;
    }

    // Drops inactive players whose time ran out, then rooms that nothing holds any more. With a
    // playerTtl of 60000, a player who left 60 seconds ago is erased; a negative playerTtl never
    // runs out, so such a player stays and keeps the room open. A room without players closes once
    // emptyRoomTtl milliseconds have passed since emptySince, at once for 0 or less.
    void GameServer::expire()
    {
        auto const now = std::chrono::steady_clock::now();
        auto over = [now](std::chrono::steady_clock::time_point since, int ms)
        { return now - since >= std::chrono::milliseconds(ms); };
        for (auto it = mRoomsByName.begin(); it != mRoomsByName.end();)
        {
            Room& room = it->second;
            // The numbers are collected first because erasing inside the loop over players would
            // invalidate its iterator.
            std::vector<int> gone;
            for (auto const& [a, p] : room.players)
                if (p.peer == 0 && room.playerTtl > 0 && over(p.leftAt, room.playerTtl))
                    gone.push_back(a);
            for (int actor : gone)
            {
                room.players.erase(actor);
                log("actor " + std::to_string(actor) + " of room '" + room.name + "' is gone for good");
                auto fill = [actor](Writer& e)
                {
                    e.integer(254, actor);
                    e.boolean(233, false);
                };
                for (auto const& [a, p] : room.players)
                    send(room, a, 254, fill, SendOptions{});
            }
            bool const keptByInactive = !room.players.empty() && room.playerTtl != 0;
            if (!anyActive(room) && !keptByInactive && over(room.emptySince, std::max(room.emptyRoomTtl, 0)))
            {
                log("room '" + room.name + "' closed");
                // The directory is told first, since erasing the room destroys its name. erase()
                // yields the next iterator, so the loop goes on without ++it.
                mDirectory->remove(room.name);
                it = mRoomsByName.erase(it);
                continue;
            }
            if (!gone.empty())
                publish(room);
            ++it;
        }
    }

    void GameServer::handleAuthenticated(Session& session, std::uint8_t code, Values const& values,
                                         MessageInfo const& info)
    {
        // Done before any lookup, so no operation acts on a room or player whose time is already
        // over.
        expire();
        switch (code)
        {
        case Op::CREATE_ROOM:
        case Op::JOIN_ROOM:
            return enter(session, code, values, info);
        case Op::LEAVE:
            if (!roomOf(session.peerID()))
                return refuse(session, code, ReturnCode::INVALID_OPERATION, "not in a room", info);
            // 233 is the client's wish to stay inactive; leave() grants it only if the room has a
            // playerTtl.
            return leave(session, values.boolean(233).value_or(false), true, info);
        case Op::SET_PROPERTIES:
            return setProperties(session, values, info);
        case Op::RAISE_EVENT:
            return raiseEvent(session, values, info);
        case Op::CHANGE_GROUPS:
            return changeGroups(session, values);
        default:
            log("peer " + std::to_string(session.peerID()) + ": operation " + std::to_string(code) +
                " is not served by the game server");
            refuse(session, code, ReturnCode::INVALID_OPERATION, "not served by the game server", info);
        }
    }

    // Makes the room and its plug-in but adds no player; enter() does that next, sets the master
    // and publishes. Given properties are taken only with a string key or with a listed byte key
    // of the right kind; others are dropped without a refusal. So 255 as byte 4 sets the limit to
    // 4, while 255 as int 4 leaves it at 0, no limit of the room's own.
    void GameServer::createRoom(std::string const& name, Values const& values)
    {
        Room room;
        room.name = name;
        MatchValue& props = room.props;
        bool const autoCleanUp = values.boolean(241).value_or(false);
        props.put(byteKey(MAX_PLAYERS), MatchValue::byte(0));
        props.put(byteKey(IS_VISIBLE), MatchValue::boolean(true));
        props.put(byteKey(IS_OPEN), MatchValue::boolean(true));
        props.put(byteKey(PROPS_LISTED), MatchValue::stringArray({}));
        props.put(byteKey(AUTO_CLEAN_UP), MatchValue::boolean(autoCleanUp));
        props.put(byteKey(DIRECT_MODE), MatchValue::byte(0));
        if (MatchValue const* given = table(values.find(248)))
        {
            auto const& keys = given->keys;
            for (std::size_t i = 0; i < keys.size(); ++i)
            {
                std::uint8_t k = 0;
                MatchValue const& v = given->items[i];
                if (isString(keys[i]))
                    props.put(keys[i], v);
                else if (isByteKey(keys[i], k) &&
                         ((k == MAX_PLAYERS && v.is(Kind::BYTE)) ||
                          ((k == IS_VISIBLE || k == IS_OPEN || k == AUTO_CLEAN_UP) && v.is(Kind::BOOL)) ||
                          (k == PROPS_LISTED && v.is(Kind::STRING, 1)) ||
                          (k == DIRECT_MODE && v.is(Kind::BYTE))))
                    props.put(keys[i], v);
            }
        }
        // The default 35 contains bit 32 (32 + 2 + 1), with which setProperties() sends a change
        // back to its maker too.
        room.flags = values.integer(191).value_or(35);
        room.playerTtl = values.integer(235).value_or(0);
        room.emptyRoomTtl = values.integer(236).value_or(0);
        room.publishUserID = values.boolean(239).value_or(false);
        Room& made = mRoomsByName[name] = std::move(room);
        if (!mPluginFactory)
            return;
        // The plug-in sends to one player at a time as the room (sender 0); the room is looked up
        // by name at each send, so a closed room's plug-in can reach nobody.
        made.plugin = mPluginFactory(
            [this, name](int actor, std::uint8_t code, std::span<const std::uint8_t> bytes, bool reliable)
            {
                auto it = mRoomsByName.find(name);
                if (it == mRoomsByName.end())
                    return;
                std::vector<std::uint8_t> const payload(bytes.begin(), bytes.end());
                send(
                    it->second, actor, code,
                    [&](Writer& w)
                    {
                        w.integer(254, 0);
                        w.bytes(245, payload);
                    },
                    SendOptions{0, reliable, false});
            });
        if (!made.plugin)
            return;
        std::map<std::string, std::string> strings;
        auto const& keys = made.props.keys;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (isString(keys[i]) && made.props.items[i].is(Kind::STRING))
                strings[keys[i].text] = made.props.items[i].text;
        // This copy shows afterwards what the plug-in added or changed. Only those strings are put
        // back, and a key it removed stays in the room's properties.
        std::map<std::string, std::string> const before = strings;
        made.plugin->roomCreated(strings);
        for (auto const& line : made.plugin->takeLogLines())
            log("room '" + name + "': " + line);
        for (auto const& [k, v] : strings)
            if (auto b = before.find(k); b == before.end() || b->second != v)
                made.props.put(MatchValue::string(k), MatchValue::string(v));
    }

    // pluginMaster remembers the last master told, so calling this again without a change does
    // nothing. When the last active player leaves, the plug-in is told 0.
    void GameServer::tellPluginMaster(Room& room)
    {
        if (room.plugin && room.pluginMaster != master(room))
        {
            room.pluginMaster = master(room);
            room.plugin->masterChanged(room.pluginMaster);
        }
    }

    void GameServer::onService()
    {
        for (auto& [name, room] : mRoomsByName)
            if (room.plugin)
            {
                room.plugin->service();
                takePluginProperties(room);
            }
    }

    void GameServer::takePluginProperties(Room& room)
    {
        std::map<std::string, std::string> const changed = room.plugin->takeChangedProperties();
        if (changed.empty())
            return;
        // The strings become a table so that merge() and event 253 can treat them like a client's
        // property change. No value is null here, so a plug-in can set keys this way but not
        // delete them.
        MatchValue changes = MatchValue::table();
        for (auto const& [k, v] : changed)
            changes.put(MatchValue::string(k), MatchValue::string(v));
        merge(room.props, changes);
        MatchValue const value = changes;
        for (auto const& [a, p] : room.players)
            if (p.peer != 0)
                send(
                    room, a, 253,
                    [&](Writer& w)
                    {
                        w.integer(253, 0);
                        w.put(251, value);
                    },
                    SendOptions{});
        publish(room);
    }

    // Finds or creates the room, takes back or adds the player, answers with the full state and
    // then sends the events. No refusal comes after createRoom() or after the player is added, so
    // a refused client leaves nothing behind in the maps. The response goes before the join event
    // and the cached events because it tells the client its actor number and the players that
    // those events refer to.
    void GameServer::enter(Session& session, std::uint8_t code, Values const& values, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        auto fail = [&](std::int16_t rc, std::string const& text)
        {
            log(who + "enter refused with " + std::to_string(rc) + " (" + text + ")");
            refuse(session, code, rc, text, info);
        };
        if (roomOf(session.peerID()))
            return fail(ReturnCode::INVALID_OPERATION, "already in a room");
        auto name = values.string(255);
        if (!name || name->empty())
            return fail(ReturnCode::INVALID_OPERATION, "room name (255) missing");
        std::uint8_t const joinMode = values.byte(215).value_or(0);
        auto it = mRoomsByName.find(*name);
        if (code == Op::CREATE_ROOM && it != mRoomsByName.end())
            return fail(RoomReturnCode::ROOM_EXISTS, "a room of that name exists");
        if (code == Op::JOIN_ROOM && it == mRoomsByName.end() && joinMode != 1)
            return fail(RoomReturnCode::ROOM_NOT_FOUND, "no room of that name");
        bool const created = it == mRoomsByName.end();
        if (created && mRoomsByName.size() >= kMaxRooms)
            return fail(ReturnCode::INVALID_OPERATION, "too many rooms");
        if (created)
            createRoom(*name, values);
        Room& room = mRoomsByName[*name];
        Client& c = client(session);
        // Stays empty without an account. The rejoin below skips an empty ID, which would fit any
        // other player without an account.
        std::string const userID = c.account ? c.account->userID : std::string();

        // A rejoin takes back the inactive actor of the same user.
        Player* player = nullptr;
        if (joinMode == 3)
            for (auto& [actor, p] : room.players)
                if (p.peer == 0 && !userID.empty() && p.userID == userID)
                    player = &p;
        // A returning player already counts in players, so neither the closed flag nor the limit
        // applies; it keeps its actor number, properties and groups.
        if (!player)
        {
            if (!created)
            {
                MatchValue const* open = room.props.get(byteKey(IS_OPEN));
                if (open && !open->asBool().value_or(true))
                    return fail(RoomReturnCode::ROOM_CLOSED, "the room is closed");
                MatchValue const* limit = room.props.get(byteKey(MAX_PLAYERS));
                // Inactive players count too: with a limit of 4, three active players and one
                // inactive make the room full. A limit of 0 turns only the room's own check off,
                // and kMaxPlayers still holds.
                std::uint8_t const max = limit ? limit->asByte().value_or(0) : 0;
                if ((max != 0 && room.players.size() >= max) || room.players.size() >= kMaxPlayers)
                    return fail(RoomReturnCode::ROOM_FULL, "the room is full");
            }
            Player fresh;
            // The number only counts up, so one freed by a leaver is not given out again, and
            // cached events naming it as sender cannot be mistaken for a newcomer's.
            fresh.actor = room.nextActor++;
            fresh.userID = userID;
            if (MatchValue const* given = table(values.find(249)))
            {
                auto const& keys = given->keys;
                for (std::size_t i = 0; i < keys.size(); ++i)
                {
                    // PLAYER_USER_ID and PLAYER_INACTIVE are not taken from the client here,
                    // because playerProperties() sets them from what the server knows.
                    std::uint8_t k = 0;
                    if (isString(keys[i]) || (isByteKey(keys[i], k) && k == PLAYER_NAME && given->items[i].is(Kind::STRING)))
                        fresh.props.put(keys[i], given->items[i]);
                }
            }
            player = &room.players.emplace(fresh.actor, std::move(fresh)).first->second;
        }
        // Both sides of the link are set together: roomOf() needs the map entry as well as the
        // peer in the player.
        player->peer = session.peerID();
        mRoomOfPeer[session.peerID()] = room.name;
        // The entrant becomes master if there is none, or if the recorded one is gone or inactive.
        // The count() test has to stay ahead of players[...], which would insert an empty player
        // for a missing actor.
        if (master(room) == 0 || !room.players.count(master(room)) || room.players[master(room)].peer == 0)
            room.props.put(byteKey(MASTER_CLIENT), MatchValue::int32(player->actor));
        GameServerScript const gs = gameScript();

        Writer w(session.protocol());
        w.integer(254, player->actor);
        MatchValue roomProps = roomProperties(room);
        // roomProps is a copy, so the kinds changed for the script reach only this response; the
        // room keeps its BYTE limit and BOOL flag.
        if (gs.mistypedWellKnownKeys)
        {
            roomProps.put(byteKey(MAX_PLAYERS), MatchValue::int32(4));
            roomProps.put(byteKey(IS_OPEN), MatchValue::byte(1));
        }
        w.put(248, roomProps);
        MatchValue players = MatchValue::table();
        for (auto const& [actor, p] : room.players)
            players.put(MatchValue::int32(actor), playerProperties(room, p));
        w.put(249, players);
        w.integers(252, actors(room));
        w.integer(191, gs.unknownFlagBits ? (room.flags | 0x4000) : room.flags);
        log(who + (created ? "created" : "joined") + " room '" + room.name + "' as actor " + std::to_string(player->actor));
        if (room.plugin)
        {
            room.plugin->joined(player->actor);
            tellPluginMaster(room);
        }
        respond(session, code, ReturnCode::OK, "", std::move(w), info);

        // Everyone hears of the join, the joiner included; then the joiner gets the cached events.
        MatchValue const joinerProps = playerProperties(room, *player);
        std::vector<int> const all = actors(room);
        auto joined = [&](Writer& e)
        {
            e.integer(254, player->actor);
            e.put(249, joinerProps);
            e.integers(252, all);
        };
        for (auto const& [actor, p] : room.players)
            send(room, actor, 255, joined, SendOptions{});
        if (!gs.errorInfo.empty())
            send(room, player->actor, 251, [&](Writer& e) { e.string(218, gs.errorInfo); }, SendOptions{});
        for (auto const& c : room.cache)
            send(
                room, player->actor, c.code,
                [&](Writer& e)
                {
                    e.integer(254, c.sender);
                    e.put(245, c.data);
                },
                SendOptions{});
        publish(room);
    }

    // Serves both the leave operation and a lost connection. The player stays as inactive only if
    // that is asked for and the room has a playerTtl; otherwise it is erased. Then follow the new
    // master, the plug-in, event 254 to the others and last expire(), which may destroy the room.
    void GameServer::leave(Session& session, bool inactive, bool answered, MessageInfo const& info)
    {
        Player* player = nullptr;
        Room* room = roomOf(session.peerID(), &player);
        if (!room || !player)
            return;
        if (answered)
            respond(session, Op::LEAVE, ReturnCode::OK, "", Writer(session.protocol()), info);
        int const actor = player->actor;
        bool const keep = inactive && room->playerTtl != 0;
        mRoomOfPeer.erase(session.peerID());
        if (keep)
        {
            // peer 0 marks the player inactive, and leftAt starts the playerTtl clock that
            // expire() reads.
            player->peer = 0;
            player->leftAt = std::chrono::steady_clock::now();
        }
        else
            room->players.erase(actor);
        int newMaster = 0;
        if (master(*room) == actor)
        {
            // The leaver is already cleared or erased, so it cannot be chosen again. If actor 2 is
            // inactive and 3 is active, 3 becomes master; with nobody active, 0 is stored and the
            // next to enter takes over.
            for (auto const& [a, p] : room->players)
                if (p.peer != 0)
                {
                    newMaster = a;
                    break;
                }
            room->props.put(byteKey(MASTER_CLIENT), MatchValue::int32(newMaster));
        }
        log("peer " + std::to_string(session.peerID()) + ": actor " + std::to_string(actor) + " left room '" +
            room->name + "'" + (keep ? " (inactive)" : ""));
        if (room->plugin)
        {
            room->plugin->left(actor);
            tellPluginMaster(*room);
        }
        auto fill = [&](Writer& w)
        {
            w.integer(254, actor);
            w.boolean(233, keep);
            if (newMaster != 0)
                w.integer(203, newMaster);
        };
        for (auto const& [a, p] : room->players)
            if (a != actor)
                send(*room, a, 254, fill, SendOptions{});
        // Starts the emptyRoomTtl clock. It has to be set before expire() below reads it, or the
        // room would be judged by an older time.
        if (!anyActive(*room))
            room->emptySince = std::chrono::steady_clock::now();
        // An empty room without a time to live goes at once; one that stays is published.
        std::string const name = room->name;
        expire();
        // Looked up afresh, as the room pointer may dangle after expire().
        if (auto it = mRoomsByName.find(name); it != mRoomsByName.end())
            publish(it->second);
    }

    // Changes the properties of the room or, with 254, of one player. All checks come before
    // merge(), so one bad key rejects the whole request and nothing is changed. The optional table
    // 231 makes it a compare-and-set: to move the master from 1 to 3, a client sends 251 {248: 3}
    // with 231 {248: 1}; a second request still expecting 1 is then refused.
    void GameServer::setProperties(Session& session, Values const& values, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        Player* self = nullptr;
        Room* room = roomOf(session.peerID(), &self);
        auto fail = [&](std::int16_t rc, std::string const& text)
        {
            log(who + "properties refused (" + text + ")");
            refuse(session, Op::SET_PROPERTIES, rc, text, info);
        };
        if (!room)
            return fail(ReturnCode::INVALID_OPERATION, "not in a room");
        MatchValue const* changes = table(values.find(251));
        if (!changes)
            return fail(ReturnCode::INVALID_OPERATION, "properties (251) missing");
        MatchValue const* expected = table(values.find(231));
        int target = 0;
        MatchValue* props = &room->props;
        if (values.has(254))
        {
            target = values.integer(254).value_or(-1);
            auto it = room->players.find(target);
            if (it == room->players.end())
                return fail(ReturnCode::INVALID_OPERATION, "no such player");
            props = &it->second.props;
        }
        else
        {
            // Well-known room keys keep their types; the master must be an active player.
            auto const& keys = changes->keys;
            for (std::size_t i = 0; i < keys.size(); ++i)
            {
                std::uint8_t k = 0;
                if (!isByteKey(keys[i], k))
                    continue;
                MatchValue const& v = changes->items[i];
                // A byte key outside this list leaves ok false and is refused. A null, which
                // merge() would take as a deletion, gets through only for EXPECTED_USERS, so the
                // other well-known keys cannot be deleted.
                bool ok = (k == MAX_PLAYERS && v.is(Kind::BYTE)) ||
                          ((k == IS_OPEN || k == IS_VISIBLE || k == AUTO_CLEAN_UP) && v.is(Kind::BOOL)) ||
                          (k == PROPS_LISTED && v.is(Kind::STRING, 1)) ||
                          (k == DIRECT_MODE && v.is(Kind::BYTE)) ||
                          (k == EXPECTED_USERS && (v.is(Kind::STRING, 1) || v.is(Kind::NUL)));
                if (k == MASTER_CLIENT && v.is(Kind::INT))
                {
                    int const m = v.asInt().value_or(0);
                    auto p = room->players.find(m);
                    ok = p != room->players.end() && p->second.peer != 0;
                }
                if (!ok)
                    return fail(ReturnCode::INVALID_OPERATION, "room key " + std::to_string(k) + " mistyped or invalid");
            }
        }
        if (expected && !expectationsHold(*props, *expected))
            return fail(ReturnCode::INVALID_OPERATION, "expected properties do not match");
        merge(*props, *changes);
        respond(session, Op::SET_PROPERTIES, ReturnCode::OK, "", Writer(session.protocol()), info);
        MatchValue const changed = *changes;
        auto fill = [&](Writer& w)
        {
            w.integer(253, target);
            w.put(251, changed);
        };
        // With bit 32 set, the one who made the change gets the event as well, after the response;
        // with flags 3, say, only the other active players do.
        bool const toAll = (room->flags & 32) != 0;
        for (auto const& [a, p] : room->players)
            if (p.peer != 0 && (toAll || p.peer != session.peerID()))
                send(*room, a, 253, fill, SendOptions{});
        publish(*room);
    }

    // Serves the cache slice commands first, then checks the event, offers it to the plug-in,
    // works out the receivers, relays it and may cache it. The sender's number is taken from the
    // session's own player, not from the request.
    void GameServer::raiseEvent(Session& session, Values const& values, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        Player* self = nullptr;
        Room* room = roomOf(session.peerID(), &self);
        // Raise-event is never answered: a refusal is only logged.
        if (!room || !self)
            return log(who + "event raised outside a room, dropped");
        std::uint8_t const caching = values.byte(247).value_or(0);
        if (caching >= 10 && caching <= 13)
        {
            int const slice = values.integer(205).value_or(0);
            // 10 moves to the next slice and 11 to the one given in 205; 12 deletes the cached
            // events of that slice and 13 those up to and including it. With 205 at 2, mode 13
            // removes slices 0, 1 and 2.
            if (caching == 10)
                ++room->cacheSlice;
            else if (caching == 11)
                room->cacheSlice = slice;
            else
                std::erase_if(room->cache, [&](CachedEvent const& e)
                              { return caching == 12 ? e.slice == slice : e.slice <= slice; });
            if (caching <= 11)
            {
                int const current = room->cacheSlice;
                for (auto const& [a, p] : room->players)
                    send(*room, a, 250, [current](Writer& w) { w.integer(205, current); }, SendOptions{});
            }
            return;
        }
        auto code = values.byte(244);
        if (!code)
            return log(who + "event without a code (244), dropped");
        // Clients may use the codes 0 to 199, and 220 for relays. Codes such as 253 and 255 are
        // sent by the server itself, so a client's event cannot be confused with them.
        if (*code >= 200 && *code != 220)
            return log(who + "event code " + std::to_string(*code) + " is reserved for the server, dropped");
        MatchValue data;
        if (MatchValue const* d = values.find(245))
            data = *d;
        if (*code == 220 && !data.is(Kind::BYTE, 1))
            return log(who + "relay without a byte payload, dropped");
        // The room's plug-in takes its own events whatever their receivers; they are never relayed.
        if (room->plugin && room->plugin->takes(*code))
        {
            if (!data.is(Kind::BYTE, 1))
                return log(who + "plug-in event " + std::to_string(*code) + " without a byte payload, dropped");
            // The span points into the local data, so it is valid only during the call.
            room->plugin->event(self->actor, *code, std::span<const std::uint8_t>(data.bytes.data(), data.bytes.size()));
            return;
        }

        // Receivers come from the first of these that is present: a list in 252, a group other
        // than 0 in 240, or the receiver group in 246 (0: the others, 1: everyone, 2: the master).
        // A 252 that is empty or of another kind still wins, and then nobody receives. Inactive
        // players may get into the list; send() skips them.
        std::vector<int> receivers;
        if (values.has(252))
        {
            MatchValue const* targets = values.find(252);
            for (int t : targets ? targets->asInts().value_or(std::vector<std::int32_t>{}) : std::vector<std::int32_t>{})
                if (room->players.count(t))
                    receivers.push_back(t);
        }
        else if (auto group = values.byte(240); group && *group != 0)
        {
            for (auto const& [a, p] : room->players)
                if (a != self->actor && p.groups.count(*group))
                    receivers.push_back(a);
        }
        else
        {
            std::uint8_t const receiverGroup = values.byte(246).value_or(0);
            for (auto const& [a, p] : room->players)
                if ((receiverGroup == 0 && a != self->actor) || receiverGroup == 1 || (receiverGroup == 2 && a == master(*room)))
                    receivers.push_back(a);
        }
        // A relay is not returned to its sender, even if 246 asks for everyone or 252 names the
        // sender.
        if (*code == 220)
            std::erase(receivers, self->actor);
        int const sender = self->actor;
        auto fill = [&](Writer& w)
        {
            w.integer(254, sender); // the server names the sender
            w.put(245, data);
        };
        for (int a : receivers)
            send(*room, a, *code, fill, SendOptions{info.channel, info.reliable, info.encrypted});
        // Caching mode 4 keeps the event for players who join later.
        if (caching == 4 && *code != 220)
        {
            // Dropping one before adding keeps the size within kMaxCachedEvents; the front is the
            // oldest because new events are appended.
            if (room->cache.size() >= kMaxCachedEvents)
            {
                log("room '" + room->name + "': event cache full, the oldest event dropped");
                room->cache.erase(room->cache.begin());
            }
            room->cache.push_back(CachedEvent{self->actor, *code, data, room->cacheSlice});
        }
    }

    // Leaving comes before joining, so a group named in both lists ends up joined: an empty 239
    // with 238 holding 5 leaves the player in group 5 alone.
    void GameServer::changeGroups(Session& session, Values const& values)
    {
        Player* self = nullptr;
        if (!roomOf(session.peerID(), &self) || !self)
            return log("peer " + std::to_string(session.peerID()) + ": groups changed outside a room, ignored");
        // 239 lists the groups to leave (an empty list: all of them), 238 the groups to join.
        if (auto leave = values.bytes(239))
        {
            if (leave->empty())
                self->groups.clear();
            for (auto g : *leave)
                self->groups.erase(g);
        }
        if (auto join = values.bytes(238))
            for (auto g : *join)
                if (g != 0)
                    self->groups.insert(g);
    }

    MatchValue GameServer::roomProperties(Room const& room) const
    {
        return room.props;
    }

    // Builds the view that clients get: the stored properties stay untouched and the server's keys
    // are put over a copy. PLAYER_INACTIVE is added only while the peer is 0, so nothing has to be
    // cleared on a rejoin.
    MatchValue GameServer::playerProperties(Room const& room, Player const& p) const
    {
        MatchValue props = p.props;
        if (room.publishUserID && !p.userID.empty())
            props.put(byteKey(PLAYER_USER_ID), MatchValue::string(p.userID));
        if (p.peer == 0)
            props.put(byteKey(PLAYER_INACTIVE), MatchValue::boolean(true));
        return props;
    }

    std::vector<int> GameServer::actors(Room const& room) const
    {
        std::vector<int> out;
        for (auto const& [a, p] : room.players)
            out.push_back(a);
        return out;
    }

    // 0 stands for no master: the key is missing, is not an INT, or was set to 0 by leave().
    int GameServer::master(Room const& room) const
    {
        MatchValue const* m = room.props.get(byteKey(MASTER_CLIENT));
        return m ? m->asInt().value_or(0) : 0;
    }

    // Does nothing for an actor who is unknown, inactive or without a session, so callers can loop
    // over all players. fill runs anew for each receiver because the Writer depends on that
    // session's protocol, so it has to give the same content each time.
    void GameServer::send(Room const& room, int actor, std::uint8_t code, std::function<void(Writer&)> const& fill,
                          SendOptions opts)
    {
        auto p = room.players.find(actor);
        if (p == room.players.end() || p->second.peer == 0)
            return;
        auto s = mSessions.find(p->second.peer);
        if (s == mSessions.end())
            return;
        Session& session = *s->second;
        // Encrypted only where the receiver has a key of its own.
        opts.encrypt = opts.encrypt && session.hasPayloadKey();
        Writer w(session.protocol());
        fill(w);
        Parameters const params = w.take();
        int const times = gameScript().duplicateEvents ? 2 : 1;
        for (int i = 0; i < times; ++i)
            session.sendEvent(code, params, opts);
    }

    // Builds a fresh summary from the room as it stands, so it has to run after a change, not
    // before. A property that is missing or of another kind falls back to a default. players
    // counts inactive actors too, as the limit in enter() does, while users holds only active ones
    // with a user ID.
    void GameServer::publish(Room const& room)
    {
        RoomSummary s;
        s.name = room.name;
        auto boolean = [&](std::uint8_t k, bool fallback)
        {
            MatchValue const* v = room.props.get(byteKey(k));
            return v ? v->asBool().value_or(fallback) : fallback;
        };
        s.open = boolean(IS_OPEN, true);
        s.visible = boolean(IS_VISIBLE, true);
        if (MatchValue const* m = room.props.get(byteKey(MAX_PLAYERS)); m && m->is(Kind::BYTE))
            s.maxPlayers = m->asByte().value_or(0);
        s.players = static_cast<unsigned>(room.players.size());
        if (MatchValue const* d = room.props.get(byteKey(DIRECT_MODE)); d && d->is(Kind::BYTE))
            s.directMode = d->asByte().value_or(0);
        if (MatchValue const* l = room.props.get(byteKey(PROPS_LISTED)); l && l->is(Kind::STRING, 1))
        {
            s.listed = l->asStrings().value_or(std::vector<std::string>{});
        }
        for (auto const& [a, p] : room.players)
            if (p.peer != 0 && !p.userID.empty())
                s.users.push_back(p.userID);
        // All string keys are passed on, whether or not PROPS_LISTED names them; that list goes
        // along in listed.
        auto const& keys = room.props.keys;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (isString(keys[i]))
                s.custom.put(keys[i], room.props.items[i]);
        mDirectory->publish(s);
    }
} // namespace Kestro::RoomService::Match
