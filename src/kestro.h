#pragma once

#include "src/kestro_auth_values.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_room.h"
#include "src/kestro_room_options.h"
#include "src/kestro_rpc_registry.h"

#include "simulation/Rpc.h"

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/string.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>

#include "simulation/Ids.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class KestroSpawner;
class KestroReplicator;
class KestroInterestArea;
class KestroMatchmaker;
class KestroRoomListing;
class KestroSceneHandler;
class KestroRpcInfo;
class KestroRpcResult;
struct KestroClientSubscriptions;
class KestroSingletonView;
class KestroRegistryReferences;

namespace KestroCore
{
class Client;
class SorvicSessionSlice;
struct ObjectRoot;
struct ObjectChild;
struct ObjectId;
struct Rpc;
struct TrafficReport;
} // namespace KestroCore

namespace SorvicCore::Matchmaking
{
struct CreateRoomOptions;
}

// The engine singleton "Kestro": one per process, from the scene initialization level until the
// extension is terminated.
class Kestro : public godot::Object
{
    GDCLASS(Kestro, godot::Object)

public:
    Kestro();
    ~Kestro() override;

    // Null before the scene level and after destruction.
    static Kestro *get_singleton();

    // Drops every connection to the singleton's signals, so no script runs during tear-down.
    void _disconnect_all_signals();

    enum ConnectionStatus {
        STATUS_DISCONNECTED = 0,
        STATUS_CONNECTING_TO_TARVEX = 1,
        STATUS_CONNECTED_TO_TARVEX = 2,
        STATUS_JOINING_ROOM = 3,
        STATUS_IN_ROOM = 4,
        STATUS_ERROR = 5,
        STATUS_DISCONNECTING = 6,
    };
    enum SimulationMode {
        SIMULATION_SHARED = 0,
        SIMULATION_CLIENT_SERVER = 1,
    };
    enum SceneLoadMode {
        SCENE_LOAD_AUTO = 0,
        SCENE_LOAD_CUSTOM = 1,
    };
    enum RpcTarget {
        TARGET_ALL = 0,
        TARGET_MASTER = -1,
        TARGET_PLUGIN = -2,
        TARGET_OWNER = -3,
    };
    // The failure bits a call comes back with.
    enum RpcError {
        RPC_ERROR_PLAYER_MISSING = 32,
        RPC_ERROR_OBJECT_MISSING = 64,
        RPC_ERROR_MAP_INCORRECT = 128,
        RPC_ERROR_MAX_ATTEMPTS = 256,
    };
    enum InputFlags {
        INPUT_FLAGS_NEW = 1,
        INPUT_FLAGS_FIRST_SLICE = 2,
    };

    // Remote procedure calls from scripts (variable arguments: the checks are the methods' own).
    godot::Variant rpc(const godot::Variant **p_args, GDExtensionInt p_arg_count, GDExtensionCallError &r_error);
    godot::Variant rpc_to(const godot::Variant **p_args, GDExtensionInt p_arg_count, GDExtensionCallError &r_error);
    godot::Variant rpc_to_player(const godot::Variant **p_args, GDExtensionInt p_arg_count, GDExtensionCallError &r_error);
    void register_broadcast_receiver(godot::Node *p_node);
    void unregister_broadcast_receiver(godot::Node *p_node);
    int64_t get_rpc_sender() const;
    godot::Ref<KestroRpcInfo> get_rpc_info() const;
    // RPC internals, for the result objects, the replicators and the frame driver.
    static KestroReplicator *_find_replicator_for_node(godot::Object *p_object);
    void _on_user_rpc(const KestroCore::Rpc &p_rpc);
    void _dispatch_broadcast_rpc(const KestroCore::Rpc &p_rpc);
    void _register_rpc_fail_callback(uint64_t p_rpc_id, uint64_t p_sequence, const godot::Callable &p_callback, double p_ttl);
    void _on_rpc_failed(const KestroCore::Rpc &p_rpc);
    void _expire_rpc_fail_callbacks();
    size_t _pending_rpc_fail_callbacks() const;
    // Whether the call's sender may run the method here: "authority" methods only from the object's
    // state authority (broadcasts: the master client), or from the room's plug-in.
    bool _rpc_sender_allowed(const KestroRpcEntry &p_entry, const KestroCore::Rpc &p_rpc, const KestroCore::ObjectRoot *p_object) const;
    static void _report_malformed_rpc(const KestroRpcEntry &p_entry, const KestroCore::Rpc &p_rpc);
    bool _rpc_is_owner(KestroReplicator *p_replicator) const;

