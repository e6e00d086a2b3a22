#include "src/kestro_replicator.h"

#include "src/kestro.h"
#include "src/kestro_network_view.h"
#include "src/kestro_state_reset_info.h"
#include "src/kestro_state_sync.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>

#include <limits>

using namespace godot;

std::unordered_set<KestroReplicator *> KestroReplicator::_pending_replicators;

namespace
{
double at_least_zero(double p_value) { return p_value < 0.0 ? 0.0 : p_value; }
double clamped(double p_value, double p_low, double p_high)
{
    return p_value < p_low ? p_low : (p_value > p_high ? p_high : p_value);
}
} // namespace

KestroReplicator::KestroReplicator() : _state_sync(std::make_unique<KestroStateSync>(this))
{
    _state_sync->select_smoothing_handler();
}

KestroReplicator::~KestroReplicator()
{
    _state_sync->release_strings();
    _pending_replicators.erase(this);
    _forget_root_id();
    replication_config.unref();
}

// ---- bindings ----

void KestroReplicator::_add_owner_mode_property(const StringName &p_class, const String &p_hint)
{
    ClassDB::add_property(p_class, PropertyInfo(Variant::INT, "owner_mode", PROPERTY_HINT_ENUM, p_hint), "set_owner_mode",
                          "get_owner_mode");
}

