#include "src/kestro_builtin_paths.h"

using namespace godot;

namespace
{
constexpr const char *NAMES[KestroBuiltinPaths::COUNT] = {
    "position", "global_position", "rotation", "global_rotation", "linear_velocity", "angular_velocity", "velocity",
};

// Never destroyed: static destructors may run after the engine that backs these values is gone.
struct Table {
    NodePath paths[KestroBuiltinPaths::COUNT];
    String names[KestroBuiltinPaths::COUNT];
    StringName properties[KestroBuiltinPaths::COUNT];
    Table()
    {
        for (int i = 0; i < KestroBuiltinPaths::COUNT; ++i) {
            names[i] = String(NAMES[i]);
            properties[i] = StringName(names[i]);
            paths[i] = NodePath(":" + names[i]);
            paths[i].hash();
        }
    }
};

const Table &table()
{
    static const Table *const instance = new Table();
    return *instance;
}
} // namespace

const NodePath &KestroBuiltinPaths::path(Which p_which) { return table().paths[p_which]; }

const String &KestroBuiltinPaths::name(Which p_which) { return table().names[p_which]; }

const StringName &KestroBuiltinPaths::property(Which p_which) { return table().properties[p_which]; }
