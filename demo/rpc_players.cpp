#include "demo/rpc_players.h"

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
#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_registry.h"
#include "src/kestro_rpc_result.h"
#include "src/kestro_rpc_serializer.h"
#include "src/register_types.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <kestro_standin/host.hpp>

namespace
{
    namespace
    {
        using namespace godot;

        std::string text(Variant const& value) { return String(value).utf8().get_data(); }

        // Joins with commas: an array of "ann" and 1 becomes ann, 1.
        std::string arguments(Array const& args)
        {
            std::string out;
            for (int64_t i = 0; i < args.size(); ++i)
                out += (i ? ", " : "") + text(args[i]);
            return out;
        }
    } // namespace

}

int run_rpc_players()
{
    using namespace godot;
    using namespace SorvicCore::Matchmaking;
    namespace RoomService = ::Kestro::RoomService;
    {
        RoomService::Match::HostConfig config;
        config.lifetimeMs = 20000;
        config.roomPlugins = RoomService::SimRoomPluginFactory();
        RoomService::Match::Host service(config);
        if (!service.start())
        {
            std::printf("  FAILED: the matchmaking roles cannot bind 127.0.0.1\n");
            return 1;
        }
        // Both players use this one address: player 1 through the project setting, player 2
        // through connect_local.
        const std::string master_server = service.masterAddress().udp;
        kestro_standin::Host engine;
        // The settings are placed before load() and start(), so they are there when the extension
        // comes up.
        engine.project_settings().set_setting("kestro/connection/app_id", "demo-app");
        engine.project_settings().set_setting("kestro/connection/mode", 1);
        engine.project_settings().set_setting("kestro/connection/local_server_address", String::utf8(master_server.c_str()));
        engine.project_settings().set_setting("kestro/debug/log_level", 2);
        if (!engine.load(&kestro_init))
        {
            std::printf("  FAILED: the extension did not load\n");
            return 1;
        }
        engine.start();
        Object* kestro = Engine::get_singleton()->get_singleton("Kestro");

        // The first player's receiver: a script with two annotated methods.
        std::vector<std::string> seen;
        Ref<Script> script;
        script.instantiate();
        script->set_path("res://lobby.gd");
        Dictionary rpc_config;
        Dictionary any_peer;
        // greet is called by the other player and so gets an RPC mode; greet_failed is reached
        // through on_fail and gets none.
        any_peer["rpc_mode"] = int64_t(KestroRpcRegistry::RPC_MODE_ANY_PEER);
        rpc_config["greet"] = any_peer;
        script->_standin_set_rpc_config(rpc_config);
        // The 2 matches greet's two arguments, as the 4 does for greet_failed. The info is fetched
        // inside the method, where it gives the sender and target of the call being run.
        script->_standin_add_method("greet", 2, [&](Object*, Array const& args) {
            const Ref<KestroRpcInfo> info = kestro->call("get_rpc_info");
            const std::string line = "player 1 runs greet(" + arguments(args) + ") from player " + std::to_string(info->get_sender()) +
                                     ", target " + std::to_string(info->get_target());
            std::printf("  %s\n", line.c_str());
            seen.push_back(line);
            return Variant();
        });
        script->_standin_add_method("greet_failed", 4, [&](Object*, Array const& args) {
            const std::string line = "player 1 hears the call failed: flags " + text(args[0]) + ", target " + text(args[1]) +
                                     ", origin " + text(args[2]) + ", attempts " + text(args[3]);
            std::printf("  %s\n", line.c_str());
            seen.push_back(line);
            return Variant();
        });
        Node* lobby = memnew(Node);
        // This name under the tree's root makes the path /root/Lobby, one of the inputs of the
        // call id computed below.
        lobby->set_name("Lobby");
        lobby->set_script(script);
        engine.tree()->get_root()->add_child(lobby);
        kestro->call("register_broadcast_receiver", lobby);

        // The second player: its own session and simulation client.
        KestroMatchmaker bob;
        bob.initialize("demo-app", "1.0");
        std::unique_ptr<KestroCore::SorvicSessionSlice> bob_slice;
        std::unique_ptr<KestroCore::Client> bob_sim;
        SorvicCore::Common::SubscriptionBag bob_bag;
        // Tells until() whom to drive: the matchmaker up to Start(), the simulation client
        // afterwards. bob_sim is null at first, so the flag must not be set before the client
        // exists.
        bool bob_started = false;
        // Gives up after 20 seconds. Each round steps the engine for player 1, then services
        // player 2, and asks done() after both have moved.
        auto until = [&](std::function<bool()> const& done) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end)
            {
                engine.step(0.0, 1, 1.0 / 60.0);
                if (bob_started)
                {
                    bob_sim->UpdateServiceOnly();
                    bob_sim->UpdateFrameEnd();
                    bob_sim->UpdateFrameBegin(1.0 / 60.0);
                }
                else
                    bob.service();
                if (done())
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        };
        int failures = 0;
        // Returns ok so that a set-up step can end the run at once, while a failed call further
        // down adds to failures and lets the rest go on.
        auto check = [&](bool ok, char const* what) {
            if (!ok)
            {
                std::printf("  FAILED: %s\n", what);
                ++failures;
            }
            return ok;
        };

        kestro->call("connect_to_tarvex", String("ann"));
        if (!check(until([&] { return bool(kestro->call("is_connected_to_tarvex")); }), "player 1 connects"))
            return 1;
        kestro->call("create_room", String("rpc-demo"));
        // The id has to be 1, because player 2 addresses its call to that number.
        if (!check(until([&] { return bool(kestro->call("is_in_room")) && int64_t(kestro->call("get_local_player_id")) == 1; }), "player 1 creates the room"))
            return 1;
        bob.connect_local(master_server, "bob", AuthenticationValues());
        if (!check(until([&] { return bob.get_state() == KestroMatchmaker::State::Connected; }), "player 2 connects"))
            return 1;
        // The slice is built on the matchmaker's own connection and the simulation client on the
        // slice, so each has to outlive the one built on it.
        bob_slice = std::make_unique<KestroCore::SorvicSessionSlice>(*bob.rtc->GetSorvicClient());
        auto created = KestroCore::Client::Create(*bob_slice);
        if (!check(std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created), "player 2 makes its simulation client"))
            return 1;
        bob_sim = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
        // Subscribed before joining, so that the first call is not missed. Player 2 has no script
        // behind the call, so the handler unpacks the payload itself and prints the numeric id.
        bob_bag += bob_sim->OnRpc.Subscribe([&](KestroCore::Rpc const& rpc) {
            const Array args = KestroRpcSerializer::deserialize(rpc.payload.data, rpc.payload.length, nullptr);
            const std::string line = "player 2 receives call " + std::to_string(rpc.id) + "(" + arguments(args) + ") from player " +
                                     std::to_string(rpc.source) + ", target " + std::to_string(rpc.target);
            std::printf("  %s\n", line.c_str());
            seen.push_back(line);
        });
        bob.join_room("rpc-demo", JoinRoomOptions(), MatchmakingOptions());
        // Start() is reached after a successful join; a failed join returns before it.
        if (!check(until([&] { return bob.get_state() == KestroMatchmaker::State::InRoom; }), "player 2 joins") || !bob_sim->Start())
            return 1;
        bob_started = true;
        if (!check(until([&] { return bob_sim->LocalPlayerId() == 2; }), "player 2 starts its simulation"))
            return 1;

        // Script path, method and node path have to equal those given to the lobby above, since
        // the id that player 2 sends is computed from them.
        const uint64_t greet = KestroRpcRegistry::compute_id("res://lobby.gd", "greet", NodePath("/root/Lobby"));
        std::printf("  player 1: rpc(greet, \"ann\", 1)\n");
        kestro->call("rpc", Callable(lobby, "greet"), String("ann"), 1);
        check(until([&] { return seen.size() >= 1; }), "player 2 receives the broadcast");

        std::printf("  player 2: calls greet(\"bob\", 2) on player 1\n");
        Array back;
        back.push_back(String("bob"));
        back.push_back(2);
        // The call is built from a pointer into payload, which therefore stays in scope until
        // after the send.
        const PackedByteArray payload = KestroRpcSerializer::serialize(back, nullptr);
        KestroCore::Rpc call = bob_sim->CreateUserRpc(greet, 1, {}, 0, payload.ptr(), static_cast<size_t>(payload.size()));
        check(bob_sim->SendUserRpc(call), "player 2 sends");
        check(until([&] { return seen.size() >= 2; }), "player 1 runs the call");

        std::printf("  player 1: rpc_to_player(2, greet, \"ann\", 3)\n");
        kestro->call("rpc_to_player", 2, Callable(lobby, "greet"), String("ann"), 3);
        check(until([&] { return seen.size() >= 3; }), "player 2 receives the call for it");

        std::printf("  player 1: rpc_to_player(9, greet, \"nobody\", 4).on_fail(greet_failed)\n");
        // Players 1 and 2 are the whole room, so 9 reaches nobody. The failure handler is attached
        // before the engine is stepped again.
        const Ref<KestroRpcResult> absent = kestro->call("rpc_to_player", 9, Callable(lobby, "greet"), String("nobody"), 4);
        if (check(absent.is_valid(), "the call to an absent player gives a result"))
            absent->on_fail(Callable(lobby, "greet_failed"));
        check(until([&] { return seen.size() >= 4; }), "the call to an absent player comes back");
        // Asking for exactly four entries also catches a call that has run twice by now. The size
        // is tested first, since seen[3] needs a fourth entry.
        check(seen.size() == 4 && seen[3].find("flags 36") != std::string::npos, "the failure carries the missing-player bit");

        // Taken down from the top: the subscription, the client it listens to, then the slice
        // under that client. The service was declared first and so outlives them.
        bob_bag.UnsubscribeAll();
        bob_sim.reset();
        bob_slice.reset();
        kestro->call("disconnect_from_tarvex");
        engine.stop();
        return failures == 0 ? 0 : 1;
    }
}
