#pragma once

#include "src/kestro_builtin_paths.h"
#include "src/kestro_node_path_hash.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_rpc_registry.h"

#include "simulation/Ids.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/templates/list.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace KestroCore
{
struct Object;
struct ObjectRoot;
struct ObjectChild;
struct ObjectId;
struct Rpc;
} // namespace KestroCore

class KestroStateSync;
class KestroSpawner;

// Makes one scene node networked: its root's replicated properties become the state words of one
// networked object. Holds the replication settings, the inspector rules and the editor warnings.
class KestroReplicator : public godot::Node
{
    GDCLASS(KestroReplicator, godot::Node)

public:
    // Fixed underlying types: scripts may pass any integer, and the setters decide what it means.
    enum ReplicationMode : int32_t {
        REPLICATION_NONE = 0,
        REPLICATION_AUTO = 1,
    };
    enum PhysicsCorrectionMode : int32_t {
        CORRECTION_VELOCITY = 0,
        CORRECTION_FORCE = 1,
        CORRECTION_BLEND = 2,
    };
    enum TeleportSnapMode : int32_t {
        TELEPORT_SNAP_SOURCE = 0,
        TELEPORT_SNAP_PROJECTED = 1,
    };
    enum OwnerMode : int32_t {
        OWNER_MODE_TRANSACTION = 0,
        OWNER_MODE_PLAYER_ATTACHED = 1,
        OWNER_MODE_DYNAMIC = 2,
        OWNER_MODE_MASTER_CLIENT = 3,
        OWNER_MODE_PLAYER_PREDICTED = 5,
    };
    enum InterestMode : int32_t {
        INTEREST_GLOBAL = 0,
        INTEREST_AREA = 1,
        INTEREST_USER = 2,
    };
    enum InterpolationMode : int32_t {
        NONE = 0,
        EXPONENTIAL = 1,
        FORECAST = 2,
    };

    KestroReplicator();
    ~KestroReplicator() override;

