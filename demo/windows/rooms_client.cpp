// The main job's Windows rooms step, run under wine against the native room service's matchmaking
// roles with the simulation plug-in: two players meet in a room through the session layer over
// reliable UDP and over TCP and trade a room event, then, over UDP, share a simulated object and
// a call with its answer. Exits 0 when every step worked.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "session/SorvicClient.h"
#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"

using namespace SorvicCore::Matchmaking;

namespace
{
    // Bytes are copied one for one and nothing is transcoded, so the input must already be UTF-8.
    std::u8string u8(std::string const& s) { return std::u8string(s.begin(), s.end()); }
    std::string text(std::u8string const& s) { return std::string(s.begin(), s.end()); }

    // Each member is built from the one above it: the slice takes *session and the client takes
    // *slice. Members are destroyed in reverse order, so the client goes first and the session
    // last; keep this declaration order.
    struct Player
    {
        std::unique_ptr<SorvicClient> session;
        std::unique_ptr<KestroCore::SorvicSessionSlice> slice;
        std::unique_ptr<KestroCore::Client> sim;
    };

    // Frames until done(), at most about 20 s of frames.
    bool until(std::vector<Player*> const& players, std::function<bool()> const& done)
    {
        auto last = std::chrono::steady_clock::now();
        // The limit counts passes, not time: 20000 passes with a sleep of 1 ms or more in each.
        for (int i = 0; i < 20000; ++i)
        {
            // Both players run on this one thread, so even a wait for one player's result must
            // keep servicing the other. The loop starts with the end of a frame; the matching
            // begin comes at the bottom, once the sleep has given it a dt.
            for (Player* p : players)
            {
                p->sim->UpdateServiceOnly();
                p->sim->UpdateFrameEnd();
            }
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto const now = std::chrono::steady_clock::now();
            double const dt = std::chrono::duration<double>(now - last).count();
            last = now;
            for (Player* p : players)
                p->sim->UpdateFrameBegin(dt);
        }
        // The last pass ended with UpdateFrameBegin, after its own check, so the condition gets
        // one more look before the wait counts as failed.
        return done();
    }

