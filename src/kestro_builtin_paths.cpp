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
} // namespace

KestroBuiltinPaths::Table::Table()
{
    for (int i = 0; i < ROOT_CLASS_COUNT; ++i) {
        root_classes[i] = String(ROOT_CLASSES[i]);
    }
    for (int i = 0; i < COUNT; ++i) {
        names[i] = String(NAMES[i]);
        properties[i] = StringName(names[i]);
        paths[i] = NodePath(":" + names[i]);
        paths[i].hash();
    }
}

// Made on first use, inside the extension's lifetime, and freed when the scene level ends: the
// engine's names must not outlive it, and a static destructor may run after the engine is gone.
// A node processed in a thread group may be the first user, so the making is locked; reads after
// it are one load.
std::atomic<KestroBuiltinPaths::Table *> KestroBuiltinPaths::made_table{nullptr};

namespace
{
std::mutex instance_mutex;
} // namespace

const KestroBuiltinPaths::Table &KestroBuiltinPaths::make_table()
{
    std::lock_guard<std::mutex> lock(instance_mutex);
    Table *made = made_table.load(std::memory_order_relaxed);
    if (!made) {
        made = new Table();
        made_table.store(made, std::memory_order_release);
    }
    return *made;
}

void KestroBuiltinPaths::release_names()
{
    std::lock_guard<std::mutex> lock(instance_mutex);
    delete made_table.exchange(nullptr, std::memory_order_acq_rel);
}