    void set_root_path(const godot::NodePath &p_path);
    godot::NodePath get_root_path() const { return root_path; }
    void set_replication_config(const godot::Ref<KestroReplicationConfig> &p_config);
    godot::Ref<KestroReplicationConfig> get_replication_config() const { return replication_config; }
    void set_update_interval(int32_t p_interval);
    int32_t get_update_interval() const { return update_interval; }
    void set_object_interpolation_time(double p_seconds);
    double get_object_interpolation_time() const { return object_interpolation_time; }
    void set_owner_mode(OwnerMode p_mode) { owner_mode = p_mode; }
    OwnerMode get_owner_mode() const { return owner_mode; }
    bool has_authority() const;
    int32_t get_owner_id() const;
    void set_interest_mode(InterestMode p_mode);
    InterestMode get_interest_mode() const { return interest_mode; }
    void set_interest_key(int32_t p_key);
    int32_t get_interest_key() const { return interest_key; }
    void set_interest_destroy_on_exit(bool p_enabled) { interest_destroy_on_exit = p_enabled; }
    bool get_interest_destroy_on_exit() const { return interest_destroy_on_exit; }
    void set_root_replication_mode(ReplicationMode p_mode);
    ReplicationMode get_root_replication_mode() const { return root_replication_mode; }
    void set_root_teleport_threshold(double p_threshold);
    double get_root_teleport_threshold() const { return root_teleport_threshold; }
    void set_root_rotation_teleport_threshold(double p_threshold);
    double get_root_rotation_teleport_threshold() const { return root_rotation_teleport_threshold; }
    void set_root_teleport_snap_mode(TeleportSnapMode p_mode) { root_teleport_snap_mode = p_mode; }
    TeleportSnapMode get_root_teleport_snap_mode() const { return root_teleport_snap_mode; }
    void set_root_spring_stiffness(double p_stiffness);
    double get_root_spring_stiffness() const { return root_spring_stiffness; }
    void set_root_spring_damping(double p_damping);
    double get_root_spring_damping() const { return root_spring_damping; }
    void set_root_interpolation_mode(InterpolationMode p_mode);
    InterpolationMode get_root_interpolation_mode() const { return root_interpolation_mode; }
    void set_root_snap_distance(double p_distance);
    double get_root_snap_distance() const { return root_snap_distance; }
    void set_root_jump_land_speedup(double p_speedup) { root_jump_land_speedup = p_speedup; }
    double get_root_jump_land_speedup() const { return root_jump_land_speedup; }
    void set_root_jump_land_decay_time(double p_seconds) { root_jump_land_decay_time = p_seconds; }
    double get_root_jump_land_decay_time() const { return root_jump_land_decay_time; }
    void set_root_max_forecast_time(double p_time);
    double get_root_max_forecast_time() const { return root_max_forecast_time; }
    void set_root_forecast_gravity(bool p_enabled) { root_forecast_gravity = p_enabled; }
    bool get_root_forecast_gravity() const { return root_forecast_gravity; }
    void set_root_global_coordinates(bool p_enabled);
    bool get_root_global_coordinates() const { return root_global_coordinates; }
    void set_root_correction_mode(PhysicsCorrectionMode p_mode);
    PhysicsCorrectionMode get_root_correction_mode() const { return root_correction_mode; }
    void set_root_blend_factor(double p_factor);
    double get_root_blend_factor() const { return root_blend_factor; }
    void set_root_min_position_error(double p_error);
    double get_root_min_position_error() const { return root_min_position_error; }
    void set_root_min_rotation_error(double p_error);
    double get_root_min_rotation_error() const { return root_min_rotation_error; }
    void set_sync_sleeping(bool p_sync) { sync_sleeping = p_sync; }
    bool get_sync_sleeping() const { return sync_sleeping; }
    void set_max_sleep_ignore_time(double p_time);
    double get_max_sleep_ignore_time() const { return max_sleep_ignore_time; }
    void set_root_collision_cooldown(double p_time);
    double get_root_collision_cooldown() const { return root_collision_cooldown; }
    void set_root_collision_ramp_time(double p_time);
    double get_root_collision_ramp_time() const { return root_collision_ramp_time; }

    void _on_body_collision(godot::Node *p_body);
    void _on_replication_config_changed();
    void _on_scene_tree_changed();
    void _deferred_scene_tree_changed();
    void reset_forecast();
    // Collision timing and state age of a remote rigid root (the forecast reads them every step).
    void advance_collision_timer(double p_delta);
    double get_collision_correction_weight() const;
    double get_remote_state_age() const;
    double get_time_since_collision() const { return _time_since_collision; }
    bool is_scene_object() const { return _is_scene_object; }
    godot::Variant get_shadow_value(const godot::NodePath &p_path) const;
    bool has_shadow_data() const;
    double get_spawn_timestamp() const;
    double get_object_time() const;
    void teleport();
    void teleport_2d(const godot::Vector2 &p_position, double p_rotation);
    void teleport_3d(const godot::Vector3 &p_position, const godot::Vector3 &p_rotation);
    void set_property_interpolation(const godot::NodePath &p_property, int32_t p_mode,
                                    const godot::Callable &p_callable = godot::Callable());
    int32_t compute_word_count(godot::Node *p_root = nullptr) const;
    void reset_state();