    // Connection and room requests.
    void set_app_id(const godot::String &p_app_id);
    bool is_initialized() const { return initialized; }
    godot::String get_default_region() const;
    godot::String get_configured_app_id() const;
    godot::String get_configured_app_version() const;
    void connect_to_tarvex(const godot::String &p_username = godot::String(), const godot::String &p_region = godot::String(),
                           const godot::String &p_app_version = godot::String(), const godot::Ref<KestroAuthValues> &p_auth = godot::Ref<KestroAuthValues>());
    void disconnect_from_tarvex();
    bool send_auth_intermediate_step_data(const godot::Ref<KestroAuthValues> &p_auth = godot::Ref<KestroAuthValues>());
    void join_room(const godot::String &p_name = godot::String(), const godot::Ref<KestroRoomOptions> &p_options = godot::Ref<KestroRoomOptions>());
    void join_or_create_room(const godot::String &p_name = godot::String(), const godot::Ref<KestroRoomOptions> &p_options = godot::Ref<KestroRoomOptions>());
    void create_room(const godot::String &p_name = godot::String(), const godot::Ref<KestroRoomOptions> &p_options = godot::Ref<KestroRoomOptions>());
    void leave_room();
    void create_singleplayer_room();
    godot::Ref<KestroRoom> get_room() const;
    godot::TypedArray<KestroRoomListing> get_room_list() const;

    // Queries.
    bool is_in_room() const { return kestro_running; }
    bool is_singleplayer() const { return kestro_running && singleplayer; }
    bool is_master_client() const;
    int64_t get_local_player_id() const;
    SimulationMode get_simulation_mode() const;
    double get_network_time() const;
    double get_rtt() const;
    bool is_connected_to_tarvex() const;
    ConnectionStatus get_connection_status() const;
    godot::Variant interpolate_exponential(const godot::Variant &p_current, const godot::Variant &p_target, float p_decay_time, float p_delta);
    godot::Variant interpolate_exponential_angle(const godot::Variant &p_current, const godot::Variant &p_target, float p_decay_time, float p_delta);
    static godot::Variant _interpolate_exponential_dispatch(const godot::Variant &p_current, const godot::Variant &p_target, bool p_angle,
                                                            float p_decay_time, float p_delta);

    // Scene requests.
    void set_scene_load_mode(SceneLoadMode p_mode);
    SceneLoadMode get_scene_load_mode() const;
    void set_scene_parent(godot::Node *p_parent);
    godot::Node *get_scene_parent() const;
    void set_scene_loader(const godot::Callable &p_loader);
    int64_t load_scene(const godot::Ref<godot::PackedScene> &p_scene);
    int64_t register_current_scene();
    void unload_scene(int64_t p_sequence);
    void destroy_scene_object(godot::Node *p_node);
    void notify_scene_ready(godot::Node *p_scene_root, int64_t p_sequence);
    godot::Array get_loaded_scenes() const;
    void _deferred_scene_load(int64_t p_sequence, const godot::Ref<godot::PackedScene> &p_scene);

    // Interest keys; player -1 is the local player.
    void set_area_keys(const godot::Array &p_keys, int64_t p_player_id = -1);
    godot::Array get_area_keys(int64_t p_player_id = -1) const;
    void clear_area_keys(int64_t p_player_id = -1);
    void add_user_key(int64_t p_key, int64_t p_send_rate = 0, int64_t p_player_id = -1);
    void remove_user_key(int64_t p_key, int64_t p_player_id = -1);
    void clear_user_keys(int64_t p_player_id = -1);
    godot::Array get_user_keys(int64_t p_player_id = -1) const;
    void clear_all_interest_keys(int64_t p_player_id = -1);

    // Registrations: the nodes add and remove themselves.
    void register_spawner(KestroSpawner *p_spawner);
    void unregister_spawner(KestroSpawner *p_spawner);
    void register_replicator(KestroReplicator *p_replicator);
    void unregister_replicator(KestroReplicator *p_replicator);
    void register_interest_area(KestroInterestArea *p_area);
    void unregister_interest_area(KestroInterestArea *p_area);
    KestroReplicator *_find_replicator(const KestroCore::ObjectRoot *p_root) const;
    // The first direct child (internal ones left out) that is a replicator.
    static KestroReplicator *replicator_of(godot::Node *p_node);

