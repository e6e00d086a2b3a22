#pragma once

// Walks over the singleton's registration sets: instance ids are taken before a walk, and each is
// looked up again before use, so a node freed or unregistered by a handler meanwhile is skipped,
// never reached through a stale pointer.

#include <godot_cpp/core/object.hpp>

#include <cstdint>
#include <unordered_set>
#include <vector>

template <typename T> std::vector<uint64_t> instance_ids(const std::unordered_set<T *> &p_set)
{
    std::vector<uint64_t> ids;
    ids.reserve(p_set.size());
    for (T *node : p_set) {
        ids.push_back(node->get_instance_id());
    }
    return ids;
}

// The node still registered under that instance id, or null when it is gone or left the set.
template <typename T> T *still_registered(uint64_t p_id, const std::unordered_set<T *> &p_set)
{
    T *node = godot::Object::cast_to<T>(godot::ObjectDB::get_instance(p_id));
    return node != nullptr && p_set.count(node) != 0 ? node : nullptr;
}