void KestroReplicator::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("set_root_path", "path"), &KestroReplicator::set_root_path);
    ClassDB::bind_method(D_METHOD("get_root_path"), &KestroReplicator::get_root_path);
    ClassDB::bind_method(D_METHOD("set_replication_config", "config"), &KestroReplicator::set_replication_config);
    ClassDB::bind_method(D_METHOD("get_replication_config"), &KestroReplicator::get_replication_config);
    ClassDB::bind_method(D_METHOD("set_update_interval", "interval"), &KestroReplicator::set_update_interval);
    ClassDB::bind_method(D_METHOD("get_update_interval"), &KestroReplicator::get_update_interval);
    ClassDB::bind_method(D_METHOD("set_object_interpolation_time", "seconds"), &KestroReplicator::set_object_interpolation_time);
    ClassDB::bind_method(D_METHOD("get_object_interpolation_time"), &KestroReplicator::get_object_interpolation_time);
    ClassDB::bind_method(D_METHOD("set_owner_mode", "mode"), &KestroReplicator::set_owner_mode);
    ClassDB::bind_method(D_METHOD("get_owner_mode"), &KestroReplicator::get_owner_mode);
    ClassDB::bind_method(D_METHOD("has_authority"), &KestroReplicator::has_authority);
    ClassDB::bind_method(D_METHOD("get_owner_id"), &KestroReplicator::get_owner_id);
    ClassDB::bind_method(D_METHOD("set_interest_mode", "mode"), &KestroReplicator::set_interest_mode);
    ClassDB::bind_method(D_METHOD("get_interest_mode"), &KestroReplicator::get_interest_mode);
    ClassDB::bind_method(D_METHOD("set_interest_key", "key"), &KestroReplicator::set_interest_key);
    ClassDB::bind_method(D_METHOD("get_interest_key"), &KestroReplicator::get_interest_key);
    ClassDB::bind_method(D_METHOD("set_interest_destroy_on_exit", "enabled"), &KestroReplicator::set_interest_destroy_on_exit);
    ClassDB::bind_method(D_METHOD("get_interest_destroy_on_exit"), &KestroReplicator::get_interest_destroy_on_exit);
    ClassDB::bind_method(D_METHOD("set_root_replication_mode", "mode"), &KestroReplicator::set_root_replication_mode);
    ClassDB::bind_method(D_METHOD("get_root_replication_mode"), &KestroReplicator::get_root_replication_mode);
    ClassDB::bind_method(D_METHOD("set_root_teleport_threshold", "threshold"), &KestroReplicator::set_root_teleport_threshold);
    ClassDB::bind_method(D_METHOD("get_root_teleport_threshold"), &KestroReplicator::get_root_teleport_threshold);
    ClassDB::bind_method(D_METHOD("set_root_rotation_teleport_threshold", "threshold"),
                         &KestroReplicator::set_root_rotation_teleport_threshold);
    ClassDB::bind_method(D_METHOD("get_root_rotation_teleport_threshold"), &KestroReplicator::get_root_rotation_teleport_threshold);
    ClassDB::bind_method(D_METHOD("set_root_teleport_snap_mode", "mode"), &KestroReplicator::set_root_teleport_snap_mode);
    ClassDB::bind_method(D_METHOD("get_root_teleport_snap_mode"), &KestroReplicator::get_root_teleport_snap_mode);
    ClassDB::bind_method(D_METHOD("set_root_spring_stiffness", "stiffness"), &KestroReplicator::set_root_spring_stiffness);
    ClassDB::bind_method(D_METHOD("get_root_spring_stiffness"), &KestroReplicator::get_root_spring_stiffness);
    ClassDB::bind_method(D_METHOD("set_root_spring_damping", "damping"), &KestroReplicator::set_root_spring_damping);
    ClassDB::bind_method(D_METHOD("get_root_spring_damping"), &KestroReplicator::get_root_spring_damping);
    ClassDB::bind_method(D_METHOD("set_root_interpolation_mode", "mode"), &KestroReplicator::set_root_interpolation_mode);
    ClassDB::bind_method(D_METHOD("get_root_interpolation_mode"), &KestroReplicator::get_root_interpolation_mode);
    ClassDB::bind_method(D_METHOD("set_root_snap_distance", "distance"), &KestroReplicator::set_root_snap_distance);
    ClassDB::bind_method(D_METHOD("get_root_snap_distance"), &KestroReplicator::get_root_snap_distance);
    ClassDB::bind_method(D_METHOD("set_root_jump_land_speedup", "speedup"), &KestroReplicator::set_root_jump_land_speedup);
    ClassDB::bind_method(D_METHOD("get_root_jump_land_speedup"), &KestroReplicator::get_root_jump_land_speedup);
    ClassDB::bind_method(D_METHOD("set_root_jump_land_decay_time", "seconds"), &KestroReplicator::set_root_jump_land_decay_time);
    ClassDB::bind_method(D_METHOD("get_root_jump_land_decay_time"), &KestroReplicator::get_root_jump_land_decay_time);
    ClassDB::bind_method(D_METHOD("set_root_max_forecast_time", "time"), &KestroReplicator::set_root_max_forecast_time);
    ClassDB::bind_method(D_METHOD("get_root_max_forecast_time"), &KestroReplicator::get_root_max_forecast_time);
    ClassDB::bind_method(D_METHOD("set_root_forecast_gravity", "enabled"), &KestroReplicator::set_root_forecast_gravity);
    ClassDB::bind_method(D_METHOD("get_root_forecast_gravity"), &KestroReplicator::get_root_forecast_gravity);
    ClassDB::bind_method(D_METHOD("set_root_global_coordinates", "enabled"), &KestroReplicator::set_root_global_coordinates);
    ClassDB::bind_method(D_METHOD("get_root_global_coordinates"), &KestroReplicator::get_root_global_coordinates);
    ClassDB::bind_method(D_METHOD("set_root_correction_mode", "mode"), &KestroReplicator::set_root_correction_mode);
    ClassDB::bind_method(D_METHOD("get_root_correction_mode"), &KestroReplicator::get_root_correction_mode);
    ClassDB::bind_method(D_METHOD("set_root_blend_factor", "factor"), &KestroReplicator::set_root_blend_factor);
    ClassDB::bind_method(D_METHOD("get_root_blend_factor"), &KestroReplicator::get_root_blend_factor);
    ClassDB::bind_method(D_METHOD("set_root_min_position_error", "error"), &KestroReplicator::set_root_min_position_error);
    ClassDB::bind_method(D_METHOD("get_root_min_position_error"), &KestroReplicator::get_root_min_position_error);
    ClassDB::bind_method(D_METHOD("set_root_min_rotation_error", "error"), &KestroReplicator::set_root_min_rotation_error);
    ClassDB::bind_method(D_METHOD("get_root_min_rotation_error"), &KestroReplicator::get_root_min_rotation_error);
    ClassDB::bind_method(D_METHOD("set_sync_sleeping", "sync"), &KestroReplicator::set_sync_sleeping);
    ClassDB::bind_method(D_METHOD("get_sync_sleeping"), &KestroReplicator::get_sync_sleeping);
    ClassDB::bind_method(D_METHOD("set_max_sleep_ignore_time", "time"), &KestroReplicator::set_max_sleep_ignore_time);
    ClassDB::bind_method(D_METHOD("get_max_sleep_ignore_time"), &KestroReplicator::get_max_sleep_ignore_time);
    ClassDB::bind_method(D_METHOD("set_root_collision_cooldown", "time"), &KestroReplicator::set_root_collision_cooldown);
    ClassDB::bind_method(D_METHOD("get_root_collision_cooldown"), &KestroReplicator::get_root_collision_cooldown);
    ClassDB::bind_method(D_METHOD("set_root_collision_ramp_time", "time"), &KestroReplicator::set_root_collision_ramp_time);
    ClassDB::bind_method(D_METHOD("get_root_collision_ramp_time"), &KestroReplicator::get_root_collision_ramp_time);
    ClassDB::bind_method(D_METHOD("_on_body_collision", "body"), &KestroReplicator::_on_body_collision);
    ClassDB::bind_method(D_METHOD("_on_replication_config_changed"), &KestroReplicator::_on_replication_config_changed);
    ClassDB::bind_method(D_METHOD("_on_scene_tree_changed"), &KestroReplicator::_on_scene_tree_changed);
    ClassDB::bind_method(D_METHOD("_deferred_scene_tree_changed"), &KestroReplicator::_deferred_scene_tree_changed);
    ClassDB::bind_method(D_METHOD("reset_forecast"), &KestroReplicator::reset_forecast);
    ClassDB::bind_method(D_METHOD("is_scene_object"), &KestroReplicator::is_scene_object);
    ClassDB::bind_method(D_METHOD("get_shadow_value", "path"), &KestroReplicator::get_shadow_value);
    ClassDB::bind_method(D_METHOD("has_shadow_data"), &KestroReplicator::has_shadow_data);
    ClassDB::bind_method(D_METHOD("get_spawn_timestamp"), &KestroReplicator::get_spawn_timestamp);
    ClassDB::bind_method(D_METHOD("get_object_time"), &KestroReplicator::get_object_time);
    ClassDB::bind_method(D_METHOD("teleport"), &KestroReplicator::teleport);
    ClassDB::bind_method(D_METHOD("teleport_2d", "position", "rotation"), &KestroReplicator::teleport_2d);
    ClassDB::bind_method(D_METHOD("teleport_3d", "position", "rotation"), &KestroReplicator::teleport_3d);
    ClassDB::bind_method(D_METHOD("set_property_interpolation", "property", "mode", "callable"),
                         &KestroReplicator::set_property_interpolation, DEFVAL(Callable()));
    ClassDB::bind_method(D_METHOD("compute_word_count"), &KestroReplicator::compute_word_count, DEFVAL(Variant()));
    ClassDB::bind_method(D_METHOD("reset_state"), &KestroReplicator::reset_state);

    ADD_PROPERTY(PropertyInfo(Variant::NODE_PATH, "root_path"), "set_root_path", "get_root_path");
    ADD_PROPERTY(PropertyInfo(Variant::OBJECT, "replication_config", PROPERTY_HINT_RESOURCE_TYPE, "KestroReplicationConfig",
                              PROPERTY_USAGE_STORAGE),
                 "set_replication_config", "get_replication_config");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "update_interval", PROPERTY_HINT_RANGE, "1,16,1"), "set_update_interval",
                 "get_update_interval");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "object_interpolation_time", PROPERTY_HINT_RANGE, "0.01,1.0,0.005,suffix:s"),
                 "set_object_interpolation_time", "get_object_interpolation_time");
    ADD_GROUP("Interest", "interest_");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "interest_mode", PROPERTY_HINT_ENUM, "Global,Area,User"), "set_interest_mode",
                 "get_interest_mode");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "interest_key"), "set_interest_key", "get_interest_key");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "interest_destroy_on_exit"), "set_interest_destroy_on_exit",
                 "get_interest_destroy_on_exit");
    ADD_GROUP("Root Replication", "root_");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "root_replication_mode", PROPERTY_HINT_ENUM, "None,Auto"),
                 "set_root_replication_mode", "get_root_replication_mode");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "root_global_coordinates"), "set_root_global_coordinates",
                 "get_root_global_coordinates");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "root_interpolation_mode", PROPERTY_HINT_ENUM, "None:0,Exponential:1,Forecast:2"),
                 "set_root_interpolation_mode", "get_root_interpolation_mode");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_teleport_threshold", PROPERTY_HINT_RANGE, "0,1000,1,or_greater"),
                 "set_root_teleport_threshold", "get_root_teleport_threshold");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_rotation_teleport_threshold", PROPERTY_HINT_RANGE, "0,360,1,suffix:deg"),
                 "set_root_rotation_teleport_threshold", "get_root_rotation_teleport_threshold");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "root_teleport_snap_mode", PROPERTY_HINT_ENUM, "Source,Projected"),
                 "set_root_teleport_snap_mode", "get_root_teleport_snap_mode");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_spring_stiffness", PROPERTY_HINT_RANGE, "0,200,1"),
                 "set_root_spring_stiffness", "get_root_spring_stiffness");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_spring_damping", PROPERTY_HINT_RANGE, "0,50,0.5"),
                 "set_root_spring_damping", "get_root_spring_damping");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_snap_distance", PROPERTY_HINT_RANGE, "0.0,100.0,0.1,or_greater"),
                 "set_root_snap_distance", "get_root_snap_distance");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_jump_land_speedup"), "set_root_jump_land_speedup",
                 "get_root_jump_land_speedup");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_jump_land_decay_time", PROPERTY_HINT_RANGE, "0.0,2.0,0.01,suffix:s"),
                 "set_root_jump_land_decay_time", "get_root_jump_land_decay_time");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_max_forecast_time", PROPERTY_HINT_RANGE, "0,1,0.01,suffix:s"),
                 "set_root_max_forecast_time", "get_root_max_forecast_time");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "root_forecast_gravity"), "set_root_forecast_gravity",
                 "get_root_forecast_gravity");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "root_correction_mode", PROPERTY_HINT_ENUM, "Velocity,Force,Blend"),
                 "set_root_correction_mode", "get_root_correction_mode");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_blend_factor", PROPERTY_HINT_RANGE, "0,1,0.01"), "set_root_blend_factor",
                 "get_root_blend_factor");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_collision_cooldown", PROPERTY_HINT_RANGE, "0,2,0.01,suffix:s"),
                 "set_root_collision_cooldown", "get_root_collision_cooldown");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_collision_ramp_time", PROPERTY_HINT_RANGE, "0,2,0.01,suffix:s"),
                 "set_root_collision_ramp_time", "get_root_collision_ramp_time");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_min_position_error", PROPERTY_HINT_RANGE, "0,50,0.1,suffix:px"),
                 "set_root_min_position_error", "get_root_min_position_error");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "root_min_rotation_error", PROPERTY_HINT_RANGE, "0,30,0.5,suffix:deg"),
                 "set_root_min_rotation_error", "get_root_min_rotation_error");
    ADD_GROUP("Sleeping", "");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "sync_sleeping"), "set_sync_sleeping", "get_sync_sleeping");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "max_sleep_ignore_time", PROPERTY_HINT_RANGE, "0,10,0.1,suffix:s"),
                 "set_max_sleep_ignore_time", "get_max_sleep_ignore_time");

    ADD_SIGNAL(MethodInfo("authority_changed", PropertyInfo(Variant::BOOL, "has_authority")));
    ADD_SIGNAL(MethodInfo("state_reset",
                          PropertyInfo(Variant::OBJECT, "info", PROPERTY_HINT_RESOURCE_TYPE, "KestroStateResetInfo")));
    ADD_SIGNAL(MethodInfo("spawned"));

    BIND_ENUM_CONSTANT(REPLICATION_NONE);
    BIND_ENUM_CONSTANT(REPLICATION_AUTO);
    BIND_ENUM_CONSTANT(CORRECTION_VELOCITY);
    BIND_ENUM_CONSTANT(CORRECTION_FORCE);
    BIND_ENUM_CONSTANT(CORRECTION_BLEND);
    BIND_ENUM_CONSTANT(TELEPORT_SNAP_SOURCE);
    BIND_ENUM_CONSTANT(TELEPORT_SNAP_PROJECTED);
    BIND_ENUM_CONSTANT(OWNER_MODE_TRANSACTION);
    BIND_ENUM_CONSTANT(OWNER_MODE_PLAYER_ATTACHED);
    BIND_ENUM_CONSTANT(OWNER_MODE_DYNAMIC);
    BIND_ENUM_CONSTANT(OWNER_MODE_MASTER_CLIENT);
    BIND_ENUM_CONSTANT(OWNER_MODE_PLAYER_PREDICTED);
    BIND_ENUM_CONSTANT(INTEREST_GLOBAL);
    BIND_ENUM_CONSTANT(INTEREST_AREA);
    BIND_ENUM_CONSTANT(INTEREST_USER);
    BIND_ENUM_CONSTANT(NONE);
    BIND_ENUM_CONSTANT(EXPONENTIAL);
    BIND_ENUM_CONSTANT(FORECAST);
}