    // Single-player object counters start from 1 in every single-player room.
    uint32_t next_singleplayer_object_counter() { return ++singleplayer_object_counter; }
    const std::unordered_set<KestroSpawner *> &get_spawners() const { return spawners; }

    // Internal, for the bridge's own classes.
    void initialize(const godot::String &p_app_id, const godot::String &p_app_version);
    void initialize_from_settings();
    void _process_frame(double p_delta);
    void _on_master_client_changed(int64_t p_new_master, int64_t p_old_master);
    KestroMatchmaker *get_matchmaker() const { return matchmaker.get(); }
    KestroCore::Client *get_client() const { return client.get(); }
    KestroObjectRegistry *get_object_registry() const { return object_registry.get(); }
    KestroSceneHandler *get_scene_handler() const { return scene_handler.get(); }
    // Replaces the interest area keys of each player fed this frame, and of each player fed
    // before but no longer; a set is touched only when its keys differ.
    void _publish_area_keys(const std::map<int32_t, std::map<uint64_t, uint8_t>> &p_cells);

    // Networked objects for the replication nodes: scene objects, local creations, ownership.
    void free_scene_objects(uint16_t p_scene_sequence);
    KestroCore::ObjectRoot *create_scene_object(int32_t p_words, uint32_t p_type_hash, uint16_t p_scene_sequence, uint32_t p_counter,
                                                uint8_t p_owner_mode, bool &r_existed);
    KestroCore::ObjectRoot *create_kestro_object(int32_t p_words, uint32_t p_type_hash, const godot::PackedByteArray &p_header,
                                                 uint16_t p_scene_sequence, uint8_t p_owner_mode);
    KestroCore::ObjectChild *create_sub_object(KestroCore::ObjectRoot *p_root, int32_t p_words, uint32_t p_type_hash,
                                               uint32_t p_sub_object_hash, const godot::PackedByteArray &p_header);
    void destroy_object_local(KestroCore::ObjectRoot *p_root);
    void destroy_sub_object_local(KestroCore::ObjectChild *p_child);
    void set_want_owner(KestroCore::ObjectRoot *p_root);
    void set_dont_want_owner(KestroCore::ObjectRoot *p_root);
    // Retries of what waited for a node; the frame driver and the scene handler call them.
    void _retry_pending_sub_objects();
    void _offer_pending_remote_objects();
    void _apply_pending_object_destroys();
    bool has_pending_sub_objects() const { return !pending_sub_objects.empty(); }
    bool has_new_spawners() const { return !new_spawners.empty(); }

    // Debugger statistics and monitors.
    bool _on_debugger_message(const godot::String &p_message, const godot::Array &p_data);
    godot::Array _build_stats_report();
    void _send_stats_report();
    double _get_monitor_bps_sent() const;
    double _get_monitor_bps_recv() const;
    double _get_monitor_sync_outbound_us() const { return sync_outbound_us; }
    double _get_monitor_sync_inbound_us() const { return sync_inbound_us; }
    double _get_monitor_service_us() const { return service_us; }
    double _get_monitor_update_total_us() const { return update_total_us; }
    double get_stats_window() const { return stats_window; }
    static double _decayed_rate(const KestroCore::TrafficReport &p_report, int64_t p_now_ns);

    // Authority over a networked object: everything in single-player, the core's answer in a room,
    // nothing (false, -1) without a client or an object.
    bool can_modify(const KestroCore::ObjectRoot *p_root) const;
    bool is_owner(const KestroCore::ObjectRoot *p_root) const;
    int32_t get_owner(const KestroCore::ObjectRoot *p_root) const;

    // Frame stages that other parts of the singleton fill in; empty ones are skipped. Called in a
    // room after the inbound sync: remote objects still waiting for their replicator or spawner.
    std::function<void()> frame_retry_pending_objects;
    // Called in a room once per statistics window while the engine debugger is active.
    std::function<void()> frame_send_statistics;

protected:
    static void _bind_methods();

private:
    friend struct KestroTestAccess;

