#pragma once

// The root's built-in property paths and names, parsed once: making them anew on every bind, apply
// and tick was a large share of a remote root's cost.

#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <atomic>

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
// The root classes the replicator tells apart, as is_class takes them.
enum RootClass : int {
    NODE_2D,
    RIGID_BODY_2D,
    RIGID_BODY_3D,
    CHARACTER_BODY_2D,
    CHARACTER_BODY_3D,
    ROOT_CLASS_COUNT,
};

struct Table {
    godot::NodePath paths[COUNT];
    godot::String names[COUNT];
    godot::StringName properties[COUNT];
    godot::String root_classes[ROOT_CLASS_COUNT];
    Table();
};
// Made on first use (see the source); read in line, since a remote root asks for them a dozen times.
extern std::atomic<Table *> made_table;
const Table &make_table();
inline const Table &table()
{
    const Table *made = made_table.load(std::memory_order_acquire);
    return made ? *made : make_table();
}

// ":position" etc.; each one is hashed already, so sharing it between threads only reads it.
inline const godot::NodePath &path(Which p_which) { return table().paths[p_which]; }
// "position" etc.
inline const godot::String &name(Which p_which) { return table().names[p_which]; }
inline const godot::StringName &property(Which p_which) { return table().properties[p_which]; }

inline const godot::String &root_class(RootClass p_class) { return table().root_classes[p_class]; }
// Frees the table when the extension's scene level ends; the next use makes it anew. Nothing may
// use a reference taken before.
void release_names();
} // namespace KestroBuiltinPaths