// ---- settings ----

void KestroReplicator::set_root_path(const NodePath &p_path)
{
    root_path = p_path;
    _root_node = nullptr;
    _root_node_id = 0;
    _state_sync->rebuild_bindings();
    if (is_inside_tree()) {
        update_configuration_warnings();
    }
}

void KestroReplicator::set_replication_config(const Ref<KestroReplicationConfig> &p_config)
{
    if (p_config == replication_config.ptr()) {
        return;
    }
    const Callable changed(this, "_on_replication_config_changed");
    if (replication_config.is_valid() && replication_config->is_connected("changed", changed)) {
        replication_config->disconnect("changed", changed);
    }
    replication_config = p_config;
    if (replication_config.is_valid() && !replication_config->is_connected("changed", changed)) {
        replication_config->connect("changed", changed);
    }
    _state_sync->rebuild_bindings();
    if (is_inside_tree()) {
        update_configuration_warnings();
    }
}

void KestroReplicator::set_update_interval(int32_t p_interval)
{
    // The simulation core takes the interval once the replicator is bound to an object.
    update_interval = p_interval < 1 ? 1 : (p_interval > 16 ? 16 : p_interval);
    KestroCore::ObjectRoot *object = _live_kestro_object();
    if (object && object->client) {
        object->client->SetLocalSendInterval(object, static_cast<unsigned>(update_interval));
    }
}

