/*
 * Runs two simulation clients over real session clients and a matchmaking host in the same
 * process, and checks that an object and a call with its answer cross between them. Each player is
 * a stack of three layers: a session client, a slice wrapped around it, and a simulation client
 * created on the slice. Every wait goes through one frame loop on the real clock, which drives the
 * simulation clients and so also carries the connect, create and join operations. The simulations
 * are started only when both players see two people in the room. Teardown runs in the opposite
 * direction, with the simulation clients dropped first.
 */
#include "demo/simulation_session_flow.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/Simulation/SimRoomPlugin.h"
#include "session/SorvicClient.h"
#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"

namespace Kestro::Demo
{
    namespace
    {
        using namespace SorvicCore::Matchmaking;

        std::string text(std::u8string_view s) { return std::string(s.begin(), s.end()); }

        // The order of the members follows their dependencies: the slice refers to the session and
        // the simulation client to the slice. Destruction in reverse order takes the simulation
        // client first.
        struct Player
        {
            std::unique_ptr<SorvicClient> session;
            std::unique_ptr<KestroCore::SorvicSessionSlice> slice;
            std::unique_ptr<KestroCore::Client> sim;
        };

        // Frames as the engine bridge drives them, on the real clock, until done() or the deadline.
        bool framesUntil(std::vector<Player>& players, std::function<bool()> const& done, int timeoutMs)
        {
            // Reset on each call, so time spent between two waits does not enter the first frame's
            // delta.
            auto last = std::chrono::steady_clock::now();
            auto const end = last + std::chrono::milliseconds(timeoutMs);
            while (!done() && std::chrono::steady_clock::now() < end)
            {
                // No session is serviced directly in this loop. Session tasks are awaited through
                // these frame calls, which therefore run before the simulation clients are started
                // as well.
                for (auto& p : players)
                {
                    p.sim->UpdateServiceOnly();
                    p.sim->UpdateFrameEnd();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                auto const now = std::chrono::steady_clock::now();
                // The real time since the previous pass, covering the sleep and the work of both
                // clients, so it is at least about 0.002 s. Both clients get the same value.
                double const dt = std::chrono::duration<double>(now - last).count();
                last = now;
                for (auto& p : players)
                    p.sim->UpdateFrameBegin(dt);
            }
            return done();
        }

        // Returns true on an error and prints it, so a caller can join it with a timeout test in
        // one condition. T is deduced from the operation's error type.
        template <typename T> bool failed(std::variant<Room, SorvicCore::Common::Error<T>> const& r, char const* what)
        {
            if (r.index() == 0)
                return false;
            std::printf("  FAILED: %s: error %d: %s\n", what, static_cast<int>(std::get<1>(r).Code),
                        text(std::get<1>(r).Message).c_str());
            return true;
        }
    } // namespace

