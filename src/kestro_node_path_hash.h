#pragma once

#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>

#include <unordered_map>

// NodePath keys by their text (the binding kit has no std::hash for them).
struct KestroNodePathHash {
    size_t operator()(const godot::NodePath &p_path) const { return godot::String(p_path).hash(); }
};
template <typename T>
using KestroPathMap = std::unordered_map<godot::NodePath, T, KestroNodePathHash>;