void KestroReplicator::set_object_interpolation_time(double p_seconds)
{
    object_interpolation_time = clamped(p_seconds, 0.01, 1.0);
}

void KestroReplicator::set_interest_mode(InterestMode p_mode)
{
    if (p_mode == interest_mode) {
        return;
    }
    interest_mode = p_mode;
    notify_property_list_changed();
}

void KestroReplicator::set_interest_key(int32_t p_key) { interest_key = p_key; }

void KestroReplicator::set_root_replication_mode(ReplicationMode p_mode)
{
    const ReplicationMode mode = static_cast<int32_t>(p_mode) > 0 ? REPLICATION_AUTO : REPLICATION_NONE;
    if (mode == root_replication_mode) {
        return;
    }
    root_replication_mode = mode;
    _state_sync->select_smoothing_handler();
    notify_property_list_changed();
}

void KestroReplicator::set_root_teleport_threshold(double p_threshold) { root_teleport_threshold = at_least_zero(p_threshold); }
void KestroReplicator::set_root_rotation_teleport_threshold(double p_threshold)
{
    root_rotation_teleport_threshold = clamped(p_threshold, 0.0, 360.0);
}
void KestroReplicator::set_root_spring_stiffness(double p_stiffness) { root_spring_stiffness = at_least_zero(p_stiffness); }
void KestroReplicator::set_root_spring_damping(double p_damping) { root_spring_damping = at_least_zero(p_damping); }

void KestroReplicator::set_root_interpolation_mode(InterpolationMode p_mode)
{
    if (p_mode == root_interpolation_mode) {
        return;
    }
    root_interpolation_mode = p_mode;
    _state_sync->select_smoothing_handler();
    notify_property_list_changed();
}

void KestroReplicator::set_root_snap_distance(double p_distance) { root_snap_distance = at_least_zero(p_distance); }
void KestroReplicator::set_root_max_forecast_time(double p_time) { root_max_forecast_time = clamped(p_time, 0.0, 2.0); }

void KestroReplicator::set_root_global_coordinates(bool p_enabled)
{
    if (p_enabled == root_global_coordinates) {
        return;
    }
    root_global_coordinates = p_enabled;
    // The slots and shadows follow the new paths at once, so smoothing never looks up stale ones.
    _state_sync->rebuild_bindings();
    _state_sync->select_smoothing_handler();
}

