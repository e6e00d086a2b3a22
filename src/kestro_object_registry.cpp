/*
 * Keeps two hash maps that mirror each other, node to object and object to node, plus an index of
 * the objects by their map number. add() and the removals update all three, so a lookup from
 * either side finds the same pair. unfile() is the shared step that takes an object out of the
 * index.
 */
#include "src/kestro_object_registry.h"

void KestroObjectRegistry::add(uint64_t p_instance_id, const ObjectId &p_id)
{
    // Both directions always agree, so a node already bound to this object needs nothing more (a
    // spawned root is filed when it is recorded and again when its replicator binds).
    auto [mine, inserted] = instance_to_object.try_emplace(p_instance_id, p_id);
    if (!inserted) {
        if (mine->second == p_id) {
            return;
        }
        const ObjectId previous = mine->second;
        object_to_instance.erase(previous);
        unfile(previous);
        mine->second = p_id;
    }
    // Example: with node 7 bound to A and node 9 to B, add(7, B) has dropped A above; here B still
    // names 9, so 9 loses its entry and B then names 7.
    auto [theirs, fresh] = object_to_instance.try_emplace(p_id, p_instance_id);
    if (!fresh && theirs->second != p_instance_id) {
        instance_to_object.erase(theirs->second);
        theirs->second = p_instance_id;
    }
    objects_by_scene[p_id.map].insert(p_id);
}

void KestroObjectRegistry::unfile(const ObjectId &p_id)
{
    auto scene = objects_by_scene.find(p_id.map);
    if (scene == objects_by_scene.end()) {
        return;
    }
    scene->second.erase(p_id);
    // Dropping an emptied set is what lets get_object_ids_for_scene() answer null instead of an
    // empty set.
    if (scene->second.empty()) {
        objects_by_scene.erase(scene);
    }
}

void KestroObjectRegistry::remove_by_godot_id(uint64_t p_instance_id)
{
    auto entry = instance_to_object.find(p_instance_id);
    if (entry == instance_to_object.end()) {
        return;
    }
    // Copied first, because erasing the entry destroys the identifier the next two steps need.
    const ObjectId id = entry->second;
    instance_to_object.erase(entry);
    object_to_instance.erase(id);
    unfile(id);
}

void KestroObjectRegistry::remove_by_object_id(const ObjectId &p_id)
{
    auto entry = object_to_instance.find(p_id);
    if (entry == object_to_instance.end()) {
        return;
    }
    const uint64_t instance_id = entry->second;
    object_to_instance.erase(entry);
    instance_to_object.erase(instance_id);
    unfile(p_id);
}

KestroObjectRegistry::ObjectId KestroObjectRegistry::get_object_id(uint64_t p_instance_id) const
{
    auto entry = instance_to_object.find(p_instance_id);
    return entry == instance_to_object.end() ? ObjectId{} : entry->second;
}

uint64_t KestroObjectRegistry::get_godot_id(const ObjectId &p_id) const
{
    auto entry = object_to_instance.find(p_id);
    return entry == object_to_instance.end() ? 0 : entry->second;
}

const KestroObjectRegistry::IdSet *KestroObjectRegistry::get_object_ids_for_scene(uint16_t p_scene_sequence) const
{
    auto scene = objects_by_scene.find(p_scene_sequence);
    return scene == objects_by_scene.end() ? nullptr : &scene->second;
}

void KestroObjectRegistry::clear()
{
    instance_to_object.clear();
    object_to_instance.clear();
    objects_by_scene.clear();
}
