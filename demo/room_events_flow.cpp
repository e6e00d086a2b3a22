/*
 * Runs two matchmaking clients, ann and bob, against a service started in the same process and
 * checks the events they exchange. Progress happens inside pump(), which services both clients
 * until a condition holds or time runs out. The callbacks of RoomListener set flags and record
 * events, and the conditions read those. The steps build on one another: connect, create, join,
 * raise, leave, disconnect. A failure up to and including the raising of events ends the flow with
 * 1.
 */
#include "demo/room_events_flow.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/ReceiverGroup.h"
#include "roomservice/Matchmaking/Host.h"

namespace Kestro::Demo
{
    namespace
    {
        using Quarnel::Common::Hashtable;
        using Quarnel::Common::JString;
        using Quarnel::Common::Object;

        // The std::string is built before the temporary UTF-8 representation goes away at the end
        // of the statement.
        std::string utf8(JString const& s)
        {
            return s.UTF8Representation().cstr();
        }

        class RoomListener : public Quarnel::Brannic::Listener
        {
        public:
            explicit RoomListener(char const* name) : mName(name) {}
            void debugReturn(int, JString const&) override {}
            void connectionErrorReturn(int code) override { std::printf("  %s: connection error %d\n", mName, code); }
            void clientErrorReturn(int) override {}
            void warningReturn(int) override {}
            void serverErrorReturn(int code) override { std::printf("  %s: server error %d\n", mName, code); }
            void joinRoomEventAction(int nr, Quarnel::Common::JVector<int> const& all,
                                     Quarnel::Brannic::Player const& player) override
            {
                std::printf("  %s: player %d (%s) is in the room, %u player(s) now\n", mName, nr,
                            utf8(player.getName()).c_str(), all.getSize());
            }
            void leaveRoomEventAction(int nr, bool) override { std::printf("  %s: player %d left\n", mName, nr); }
            void customEventAction(int sender, unsigned char code, Object const& content) override
            {
                std::printf("  %s: event %d from player %d: %s\n", mName, static_cast<int>(code), sender,
                            utf8(content.toString()).c_str());
                // Entries read sender/code/content, so event 2 from player 2 starts with 2/2/.
                // has() compares whole entries, so a wrong sender, code or content counts as not
                // received.
                received.push_back(std::to_string(sender) + "/" + std::to_string(code) + "/" +
                                   utf8(content.toString()));
            }
            void connectReturn(int code, JString const&, JString const& region, JString const&) override
            {
                // A nonzero code leaves the flag false, so the flow learns of it when its wait
                // times out.
                connected = code == 0;
                std::printf("  %s: connected (code %d) in region %s\n", mName, code, utf8(region).c_str());
            }
            void disconnectReturn() override { disconnected = true; }
            void leaveRoomReturn(int, JString const&) override {}
            void createRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
            {
                entered(nr, code, "created");
            }
            void joinRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
            {
                entered(nr, code, "joined");
            }

            std::vector<std::string> received;
            bool connected = false;
            bool inRoom = false;
            bool disconnected = false;

        private:
            // Shared end of creating and joining: a code other than 0 means the client is not in
            // the room.
            void entered(int nr, int code, char const* how)
            {
                inRoom = code == 0;
                std::printf("  %s: %s the room on the game server as player %d (code %d)\n", mName, how, nr, code);
            }
            // Kept as a bare pointer, so the name has to outlive the listener; the flow passes
            // string literals.
            char const* mName;
        };

        struct Member
        {
            explicit Member(char const* name) : listener(name), client(listener, L"kestro-demo", L"1.0") {}
            // Declared before client because the client is constructed with it. Members are
            // destroyed in reverse, so the client also goes first.
            RoomListener listener;
            Quarnel::Brannic::Client client;
        };

        // Both clients are serviced in each round, since one's condition can depend on the other's
        // traffic: ann's player count changes when bob joins. A condition that already holds
        // returns at once, without any servicing.
        bool pump(Member& a, Member& b, std::function<bool()> const& done, int timeoutMs)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!done() && std::chrono::steady_clock::now() < end)
            {
                a.client.service();
                b.client.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Asked once more, so a condition met in the last round counts even if the deadline
            // has passed by then.
            return done();
        }

