#pragma once

#include "src/kestro_replicator.h"

#include "simulation/Ids.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/typed_array.hpp>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace KestroCore
{
struct Object;
struct ObjectRoot;
struct ObjectChild;
} // namespace KestroCore

class Kestro;
class KestroReplicator;

// Creates and destroys networked scene instances: the same scene on every client, matched by the
// hash of its resource path. A global spawner makes root objects, a sub-spawner (bound to a root
// replicator) makes sub-objects of that replicator's object.
class KestroSpawner : public godot::Node
{
    GDCLASS(KestroSpawner, godot::Node)

public:
    enum SpawnMapMode : int32_t {
        SPAWN_MAP_UNBOUND = 0,
        SPAWN_MAP_BOUND = 1,
    };

    struct SpawnableScene {
        godot::Ref<godot::PackedScene> scene;
        godot::String path;
        uint32_t type_hash = 0;
        // The property types the layouts of its fresh remote instances found, shared by copies.
        std::shared_ptr<KestroReplicator::SceneTypeMemo> type_memo = std::make_shared<KestroReplicator::SceneTypeMemo>();
    };

    // What a networked node stands for. Kept by identifier, not by the core's pointer: the core may
    // free an object before the engine side hears of it.
    struct Spawned {
        KestroCore::ObjectId id;
        bool has_object = false; // false for single-player instances
        bool sub_object = false;
    };

    // The engine's String::hash of a resource path; 0 for an empty one.
    static uint32_t type_hash_of(const godot::String &p_path);

    void add_spawnable_scene(const godot::Ref<godot::PackedScene> &p_scene);
    void remove_spawnable_scene(const godot::Ref<godot::PackedScene> &p_scene);
    int32_t get_spawnable_scene_count() const { return static_cast<int32_t>(spawnable_scenes.size()); }
    godot::Ref<godot::PackedScene> get_spawnable_scene(int32_t p_index) const;
    void clear_spawnable_scenes() { spawnable_scenes.clear(); }
    void set_spawn_path(const godot::NodePath &p_path) { spawn_path = p_path; }
    godot::NodePath get_spawn_path() const { return spawn_path; }
    void set_spawnable_scenes_list(const godot::Array &p_scenes);
    godot::TypedArray<godot::PackedScene> get_spawnable_scenes_list() const;
    godot::Node *spawn(const godot::Ref<godot::PackedScene> &p_scene, const godot::Callable &p_pre_spawn_function = godot::Callable());
    void despawn(godot::Node *p_node);
    void set_spawn_as_sub_object(bool p_enabled);
    bool is_spawn_as_sub_object() const { return spawn_as_sub_object; }
    void bind_root_replicator(KestroReplicator *p_replicator);
    bool is_sub_spawner() const { return _root_replicator_id != 0; }
    void set_spawn_map_mode(SpawnMapMode p_mode) { spawn_map_mode = p_mode; }
    SpawnMapMode get_spawn_map_mode() const { return spawn_map_mode; }
    void set_bound_map_sequence(int64_t p_sequence) { bound_map_sequence = static_cast<uint16_t>(p_sequence & 0xFFFF); }
    int64_t get_bound_map_sequence() const { return bound_map_sequence; }

    // Room clean-up: despawns every node without touching the simulation core.
    virtual void despawn_all();
    const std::vector<SpawnableScene> &get_spawnable_entries() const { return spawnable_scenes; }
    const std::unordered_map<uint64_t, Spawned> &get_spawned_nodes() const { return spawned_by_node; }
    KestroReplicator *get_root_replicator() const;
    bool is_out_of_interest(const KestroCore::ObjectId &p_id) const { return out_of_interest.count(p_id) != 0; }

    // Objects other clients made, destroyed objects and interest changes, from the singleton and
    // the root replicator. Virtual so tests can script a spawner's answers.
    virtual bool _on_remote_object_created(KestroCore::ObjectRoot *p_object);
    bool try_handle_remote_sub_object(KestroCore::ObjectChild *p_child);
    virtual void _on_remote_object_destroyed(const KestroCore::ObjectRoot *p_object);
    virtual void _despawn_object(const KestroCore::ObjectId &p_id);
    void _on_remote_sub_object_destroyed(KestroCore::ObjectChild *p_child);
    virtual bool _on_object_interest_exit(KestroCore::ObjectRoot *p_object);
    virtual bool _on_object_interest_enter(KestroCore::ObjectRoot *p_object);

    void _on_child_entered_tree(godot::Node *p_node);

protected:
    static void _bind_methods();
    void _notification(int p_what);

private:
    const SpawnableScene *find_by_path(const godot::String &p_path) const;
    const SpawnableScene *find_by_hash(uint64_t p_type_hash) const;
    godot::Node *spawn_parent() const;
    uint16_t map_sequence() const;
    void add_instance(godot::Node *p_instance);
    void add_remote_instance(godot::Node *p_instance);
    void record(godot::Node *p_instance, const Spawned &p_spawned, bool p_registry);
    void forget(const KestroCore::ObjectId &p_id, bool p_queue_free);
    // Takes the instance's replicators; a second one on the same root is refused.
    std::vector<KestroReplicator *> take_replicators(godot::Node *p_instance) const;
    // The one replicator take_replicators keeps, or null.
    KestroReplicator *take_replicator(godot::Node *p_instance) const;
    bool finalize_singleplayer(godot::Node *p_instance, const godot::Callable &p_pre_spawn);
    bool finalize_local(godot::Node *p_instance, const SpawnableScene &p_entry, const godot::Callable &p_pre_spawn);
    bool finish_spawn(godot::Node *p_instance, KestroReplicator *p_replicator, const godot::Callable &p_pre_spawn);
    bool finalize_sub_object(godot::Node *p_instance, const SpawnableScene &p_entry);
    bool finalize(godot::Node *p_instance, const SpawnableScene &p_entry, const godot::Callable &p_pre_spawn, bool &r_sub);
    // Client Server rooms take roots only from the master or the room itself.
    bool creator_allowed(const KestroCore::ObjectId &p_id) const;
    void _scan_and_bind_root_replicator();
    void connect_spawn_parent();
    void disconnect_spawn_parent();

    SpawnMapMode spawn_map_mode = SPAWN_MAP_BOUND;
    uint16_t bound_map_sequence = 0;
    bool spawn_as_sub_object = false;
    std::vector<SpawnableScene> spawnable_scenes;
    godot::NodePath spawn_path = godot::NodePath("..");
    bool adding_remote_child = false;
    uint64_t _root_replicator_id = 0;
    uint64_t connected_parent_id = 0;
    std::unordered_map<uint64_t, Spawned> spawned_by_node;
    std::unordered_map<KestroCore::ObjectId, uint64_t> node_by_object_id;
    std::unordered_set<KestroCore::ObjectId> out_of_interest;
};

VARIANT_ENUM_CAST(KestroSpawner::SpawnMapMode);
