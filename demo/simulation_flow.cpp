/*
 * Runs two simulation clients in an in-process room on a simulated clock and checks that objects,
 * calls and map changes made on one side show up on the other. Time moves only through the frame
 * loop, in steps of 1/60 s, so the limits on waiting are frame counts and not real time. Each
 * check writes on one client, then runs frames until the other side has the data or the count is
 * used up. The object created by the first client is reused as the target of the call in the
 * second half. Clients must be created, joined to the room and started, in that order, before the
 * frames begin.
 */
#include "demo/simulation_flow.h"

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"

namespace Kestro::Demo
{
    namespace
    {
        using namespace KestroCore;
        using Testkit::SimTestRoom;

        constexpr double FRAME = 1.0 / 60;

        // Two players of one room, each with its simulation client, framed as the engine bridge does.
        struct SimRoom
        {
            // The member order matters: members are destroyed in reverse, so the clients go first,
            // while the room and the sessions they were created on still exist.
            SimTestRoom room{7};
            // Non-owning pointers to the sessions that AddPlayer returned by reference, in the
            // same order as the clients.
            std::vector<SimTestRoom::Session*> sessions;
            std::vector<std::unique_ptr<Client>> clients;

            void frames(int n)
            {
                for (int i = 0; i < n; ++i)
                {
                    // Two passes around the room's step: both clients end their frame first, so
                    // the room advances with the output of both, and then both begin the next
                    // frame with what the room has for them.
                    for (auto& c : clients)
                    {
                        c->UpdateServiceOnly();
                        c->UpdateFrameEnd();
                    }
                    room.Advance(FRAME);
                    for (auto& c : clients)
                        c->UpdateFrameBegin(FRAME);
                }
            }

            // Round trips are timed on the real clock, from a frame's end to the next frame's begin, where
            // the room's answer already waits: the core's 1 ms floor. Network time comes with the room's state.
            void times(char const* when) const
            {
                for (std::size_t i = 0; i < clients.size(); ++i)
                {
                    double const t = clients[i]->NetworkTime();
                    std::printf("  client %zu %s: rtt %.1f ms, network time %.3f s%s\n", i + 1, when,
                                clients[i]->GetRtt() * 1000, t, t == 0 ? " (no state from the room yet)" : "");
                }
            }
        };

        // Resolves a string from the two words that carry its handle. The words are signed, so
        // they are cast back to the handle's unsigned parts. When the string cannot be resolved
        // the result is "<status N>", which lets a caller compare it with the expected text
        // without a null check.
        std::string text(Object* o, std::int32_t index, std::int32_t generation)
        {
            StringMessage m;
            char8_t const* t =
                o->ResolveString({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(generation)}, m);
            return t ? std::string(reinterpret_cast<char const*>(t)) : "<status " + std::to_string(m.status) + ">";
        }
    } // namespace

    namespace
    {
        // Uses the stored length, so the bytes need no terminator.
        std::string bytesText(ByteView v)
        {
            return std::string(reinterpret_cast<char const*>(v.data), v.length);
        }