void KestroReplicator::set_root_correction_mode(PhysicsCorrectionMode p_mode)
{
    if (p_mode == root_correction_mode) {
        return;
    }
    root_correction_mode = p_mode;
    notify_property_list_changed();
}

void KestroReplicator::set_root_blend_factor(double p_factor) { root_blend_factor = clamped(p_factor, 0.0, 1.0); }
void KestroReplicator::set_root_min_position_error(double p_error) { root_min_position_error = at_least_zero(p_error); }
void KestroReplicator::set_root_min_rotation_error(double p_error) { root_min_rotation_error = at_least_zero(p_error); }
void KestroReplicator::set_max_sleep_ignore_time(double p_time) { max_sleep_ignore_time = at_least_zero(p_time); }
void KestroReplicator::set_root_collision_cooldown(double p_time) { root_collision_cooldown = at_least_zero(p_time); }
void KestroReplicator::set_root_collision_ramp_time(double p_time) { root_collision_ramp_time = at_least_zero(p_time); }

// ---- authority ----

bool KestroReplicator::_authority_value() const
{
    // A bound object's authority is the room's answer: none without a room. An object the core no
    // longer files answers as no object.
    const KestroCore::ObjectRoot *object = _live_kestro_object();
    return object == nullptr || KestroNetworkView::may_modify(object);
}

bool KestroReplicator::has_authority() const { return _authority_value(); }

// The room's answer for the bound object (single-player: player 1); -1 outside a room.
int32_t KestroReplicator::get_owner_id() const { return KestroNetworkView::owner_of(_live_kestro_object()); }

// ---- state ----


void KestroReplicator::_on_replication_config_changed()
{
    if (is_inside_tree()) {
        update_configuration_warnings();
    }
}

void KestroReplicator::_on_scene_tree_changed()
{
    if (_tree_change_pending) {
        return;
    }
    _tree_change_pending = true;
    call_deferred("_deferred_scene_tree_changed");
}

void KestroReplicator::_deferred_scene_tree_changed()
{
    _tree_change_pending = false;
    if (is_inside_tree()) {
        update_configuration_warnings();
        _state_sync->rebuild_bindings();
    }
}


Variant KestroReplicator::get_shadow_value(const NodePath &p_path) const { return _state_sync->get_shadow_value(p_path); }
bool KestroReplicator::has_shadow_data() const { return _state_sync->has_shadow_data(); }
double KestroReplicator::get_spawn_timestamp() const { return _state_sync->get_spawn_time(); }
const KestroPathMap<Variant> &KestroReplicator::get_shadow_values() const
{
    return _state_sync->get_shadow_values();
}

double KestroReplicator::get_object_time() const
{
    if (_kestro_object == nullptr || _state_object == nullptr) {
        return 0.0;
    }
    // Read only while the core still files the bound object under its id: one it let go is freed.
    KestroCore::Client *client = KestroNetworkView::client();
    if (client != nullptr && client->FindObject(_bound_id, true) != _state_object) {
        return 0.0;
    }
    const KestroCore::ObjectRoot *root = client != nullptr ? _state_object->Root() : _kestro_object;
    return root != nullptr ? static_cast<double>(static_cast<float>(root->lastRemoteTime)) : 0.0;
}

void KestroReplicator::teleport()
{
    ERR_FAIL_COND_MSG(!has_authority(), "teleport() can only be called on authority.");
    Kestro *client = Kestro::get_singleton();
    ERR_FAIL_NULL(client);
    // The room's network time (0 outside a room, which never snaps).
    _state_sync->set_teleport_time(static_cast<float>(KestroNetworkView::network_time()));
}

void KestroReplicator::teleport_2d(const Vector2 &p_position, double p_rotation)
{
    ERR_FAIL_COND_MSG(!has_authority(), "teleport_2d() can only be called on authority.");
    Node *root = get_root_node();
    ERR_FAIL_NULL(root);
    root->set(get_position_property(), p_position);
    root->set(get_rotation_property(), p_rotation);
    teleport();
}

void KestroReplicator::teleport_3d(const Vector3 &p_position, const Vector3 &p_rotation)
{
    ERR_FAIL_COND_MSG(!has_authority(), "teleport_3d() can only be called on authority.");
    Node *root = get_root_node();
    ERR_FAIL_NULL(root);
    root->set(get_position_property(), p_position);
    root->set(get_rotation_property(), p_rotation);
    teleport();
}

void KestroReplicator::set_property_interpolation(const NodePath &p_property, int32_t p_mode, const Callable &p_callable)
{
    _state_sync->set_property_interpolation(p_property, p_mode, p_callable);
}

int32_t KestroReplicator::compute_word_count(Node *p_root) const { return _state_sync->compute_word_count(p_root); }

void KestroReplicator::reset_state()
{
    _state_sync->request_snap();
    if (_state_sync->read_state(true, 0.0)) {
        _emit_state_reset(KestroStateResetInfo::REASON_REMOTE_RECEIVED);
    }
}

// ---- virtual operations and events ----

void KestroReplicator::_on_input(uint32_t, float, float, const uint8_t *, size_t, const uint8_t *, size_t, uint32_t) {}

bool KestroReplicator::_on_authority_requested(int32_t) { return false; }

void KestroReplicator::_on_authority_response(bool) {}

void KestroReplicator::_on_owner_changed(KestroCore::ObjectRoot *p_object)
{
    if (!p_object || p_object != _kestro_object) {
        return;
    }
    _emit_authority_changed("authority_changed", _authority_value());
}