    // Binding to a networked object and the per-tick exchange.
    void bind_kestro_object(KestroCore::ObjectRoot *p_object);
    void bind_kestro_sub_object(KestroCore::ObjectChild *p_child);
    void bind_singleplayer(const KestroCore::ObjectId &p_id);
    godot::PackedByteArray capture_initial_state(godot::Node *p_root);
    // Pending replicators whose root is this node, or that lie under it; both leave the pending set.
    static std::vector<KestroReplicator *> take_pending_for_root(godot::Node *p_root);
    // The same when the root has exactly one (the common case, without a list); with several it
    // takes none and sets r_several, and with none it answers null.
    static KestroReplicator *take_single_pending_for_root(godot::Node *p_root, bool &r_several);
    static std::vector<KestroReplicator *> take_pending_under(godot::Node *p_node);
    void unbind_kestro_object();
    // Replicators a failed spawn took out of the pending set go back, to be bound later.
    static void restore_pending(const std::vector<KestroReplicator *> &p_replicators);
    // The sub-spawners of this replicator's object, in order of addition; the first to claim a
    // remote sub-object creates it.
    void add_sub_spawner(KestroSpawner *p_spawner);
    void remove_sub_spawner(KestroSpawner *p_spawner);
    std::vector<KestroSpawner *> get_sub_spawners() const;
    // True when a sub-spawner claimed the sub-object; an unclaimed one can stay queued for a later sub-spawner.
    // Virtual so tests can script a replicator's answers.
    virtual bool _on_remote_sub_object_created(KestroCore::ObjectChild *p_child);
    virtual void _on_remote_sub_object_destroyed(KestroCore::ObjectChild *p_child);
    void set_is_scene_object(bool p_value) { _is_scene_object = p_value; }
    void sync_outbound();
    void sync_inbound(bool p_first);
    void request_snap();
    double get_sent_bps() const;
    double get_recv_bps() const;
    int32_t get_word_count() const;
    static KestroReplicator *find_by_root_id(uint64_t p_root_id);
    // The area interest key of a position: the floor of each coordinate over the cell size, in two halves.
    static uint64_t area_key(float p_a, float p_b, float p_cell);
    void _refresh_interest_key();

    // Virtual operations the derived replicators override.
    virtual bool has_input_authority() const { return false; }
    virtual void _on_input(uint32_t p_tick, float p_delta_time, float p_offset, const uint8_t *p_actions,
                           size_t p_actions_size, const uint8_t *p_state, size_t p_state_size, uint32_t p_flags);
    virtual void _on_prediction_reset() {}
    virtual void _on_state_override() {}
    virtual bool _on_authority_requested(int32_t p_requester_id);
    virtual void _on_authority_response(bool p_accepted);

    // Authority events.
    void _on_owner_changed(KestroCore::ObjectRoot *p_object);
    void _on_master_client_changed();
    void _emit_authority_changed(const godot::StringName &p_signal, bool p_value);
    void _emit_state_reset(int32_t p_reason);
    void _emit_spawned();

