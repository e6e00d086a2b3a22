/*
 * Takes test clients through name server, master server and game server against a Host it starts.
 * Game::token fetches a token on the name server and keeps it for later hops; enter carries it to
 * the master, reads the game server's address and the room name from the answer, and repeats the
 * request there. create and join only build the parameters for enter. After a successful enter the
 * client stays connected to the game server, where eventsOf picks from what it received and raise
 * builds an event request.
 */
#pragma once

// Clients through the whole flow to a room: name server, master server, game server; and the small
// readers the room tests share.

#include <map>

#include "common/Hashtable.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmserver/MatchClient.h"

namespace Kestro::MatchTest
{
    using Kestro::RoomService::Match::Host;
    using Quarnel::Common::Hashtable;
    inline Object table(Hashtable const& h)
    {
        return ValueObject<Hashtable>(h);
    }

    inline int integer(Object const& o)
    {
        // Another type, or an array of ints, reads as -999, so a wrong kind of value fails the
        // test's comparison with a visible number.
        return o.getType() == TypeCode::INTEGER && o.getDimensions() == 0 ? ValueObject<int>(o).getValueCopy() : -999;
    }

    inline std::vector<int> integers(Object const& o)
    {
        std::vector<int> out;
        // A wrong type and an empty array both give an empty vector; a test that must tell them
        // apart has to look at the type itself.
        if (o.getType() != TypeCode::INTEGER || o.getDimensions() != 1)
            return out;
        auto const* d = static_cast<int const*>(o.getData());
        for (int i = 0; d && i < o.getSizes()[0]; ++i)
            out.push_back(d[i]);
        return out;
    }

    inline Hashtable tableOf(Object const& o)
    {
        return ValueObject<Hashtable>(o).getValueCopy();
    }

    struct Game
    {
        explicit Game(Kestro::RoomService::Match::HostConfig config = {}) : host(std::move(config))
        {
            // ASSERT macros return from the function and cannot be used in a constructor, so a
            // failed start is recorded and the test runs on.
            EXPECT_TRUE(host.start());
        }

        // One name-server visit per client: the same token (and user) for every later hop.
        std::string token(Client& c)
        {
            // Keyed by the client's address, so a Client has to stay alive for as long as this
            // Game is used with it.
            if (auto it = tokens.find(&c); it != tokens.end())
                return it->second;
            EXPECT_TRUE(c.connect(host.nameServerAddress().udp));
            EXPECT_TRUE(c.encrypt());
            auto auth = c.call(231, authOnceRequest("eu", 0), true);
            EXPECT_TRUE(auth && auth->getReturnCode() == 0);
            EXPECT_TRUE(c.disconnect());
            std::string t = auth ? asString(auth->getParameterForCode(221)).value_or("") : "";
            tokens[&c] = t;
            return t;
        }

        // Master form of the request first, then the full form on the game server it names.
        std::optional<OperationResponse> enter(Client& c, unsigned char code, Parameters const& master,
                                               Parameters game, std::string* roomName = nullptr)
        {
            std::string const t = token(c);
            // Counted before connecting, so that next() finds the 231 answer of this connection
            // and not the one kept from the name server.
            std::size_t before = c.responses.size();
            EXPECT_TRUE(c.connectWithToken(host.masterAddress().udp, t));
            EXPECT_TRUE(c.next(231, before));
            auto m = c.call(code, master, false);
            EXPECT_TRUE(c.disconnect());
            // A refusal by the master, or no answer, is the result of the whole call; the client
            // is already disconnected then.
            if (!m || m->getReturnCode() != 0)
                return m;
            auto address = asString(m->getParameterForCode(230));
            EXPECT_EQ(address, host.gameServerAddress().udp);
            if (auto name = asString(m->getParameterForCode(255)))
            {
                // The master's name replaces the one in the request, so a random join, which names
                // no room, still reaches the chosen room.
                game.put(255, str(*name));
                if (roomName)
                    *roomName = *name;
            }
            before = c.responses.size();
            EXPECT_TRUE(c.connectWithToken(address.value_or(""), t));
            EXPECT_TRUE(c.next(231, before));
            // A random join is repeated on the game server as a join.
            return c.call(code == 225 ? 226 : code, game, false);
        }

        std::optional<OperationResponse> create(Client& c, std::string const& name, Hashtable roomProps = {},
                                                std::vector<std::pair<unsigned char, Object>> extra = {})
        {
            Parameters master;
            master.put(255, str(name));
            master.put(250, ValueObject<bool>(true));
            Hashtable listed = roomProps;
            listed.put<unsigned char>(250, stringObjectArray());
            master.put(248, table(listed));
            master.put(232, ValueObject<bool>(true));
            master.put(191, ValueObject<int>(35));
            for (auto const& [k, v] : extra)
                master.put(k, v);
            // One table serves both hops: enter takes the game parameters by value, so writing the
            // room name there leaves the master's table alone.
            return enter(c, 227, master, master);
        }

        std::optional<OperationResponse> join(Client& c, std::string const& name, std::string const& nick,
                                              bool rejoin = false)
        {
            Parameters p;
            p.put(250, ValueObject<bool>(true));
            p.put(255, str(name));
            if (rejoin)
                p.put(215, byte(3));
            // Copied after 215 is set, so both servers see the rejoin; the player's properties go
            // to the game server only.
            Parameters game = p;
            Hashtable player;
            player.put<unsigned char>(255, str(nick));
            game.put(249, table(player));
            return enter(c, 226, p, game);
        }

        static Object stringObjectArray()
        {
            // C++ has no arrays of length zero, so one unused string supplies the pointer and the
            // size 0 makes the list empty.
            JString none[1];
            return ValueObject<JString*>(none, 0);
        }

        Host host;
        std::map<Client*, std::string> tokens;
    };

    // The events of one code that arrived since from.
    inline std::vector<EventData> eventsOf(Client const& c, unsigned char code, std::size_t from = 0)
    {
        // Looks only at events already received and does not service the peer, so pump or idle
        // first.
        std::vector<EventData> out;
        for (std::size_t i = from; i < c.events.size(); ++i)
            if (c.events[i].getCode() == code)
                out.push_back(c.events[i]);
        return out;
    }

    inline Parameters raise(unsigned char code, std::string const& data)
    {
        Parameters p;
        p.put(245, str(data));
        p.put(244, byte(code));
        return p;
    }
} // namespace Kestro::MatchTest
