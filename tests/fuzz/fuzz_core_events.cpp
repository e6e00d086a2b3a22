// Downstream state packets, as a hostile room plug-in could send them, into the singleton's client
// whose objects have nodes: a spawner claims every root and gives it a node with a replicator, so
// creations, destroys, sub-objects, interest and owner changes all run the singleton's handlers.
// Packets are separated by the byte pair FF FE; after each one frame runs and the engine frees
// what was queued.
#include "tests/bridge/core_event_nodes.h"
#include "tests/bridge/in_process_room.h"
#include "tests/simulation/ClientTestAccess.h"

#include "simulation/Log.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/memory.hpp>

#include <cstddef>
#include <cstdint>

using namespace godot;
using namespace core_events;

namespace
{
kestro_standin::Host *boot()
{
    static kestro_standin::Host host;
    host.project_settings().set_setting("kestro/debug/log_level", 0);
    if (!host.load(&kestro_init)) {
        __builtin_trap();
    }
    host.start();
    register_test_classes();
    KestroCore::GlobalLogger().SetMask(0);
    return &host;
}
} // namespace

void KestroTestAccess::state_packet(Kestro &p_kestro, KestroCore::ByteView p_packet)
{
    if (!p_kestro.client) {
        return;
    }
    ++p_kestro.client_call_depth;
    KestroCore::ClientTestAccess::StatePacketReceived(*p_kestro.client, p_packet);
    --p_kestro.client_call_depth;
    p_kestro._end_retired_client();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static kestro_standin::Host *host = boot();
    Kestro *kestro = Kestro::get_singleton();
    kestro_standin::clear_capture();
    bridge_test::InProcessRoom room(1);
    room.set_property("kestro_config", R"({"ClientSendRate":30})");
    KestroCore::SessionSlice &session = room.add_player(1);
    auto created = KestroCore::Client::Create(session);
    KestroTestAccess::install(*kestro, std::move(std::get<std::unique_ptr<KestroCore::Client>>(created)));
    room.join(1);
    kestro->get_client()->Start();

    TestSpawner *spawner = memnew(TestSpawner);
    host->tree()->get_root()->add_child(spawner);
    kestro->register_spawner(spawner);
    spawner->claim = [kestro](KestroCore::ObjectRoot *p_root) {
        if (p_root->typeRef.typeId % 3 == 0) {
            return false; // some wait for a spawner
        }
        Node *node = memnew(Node);
        TestReplicator *replicator = memnew(TestReplicator);
        replicator->set_interest_mode(KestroReplicator::INTEREST_AREA);
        replicator->set_interest_destroy_on_exit(true);
        node->add_child(replicator);
        host->tree()->get_root()->add_child(node);
        kestro->register_replicator(replicator);
        kestro->get_object_registry()->add(node->get_instance_id(), p_root->id);
        replicator->bind_kestro_object(p_root);
        return true;
    };
    spawner->interest_exit = [](KestroCore::ObjectRoot *) { return true; };

    size_t start = 0;
    for (size_t i = 0; i < p_size && kestro->get_client(); ++i) {
        const bool cut = i + 1 < p_size && p_data[i] == 0xFF && p_data[i + 1] == 0xFE;
        if (!cut && i + 1 != p_size) {
            continue;
        }
        const size_t end = cut ? i : p_size;
        KestroTestAccess::state_packet(*kestro, KestroCore::ByteView(p_data + start, end - start));
        room.advance(1.0 / 30.0);
        KestroTestAccess::drive(*kestro, 1.0 / 30.0);
        host->step(0.0);
        start = end + 2;
        i = end + 1;
    }
    // Replicators still bound let go before their objects go with the room.
    for (int32_t i = host->tree()->get_root()->get_child_count() - 1; i >= 0; --i) {
        Node *node = host->tree()->get_root()->get_child(i);
        if (KestroReplicator *replicator = Kestro::replicator_of(node)) {
            replicator->unbind_kestro_object();
            kestro->unregister_replicator(replicator);
        }
        if (node != spawner && Object::cast_to<TestSpawner>(node) == nullptr) {
            node->queue_free();
        }
    }
    KestroTestAccess::cleanup(*kestro);
    memdelete(spawner);
    host->step(0.0);
    return 0;
}