        // Calls both ways through the room plug-in, then a map the master adds that both clients see.
        int rpcsAndMaps(SimRoom& r, ObjectId id)
        {
            Client& one = *r.clients[0];
            Client& two = *r.clients[1];
            SubscriptionBag bag;  // the handlers below see locals of this step
            std::vector<std::string> atOne, atTwo;
            bag += one.OnRpc.Subscribe(
                [&](Rpc const& rpc)
                {
                    atOne.push_back("call " + std::to_string(rpc.id) + " from player " + std::to_string(rpc.source) +
                                    ": \"" + bytesText(rpc.payload) + "\"");
                    // The owner answers the caller.
                    std::string const reply = "pong";
                    // Addressed to the caller's player number with an empty object id, unlike the
                    // call below, which names an object. The reply string lives until the send on
                    // the next line has returned.
                    Rpc back = one.CreateUserRpc(1025, rpc.source, {}, 0,
                                                 reinterpret_cast<std::uint8_t const*>(reply.data()), reply.size());
                    one.SendUserRpc(back);
                });
            bag += two.OnRpc.Subscribe(
                [&](Rpc const& rpc)
                {
                    atTwo.push_back("call " + std::to_string(rpc.id) + " from player " + std::to_string(rpc.source) +
                                    ": \"" + bytesText(rpc.payload) + "\"");
                });
            std::vector<Rpc> failed;
            // Keeps copies of the failed calls; of these, the id and the flags are read later, not
            // the payload.
            bag += two.OnRpcFailed.Subscribe([&](Rpc const& rpc) { failed.push_back(rpc); });
            std::string const ping = "ping";
            // ObjectOwner together with the object id leaves the choice of receiver to ownership.
            // Client 1 created the object, so the ping is expected there.
            Rpc call = two.CreateUserRpc(1024, PlayerIds::ObjectOwner, id, 0,
                                         reinterpret_cast<std::uint8_t const*>(ping.data()), ping.size());
            // The room has players 1 and 2, so a call to player 9 has no receiver and should come
            // back through OnRpcFailed. It carries no payload: null with length 0.
            Rpc nobody = two.CreateUserRpc(1026, 9, {}, 0, nullptr, 0);
            if (!two.SendUserRpc(call) || !two.SendUserRpc(nobody))
            {
                std::printf("  FAILED: client 2 could not send its calls\n");
                return 1;
            }
            std::printf("  client 2 calls 1024 \"ping\" on the owner of %s, and 1026 on player 9 (not in the room)\n",
                        ToString(id).c_str());
            int frames = 0;
            // Runs until the ping, the pong and the failure have each come in, or for at most 240
            // frames, which are 4 simulated seconds.
            while ((atOne.empty() || atTwo.empty() || failed.empty()) && frames < 240)
            {
                r.frames(1);
                ++frames;
            }
            // The loop stops at one or more of each, while this asks for exactly one, so a call
            // delivered twice is reported as a failure too.
            if (atOne.size() != 1 || atTwo.size() != 1 || failed.size() != 1)
            {
                std::printf("  FAILED: after %d frames client 1 has %zu calls, client 2 %zu calls and %zu failures\n",
                            frames, atOne.size(), atTwo.size(), failed.size());
                return 1;
            }
            std::printf("  client 1 got %s\n  client 2 got %s\n", atOne[0].c_str(), atTwo[0].c_str());
            std::printf("  client 2 was told call %llu failed: flags 0x%x (player missing)\n",
                        static_cast<unsigned long long>(failed[0].id), failed[0].flags);
            // Tests the single bit, so other flags may be set beside it.
            if (!(failed[0].flags & RpcFlags::PlayerMissing))
            {
                std::printf("  FAILED: the failure does not name the missing player\n");
                return 1;
            }

            // One list per client, index 0 for client 1. A notification appends each entry it
            // carries, so being told of the same map twice leaves two entries and fails the size
            // check below.
            std::vector<std::string> seen[2];
            bag += one.OnMapsChanged.Subscribe(
                [&](std::map<std::uint16_t, ByteBuffer> const& t, bool)
                {
                    for (auto const& [seq, data] : t)
                        seen[0].push_back(std::to_string(seq) + " = " + bytesText(data.View()));
                });
            bag += two.OnMapsChanged.Subscribe(
                [&](std::map<std::uint16_t, ByteBuffer> const& t, bool)
                {
                    for (auto const& [seq, data] : t)
                        seen[1].push_back(std::to_string(seq) + " = " + bytesText(data.View()));
                });
            std::string const scene = "res://level_1.tscn";
            std::uint16_t const seq = one.MapChange(reinterpret_cast<std::uint8_t const*>(scene.data()), scene.size());
            std::printf("  client 1 (the master) changes the map to \"%s\": sequence %u\n", scene.c_str(), seq);
            frames = 0;
            while ((seen[0].empty() || seen[1].empty()) && frames < 240)
            {
                r.frames(1);
                ++frames;
            }
            std::string const want = std::to_string(seq) + " = " + scene;
            for (int i = 0; i < 2; ++i)
            {
                if (seen[i].size() != 1 || seen[i][0] != want)
                {
                    std::printf("  FAILED: client %d sees %zu maps after %d frames\n", i + 1, seen[i].size(), frames);
                    return 1;
                }
                std::printf("  client %d sees map %s\n", i + 1, seen[i][0].c_str());
            }
            return 0;
        }
    } // namespace