    // Builds the chain session, slice, client without connecting anything. On false the player
    // still holds its session and slice but has no client, so it must not be passed to until(),
    // which dereferences sim.
    bool make(Player& p, ConnectionProtocol protocol)
    {
        ClientConstructOptions o;
        o.AppId = u8"windows-demo";
        o.AppVersion = u8"1.0";
        o.ConnectionProtocol = protocol;
        p.session = std::make_unique<SorvicClient>(o);
        p.slice = std::make_unique<KestroCore::SorvicSessionSlice>(*p.session);
        auto created = KestroCore::Client::Create(*p.slice);
        // Create returns a variant, and whatever is not the client alternative is treated as a
        // failure.
        if (!std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created))
            return false;
        p.sim = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
        return true;
    }

    // Connects both, a creates the room and b joins it; false with a line on the first failure.
    bool meet(Player& a, Player& b, std::string const& nameServer, std::u8string const& room, bool sim)
    {
        // Players connect one after the other, yet both are pumped in each wait, so the first
        // stays serviced while the second connects.
        for (Player* p : {&a, &b})
        {
            ConnectOptions o;
            o.Username = p == &a ? u8"ann" : u8"bob";
            o.AuthValues.UserId = o.Username;
            o.ServerAddress = u8(nameServer);
            // No background thread is asked for, so progress depends on the frames that until()
            // runs.
            o.UseBackgroundSendReceiveThread = false;
            auto task = p->session->Connect(o);
            // The result is read only after IsReady(), because || stops at a timeout. A result
            // that holds a value is the error case here; an empty one means connected.
            if (!until({&a, &b}, [&] { return task.IsReady(); }) || task.GetResult().has_value())
            {
                std::printf("  FAILED: connect through the name server %s\n", nameServer.c_str());
                return false;
            }
        }
        std::printf("  both players connected through the name server and authenticated\n");
        CreateRoomOptions options;
        // The configuration travels with the create request, so it has to be set before
        // CreateRoom. Only simulationFlow asks for it.
        if (sim)
            options.CustomProperties.Set(u8"kestro_config",
                                         std::u8string(u8R"({"ClientSendRate":30,"RoomSendRate":30})"));
        auto create = a.session->CreateRoom(room, options);
        // Alternative 0 of the result is success; another index is treated as an error.
        if (!until({&a, &b}, [&] { return create.IsReady(); }) || create.GetResult().index() != 0)
        {
            std::printf("  FAILED: create room\n");
            return false;
        }
        auto join = b.session->JoinRoom(room, JoinRoomOptions{});
        // The join finishing on b does not mean that a has heard of it, so a second wait runs
        // until a's own view of the room counts 2 players. The room pointer is tested first
        // because it may still be null.
        if (!until({&a, &b}, [&] { return join.IsReady(); }) || join.GetResult().index() != 0 ||
            !until({&a, &b}, [&] { return a.slice->GetCurrentRoom() && a.slice->GetCurrentRoom()->GetPlayerCount() == 2; }))
        {
            std::printf("  FAILED: join room\n");
            return false;
        }
        std::printf("  room \"%s\" created on the game server, the second player joined: 2 players\n",
                    text(room).c_str());
        return true;
    }

    // Runs one protocol from construction to a delivered event. Both players live in this scope,
    // so the next flow starts with fresh sessions.
    bool roomFlow(char const* label, ConnectionProtocol protocol, std::string const& nameServer)
    {
        std::printf("\n== %s\n", label);
        Player a, b;
        // The room name differs by protocol, so the UDP and TCP runs do not meet in the same room.
        // The first step that fails skips the rest.
        if (!make(a, protocol) || !make(b, protocol) ||
            !meet(a, b, nameServer, protocol == ConnectionProtocol::Tcp ? u8"demo-tcp" : u8"demo-udp", false))
            return false;
        // The handler below captures got and sender by reference; declared before sub, they
        // outlive it.
        std::vector<std::uint8_t> got;
        std::int32_t sender = -1;
        // The subscription is made before the event is sent, so the event cannot arrive while
        // there is no handler.
        KestroCore::Subscription sub = b.slice->SubscribeEventBytes(
            40, 40, [&](std::uint8_t, std::int32_t from, std::span<std::uint8_t const> bytes)
            {
                // The span is only a view of the bytes, so they are copied for the checks made
                // after the callback.
                got.assign(bytes.begin(), bytes.end());
                sender = from;
            });
        std::uint8_t const payload[] = {1, 2, 3, 4};
        KestroCore::EventOptions reliable;
        reliable.reliable = true;
        // Four conditions in order: the send is accepted, something arrives, it is 4 bytes long,
        // and it came from a's player number. The initial sender of -1 stands for nothing
        // received.
        bool const ok = a.slice->SendEvent(40, payload, reliable) &&
                        until({&a, &b}, [&] { return !got.empty(); }) && got.size() == 4 &&
                        sender == a.slice->GetLocalPlayerNumber();
        std::printf("  room event 40 with 4 bytes: %s\n", ok ? "received from the sender" : "FAILED");
        return ok;
    }

    bool simulationFlow(std::string const& nameServer)
    {
        std::printf("\n== Simulation over the session layer, through the room's plug-in\n");
        Player a, b;
        if (!make(a, ConnectionProtocol::Udp) || !make(b, ConnectionProtocol::Udp) ||
            !meet(a, b, nameServer, u8"demo-sim", true))
            return false;
        // Both clients start only after meet() has put the two players in the room.
        if (!a.sim->Start() || !b.sim->Start())
        {
            std::printf("  FAILED: the simulation did not start\n");
            return false;
        }
        using namespace KestroCore;
        ObjectRoot* made = a.sim->CreateObject(6, {42, 6}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        if (!made)
            return false;
        // Written before the next frame runs. The wait below looks for this value on b, so finding
        // the object alone is not enough.
        made->words[0] = 2026;
        ObjectId const id = made->id;
        bool ok = until({&a, &b},
                        [&]
                        {
                            // The lookup is repeated in each pass, since b has no such object
                            // until it has been replicated, and null simply means keep waiting.
                            ObjectRoot* seen = b.sim->FindObjectRoot(id);
                            return seen && seen->words[0] == 2026;
                        });
        std::printf("  object created by the first player: %s\n", ok ? "replicated to the second" : "FAILED");
        std::string atA, atB;
        SubscriptionBag bag;
        // The first player's half of the call: it records the payload, then answers whoever sent
        // it. The answer has its own number, 1025 against 1024 for the call. The strings are
        // declared before the bag, so they outlive the handlers that capture them.
        bag += a.sim->OnRpc.Subscribe(
            [&](Rpc const& rpc)
            {
                atA.assign(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length);
                // Kept in a named local so the bytes behind the pointer stay alive until
                // SendUserRpc has returned.
                std::string const reply = "pong";
                Rpc back = a.sim->CreateUserRpc(1025, rpc.source, {}, 0,
                                                reinterpret_cast<std::uint8_t const*>(reply.data()), reply.size());
                a.sim->SendUserRpc(back);
            });
        bag += b.sim->OnRpc.Subscribe(
            [&](Rpc const& rpc) { atB.assign(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length); });
        std::string const ping = "ping";
        // Addressed to the owner of the object, not to a player number. The first player created
        // the object, so its handler is the one expected to answer.
        Rpc call = b.sim->CreateUserRpc(1024, PlayerIds::ObjectOwner, id, 0,
                                        reinterpret_cast<std::uint8_t const*>(ping.data()), ping.size());
        // Without a replicated object no call is sent. Waiting for atB alone is enough, because
        // the answer is sent only after atA has been filled.
        bool const called = ok && b.sim->SendUserRpc(call) && until({&a, &b}, [&] { return !atB.empty(); }) &&
                            atA == "ping" && atB == "pong";
        std::printf("  call to the object's owner: %s\n", called ? "\"ping\" answered with \"pong\"" : "FAILED");
        bag.UnsubscribeAll();
        return ok && called;
    }
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string udp, tcp;
    // Arguments are read in pairs of option and value. The test i + 1 < argc guarantees a value,
    // so a lone last argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string const a = argv[i];
        (a == "--tcp" ? tcp : udp) = argv[i + 1];
    }
    // Exit code 2 marks wrong usage, apart from 1 for a failed step.
    if (udp.empty() || tcp.empty())
    {
        std::fprintf(stderr, "usage: kestro-rooms-windows --udp HOST:PORT --tcp HOST:PORT (the name server's)\n");
        return 2;
    }
    // The operator is & and not &&, so a failed flow does not keep the others from running and
    // each prints its own result.
    bool const ok = roomFlow("Matchmaking and the session layer over reliable UDP", ConnectionProtocol::Udp, udp) &
                    roomFlow("Matchmaking and the session layer over TCP", ConnectionProtocol::Tcp, tcp) &
                    simulationFlow(udp);
    std::printf("\n%s\n", ok ? "kestro-rooms-windows: every step worked" : "kestro-rooms-windows: FAILED");
    return ok ? 0 : 1;
}