    int runSimulationSessionFlow()
    {
        using namespace KestroCore;
        RoomService::Match::HostConfig config;
        config.lifetimeMs = 20000;
        // Gives the host's rooms the simulation plug-in; it has to be in the configuration before
        // the host is built from it.
        config.roomPlugins = RoomService::SimRoomPluginFactory();
        RoomService::Match::Host host(config);
        if (!host.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        // Sized once and not grown afterwards, so the references taken to its elements and to the
        // vector itself stay valid.
        std::vector<Player> players(2);
        char const* const names[] = {"ann", "bob"};
        for (std::size_t i = 0; i < players.size(); ++i)
        {
            ClientConstructOptions construct;
            construct.AppId = u8"kestro-demo-application";
            construct.AppVersion = u8"1.0";
            Player& p = players[i];
            p.session = std::make_unique<SorvicClient>(construct);
            p.slice = std::make_unique<SorvicSessionSlice>(*p.session);
            auto created = Client::Create(*p.slice);
            if (!std::holds_alternative<std::unique_ptr<Client>>(created))
            {
                std::printf("  FAILED: no simulation client for %s\n", names[i]);
                return 1;
            }
            p.sim = std::move(std::get<std::unique_ptr<Client>>(created));
        }
        // The simulation clients drop their subscriptions before the session clients go.
        struct DropSims
        {
            // Clears the simulation clients of all players before any session client is destroyed.
            // The member order alone guarantees this within one player, but not across two: one
            // player's session would go while the other's simulation client was still alive. The
            // guard is declared after the vector, so it runs first.
            std::vector<Player>& players;
            ~DropSims()
            {
                for (auto& p : players)
                    p.sim.reset();
            }
        } const drop{players};

        for (std::size_t i = 0; i < players.size(); ++i)
        {
            ConnectOptions o;
            // Copies exactly three characters, which fits "ann" and "bob"; a name of another
            // length needs this changed.
            o.Username = std::u8string(names[i], names[i] + 3);
            o.AuthValues.UserId = o.Username;
            std::string const address = host.nameServerAddress().udp;
            o.ServerAddress = std::u8string(address.begin(), address.end());
            auto task = players[i].session->Connect(o);
            // The result is an optional error, so a set value means the connect failed. It is read
            // only once the task is ready, because a timeout ends the condition first.
            if (!framesUntil(players, [&] { return task.IsReady(); }, 8000) || task.GetResult())
            {
                std::printf("  FAILED: %s did not connect\n", names[i]);
                return 1;
            }
        }
        CreateRoomOptions options;
        options.CustomProperties.Set(u8"kestro_config", std::u8string(u8R"({"ClientSendRate":30,"RoomSendRate":30})"));
        auto create = players[0].session->CreateRoom(u8"simulation", options);
        // The same short circuit: the result is looked at only after the task has finished.
        if (!framesUntil(players, [&] { return create.IsReady(); }, 8000) || failed(create.GetResult(), "CreateRoom"))
            return 1;
        auto join = players[1].session->JoinRoom(u8"simulation", JoinRoomOptions{});
        if (!framesUntil(players, [&] { return join.IsReady(); }, 8000) || failed(join.GetResult(), "JoinRoom"))
            return 1;
        // The creator learns of the joiner by an event that may come after the joiner's answer.
        auto bothSeeTwo = [&]
        {
            for (auto& p : players)
            {
                // Without a current room the answer is false, so the wait goes on until both
                // slices report one with two players.
                auto room = p.slice->GetCurrentRoom();
                if (!room || room->GetPlayerCount() != 2)
                    return false;
            }
            return true;
        };
        if (!framesUntil(players, bothSeeTwo, 8000))
        {
            std::printf("  FAILED: the two players did not both see a room of two\n");
            return 1;
        }
        for (std::size_t i = 0; i < players.size(); ++i)
        {
            auto room = players[i].slice->GetCurrentRoom();
            std::printf("  %s: state %d, player %d, master %d, %d players\n", names[i], players[i].slice->GetState(),
                        players[i].slice->GetLocalPlayerNumber(), room ? room->GetMasterClientId() : 0,
                        room ? room->GetPlayerCount() : 0);
            // Reached after both players have joined, because Start reads its settings from the
            // room's properties.
            if (!players[i].sim->Start())
            {
                std::printf("  FAILED: %s's simulation client did not start from the room properties\n", names[i]);
                return 1;
            }
        }

        Client& one = *players[0].sim;
        Client& two = *players[1].sim;
        ObjectRoot* a = one.CreateObject(6, {42, 6}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        if (!a)
        {
            std::printf("  FAILED: ann could not create an object\n");
            return 1;
        }
        a->words[0] = 2024;
        a->words[1] = -12;
        ObjectId const id = a->id;
        ObjectRoot* b = nullptr;
        bool const arrived = framesUntil(
            players,
            [&]
            {
                // Stores the object found in this pass. No frame runs between the successful test
                // and the print below, so the pointer is still the one just checked. Both words
                // are compared, so an object whose values have not all arrived keeps the wait
                // going.
                b = two.FindObjectRoot(id);
                return b && b->words[0] == 2024 && b->words[1] == -12;
            },
            5000);
        if (!arrived)
        {
            std::printf("  FAILED: bob never received object %s\n", ToString(id).c_str());
            return 1;
        }
        std::printf("  over the session clients: bob sees object %s with words[0..1] = %d %d\n", ToString(id).c_str(),
                    b->words[0], b->words[1]);

        std::vector<std::string> atOne, atTwo;
        // Declared after the two lists its handlers write to and after the guard, so it is
        // destroyed before the lists and before the simulation clients are dropped.
        SubscriptionBag bag;
        bag += one.OnRpc.Subscribe(
            [&](Rpc const& rpc)
            {
                // Copies the payload by its length; the list then owns the text after the handler
                // has returned.
                atOne.emplace_back(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length);
                std::string const reply = "pong";
                Rpc back = one.CreateUserRpc(1025, rpc.source, {}, 0,
                                             reinterpret_cast<std::uint8_t const*>(reply.data()), reply.size());
                one.SendUserRpc(back);
            });
        bag += two.OnRpc.Subscribe(
            [&](Rpc const& rpc) { atTwo.emplace_back(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length); });
        std::string const ping = "ping";
        // Sent to the owner of the object, which is ann as its creator. Her handler answers with
        // 1025 to the source of the call, so bob's list fills from the reply.
        Rpc call = two.CreateUserRpc(1024, PlayerIds::ObjectOwner, id, 0,
                                     reinterpret_cast<std::uint8_t const*>(ping.data()), ping.size());
        if (!two.SendUserRpc(call))
        {
            std::printf("  FAILED: bob could not send his call\n");
            return 1;
        }
        // The elements are compared only when both lists have an entry: on a timeout the first
        // part is already true and the indexing is skipped.
        if (!framesUntil(players, [&] { return !atOne.empty() && !atTwo.empty(); }, 5000) || atOne[0] != "ping" ||
            atTwo[0] != "pong")
        {
            std::printf("  FAILED: the calls did not arrive as sent (%zu at ann, %zu at bob)\n", atOne.size(),
                        atTwo.size());
            return 1;
        }
        std::printf("  over the session clients: ann got call 1024 \"%s\", bob got the answer \"%s\"\n",
                    atOne[0].c_str(), atTwo[0].c_str());
        return 0;
    }
} // namespace Kestro::Demo