    void _setup_debugger();
    void _install_matchmaker_callbacks();
    void _start_processing();
    void _add_processor(uint64_t p_processor_id);
    bool _create_client();
    void _setup_callbacks();
    // Simulation-core events.
    void _on_object_ready(KestroCore::ObjectRoot *p_root);
    void _on_object_destroyed(const KestroCore::ObjectRoot *p_root);
    void _on_state_authority_changed(KestroCore::ObjectRoot *p_root);
    void _on_sub_object_created(KestroCore::ObjectChild *p_child);
    void _on_sub_object_destroyed(KestroCore::ObjectChild *p_child);
    void _on_object_id_destroyed(const KestroCore::ObjectId &p_id);
    void _on_interest_enter(KestroCore::ObjectRoot *p_root);
    void _on_interest_exit(KestroCore::ObjectRoot *p_root);
    // Drops what the pending lists hold (room end).
    void _clear_pending_objects();
    // Captures and monitors this singleton registered with the engine.
    void _teardown_debugger();
    KestroReplicator *_replicator_of_id(const KestroCore::ObjectId &p_id) const;
    void _on_matchmaker_connected();
    void _on_sorvic_room_joined();
    void _on_matchmaker_error(const std::string &p_text);
    void _on_matchmaker_disconnected(const std::string &p_text);
    void _on_room_joined();
    void _on_maps_changed();
    void _on_forced_disconnect();
    void _cleanup_room();
    // The client (and the slice it borrows) end here; never while one of the client's calls runs.
    void _end_retired_client();
    // The replication nodes reach the room through this view exactly while a room runs.
    void _install_network_view(bool p_in_room);
    // The frame's replicator walks: by instance id, skipping any freed or unregistered meanwhile.
    void _sync_replicators_outbound();
    void _sync_replicators_inbound();
    void _merge_interest_areas();
    void _unbind_all_replicators();
    void _emit_room_left_deferred();
    void _add_kestro_config(SorvicCore::Matchmaking::CreateRoomOptions &r_options) const;
    KestroCore::Client *_interest_client() const;
    int32_t _compute_status() const;

    struct RpcFailCallback {
        godot::Callable callback;
        uint64_t sequence = 0;
        double deadline = 0.0;
    };
    // A call's arguments as the vararg methods receive them: serialized from there, made into an
    // Array only when the method runs here.
    struct RpcArguments {
        const godot::Variant *const *values = nullptr;
        int64_t count = 0;
        godot::Array to_array() const;
    };
    // The call's KestroRpcResult, or a null one when nothing could be sent.
    // p_method: the Callable as the script passed it.
    godot::Variant _send_rpc(int64_t p_target, const godot::Variant &p_method, RpcArguments p_args);
    // Defined where _send_rpc is, its only caller.
    inline uint64_t _send_rpc_call(KestroReplicator *p_replicator, const KestroRpcEntry &p_entry, int64_t p_target, const RpcArguments &p_args);
    // Runs a method here as a call from the local player, restoring the call that was running.
    void _run_rpc_locally(const KestroRpcEntry &p_entry, const godot::Array &p_args);
    bool _rpc_runs_here_too(KestroReplicator *p_replicator, int64_t p_target) const;
    void _invoke_with_context(const KestroCore::Rpc *p_rpc, godot::Node *p_node, const KestroRpcEntry &p_entry, const godot::Array &p_args);

    static Kestro *singleton;

    std::unique_ptr<KestroMatchmaker> matchmaker;
    // Declared before the client: the client borrows the slice, the slice the session client.
    std::unique_ptr<KestroCore::SorvicSessionSlice> slice;
    std::unique_ptr<KestroCore::Client> client;
    std::unique_ptr<KestroClientSubscriptions> subscriptions;
    // A client torn down while one of its own calls ran; ended once that call has returned.
    std::unique_ptr<KestroCore::SorvicSessionSlice> retired_slice;
    std::unique_ptr<KestroCore::Client> retired_client;
    int client_call_depth = 0;
    std::unique_ptr<KestroObjectRegistry> object_registry;
    std::unique_ptr<KestroSceneHandler> scene_handler;
    std::unique_ptr<KestroSingletonView> network_view;
    std::unique_ptr<KestroRegistryReferences> object_references;
    // Set once "room_joined" was queued for the current room, so "room_left" follows it once.
    bool room_announced = false;
    // Players whose area keys the interest areas fed last frame.
    std::unordered_set<int32_t> area_fed_players;

