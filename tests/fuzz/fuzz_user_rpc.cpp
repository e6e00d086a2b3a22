// Calls from other players, into the singleton's dispatch: a broadcast receiver and a networked
// node whose replicator holds methods, addressed by known or made-up identifiers and objects, with
// any payload; the same records then come back as failed calls.
// Input: identifier selector, object selector, sender, target, then the payload.
#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_rpc_registry.h"
#include "src/register_types.h"

#include "simulation/Rpc.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace godot;

namespace
{
struct World {
    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    std::vector<uint64_t> ids;
    KestroCore::ObjectId crate_id{2, 5, 7};
    // Held here as well: the nodes reach their script only through the engine's object table.
    Ref<Script> script;

    World()
    {
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        host.load(&kestro_init);
        host.start();
        kestro = Kestro::get_singleton();
        script.instantiate();
        script->set_path("res://fuzz.gd");
        Dictionary config;
        const char *names[] = {"none", "one", "two", "many"};
        const int counts[] = {0, 1, 2, 5};
        for (int i = 0; i < 4; ++i) {
            Dictionary settings;
            settings["rpc_mode"] = int64_t(1);
            config[names[i]] = settings;
            // A method may change what dispatch walks: this one unregisters and registers again.
            script->_standin_add_method(names[i], counts[i], [this](Object *p_self, const Array &) {
                if (Node *node = Object::cast_to<Node>(p_self); node && node->get_name() == StringName("Lobby")) {
                    kestro->unregister_broadcast_receiver(node);
                    kestro->register_broadcast_receiver(node);
                }
                return Variant();
            });
        }
        script->_standin_set_rpc_config(config);
        Node *lobby = memnew(Node);
        lobby->set_name("Lobby");
        lobby->set_script(script);
        host.tree()->get_root()->add_child(lobby);
        kestro->register_broadcast_receiver(lobby);
        Node *crate = memnew(Node);
        crate->set_name("Crate");
        crate->add_child(memnew(KestroReplicator));
        Node *child = memnew(Node);
        child->set_name("Child");
        child->set_script(script);
        crate->add_child(child);
        crate->set_script(script);
        host.tree()->get_root()->add_child(crate);
        kestro->get_object_registry()->add(crate->get_instance_id(), crate_id);
        for (const char *name : names) {
            ids.push_back(KestroRpcRegistry::compute_id("res://fuzz.gd", name, NodePath("/root/Lobby")));
            ids.push_back(KestroRpcRegistry::compute_id("res://fuzz.gd", name, NodePath(".")));
            ids.push_back(KestroRpcRegistry::compute_id("res://fuzz.gd", name, NodePath("Child")));
        }
        kestro_standin::clear_capture();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static World *world = new World();
    if (p_size < 4) {
        return 0;
    }
    KestroCore::Rpc rpc;
    rpc.id = p_data[0] < 0xF0 ? world->ids[p_data[0] % world->ids.size()] : uint64_t(p_data[0]) << 20;
    switch (p_data[1] % 4) {
    case 0:
        break;
    case 1:
        rpc.object = world->crate_id;
        break;
    case 2:
        rpc.object = KestroCore::ObjectId{2, 5, 8};
        break;
    default:
        rpc.object = KestroCore::ObjectId{int32_t(p_data[1]), uint16_t(p_data[1] >> 2), p_data[1]};
        break;
    }
    rpc.source = static_cast<int8_t>(p_data[2]);
    rpc.target = static_cast<int8_t>(p_data[3]);
    rpc.sequence = p_data[3];
    rpc.flags = p_data[2];
    // The payload lies in a buffer of its own, so a read past it is seen.
    std::vector<uint8_t> payload(p_data + 4, p_data + p_size);
    rpc.payload = KestroCore::ByteView(payload.data(), payload.size());
    world->kestro->_on_user_rpc(rpc);
    world->kestro->_on_rpc_failed(rpc);
    kestro_standin::clear_capture();
    return 0;
}