    // Engine side.
    // Null once the core no longer files the bound object (callers between ticks, such as a
    // script's RPC or string release, must never touch an object the core has freed).
    KestroCore::ObjectRoot *get_kestro_object() const { return _live_kestro_object(); }
    KestroCore::Object *get_state_object() const { return _live_state_object(); }
    // Bound at all, alive or not: whoever ends a room unbinds these too.
    bool is_bound() const { return _state_object != nullptr; }
    godot::Node *get_root_node() const;
    KestroStateSync &get_state_sync() const { return *_state_sync; }
    const KestroPathMap<godot::Variant> &get_shadow_values() const;
    godot::Variant get_property_value(const godot::NodePath &p_path) const;
    void set_property_value(const godot::NodePath &p_path, const godot::Variant &p_value);
    static bool find_property_type(godot::Node *p_node, const godot::StringName &p_name, int32_t &r_type);
    // While one is alive, find_property_type reads each node's property list once: a layout pass
    // looks up many properties of the same nodes, and nothing changes them meanwhile.
    struct PropertyListScope {
        PropertyListScope();
        ~PropertyListScope();
        PropertyListScope(const PropertyListScope &) = delete;
        PropertyListScope &operator=(const PropertyListScope &) = delete;
    };
    // Which outermost PropertyListScope is alive (0: none). Each new one gets a new number, so
    // work done inside one can be told from work done before it.
    static uint64_t property_list_scope_id();
    // The answers find_property_type gave for a fresh instance of one scene, in the order asked.
    // Fresh instances of one scene ask the same questions of the same classes and scripts and get
    // the same answers: each is reused while its node's class, script and property match.
    struct SceneTypeMemo {
        struct Answer {
            godot::String node_class;
            uint64_t script_id = 0;
            godot::StringName property;
            int32_t type = 0;
            bool found = false;
        };
        std::vector<Answer> answers;
        // What the root's class makes of it (the state sync's root kind, as bits), and the root's
        // built-in slots with their declared types and accessors: fresh roots of one scene share
        // them while the class, script and the replicator's root settings match.
        godot::String kind_class;
        uint8_t kind_bits = 0;
        bool kind_known = false;
        struct Builtin {
            uint8_t which = 0;
            uint8_t accessor = 0;
            int32_t type = 0;
            int32_t word_count = 0;
        };
        godot::String builtins_class;
        uint64_t builtins_script_id = 0;
        uint8_t builtins_settings = 0;
        bool builtins_known = false;
        // The questions the built-ins put to find_property_type, skipped when they are reused.
        uint8_t builtins_asked = 0;
        uint8_t builtin_count = 0;
        Builtin builtins[5];
    };
    // The memo of the scene whose fresh instance is being laid out, or null.
    static SceneTypeMemo *active_scene_memo();
    // Moves the memo's answer position past p_count questions (answers reused some other way).
    static void skip_memo_answers(size_t p_count);
    // While one is alive (inside a PropertyListScope, over a fresh instance of the memo's scene that
    // has not entered the tree), find_property_type answers from the memo and fills it.
    struct SceneTypeMemoScope {
        explicit SceneTypeMemoScope(SceneTypeMemo &p_memo);
        ~SceneTypeMemoScope();
        SceneTypeMemoScope(const SceneTypeMemoScope &) = delete;
        SceneTypeMemoScope &operator=(const SceneTypeMemoScope &) = delete;

    private:
        SceneTypeMemo *previous;
        size_t previous_next;
    };
    const godot::String &get_position_property() const
    {
        return KestroBuiltinPaths::name(root_global_coordinates ? KestroBuiltinPaths::GLOBAL_POSITION : KestroBuiltinPaths::POSITION);
    }
    const godot::String &get_rotation_property() const
    {
        return KestroBuiltinPaths::name(root_global_coordinates ? KestroBuiltinPaths::GLOBAL_ROTATION : KestroBuiltinPaths::ROTATION);
    }
    const godot::NodePath &get_position_path() const
    {
        return KestroBuiltinPaths::path(root_global_coordinates ? KestroBuiltinPaths::GLOBAL_POSITION : KestroBuiltinPaths::POSITION);
    }
    const godot::NodePath &get_rotation_path() const
    {
        return KestroBuiltinPaths::path(root_global_coordinates ? KestroBuiltinPaths::GLOBAL_ROTATION : KestroBuiltinPaths::ROTATION);
    }
    void _update_processing();
    // Replicators that exist and are not bound to a networked object.
    static const std::unordered_set<KestroReplicator *> &get_pending_replicators() { return _pending_replicators; }

    godot::PackedStringArray _get_configuration_warnings() const override;

    // RPC table of the methods under the root: filled once, on entering the tree or first use.
    const KestroRpcEntry *_find_rpc_entry(const godot::StringName &p_method, const godot::NodePath &p_path);
    void _on_rpc_received(const KestroCore::Rpc *p_rpc);
    void _ensure_rpc_tables();

protected:
    static void _bind_methods();
    void _notification(int p_what);
    void _validate_property(godot::PropertyInfo &p_property) const;
    bool _property_can_revert(const godot::StringName &p_name) const;
    bool _property_get_revert(const godot::StringName &p_name, godot::Variant &r_value) const;