    mutable godot::Ref<KestroRoom> room_view;
    bool setup_done = false;
    std::string app_id;
    std::string app_version;
    bool initialized = false;
    bool kestro_running = false;
    bool singleplayer = false;
    double singleplayer_time = 0.0;
    uint32_t singleplayer_object_counter = 0;
    std::unordered_set<KestroSpawner *> spawners;
    std::unordered_set<KestroReplicator *> replicators;
    std::unordered_set<KestroInterestArea *> interest_areas;
    std::unordered_map<uint64_t, uint64_t> orphaned_nodes;
    bool processing = false;
    uint64_t processor_id = 0;
    std::unordered_set<KestroSpawner *> new_spawners;
    std::unordered_map<uint64_t, std::vector<RpcFailCallback>> rpc_fail_callbacks;
    int32_t last_status = 0;
    bool monitors_added = false;
    double sync_outbound_us = 0.0;
    double sync_inbound_us = 0.0;
    double service_us = 0.0;
    double update_total_us = 0.0;
    double stats_window = 1.0;
    double stats_elapsed = 0.0;
    bool debugger_capture_registered = false;
    godot::Object *current_rpc_node = nullptr;
    // Objects waiting for a node, by identifier: the core may free an object without an event
    // that reaches these lists, and an identifier that no longer resolves is simply dropped.
    std::vector<KestroCore::ObjectId> pending_remote_objects;
    struct PendingSubObject {
        KestroCore::ObjectId child;
        KestroCore::ObjectId parent;
    };
    std::vector<PendingSubObject> pending_sub_objects;
    std::vector<KestroCore::ObjectId> pending_object_destroys;
    // State packet counters at the previous report, reset for each new client.
    uint64_t stats_last_sent = 0;
    uint64_t stats_last_received = 0;
    // The call whose method is running (null outside a method) and the node it was routed to, kept
    // by instance id since the method may free it.
    const KestroCore::Rpc *current_rpc = nullptr;
    uint64_t current_rpc_node_id = 0;
    KestroRpcIdTable broadcast_ids;
    KestroRpcKeyTable broadcast_keys;
    // Each receiver's path and methods as registered, by instance id: a call from a receiver still
    // at that path finds its method without building the node's path. Dropped for every receiver
    // that shares a path another registration or removal touches, which then takes the key table.
    struct BroadcastReceiver {
        godot::NodePath path;
        std::vector<std::pair<godot::StringName, uint64_t>> methods;
        // The tree generation at which the receiver was last seen at its path.
        mutable uint64_t seen_at_generation = 0;
    };
    std::unordered_map<uint64_t, BroadcastReceiver> broadcast_receivers;
    // Raised by every change of the watched tree's shape or names: until then a receiver seen at its
    // path is still there, and its calls skip the walk up its ancestors.
    uint64_t broadcast_tree_generation = 1;
    uint64_t broadcast_watched_tree = 0;
    void _watch_broadcast_tree(godot::Node *p_node);
    void _unwatch_broadcast_tree();
    void _on_broadcast_tree_changed() { ++broadcast_tree_generation; }
    void _on_broadcast_node_renamed(godot::Node *) { ++broadcast_tree_generation; }
    // The last call found through a receiver's own methods: a script sending one call many times a
    // frame finds its entry again by the callable it passes (the object and the method), until the
    // broadcast tables or the watched tree change. The entry stays where it is in its table until the
    // tables change.
    struct BroadcastMemo {
        godot::Variant callable;
        uint64_t object = 0;
        const KestroRpcEntry *entry = nullptr;
        uint64_t tables = 0;
        uint64_t tree = 0;
    };
    mutable BroadcastMemo broadcast_memo;
    uint64_t broadcast_tables_generation = 1;
    // The receiver's record when the node registered as one, else null.
    const KestroRpcEntry *_find_broadcast_entry(godot::Node *p_node, const godot::StringName &p_method,
                                                const BroadcastReceiver *p_receiver) const;
    void _forget_broadcast_receivers_at(const godot::NodePath &p_path);
    bool _broadcast_receiver_in_place(const godot::Node *p_node, const BroadcastReceiver &p_receiver) const;
    // The earliest deadline among the failure callbacks: a frame with nothing due looks at no entry.
    double rpc_fail_next_deadline = 0.0;
    // The payload buffer of the calls sent from scripts, kept between calls.
    std::vector<uint8_t> rpc_payload;
};

VARIANT_ENUM_CAST(Kestro::ConnectionStatus);
VARIANT_ENUM_CAST(Kestro::SimulationMode);
VARIANT_ENUM_CAST(Kestro::SceneLoadMode);
VARIANT_ENUM_CAST(Kestro::RpcTarget);
VARIANT_BITFIELD_CAST(Kestro::RpcError);
VARIANT_BITFIELD_CAST(Kestro::InputFlags);
