#pragma once

// The root's built-in property paths and names, parsed once: making them anew on every bind, apply
// and tick was a large share of a remote root's cost.

#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>

namespace KestroBuiltinPaths
{
enum Which : int {
    POSITION,
    GLOBAL_POSITION,
    ROTATION,
    GLOBAL_ROTATION,
    LINEAR_VELOCITY,
    ANGULAR_VELOCITY,
    VELOCITY,
    COUNT,
};
// ":position" etc.; each one is hashed already, so sharing it between threads only reads it.
const godot::NodePath &path(Which p_which);
// "position" etc.
const godot::String &name(Which p_which);
const godot::StringName &property(Which p_which);

// The root classes the replicator tells apart, as is_class takes them.
enum RootClass : int {
    NODE_2D,
    RIGID_BODY_2D,
    RIGID_BODY_3D,
    CHARACTER_BODY_2D,
    CHARACTER_BODY_3D,
    ROOT_CLASS_COUNT,
};
const godot::String &root_class(RootClass p_class);
// Frees the table when the extension's scene level ends; the next use makes it anew. Nothing may
// use a reference taken before.
void release_names();
} // namespace KestroBuiltinPaths
