#include "src/kestro_object_registry.h"

void KestroObjectRegistry::add(uint64_t p_instance_id, const ObjectId &p_id)
{
    if (auto old = instance_to_object.find(p_instance_id); old != instance_to_object.end() && !(old->second == p_id)) {
        const ObjectId previous = old->second;
        object_to_instance.erase(previous);
        unfile(previous);
    }
    if (auto old = object_to_instance.find(p_id); old != object_to_instance.end() && old->second != p_instance_id) {
        instance_to_object.erase(old->second);
    }
    instance_to_object[p_instance_id] = p_id;
    object_to_instance[p_id] = p_instance_id;
    objects_by_scene[p_id.map].insert(p_id);
}

void KestroObjectRegistry::unfile(const ObjectId &p_id)
{
    auto scene = objects_by_scene.find(p_id.map);
    if (scene == objects_by_scene.end()) {
        return;
    }
    scene->second.erase(p_id);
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
