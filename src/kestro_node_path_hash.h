#pragma once

#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>

#include <unordered_map>

// NodePath keys by their own hash (the binding kit has no std::hash for them): the engine keeps it
// with the path, where the text would be built anew for every lookup.
struct KestroNodePathHash {
    size_t operator()(const godot::NodePath &p_path) const { return static_cast<size_t>(p_path.hash()); }
};
template <typename T>
using KestroPathMap = std::unordered_map<godot::NodePath, T, KestroNodePathHash>;
