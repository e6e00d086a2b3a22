// The master server's lobby work: room lists (on a lobby join, and asked for with a filter of our
// own grammar), application and lobby statistics, friend look-ups and web RPCs from a table.
#include <algorithm>
#include <set>

#include "roomservice/Matchmaking/LobbyFilter.h"
#include "roomservice/Matchmaking/MasterServer.h"

namespace Kestro::RoomService::Match
{

    namespace
    {
        // A room as a lobby lists it: its limits, player count and the properties it lists.
        MatchValue listing(RoomSummary const& room, std::optional<std::int32_t> integerKey)
        {
            // Byte keys carry the room's own fields, string keys its custom properties. Lobby
            // lists, single-room updates and filtered lists all use this one shape.
            MatchValue h = MatchValue::table();
            h.put(byteKey(255), MatchValue::byte(room.maxPlayers));
            h.put(byteKey(253), MatchValue::boolean(room.open));
            // The count travels in one byte, so it is capped: 300 players are listed as 255, where
            // a plain cast would give 44.
            h.put(byteKey(252), MatchValue::byte(static_cast<std::uint8_t>(std::min(room.players, 255u))));
            if (room.directMode != 0)
                h.put(byteKey(244), MatchValue::byte(room.directMode));
            // A listed name without a value in the custom properties is skipped, so the entry
            // holds no empty placeholders.
            for (auto const& name : room.listed)
                if (MatchValue const* v = room.custom.get(MatchValue::string(name)))
                    h.put(MatchValue::string(name), *v);
            // Custom properties under an integer key, as other clients' libraries may write them.
            if (integerKey)
                h.put(MatchValue::int32(*integerKey), MatchValue::int32(*integerKey));
            return h;
        }

        std::optional<FilterValue> filterValue(MatchValue const& o)
        {
            // Integers and strings are the only kinds a filter can compare; any other value counts
            // as absent and makes its comparison false.
            if (auto n = o.asInteger())
                return *n;
            if (auto s = o.asString())
                return *s;
            return std::nullopt;
        }
    } // namespace

    void MasterServer::lobbyJoined(Session& session, std::string const& lobby, std::uint8_t type)
    {
        // Works without a room directory too: the counts are then zero and the list is empty.
        auto const rooms = mRooms ? mRooms->list() : std::vector<RoomSummary>{};
        int inRooms = 0;
        // Counts the users inside rooms, which is separate from the clients connected to this
        // server, sent under 227 below.
        for (auto const& r : rooms)
            inRooms += static_cast<int>(r.users.size());
        Writer stats(session.protocol());
        stats.integer(229, inRooms);
        stats.integer(228, static_cast<int>(rooms.size()));
        stats.integer(227, static_cast<int>(clients().size()));
        // The statistics go to whoever joins, whatever the lobby, and before the list; the room
        // list follows for the default lobby only.
        event(session, 226, std::move(stats));
        // Only the default lobby lists the game server's rooms.
        if (!lobby.empty() || type != 0)
            return;
        MatchValue list = MatchValue::table();
        // Hidden rooms are left out here although the totals above include them.
        for (auto const& r : rooms)
            if (r.visible)
                list.put(MatchValue::string(r.name), listing(r, script().listingIntegerKey));
        Writer w(session.protocol());
        w.put(222, list);
        event(session, 230, std::move(w));
    }

    void MasterServer::pushRoomUpdate(Session& session, RoomSummary const& room, bool removed)
    {
        // Uses find() so that an unknown peer gets no record. Only a client that is in the default
        // lobby, with an empty name and type 0, is told; one that has joined no lobby is skipped
        // as well.
        auto it = clients().find(session.peerID());
        if (it == clients().end() || !it->second.lobby || !it->second.lobby->empty() || it->second.lobbyType != 0)
            return;
        MatchValue entry = MatchValue::table();
        // A room that has become hidden is reported just like a removed one, with key 251 alone,
        // so clients drop it from their lists. Otherwise the entry is the full listing and
        // replaces the earlier one.
        if (removed || !room.visible)
            entry.put(byteKey(251), MatchValue::boolean(true));
        else
            entry = listing(room, script().listingIntegerKey);
        // A table with a single room, in the same form under 222 as the full list of event 230.
        MatchValue list = MatchValue::table();
        list.put(MatchValue::string(room.name), entry);
        Writer w(session.protocol());
        w.put(222, list);
        event(session, 229, std::move(w));
    }