void KestroReplicator::_on_master_client_changed()
{
    if (!_kestro_object || (owner_mode != OWNER_MODE_MASTER_CLIENT && owner_mode != OWNER_MODE_PLAYER_PREDICTED)) {
        return;
    }
    _emit_authority_changed("authority_changed", _authority_value());
}

void KestroReplicator::_emit_authority_changed(const StringName &p_signal, bool p_value) { emit_signal(p_signal, p_value); }

void KestroReplicator::_emit_state_reset(int32_t p_reason)
{
    // Names made once (never destroyed, like the built-in paths): every remote spawn emits both.
    static const StringName *const state_reset = new StringName("state_reset");
    // An emission nobody receives does nothing: the info is made only for listeners (every
    // remote spawn's first apply emits, mostly unheard).
    if (!has_connections(*state_reset)) {
        return;
    }
    Ref<KestroStateResetInfo> info;
    info.instantiate();
    info->set_reason(p_reason);
    emit_signal(*state_reset, info);
}

void KestroReplicator::_emit_spawned()
{
    static const StringName *const spawned = new StringName("spawned");
    emit_signal(*spawned);
}

// ---- root and properties ----

Node *KestroReplicator::get_root_node() const
{
    if (_root_node && ObjectDB::get_instance(_root_node_id) == _root_node) {
        return _root_node;
    }
    _root_node = get_node_or_null(root_path);
    _root_node_id = _root_node ? _root_node->get_instance_id() : 0;
    return _root_node;
}

bool KestroReplicator::_is_rigid_root() const { return _state_sync->kind_of(get_root_node()).rigid(); }

namespace
{
struct PropertyListCache {
    int depth = 0;
    uint64_t scope_id = 0;
    uint64_t last_scope_id = 0;
    std::unordered_map<uint64_t, TypedArray<Dictionary>> lists;
    KestroReplicator::SceneTypeMemo *memo = nullptr;
    size_t next = 0;
};
PropertyListCache &property_list_cache()
{
    static PropertyListCache cache;
    return cache;
}
} // namespace

KestroReplicator::PropertyListScope::PropertyListScope()
{
    PropertyListCache &cache = property_list_cache();
    if (cache.depth++ == 0) {
        cache.scope_id = ++cache.last_scope_id;
    }
}

KestroReplicator::PropertyListScope::~PropertyListScope()
{
    PropertyListCache &cache = property_list_cache();
    if (--cache.depth == 0) {
        if (!cache.lists.empty()) {
            cache.lists.clear();
        }
        cache.scope_id = 0;
    }
}

uint64_t KestroReplicator::property_list_scope_id() { return property_list_cache().scope_id; }

KestroReplicator::SceneTypeMemo *KestroReplicator::active_scene_memo()
{
    PropertyListCache &cache = property_list_cache();
    return cache.depth > 0 ? cache.memo : nullptr;
}

void KestroReplicator::skip_memo_answers(size_t p_count) { property_list_cache().next += p_count; }

KestroReplicator::SceneTypeMemoScope::SceneTypeMemoScope(SceneTypeMemo &p_memo)
    : previous(property_list_cache().memo), previous_next(property_list_cache().next)
{
    property_list_cache().memo = &p_memo;
    property_list_cache().next = 0;
}

KestroReplicator::SceneTypeMemoScope::~SceneTypeMemoScope()
{
    property_list_cache().memo = previous;
    property_list_cache().next = previous_next;
}

namespace
{
bool find_property_type_in_lists(Node *p_node, const StringName &p_name, int32_t &r_type);
} // namespace

bool KestroReplicator::find_property_type(Node *p_node, const StringName &p_name, int32_t &r_type)
{
    if (!p_node) {
        return false;
    }
    PropertyListCache &cache = property_list_cache();
    SceneTypeMemo *memo = cache.depth > 0 ? cache.memo : nullptr;
    if (memo == nullptr) {
        return find_property_type_in_lists(p_node, p_name, r_type);
    }
    const size_t at = cache.next++;
    const Object *script = p_node->get_script();
    const uint64_t script_id = script ? script->get_instance_id() : 0;
    const String node_class = p_node->get_class();
    if (at < memo->answers.size()) {
        const SceneTypeMemo::Answer &answer = memo->answers[at];
        if (answer.script_id == script_id && answer.property == p_name && answer.node_class == node_class) {
            if (answer.found) {
                r_type = answer.type;
            }
            return answer.found;
        }
    }
    SceneTypeMemo::Answer answer{node_class, script_id, p_name, r_type, false};
    answer.found = find_property_type_in_lists(p_node, p_name, answer.type);
    if (answer.found) {
        r_type = answer.type;
    }
    memo->answers.resize(std::max(memo->answers.size(), at + 1));
    memo->answers[at] = answer;
    return answer.found;
}

