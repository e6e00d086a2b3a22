#include "src/kestro_builtin_paths.h"

#include <atomic>
#include <mutex>

using namespace godot;

namespace
{
constexpr const char *NAMES[KestroBuiltinPaths::COUNT] = {
    "position", "global_position", "rotation", "global_rotation", "linear_velocity", "angular_velocity", "velocity",
};

constexpr const char *ROOT_CLASSES[KestroBuiltinPaths::ROOT_CLASS_COUNT] = {
    "Node2D", "RigidBody2D", "RigidBody3D", "CharacterBody2D", "CharacterBody3D",
};

struct Table {
    NodePath paths[KestroBuiltinPaths::COUNT];
    String names[KestroBuiltinPaths::COUNT];
    StringName properties[KestroBuiltinPaths::COUNT];
    String root_classes[KestroBuiltinPaths::ROOT_CLASS_COUNT];
    Table()
    {
        for (int i = 0; i < KestroBuiltinPaths::ROOT_CLASS_COUNT; ++i) {
            root_classes[i] = String(ROOT_CLASSES[i]);
        }
        for (int i = 0; i < KestroBuiltinPaths::COUNT; ++i) {
            names[i] = String(NAMES[i]);
            properties[i] = StringName(names[i]);
            paths[i] = NodePath(":" + names[i]);
            paths[i].hash();
        }
    }
};

// Made on first use, inside the extension's lifetime, and freed when the scene level ends: the
// engine's names must not outlive it, and a static destructor may run after the engine is gone.
// A node processed in a thread group may be the first user, so the making is locked; reads after
// it are one load.
std::atomic<Table *> instance{nullptr};
std::mutex instance_mutex;

const Table &table()
{
    if (const Table *made = instance.load(std::memory_order_acquire)) {
        return *made;
    }
    std::lock_guard<std::mutex> lock(instance_mutex);
    Table *made = instance.load(std::memory_order_relaxed);
    if (!made) {
        made = new Table();
        instance.store(made, std::memory_order_release);
    }
    return *made;
}
} // namespace

const NodePath &KestroBuiltinPaths::path(Which p_which) { return table().paths[p_which]; }

const String &KestroBuiltinPaths::name(Which p_which) { return table().names[p_which]; }

const StringName &KestroBuiltinPaths::property(Which p_which) { return table().properties[p_which]; }

const String &KestroBuiltinPaths::root_class(RootClass p_class) { return table().root_classes[p_class]; }

void KestroBuiltinPaths::release_names()
{
    std::lock_guard<std::mutex> lock(instance_mutex);
    delete instance.exchange(nullptr, std::memory_order_acq_rel);
}
