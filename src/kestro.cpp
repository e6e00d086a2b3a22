#include "src/kestro.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/typed_array.hpp>

using namespace godot;

Kestro *Kestro::singleton = nullptr;

Kestro::Kestro()
{
    spawners.max_load_factor(1.0f);
    replicators.max_load_factor(1.0f);
    interest_areas.max_load_factor(1.0f);
    orphaned_nodes.max_load_factor(1.0f);
    new_spawners.max_load_factor(1.0f);
    rpc_fail_callbacks.max_load_factor(1.0f);
    singleton = this;
}

Kestro::~Kestro()
{
    // The processor node belongs to the scene tree: freed at the end of the frame while it is in the
    // tree, at once when it was already taken out.
    if (processor_id != 0) {
        if (Node *processor = Object::cast_to<Node>(ObjectDB::get_instance(processor_id))) {
            if (processor->is_inside_tree()) {
                processor->queue_free();
            } else {
                memdelete(processor);
            }
        }
        processor_id = 0;
    }
    singleton = nullptr;
}

Kestro *Kestro::get_singleton() { return singleton; }

void Kestro::_disconnect_all_signals()
{
    // Both lists are copies, so disconnecting while walking them is safe.
    const TypedArray<Dictionary> signals = get_signal_list();
    for (int64_t i = 0; i < signals.size(); ++i) {
        const Dictionary signal = signals[i];
        const StringName name = signal["name"];
        const TypedArray<Dictionary> connections = get_signal_connection_list(name);
        for (int64_t j = 0; j < connections.size(); ++j) {
            const Dictionary connection = connections[j];
            const Callable callable = connection["callable"];
            if (is_connected(name, callable)) {
                disconnect(name, callable);
            }
        }
    }
}

void Kestro::_bind_methods() {}
