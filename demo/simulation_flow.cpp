#include "demo/simulation_flow.h"

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "roomservice/Simulation/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"

namespace Kestro::Demo
{
    namespace
    {
        using namespace KestroCore;
        using RoomService::SimTestRoom;

        constexpr double FRAME = 1.0 / 60;

        // Two players of one room, each with its simulation client, framed as the engine bridge does.
        struct SimRoom
        {
            SimTestRoom room{7};
            std::vector<SimTestRoom::Session*> sessions;
            std::vector<std::unique_ptr<Client>> clients;

            void frames(int n)
            {
                for (int i = 0; i < n; ++i)
                {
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

        std::string text(Object* o, std::int32_t index, std::int32_t generation)
        {
            StringMessage m;
            char8_t const* t =
                o->ResolveString({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(generation)}, m);
            return t ? std::string(reinterpret_cast<char const*>(t)) : "<status " + std::to_string(m.status) + ">";
        }
    } // namespace

    int runSimulationFlow()
    {
        // The core's warnings and errors only: its info lines would drown the step's own.
        Logger& log = GlobalLogger();
        std::uint8_t const oldMask = log.Mask();
        log.SetMask(static_cast<std::uint8_t>(LogLevel::Warning) | static_cast<std::uint8_t>(LogLevel::Error));
        int const sink = log.AddSink([](LogLevel, std::string_view line)
                                     { std::printf("  [core] %.*s\n", static_cast<int>(line.size()), line.data()); });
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
        if (!b)
        {
            std::printf("  FAILED: client 2 never received object %s\n", ToString(id).c_str());
            return 1;
        }
        std::string const received = text(b, b->words[2], b->words[3]);
        std::printf("  client 2 after %d frames, object %s: words[0..1] = %d %d, string \"%s\"\n", frames,
                    ToString(id).c_str(), b->words[0], b->words[1], received.c_str());
        bool const equal = b->words[0] == w0 && b->words[1] == w1 && received == written;
        bool const owners = authority.IsOwner(a) && !other.IsOwner(b);
        if (!equal || !owners)
        {
            std::printf("  FAILED: %s\n", !equal ? "client 2 holds other values than client 1 wrote"
                                                 : "the state authority is not client 1 alone");
            return 1;
        }
        r.times("now");
        std::printf("  equal to what client 1 wrote; client 1 is the state authority\n");
        return 0;
    }
} // namespace Kestro::Demo