namespace
{
bool find_property_type_in_lists(Node *p_node, const StringName &p_name, int32_t &r_type)
{
    const auto search = [&](const TypedArray<Dictionary> &p_list) {
        for (int64_t i = 0; i < p_list.size(); ++i) {
            const Dictionary entry = p_list[i];
            if (StringName(entry.get("name", String())) == p_name) {
                r_type = static_cast<int32_t>(int64_t(entry.get("type", 0)));
                return true;
            }
        }
        return false;
    };
    PropertyListCache &cache = property_list_cache();
    if (cache.depth > 0) {
        auto found = cache.lists.find(p_node->get_instance_id());
        if (found == cache.lists.end()) {
            found = cache.lists.emplace(p_node->get_instance_id(), p_node->get_property_list()).first;
        }
        if (search(found->second)) {
            return true;
        }
    } else if (search(p_node->get_property_list())) {
        return true;
    }
    const Ref<Script> script = p_node->get_script();
    return script.is_valid() && search(script->get_script_property_list());
}
} // namespace

Variant KestroReplicator::get_property_value(const NodePath &p_path) const
{
    Node *root = get_root_node();
    if (!root) {
        return Variant();
    }
    return KestroStateSync::get_value_at(root, p_path);
}

namespace
{
// A node's own position and rotation through their setters, as set() would reach them: the
// commonest writes of a remote root, and set() looks each name up anew. A script or a value of
// another type goes the general way.
// p_flat: the node is known to be a Node2D (the root's kind is kept), which spares the cast.
bool set_transform_directly(Node *p_node, const StringName &p_property, const Variant &p_value, bool p_flat)
{
    const bool position = p_property == KestroBuiltinPaths::property(KestroBuiltinPaths::POSITION);
    if (!position && p_property != KestroBuiltinPaths::property(KestroBuiltinPaths::ROTATION)) {
        return false;
    }
    const Object *script = p_node->get_script();
    if (script) {
        return false;
    }
    if (Node2D *flat = p_flat ? static_cast<Node2D *>(p_node) : Object::cast_to<Node2D>(p_node)) {
        if (position && p_value.get_type() == Variant::VECTOR2) {
            flat->set_position(p_value);
            return true;
        }
        if (!position && p_value.get_type() == Variant::FLOAT) {
            flat->set_rotation(p_value);
            return true;
        }
        return false;
    }
    if (Node3D *spatial = Object::cast_to<Node3D>(p_node)) {
        if (p_value.get_type() != Variant::VECTOR3) {
            return false;
        }
        if (position) {
            spatial->set_position(p_value);
        } else {
            spatial->set_rotation(p_value);
        }
        return true;
    }
    return false;
}
} // namespace

void KestroReplicator::set_property_value(const NodePath &p_path, const Variant &p_value)
{
    Node *node = get_root_node();
    for (int64_t i = 0; node && i < p_path.get_name_count(); ++i) {
        node = node->get_node_or_null(NodePath(String(p_path.get_name(i))));
    }
    if (!node || p_path.get_subname_count() == 0) {
        return;
    }
    if (p_path.get_subname_count() == 1) {
        const StringName property = p_path.get_subname(0);
        const bool flat = node == _root_node && _state_sync->kind_of(node).node_2d;
        if (!set_transform_directly(node, property, p_value, flat)) {
            node->set(property, p_value);
        }
        return;
    }
    node->set_indexed(NodePath(":" + String(p_path.get_concatenated_subnames())), p_value);
}

// ---- engine callbacks ----

void KestroReplicator::_update_processing()
{
    if (!_state_sync || !_state_sync->has_smoothing_handler()) {
        // Without a handler received targets of interpolated properties still need their frames.
        set_physics_process(false);
        set_process(_state_sync && _state_sync->has_interpolation_targets());
        return;
    }
    const bool physics = _state_sync->handler_uses_physics_process();
    set_physics_process(physics);
    set_process(!physics);
}

void KestroReplicator::_notification(int p_what)
{
    switch (p_what) {
    case NOTIFICATION_POSTINITIALIZE: {
        _pending_replicators.insert(this);
    } break;
    case NOTIFICATION_ENTER_TREE: {
        if (Kestro *kestro = Kestro::get_singleton()) {
            kestro->register_replicator(this);
        }
        // Right after the processor node that drives the frame.
        set_process_priority(std::numeric_limits<int32_t>::min() + 1);
        set_physics_process_priority(std::numeric_limits<int32_t>::min() + 1);
        _update_processing();
        if (_is_rigid_root() && root_interpolation_mode == EXPONENTIAL) {
            root_interpolation_mode = FORECAST;
            _state_sync->select_smoothing_handler();
            notify_property_list_changed();
        }
        notify_property_list_changed();
        update_configuration_warnings();
        if (!Engine::get_singleton()->is_editor_hint()) {
            _ensure_rpc_tables();
        }
        if (Engine::get_singleton()->is_editor_hint()) {
            const Callable changed(this, "_on_scene_tree_changed");
            if (!get_tree()->is_connected("tree_changed", changed)) {
                get_tree()->connect("tree_changed", changed);
            }
        }
    } break;
    case NOTIFICATION_EXIT_TREE: {
        if (Engine::get_singleton()->is_editor_hint()) {
            const Callable changed(this, "_on_scene_tree_changed");
            if (get_tree()->is_connected("tree_changed", changed)) {
                get_tree()->disconnect("tree_changed", changed);
            }
        }
        set_physics_process(false);
        set_process(false);
    } break;
    case NOTIFICATION_PROCESS:
    case NOTIFICATION_PHYSICS_PROCESS: {
        // Smoothing runs only for a bound replicator without authority.
        if (!_kestro_object || has_authority()) {
            break;
        }
        const double delta = p_what == NOTIFICATION_PROCESS ? get_process_delta_time() : get_physics_process_delta_time();
        _state_sync->step_root_smoothing(delta);
        _state_sync->step_property_interpolation(delta);
        if (!_state_sync->has_smoothing_handler() && !_state_sync->has_interpolation_targets()) {
            _update_processing();
        }
    } break;
    case NOTIFICATION_PREDELETE: {
        _pending_replicators.erase(this);
        _state_sync->release_strings();
        _forget_root_id();
        if (Kestro *kestro = Kestro::get_singleton()) {
            kestro->unregister_replicator(this);
        }
    } break;
    default:
        break;
    }
}

