#pragma once

#include "src/kestro_object_registry.h"
#include "src/kestro_room.h"

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/callable.hpp>
#include <godot_cpp/variant/string.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/typed_array.hpp>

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
struct KestroClientSubscriptions;
class KestroSingletonView;
class KestroRegistryReferences;

namespace KestroCore
{
class Client;
class SorvicSessionSlice;
struct ObjectRoot;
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

    // Connection and room requests.
    void set_app_id(const godot::String &p_app_id);
    bool is_initialized() const { return initialized; }
    godot::String get_default_region() const;
    godot::String get_configured_app_id() const;
    godot::String get_configured_app_version() const;
    void connect_to_tarvex(const godot::String &p_username = godot::String(), const godot::String &p_region = godot::String(),
                           const godot::String &p_app_version = godot::String(), const godot::Ref<godot::RefCounted> &p_auth = godot::Ref<godot::RefCounted>());
    void disconnect_from_tarvex();
    bool send_auth_intermediate_step_data(const godot::Ref<godot::RefCounted> &p_auth);
    void join_room(const godot::String &p_name, const godot::Ref<godot::RefCounted> &p_options = godot::Ref<godot::RefCounted>());
    void join_or_create_room(const godot::String &p_name, const godot::Ref<godot::RefCounted> &p_options = godot::Ref<godot::RefCounted>());
    void create_room(const godot::String &p_name, const godot::Ref<godot::RefCounted> &p_options = godot::Ref<godot::RefCounted>());
    void leave_room();
    void create_singleplayer_room();
    godot::Ref<KestroRoom> get_room();
    godot::TypedArray<KestroRoomListing> get_room_list() const;

    // Queries.
    bool is_in_room() const { return kestro_running; }
    bool is_singleplayer() const { return kestro_running && singleplayer; }
    bool is_master_client() const;
    int64_t get_local_player_id() const;
    int64_t get_simulation_mode() const;
    double get_network_time() const;
    double get_rtt() const;
    bool is_connected_to_tarvex() const;
    int64_t get_connection_status() const;
    godot::Variant interpolate_exponential(const godot::Variant &p_current, const godot::Variant &p_target, float p_decay_time, float p_delta);
    godot::Variant interpolate_exponential_angle(const godot::Variant &p_current, const godot::Variant &p_target, float p_decay_time, float p_delta);
    static godot::Variant _interpolate_exponential_dispatch(const godot::Variant &p_current, const godot::Variant &p_target, bool p_angle,
                                                            float p_decay_time, float p_delta);

    // Scene requests.
    void set_scene_load_mode(int64_t p_mode);
    int64_t get_scene_load_mode() const;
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
    godot::Array get_area_keys(int64_t p_player_id = -1);
    void clear_area_keys(int64_t p_player_id = -1);
    void add_user_key(int64_t p_key, int64_t p_send_rate = 0, int64_t p_player_id = -1);
    void remove_user_key(int64_t p_key, int64_t p_player_id = -1);
    void clear_user_keys(int64_t p_player_id = -1);
    godot::Array get_user_keys(int64_t p_player_id = -1);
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
    void _notify_replicators_master_changed();
    void _emit_room_left_deferred();
    void _add_kestro_config(SorvicCore::Matchmaking::CreateRoomOptions &r_options) const;
    KestroCore::Client *_interest_client() const;
    int32_t _compute_status() const;

    struct RpcFailCallback {
        godot::Callable callback;
        uint32_t sequence = 0;
        double deadline = 0.0;
    };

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

    godot::Ref<KestroRoom> room_view;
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
};

VARIANT_ENUM_CAST(Kestro::ConnectionStatus);
VARIANT_ENUM_CAST(Kestro::SimulationMode);
VARIANT_ENUM_CAST(Kestro::SceneLoadMode);
