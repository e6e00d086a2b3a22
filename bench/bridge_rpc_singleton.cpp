#include "bench/bridge_rpc_singleton.h"

#include "simulation/Client.h"
#include "src/kestro.h"
#include "src/kestro_rpc_registry.h"
#include "src/kestro_rpc_serializer.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <vector>

// Puts a simulation client into the singleton, as a joined room would.
struct KestroTestAccess {
    // Sets the client and the state flags directly, so no connection or matchmaking has to run
    // first.
    static void enter_room(Kestro &p_kestro, std::unique_ptr<KestroCore::Client> p_client)
    {
        p_kestro.client = std::move(p_client);
        p_kestro.kestro_running = true;
        p_kestro.singleplayer = false;
        p_kestro.processing = true;
    }
    static void leave_room(Kestro &p_kestro)
    {
        // The waiting callbacks hold Callables on the lobby node, so they are dropped here, while
        // the host is still running.
        p_kestro.rpc_fail_callbacks.clear();
        p_kestro.client.reset();
        p_kestro.kestro_running = false;
        p_kestro.processing = false;
    }
};

namespace bridge_rpc_bench
{
namespace
{
using namespace godot;

struct State {
    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    Node *lobby = nullptr;
    uint64_t hit = 0;
    Array args;
    std::vector<uint8_t> payload;
};
State *state = nullptr;
} // namespace

void start(std::unique_ptr<KestroCore::Client> p_client)
{
    // The order matters: the setting is in place before the extension loads, and the singleton is
    // fetched only after the host has loaded and started it.
    state = new State();
    state->host.project_settings().set_setting("kestro/debug/log_level", 0);
    state->host.load(&kestro_init);
    state->host.start();
    state->kestro = Kestro::get_singleton();
    KestroTestAccess::enter_room(*state->kestro, std::move(p_client));
    Ref<Script> script;
    script.instantiate();
    script->set_path("res://lobby.gd");
    Dictionary config;
    Dictionary settings;
    settings["rpc_mode"] = int64_t(KestroRpcRegistry::RPC_MODE_ANY_PEER);
    config["hit"] = settings;
    script->_standin_set_rpc_config(config);
    script->_standin_add_method("hit", 4, [](Object *, const Array &) { return Variant(); });
    state->lobby = memnew(Node);
    state->lobby->set_name("Lobby");
    state->lobby->set_script(script);
    state->host.tree()->get_root()->add_child(state->lobby);
    state->kestro->register_broadcast_receiver(state->lobby);
    // The id is computed from the script path, the method name and the node path, so these must
    // match the set_path, config and set_name values above. A node named "Lobby" under the root
    // has the path /root/Lobby.
    state->hit = KestroRpcRegistry::compute_id("res://lobby.gd", "hit", NodePath("/root/Lobby"));
    state->args.push_back(int64_t(7));
    state->args.push_back(2.5);
    state->args.push_back(Vector3(1, 2, 3));
    state->args.push_back(String("jump"));
}

void stop()
{
    // The room is left before the host stops because the singleton belongs to the extension the
    // host runs. State goes last, since it contains the host.
    KestroTestAccess::leave_room(*state->kestro);
    state->host.stop();
    delete state;
    state = nullptr;
}

KestroCore::Client *client() { return state->kestro->get_client(); }

void rpc_batch(int p_count)
{
    const Variant method = Callable(state->lobby, "hit");
    // The bound method takes pointers to its arguments: the Callable first, then the four values,
    // hence the count of 5. They are prepared once, outside the loop, and point into state->args,
    // which must not change meanwhile.
    const Variant *args[] = {&method, &state->args[0], &state->args[1], &state->args[2], &state->args[3]};
    GDExtensionCallError error{};
    for (int i = 0; i < p_count; ++i) {
        const Variant result = state->kestro->rpc(args, 5, error);
        (void)result;
    }
}

void direct_batch(int p_count)
{
    KestroCore::Client *core = client();
    for (int i = 0; i < p_count; ++i) {
        // clear() keeps the vector's capacity, so after the first call the payload normally needs
        // no new allocation.
        state->payload.clear();
        KestroRpcSerializer::serialize_into(state->payload, state->args, state->kestro->get_object_registry());
        KestroCore::Rpc call = core->CreateUserRpc(state->hit, 0, {}, 0, state->payload.data(), state->payload.size());
        core->SendUserRpc(call);
    }
}

void process_frame(double p_delta) { state->kestro->_process_frame(p_delta); }

void add_waiting_callbacks(int p_count)
{
    for (int i = 0; i < p_count; ++i) {
        // Sequences start at 1 and deadlines at 1e6: a count of 3 registers sequences 1, 2 and 3
        // with deadlines 1000000, 1000001 and 1000002. clear_callbacks() relies on this numbering.
        state->kestro->_register_rpc_fail_callback(state->hit, uint64_t(i + 1), Callable(state->lobby, "hit"), 1e6 + i);
    }
}

size_t pending_callbacks() { return state->kestro->_pending_rpc_fail_callbacks(); }

void clear_callbacks()
{
    // Each waiting call fails once: every callback leaves.
    for (size_t sequence = 1; pending_callbacks() > 0 && sequence <= 1'000'000; ++sequence) {
        // Only the id and the sequence tell which callback is meant, so counting up from 1 reaches
        // each one that add_waiting_callbacks() registered. The limit of a million ends the loop
        // even if some callback is never matched.
        KestroCore::Rpc failed;
        failed.id = state->hit;
        failed.sequence = sequence;
        failed.flags = 0;
        state->kestro->_on_rpc_failed(failed);
    }
}
} // namespace bridge_rpc_bench