void KestroReplicator::_validate_property(PropertyInfo &p_property) const
{
    const String name = p_property.name;
    const bool automatic = root_replication_mode == REPLICATION_AUTO;
    const bool rigid = _is_rigid_root();
    const bool forecast = root_interpolation_mode == FORECAST;
    const bool forecasting = automatic && rigid && forecast;
    bool hidden = false;
    if (name == String("interest_key")) {
        hidden = interest_mode != INTEREST_USER;
    } else if (name == String("interest_destroy_on_exit")) {
        hidden = interest_mode == INTEREST_GLOBAL;
    } else if (name == String("root_interpolation_mode")) {
        hidden = !automatic;
        if (!hidden) {
            p_property.hint = PROPERTY_HINT_ENUM;
            p_property.hint_string = rigid ? "None:0,Forecast:2" : "None:0,Exponential:1";
        }
    } else if (name == String("root_teleport_threshold") || name == String("root_rotation_teleport_threshold") ||
               name == String("root_teleport_snap_mode")) {
        hidden = !forecasting;
    } else if (name == String("root_snap_distance") || name == String("root_jump_land_speedup") ||
               name == String("root_jump_land_decay_time")) {
        hidden = !automatic || rigid || root_interpolation_mode != EXPONENTIAL;
    } else if (name == String("root_spring_stiffness")) {
        hidden = !forecasting || root_correction_mode == CORRECTION_BLEND;
    } else if (name == String("root_spring_damping")) {
        hidden = !forecasting || root_correction_mode != CORRECTION_FORCE;
    } else if (name == String("root_max_forecast_time") || name == String("root_forecast_gravity") ||
               name == String("root_correction_mode") || name == String("root_collision_cooldown") ||
               name == String("root_collision_ramp_time")) {
        hidden = !forecasting;
    } else if (name == String("root_blend_factor")) {
        hidden = !forecasting || root_correction_mode != CORRECTION_BLEND;
    } else if (name == String("root_min_position_error") || name == String("root_min_rotation_error")) {
        hidden = !forecasting;
    } else if (name == String("sync_sleeping") || name == String("max_sleep_ignore_time")) {
        hidden = !automatic || !rigid;
    }
    if (hidden) {
        p_property.usage = PROPERTY_USAGE_STORAGE;
    }
}

bool KestroReplicator::_property_can_revert(const StringName &p_name) const
{
    return p_name == StringName("root_interpolation_mode");
}

bool KestroReplicator::_property_get_revert(const StringName &p_name, Variant &r_value) const
{
    if (p_name != StringName("root_interpolation_mode")) {
        return false;
    }
    r_value = _is_rigid_root() ? FORECAST : EXPONENTIAL;
    return true;
}

PackedStringArray KestroReplicator::_get_configuration_warnings() const
{
    PackedStringArray warnings;
    if (replication_config.is_null()) {
        return warnings;
    }
    Node *root = get_root_node();
    for (int32_t i = 0; i < replication_config->get_property_count(); ++i) {
        const NodePath path = replication_config->get_property_path(i);
        const String text = path;
        // Entries are numbered from 1 in every message.
        const int32_t number = i + 1;
        if (path.get_subname_count() == 0) {
            warnings.push_back(vformat("Property #%d path \"%s\" - missing property subname (corrupted entry; re-pick the "
                                       "property to fix).",
                                       number, text));
            continue;
        }
        if (!root) {
            continue;
        }
        Node *node = root;
        String missing;
        for (int64_t n = 0; n < path.get_name_count(); ++n) {
            node = node->get_node_or_null(NodePath(String(path.get_name(n))));
            if (!node) {
                missing = path.get_name(n);
                break;
            }
        }
        if (!node) {
            warnings.push_back(vformat("Property #%d path \"%s\" - node \"%s\" not found under root.", number, text, missing));
            continue;
        }
        const StringName property = path.get_subname(0);
        int32_t type = Variant::NIL;
        if (!find_property_type(node, property, type)) {
            warnings.push_back(vformat("Property #%d path \"%s\" - property \"%s\" not found on node.", number, text,
                                       String(property)));
            continue;
        }
        if (type == Variant::NIL) {
            warnings.push_back(vformat("Property #%d path \"%s\" - dynamically typed variables are not replicable.", number, text));
            continue;
        }
        if (!KestroReplicationConfig::is_type_replicable(type)) {
            warnings.push_back(vformat("Property #%d path \"%s\" - type %s is not replicable.", number, text,
                                       Variant::get_type_name(static_cast<Variant::Type>(type))));
            continue;
        }
        // Typed arrays carry no text: their String elements would arrive empty.
        if (type == Variant::ARRAY && replication_config->get_property_element_type(i) == Variant::STRING) {
            warnings.push_back(vformat("Property #%d path \"%s\" - arrays of String elements are not replicable.", number, text));
        }
    }
    return warnings;
}
