// Which spawners, replicators and interest areas exist in the tree: the nodes add and remove
// themselves; the frame driver and the room teardown walk the sets.
#include "src/kestro.h"

#include "src/kestro_interest_area.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"

#include "simulation/Objects.h"

#include <godot_cpp/core/object.hpp>

using namespace godot;

void Kestro::register_spawner(KestroSpawner *p_spawner)
{
    spawners.insert(p_spawner);
    new_spawners.insert(p_spawner);
}

void Kestro::unregister_spawner(KestroSpawner *p_spawner)
{
    spawners.erase(p_spawner);
    new_spawners.erase(p_spawner);
    // The nodes it still tracked become orphans, freed at room end.
    if (p_spawner != nullptr) {
        for (const auto &entry : p_spawner->get_spawned_nodes()) {
            orphaned_nodes[entry.first] = 0;
        }
    }
}

void Kestro::register_replicator(KestroReplicator *p_replicator) { replicators.insert(p_replicator); }
void Kestro::unregister_replicator(KestroReplicator *p_replicator) { replicators.erase(p_replicator); }
void Kestro::register_interest_area(KestroInterestArea *p_area) { interest_areas.insert(p_area); }
void Kestro::unregister_interest_area(KestroInterestArea *p_area) { interest_areas.erase(p_area); }

KestroReplicator *Kestro::replicator_of(Node *p_node)
{
    if (p_node == nullptr) {
        return nullptr;
    }
    const int32_t count = p_node->get_child_count(false);
    for (int32_t i = 0; i < count; ++i) {
        if (KestroReplicator *replicator = Object::cast_to<KestroReplicator>(p_node->get_child(i, false))) {
            return replicator;
        }
    }
    return nullptr;
}

KestroReplicator *Kestro::_find_replicator(const KestroCore::ObjectRoot *p_root) const
{
    if (p_root == nullptr || !object_registry) {
        return nullptr;
    }
    const uint64_t instance_id = object_registry->get_godot_id(p_root->id);
    if (instance_id == 0) {
        return nullptr;
    }
    return replicator_of(Object::cast_to<Node>(ObjectDB::get_instance(instance_id)));
}
