#pragma once

#include "simulation/Ids.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

// Which engine node (by instance id) stands for which networked object, and which objects belong
// to which scene sequence. Plain bookkeeping on the main thread; it never fails and reports nothing.
class KestroObjectRegistry
{
public:
    using ObjectId = KestroCore::ObjectId;
    using IdSet = std::unordered_set<ObjectId>;

    // Binds the node and the object to each other. A node or object bound before loses its old
    // partner first, so a later destroy of the old identifier cannot free this node.
    void add(uint64_t p_instance_id, const ObjectId &p_id);
    void remove_by_godot_id(uint64_t p_instance_id);
    void remove_by_object_id(const ObjectId &p_id);
    bool has_godot_id(uint64_t p_instance_id) const { return instance_to_object.count(p_instance_id) != 0; }
    // The all-zero identifier when absent.
    ObjectId get_object_id(uint64_t p_instance_id) const;
    // 0 when absent.
    uint64_t get_godot_id(const ObjectId &p_id) const;
    // Null when no object is filed under the sequence; callers that change the registry while
    // walking the set walk a copy.
    const IdSet *get_object_ids_for_scene(uint16_t p_scene_sequence) const;
    void clear();

    size_t size() const { return instance_to_object.size(); }

private:
    void unfile(const ObjectId &p_id);

    std::unordered_map<uint64_t, ObjectId> instance_to_object;
    std::unordered_map<ObjectId, uint64_t> object_to_instance;
    std::unordered_map<uint16_t, IdSet> objects_by_scene;
};