    int runSimulationFlow()
    {
        // The core's warnings and errors only: its info lines would drown the step's own.
        Logger& log = GlobalLogger();
        // Saved before the mask is changed, so the guard below can put it back.
        std::uint8_t const oldMask = log.Mask();
        log.SetMask(static_cast<std::uint8_t>(LogLevel::Warning) | static_cast<std::uint8_t>(LogLevel::Error));
        // The line is a string_view without a guaranteed terminator, hence the explicit length in
        // the format.
        int const sink = log.AddSink([](LogLevel, std::string_view line)
                                     { std::printf("  [core] %.*s\n", static_cast<int>(line.size()), line.data()); });
        // Restores the logger on each return path. It is declared before the room, so it is
        // destroyed after it, and warnings raised while the clients shut down still reach the
        // sink.
        struct Restore
        {
            Logger& log;
            int sink;
            std::uint8_t mask;
            ~Restore()
            {
                log.RemoveSink(sink);
                log.SetMask(mask);
            }
        } const restore{log, sink, oldMask};

        SimRoom r;
        // Set before the clients start, because Start takes its settings from the room properties.
        r.room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30,"RoomSendRate":30})"));
        for (int player = 1; player <= 2; ++player)
        {
            SimTestRoom::Session& s = r.room.AddPlayer(player);
            auto created = Client::Create(s);
            if (!std::holds_alternative<std::unique_ptr<Client>>(created))
            {
                std::printf("  FAILED: no simulation client for player %d\n", player);
                return 1;
            }
            r.sessions.push_back(&s);
            r.clients.push_back(std::move(std::get<std::unique_ptr<Client>>(created)));
        }
        // Joins come after both clients have been created on their sessions, and before Start,
        // which needs the room.
        for (auto* s : r.sessions)
            r.room.Join(*s);
        for (std::size_t i = 0; i < r.clients.size(); ++i)
        {
            if (!r.clients[i]->Start())
            {
                std::printf("  FAILED: client %zu did not start from the room properties\n", i + 1);
                return 1;
            }
        }
        std::printf("  in-process room, 2 players, client and room send rate 30/s\n");

        // 60 steps of 1/60 s add one second, so the room clock goes from 1 s to about 2 s.
        r.frames(60);
        std::printf("  60 frames of 1/60 s, room clock now %.3f s (it starts at 1 s)\n", r.room.Now());
        r.times("after 60 frames");

        Client& authority = *r.clients[0];
        Client& other = *r.clients[1];
        ObjectRoot* a = authority.CreateObject(6, {42, 6}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        if (!a)
        {
            std::printf("  FAILED: the authority could not create an object\n");
            return 1;
        }
        std::string const written = "hello, room";
        // The object's words carry the string as a handle: its index goes into word 2 and its
        // generation into word 3, and the reader resolves the text from these two.
        StringHandle const h = a->AddString(reinterpret_cast<char8_t const*>(written.c_str()));
        std::int32_t const w0 = 123456, w1 = -7;
        a->words[0] = w0;
        a->words[1] = w1;
        a->words[2] = static_cast<std::int32_t>(h.index);
        a->words[3] = static_cast<std::int32_t>(h.generation);
        ObjectId const id = a->id;
        std::printf("  client 1 created object %s: words[0..1] = %d %d, string \"%s\"\n", ToString(id).c_str(), w0,
                    w1, written.c_str());

        // Up to two seconds of frames: on this lossless room it takes a few send ticks.
        ObjectRoot* b = nullptr;
        int frames = 0;
        // Looks the object up anew in each pass and leaves it in b for the code after the loop.
        // The null test comes first, so the words are read only once the object exists. If the
        // words are there but the string is not, the status text differs from the expected one and
        // the wait goes on.
        auto arrived = [&]
        {
            b = other.FindObjectRoot(id);
            return b && b->words[0] == w0 && text(b, b->words[2], b->words[3]) == written;
        };
        while (!arrived() && frames < 120)
        {
            r.frames(1);
            ++frames;
        }
        // Covers only an object that was not found. One that arrived with wrong or incomplete
        // values passes here and fails the comparison below.
        if (!b)
        {
            std::printf("  FAILED: client 2 never received object %s\n", ToString(id).c_str());
            return 1;
        }
        std::string const received = text(b, b->words[2], b->words[3]);
        std::printf("  client 2 after %d frames, object %s: words[0..1] = %d %d, string \"%s\"\n", frames,
                    ToString(id).c_str(), b->words[0], b->words[1], received.c_str());
        // Word 1 is compared here for the first time; the wait above looked at word 0 and the
        // string.
        bool const equal = b->words[0] == w0 && b->words[1] == w1 && received == written;
        // Ownership has to be exclusive: client 1 must hold it and client 2 must not hold it on
        // its own copy.
        bool const owners = authority.IsOwner(a) && !other.IsOwner(b);
        if (!equal || !owners)
        {
            std::printf("  FAILED: %s\n", !equal ? "client 2 holds other values than client 1 wrote"
                                                 : "the state authority is not client 1 alone");
            return 1;
        }
        r.times("now");
        std::printf("  equal to what client 1 wrote; client 1 is the state authority\n");
        return rpcsAndMaps(r, id);
    }
} // namespace Kestro::Demo
