#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <cstdint>
#include <unordered_map>

namespace KestroCore
{
struct ObjectRoot;
struct ObjectId;
} // namespace KestroCore

// Registered at start-up so scripts and scenes know the class; its interface grows with its own work.
class KestroSpawner : public godot::Node
{
    GDCLASS(KestroSpawner, godot::Node)

public:
    // What the singleton asks of a spawner about the room's networked objects. The base spawns
    // nothing: it claims no root and tracks no node.
    // True when the spawner takes the root (it spawned, or already tracks, a node for it).
    virtual bool _on_remote_object_created(KestroCore::ObjectRoot *p_root);
    virtual void _on_remote_object_destroyed(const KestroCore::ObjectRoot *p_root);
    virtual void _despawn_object(const KestroCore::ObjectId &p_id);
    // True when the spawner despawned a node it tracks for the root.
    virtual bool _on_object_interest_exit(KestroCore::ObjectRoot *p_root);
    // True when the root had left the spawner's interest and was offered again.
    virtual bool _on_object_interest_enter(KestroCore::ObjectRoot *p_root);
    virtual void despawn_all();
    // Instance id of each node the spawner spawned, with the value kept for it.
    const std::unordered_map<uint64_t, uint64_t> &get_spawned_nodes() const { return spawned_nodes; }

protected:
    static void _bind_methods();

    std::unordered_map<uint64_t, uint64_t> spawned_nodes;
};