    // Registers the owner_mode property with a narrower hint (derived classes).
    static void _add_owner_mode_property(const godot::StringName &p_class, const godot::String &p_hint);

private:
    friend class KestroStateSync;
    friend struct KestroReplicatorTestAccess;

    bool _is_rigid_root() const;
    // Erases the root-id entry when it still names this replicator.
    void _forget_root_id();
    bool _authority_value() const;

    std::unique_ptr<KestroStateSync> _state_sync;
    bool _rpcs_scanned = false;
    KestroRpcIdTable _rpc_by_id;
    KestroRpcKeyTable _rpc_ids;
    bool _tree_change_pending = false;
    godot::NodePath root_path = godot::NodePath("..");
    OwnerMode owner_mode = OWNER_MODE_TRANSACTION;
    InterestMode interest_mode = INTEREST_GLOBAL;
    int32_t interest_key = 0;
    bool interest_destroy_on_exit = false;
    godot::Ref<KestroReplicationConfig> replication_config;
    int32_t update_interval = 1;
    mutable godot::Node *_root_node = nullptr;
    mutable uint64_t _root_node_id = 0;
    // Whether the root path resolves to p_root now; if so the root is kept for the bind.
    bool _claims_root(godot::Node *p_root);
    bool _is_scene_object = false;
    KestroCore::ObjectRoot *_kestro_object = nullptr;
    KestroCore::Object *_state_object = nullptr;
    // The bound object's id: the pointers are used only while the core still files this object
    // under it, so an object the core has freed is never touched.
    KestroCore::ObjectId _bound_id;
    // The bound object when the core still files it (null otherwise), looked up once a tick.
    KestroCore::Object *_bound_object_alive();
    // The bound objects while the core still files them under that id; null otherwise, so reads
    // between ticks answer as an unbound replicator does instead of touching a freed object.
    KestroCore::Object *_live_state_object() const;
    KestroCore::ObjectRoot *_live_kestro_object() const;
    uint64_t _registered_root_id = 0;
    ReplicationMode root_replication_mode = REPLICATION_NONE;
    double root_teleport_threshold = 100.0;
    InterpolationMode root_interpolation_mode = EXPONENTIAL;
    double root_spring_stiffness = 50.0;
    double root_spring_damping = 10.0;
    double object_interpolation_time = 0.15;
    double root_snap_distance = 5.0;
    double root_jump_land_speedup = 4.0;
    double root_jump_land_decay_time = 0.075;
    double root_max_forecast_time = 0.25;
    PhysicsCorrectionMode root_correction_mode = CORRECTION_BLEND;
    double root_blend_factor = 0.1;
    bool root_forecast_gravity = true;
    bool root_global_coordinates = false;
    double root_rotation_teleport_threshold = 15.0;
    TeleportSnapMode root_teleport_snap_mode = TELEPORT_SNAP_SOURCE;
    double root_min_position_error = 1.0;
    double root_min_rotation_error = 2.0;
    bool sync_sleeping = true;
    double max_sleep_ignore_time = 2.0;
    double root_collision_cooldown = 0.1;
    double root_collision_ramp_time = 0.3;
    double _time_since_collision = 999.0;
    bool _collision_signal_connected = false;

    std::vector<uint64_t> _sub_spawners;

    static std::unordered_set<KestroReplicator *> _pending_replicators;
    static std::unordered_map<uint64_t, KestroReplicator *> _replicators_by_root_id;
};

VARIANT_ENUM_CAST(KestroReplicator::ReplicationMode);
VARIANT_ENUM_CAST(KestroReplicator::PhysicsCorrectionMode);
VARIANT_ENUM_CAST(KestroReplicator::TeleportSnapMode);
VARIANT_ENUM_CAST(KestroReplicator::OwnerMode);
VARIANT_ENUM_CAST(KestroReplicator::InterestMode);
VARIANT_ENUM_CAST(KestroReplicator::InterpolationMode);