    void MasterServer::roomList(Session& session, Values const& values, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(session.peerID()) + ": ";
        auto lobby = values.string(213);
        auto text = values.string(245);
        // An empty filter is refused rather than read as "all rooms".
        if (!lobby || lobby->empty() || !text || text->empty())
            return refuse(session, Op::GET_ROOM_LIST, ReturnCode::INVALID_OPERATION,
                          "lobby (213) and filter (245) are required", info);
        std::string why;
        auto filter = LobbyFilter::parse(*text, &why);
        if (!filter)
        {
            log(who + "room list filter refused (" + why + ")");
            return refuse(session, Op::GET_ROOM_LIST, ReturnCode::INVALID_OPERATION, "filter not understood: " + why,
                          info);
        }
        MatchValue list = MatchValue::table();
        // handleAuthenticated() comes here only when there is a room directory, so the pointer
        // needs no test.
        for (auto const& r : mRooms->list())
        {
            if (!r.visible)
                continue;
            // Lets the filter see listed properties only. A custom property the room does not list
            // counts as absent, so a filter cannot reveal its value. For "lvl > 3" a room with an
            // unlisted lvl of 5 does not match.
            auto property = [&r](std::string const& name) -> std::optional<FilterValue>
            {
                if (std::find(r.listed.begin(), r.listed.end(), name) == r.listed.end())
                    return std::nullopt;
                MatchValue const* v = r.custom.get(MatchValue::string(name));
                return v ? filterValue(*v) : std::nullopt;
            };
            if (filter->matches(property))
                list.put(MatchValue::string(r.name), listing(r, script().listingIntegerKey));
        }
        Writer w(session.protocol());
        w.put(222, list);
        log(who + "room list of " + std::to_string(list.keys.size()) + " rooms");
        respond(session, Op::GET_ROOM_LIST, ReturnCode::OK, "", std::move(w), info);
    }

    void MasterServer::webRpc(Session& session, Values const& values, MessageInfo const& info)
    {
        auto name = values.string(209);
        // A local copy on purpose: the iterator below points into its table and must stay valid
        // until the answer is built.
        MasterServerScript const s = script();
        Writer w(session.protocol());
        // The name is echoed in refusals too, and is empty when the request had none.
        w.string(209, name.value_or(""));
        auto it = name ? s.webRpc.find(*name) : s.webRpc.end();
        if (it == s.webRpc.end())
        {
            log("peer " + std::to_string(session.peerID()) + ": unknown web RPC");
            respond(session, Op::WEB_RPC, ReturnCode::INVALID_OPERATION, "unknown web RPC", std::move(w), info);
            return;
        }
        // The table's number travels inside the answer under 207 while the operation itself
        // returns OK; a name missing from the table is what fails the operation.
        w.integer(207, it->second);
        MatchValue data = MatchValue::dictionary({DictLevel{Kind::ANY, Kind::ANY, 0}});
        data.put(MatchValue::string("name"), MatchValue::string(*name));
        // The caller's arguments are returned unchanged next to the name, and the key is omitted
        // when none were sent.
        if (MatchValue const* args = values.find(208))
            data.put(MatchValue::string("args"), *args);
        w.put(208, data);
        respond(session, Op::WEB_RPC, ReturnCode::OK, "", std::move(w), info);
    }