        bool has(RoomListener const& l, std::string const& entry)
        {
            for (auto const& r : l.received)
                if (r == entry)
                    return true;
            return false;
        }
    } // namespace

    int runRoomEventsFlow()
    {
        RoomService::Match::HostConfig config;
        config.regions = {{"eu", 0, false}};
        config.lifetimeMs = 20000;
        RoomService::Match::Host host(config);
        if (!host.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        std::printf("  game server %s\n", host.gameServerAddress().udp.c_str());
        Member ann("ann");
        Member bob("bob");
        for (Member* m : {&ann, &bob})
        {
            JString const user(m == &ann ? L"ann" : L"bob");
            m->client.connect(Quarnel::Brannic::ConnectOptions(Quarnel::Brannic::AuthenticationValues(), user,
                                                               JString(host.nameServerAddress().udp.c_str())));
        }
        if (!pump(ann, bob, [&] { return ann.listener.connected && bob.listener.connected; }, 8000))
        {
            std::printf("  FAILED: the clients did not reach the master server\n");
            return 1;
        }
        ann.client.opCreateRoom(L"demo-room", Quarnel::Brannic::RoomOptions().setMaxPlayers(2));
        // bob joins by name, so the room has to exist first. Creating it also makes ann player 1,
        // the sender number expected below.
        if (!pump(ann, bob, [&] { return ann.listener.inRoom; }, 8000))
        {
            std::printf("  FAILED: ann could not create the room\n");
            return 1;
        }
        bob.client.opJoinRoom(L"demo-room");
        // Before events are raised, ann has to see the second player too; bob's own join result is
        // not enough.
        if (!pump(ann, bob, [&] { return bob.listener.inRoom && ann.client.getCurrentlyJoinedRoom().getPlayerCount() == 2; },
                  8000))
        {
            std::printf("  FAILED: bob could not join the room\n");
            return 1;
        }

        // ann greets everyone else, bob answers the master client only, reliably and then not.
        Object const greeting = Quarnel::Common::ValueObject<JString>(JString(L"hello from ann"));
        Object const answer = Quarnel::Common::ValueObject<int>(42);
        // If ann's raise is refused, the && skips bob's; sent is then false and the wait below is
        // skipped as well.
        bool const sent = ann.client.opRaiseEvent(true, greeting, 1) &&
                          bob.client.opRaiseEvent(false, answer, 2,
                                                  Quarnel::Brannic::RaiseEventOptions().setReceiverGroup(
                                                      Quarnel::Brannic::ReceiverGroup::MASTER_CLIENT));
        // The expected entries go through the same toString() as the received ones, so the test
        // does not depend on how a value is formatted.
        std::string const toBob = "1/1/" + utf8(greeting.toString());
        std::string const toAnn = "2/2/" + utf8(answer.toString());
        if (!sent || !pump(ann, bob, [&] { return has(bob.listener, toBob) && has(ann.listener, toAnn); }, 5000))
        {
            std::printf("  FAILED: the events did not arrive\n");
            return 1;
        }
        // Codes of the server's own events never leave a client.
        if (ann.client.opRaiseEvent(true, greeting, 255))
        {
            std::printf("  FAILED: a reserved event code was raised\n");
            return 1;
        }
        std::printf("  a raise with the server's own code 255 was refused\n");
        bob.client.opLeaveRoom();
        // The results of this wait and the next are not part of the verdict; they give the
        // callbacks time to run before the clients are destroyed.
        pump(ann, bob, [&] { return ann.client.getCurrentlyJoinedRoom().getPlayerCount() == 1; }, 5000);
        ann.client.disconnect();
        bob.client.disconnect();
        pump(ann, bob, [&] { return ann.listener.disconnected && bob.listener.disconnected; }, 5000);
        std::printf("  both clients disconnected\n");
        return 0;
    }
} // namespace Kestro::Demo