    void MasterServer::lobbyStats(Session& session, Values const& values, MessageInfo const& info)
    {
        MasterServerScript const s = script();
        std::vector<std::string> names;
        std::vector<std::uint8_t> types;
        // Either parameter alone is enough to take this branch, so a request with only names or
        // only types is refused instead of being answered for all lobbies.
        if (values.has(213) || values.has(212))
        {
            auto n = values.strings(213);
            auto t = values.bytes(212);
            if (!n || !t || n->size() != t->size())
                return refuse(session, Op::LOBBY_STATS, ReturnCode::INVALID_OPERATION,
                              "lobby names (213) and types (212) of equal length are required", info);
            names = *n;
            types = *t;
        }
        else
        {
            // Every lobby someone is in, the default lobby first.
            std::set<std::pair<std::string, std::uint8_t>> seen{{"", 0}};
            // The default lobby is already in the set, so it is named once and comes first even
            // when nobody is in it.
            names.push_back("");
            types.push_back(0);
            for (auto const& [id, c] : clients())
                if (c.lobby && seen.insert({*c.lobby, c.lobbyType}).second)
                {
                    names.push_back(*c.lobby);
                    types.push_back(c.lobbyType);
                }
        }
        auto const rooms = mRooms ? mRooms->list().size() : 0;
        std::vector<std::int32_t> peers, roomCounts;
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            // Name and type together identify a lobby: "a" of type 0 and "a" of type 2 are counted
            // apart.
            int n = 0;
            for (auto const& [id, c] : clients())
                n += c.lobby && *c.lobby == names[i] && c.lobbyType == types[i];
            peers.push_back(n);
            // Rooms belong to the default lobby alone, so every other lobby reports 0.
            roomCounts.push_back(names[i].empty() && types[i] == 0 ? static_cast<std::int32_t>(rooms) : 0);
        }
        // Scripted malformed answer: the peer counts come out one shorter than the other lists,
        // for example three names with two counts.
        if (s.shortLobbyStats && !peers.empty())
            peers.pop_back();
        // The answer and the event carry the same four lists, but each needs a Writer of its own
        // because sending moves it away.
        auto fill = [&](Writer& w)
        {
            w.strings(213, names);
            w.bytes(212, types);
            w.integers(229, peers);
            w.integers(228, roomCounts);
        };
        Writer w(session.protocol());
        fill(w);
        respond(session, Op::LOBBY_STATS, ReturnCode::OK, "", std::move(w), info);
        Writer e(session.protocol());
        fill(e);
        event(session, 224, std::move(e));
    }

    void MasterServer::findFriends(Session& session, Values const& values, MessageInfo const& info)
    {
        auto ids = values.strings(1);
        if (!ids)
            return refuse(session, Op::FIND_FRIENDS, ReturnCode::INVALID_OPERATION, "user IDs (1) are required", info);
        // Both lists run parallel to the requested IDs, in the same order and with one entry per
        // ID, duplicates included.
        std::vector<bool> online;
        std::vector<std::string> rooms;
        auto const all = mRooms ? mRooms->list() : std::vector<RoomSummary>{};
        for (auto const& id : *ids)
        {
            std::string room;
            // There is no early exit, so a user found in several rooms is reported in the last of
            // them.
            for (auto const& r : all)
                if (std::find(r.users.begin(), r.users.end(), id) != r.users.end())
                    room = r.name;
            // Being in a room is enough to be online; otherwise an authenticated client of this
            // server must carry the user ID. Such a user has an empty room name.
            bool here = !room.empty();
            for (auto const& [peer, c] : clients())
                here = here || (c.authenticated && c.account && c.account->userID == id);
            online.push_back(here);
            rooms.push_back(room);
        }
        // Scripted short answer: both lists lose their last entry, so three requested IDs get two
        // results.
        if (script().shortFriendLists && !online.empty())
        {
            online.pop_back();
            rooms.pop_back();
        }
        Writer w(session.protocol());
        w.booleans(1, online);
        w.strings(2, rooms);
        respond(session, Op::FIND_FRIENDS, ReturnCode::OK, "", std::move(w), info);
    }
} // namespace Kestro::RoomService::Match
