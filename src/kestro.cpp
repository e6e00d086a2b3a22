/*
 * Builds and tears down the networking singleton and registers its methods, signals and constants
 * with the engine. The constructor creates the registry, the scene handler and the reference
 * resolver, then publishes the instance; the destructor detaches outside users first and then ends
 * the client, the matchmaker and the scene handler in order of dependence. Several parts hold
 * plain pointers back to this object or to one another, so the order of these steps matters.
 */
#include "src/kestro.h"

#include "src/kestro_client_subscriptions.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_room_listing.h"
#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_result.h"
#include "src/kestro_scene_handler.h"
#include "src/kestro_singleton_view.h"

#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/typed_array.hpp>

using namespace godot;

// Set at the end of the constructor and cleared at the end of the destructor; outside that span
// get_singleton() returns null.
Kestro *Kestro::singleton = nullptr;

Kestro::Kestro()
{
    // The load factor is the ratio of entries to buckets at which a table grows. At 1.0 a table
    // with 64 buckets can take about 64 entries before it has to rehash.
    spawners.max_load_factor(1.0f);
    replicators.max_load_factor(1.0f);
    interest_areas.max_load_factor(1.0f);
    orphaned_nodes.max_load_factor(1.0f);
    new_spawners.max_load_factor(1.0f);
    rpc_fail_callbacks.max_load_factor(1.0f);
    object_registry = std::make_unique<KestroObjectRegistry>();
    // The handler receives this object while it is still being constructed and must not outlive
    // it; the destructor resets it explicitly.
    scene_handler = std::make_unique<KestroSceneHandler>(this);
    // The setting is applied here, before any script runs, so a mode a script sets later stays.
    scene_handler->set_scene_load_mode(static_cast<uint32_t>(KestroProjectSettings::get_scene_load_mode()));
    object_references = std::make_unique<KestroRegistryReferences>(*this);
    // The codec gets a plain pointer while the unique_ptr keeps ownership, so the destructor has
    // to take the pointer back before the members are destroyed.
    KestroPropertyCodec::set_object_references(object_references.get());
    // Published last, so that whoever finds the singleton sees the registry, scene handler and
    // resolver in place.
    singleton = this;
}

Kestro::~Kestro()
{
    // Nodes that outlive the singleton see no room, resolve no references and keep no object of
    // the client that ends here.
    _install_network_view(false);
    _unwatch_broadcast_tree();
    // The resolver is destroyed with the members after this body has run; the codec must let go of
    // it before then.
    KestroPropertyCodec::set_object_references(nullptr);
    _unbind_all_replicators();
    // A view a script still holds must not reach the matchmaker once it is gone.
    if (room_view.is_valid()) {
        room_view->clear_matchmaker();
        // This gives up one reference. The view lives on if a script holds another, which is why
        // it is cut off from the matchmaker first.
        room_view.unref();
    }
    // The simulation client borrows the slice, the slice the matchmaker's session client.
    if (subscriptions) {
        // Runs while the client is still in place, before it is moved away and ended below.
        subscriptions->unsubscribe_all();
        subscriptions.reset();
    }
    if (client) {
        // Client and slice move together because one borrows the other. From here a client that
        // was live until now and one retired earlier take the same path through
        // _end_retired_client().
        retired_client = std::move(client);
        retired_slice = std::move(slice);
    }
    // Reset before the call below, so no client call counts as still running when the retired
    // client is ended.
    client_call_depth = 0;
    _end_retired_client();
    matchmaker.reset();
    // The processor node belongs to the scene tree: freed at the end of the frame while it is in the
    // tree, at once when it was already taken out.
    if (processor_id != 0) {
        // An id is kept instead of a pointer because the scene tree may already have freed the
        // node; the lookup then yields null and nothing is deleted twice. Zero stands for no
        // processor.
        if (Node *processor = Object::cast_to<Node>(ObjectDB::get_instance(processor_id))) {
            if (processor->is_inside_tree()) {
                processor->queue_free();
            } else {
                memdelete(processor);
            }
        }
        processor_id = 0;
    }
    // The handler holds a pointer to this object, so it goes while the object is still whole.
    scene_handler.reset();
    _teardown_debugger();
    // Cleared last: code run by the steps above can still reach the object through
    // get_singleton().
    singleton = nullptr;
}

Kestro *Kestro::get_singleton() { return singleton; }

// Drops the connections of every signal on this object, including the signals inherited from the
// engine's base classes, whoever made them.
void Kestro::_disconnect_all_signals()
{
    // Both lists are copies, so disconnecting while walking them is safe.
    const TypedArray<Dictionary> signals = get_signal_list();
    for (int64_t i = 0; i < signals.size(); ++i) {
        const Dictionary signal = signals[i];
        const StringName name = signal["name"];
        const TypedArray<Dictionary> connections = get_signal_connection_list(name);
        for (int64_t j = 0; j < connections.size(); ++j) {
            const Dictionary connection = connections[j];
            const Callable callable = connection["callable"];
            // The copied list can be out of date by now, and disconnecting a connection that no
            // longer exists is reported as an error.
            if (is_connected(name, callable)) {
                disconnect(name, callable);
            }
        }
    }
}

// Makes the class visible to scripts. The strings are the names scripts use, so changing one
// breaks its callers even though the C++ still compiles. Argument names and defaults are
// registered here as well, separately from the C++ declarations.
void Kestro::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("set_app_id", "app_id"), &Kestro::set_app_id);
    ClassDB::bind_method(D_METHOD("is_initialized"), &Kestro::is_initialized);
    ClassDB::bind_method(D_METHOD("get_default_region"), &Kestro::get_default_region);
    ClassDB::bind_method(D_METHOD("get_configured_app_id"), &Kestro::get_configured_app_id);
    ClassDB::bind_method(D_METHOD("get_configured_app_version"), &Kestro::get_configured_app_version);
    // Four defaults for four parameters, so a script may call this with no arguments at all.
    ClassDB::bind_method(D_METHOD("connect_to_tarvex", "username", "region", "app_version", "auth"), &Kestro::connect_to_tarvex,
                         DEFVAL(String()), DEFVAL(String()), DEFVAL(String()), DEFVAL(Variant()));
    ClassDB::bind_method(D_METHOD("disconnect_from_tarvex"), &Kestro::disconnect_from_tarvex);
    ClassDB::bind_method(D_METHOD("send_auth_intermediate_step_data", "auth"), &Kestro::send_auth_intermediate_step_data, DEFVAL(Variant()));
    ClassDB::bind_method(D_METHOD("join_room", "name", "options"), &Kestro::join_room, DEFVAL(String()), DEFVAL(Variant()));
    ClassDB::bind_method(D_METHOD("join_or_create_room", "name", "options"), &Kestro::join_or_create_room, DEFVAL(String()), DEFVAL(Variant()));
    ClassDB::bind_method(D_METHOD("create_room", "name", "options"), &Kestro::create_room, DEFVAL(String()), DEFVAL(Variant()));
    ClassDB::bind_method(D_METHOD("leave_room"), &Kestro::leave_room);
    ClassDB::bind_method(D_METHOD("get_room_list"), &Kestro::get_room_list);
    ClassDB::bind_method(D_METHOD("create_singleplayer_room"), &Kestro::create_singleplayer_room);
    ClassDB::bind_method(D_METHOD("is_singleplayer"), &Kestro::is_singleplayer);
    ClassDB::bind_method(D_METHOD("get_room"), &Kestro::get_room);
    ClassDB::bind_method(D_METHOD("get_connection_status"), &Kestro::get_connection_status);
    ClassDB::bind_method(D_METHOD("is_connected_to_tarvex"), &Kestro::is_connected_to_tarvex);
    ClassDB::bind_method(D_METHOD("is_in_room"), &Kestro::is_in_room);
    ClassDB::bind_method(D_METHOD("is_master_client"), &Kestro::is_master_client);
    ClassDB::bind_method(D_METHOD("get_local_player_id"), &Kestro::get_local_player_id);
    ClassDB::bind_method(D_METHOD("get_simulation_mode"), &Kestro::get_simulation_mode);
    ClassDB::bind_method(D_METHOD("get_network_time"), &Kestro::get_network_time);
    ClassDB::bind_method(D_METHOD("get_rtt"), &Kestro::get_rtt);
    ClassDB::bind_method(D_METHOD("interpolate_exponential", "current", "target", "decay_time", "delta"), &Kestro::interpolate_exponential);
    ClassDB::bind_method(D_METHOD("interpolate_exponential_angle", "current", "target", "decay_time", "delta"),
                         &Kestro::interpolate_exponential_angle);

    ClassDB::bind_method(D_METHOD("set_scene_load_mode", "mode"), &Kestro::set_scene_load_mode);
    ClassDB::bind_method(D_METHOD("get_scene_load_mode"), &Kestro::get_scene_load_mode);
    ClassDB::bind_method(D_METHOD("set_scene_parent", "parent"), &Kestro::set_scene_parent);
    ClassDB::bind_method(D_METHOD("get_scene_parent"), &Kestro::get_scene_parent);
    ClassDB::bind_method(D_METHOD("set_scene_loader", "loader"), &Kestro::set_scene_loader);
    ClassDB::bind_method(D_METHOD("load_scene", "scene"), &Kestro::load_scene);
    ClassDB::bind_method(D_METHOD("register_current_scene"), &Kestro::register_current_scene);
    ClassDB::bind_method(D_METHOD("unload_scene", "sequence"), &Kestro::unload_scene);
    ClassDB::bind_method(D_METHOD("destroy_scene_object", "node"), &Kestro::destroy_scene_object);
    ClassDB::bind_method(D_METHOD("notify_scene_ready", "scene_root", "sequence"), &Kestro::notify_scene_ready);
    ClassDB::bind_method(D_METHOD("get_loaded_scenes"), &Kestro::get_loaded_scenes);
    // The engine can call a C++ method by name only when it is bound, so underscored methods need
    // an entry just as the public ones do.
    ClassDB::bind_method(D_METHOD("_deferred_scene_load", "sequence", "scene"), &Kestro::_deferred_scene_load);

    ClassDB::bind_method(D_METHOD("get_rpc_info"), &Kestro::get_rpc_info);
    ClassDB::bind_method(D_METHOD("get_rpc_sender"), &Kestro::get_rpc_sender);
    ClassDB::bind_method(D_METHOD("register_broadcast_receiver", "node"), &Kestro::register_broadcast_receiver);
    ClassDB::bind_method(D_METHOD("unregister_broadcast_receiver", "node"), &Kestro::unregister_broadcast_receiver);
    // Shared by the three variadic methods below; the hint names the class of the returned object,
    // so it is not shown as a bare Object.
    const PropertyInfo rpc_result(Variant::OBJECT, "", PROPERTY_HINT_RESOURCE_TYPE, "KestroRpcResult");
    // The MethodInfo lists the fixed leading parameters alone. A call such as rpc(method, 5, "x")
    // hands over all three values as one argument array, and the engine does not check the extra
    // ones against declared types.
    ClassDB::bind_vararg_method(METHOD_FLAGS_DEFAULT, "rpc", &Kestro::rpc, MethodInfo(rpc_result, "rpc", PropertyInfo(Variant::CALLABLE, "method")));
    ClassDB::bind_vararg_method(METHOD_FLAGS_DEFAULT, "rpc_to", &Kestro::rpc_to,
                                MethodInfo(rpc_result, "rpc_to", PropertyInfo(Variant::INT, "target"), PropertyInfo(Variant::CALLABLE, "method")));
    // Like rpc_to, but the leading integer is a player id, not a target constant. Both are plain
    // integers to the engine, so mixing them up raises no type error.
    ClassDB::bind_vararg_method(
        METHOD_FLAGS_DEFAULT, "rpc_to_player", &Kestro::rpc_to_player,
        MethodInfo(rpc_result, "rpc_to_player", PropertyInfo(Variant::INT, "player_id"), PropertyInfo(Variant::CALLABLE, "method")));

    ClassDB::bind_method(D_METHOD("_on_debugger_message", "msg", "data"), &Kestro::_on_debugger_message);
    ClassDB::bind_method(D_METHOD("_get_monitor_bps_sent"), &Kestro::_get_monitor_bps_sent);
    ClassDB::bind_method(D_METHOD("_get_monitor_bps_recv"), &Kestro::_get_monitor_bps_recv);
    ClassDB::bind_method(D_METHOD("_get_monitor_sync_outbound_us"), &Kestro::_get_monitor_sync_outbound_us);
    ClassDB::bind_method(D_METHOD("_get_monitor_sync_inbound_us"), &Kestro::_get_monitor_sync_inbound_us);
    ClassDB::bind_method(D_METHOD("_get_monitor_service_us"), &Kestro::_get_monitor_service_us);
    ClassDB::bind_method(D_METHOD("_get_monitor_update_total_us"), &Kestro::_get_monitor_update_total_us);
    // A script that leaves out player_id passes -1, here and in the other interest key methods.
    ClassDB::bind_method(D_METHOD("set_area_keys", "keys", "player_id"), &Kestro::set_area_keys, DEFVAL(-1));
    ClassDB::bind_method(D_METHOD("get_area_keys", "player_id"), &Kestro::get_area_keys, DEFVAL(-1));
    ClassDB::bind_method(D_METHOD("clear_area_keys", "player_id"), &Kestro::clear_area_keys, DEFVAL(-1));
    // Defaults fill the parameters from the right: add_user_key(7) arrives as (7, 0, -1) and
    // add_user_key(7, 2) as (7, 2, -1). To give a player_id, a script must write send_rate too.
    ClassDB::bind_method(D_METHOD("add_user_key", "key", "send_rate", "player_id"), &Kestro::add_user_key, DEFVAL(0), DEFVAL(-1));
    ClassDB::bind_method(D_METHOD("remove_user_key", "key", "player_id"), &Kestro::remove_user_key, DEFVAL(-1));
    ClassDB::bind_method(D_METHOD("clear_user_keys", "player_id"), &Kestro::clear_user_keys, DEFVAL(-1));
    ClassDB::bind_method(D_METHOD("get_user_keys", "player_id"), &Kestro::get_user_keys, DEFVAL(-1));
    ClassDB::bind_method(D_METHOD("clear_all_interest_keys", "player_id"), &Kestro::clear_all_interest_keys, DEFVAL(-1));

    // A signal must be declared here before it can be emitted or connected by name. The argument
    // list documents what handlers receive, in this order, so emitting code has to keep to it.
    ADD_SIGNAL(MethodInfo("room_joined"));
    ADD_SIGNAL(MethodInfo("room_left"));
    // The array hint names the element class, which tells the editor and scripts what the list
    // holds.
    ADD_SIGNAL(MethodInfo("room_list_updated",
                          PropertyInfo(Variant::ARRAY, "room_list", PROPERTY_HINT_ARRAY_TYPE, "KestroRoomListing")));
    ADD_SIGNAL(MethodInfo("connected_to_tarvex"));
    ADD_SIGNAL(MethodInfo("custom_authentication_response", PropertyInfo(Variant::DICTIONARY, "data")));
    ADD_SIGNAL(MethodInfo("disconnected_from_tarvex"));
    ADD_SIGNAL(MethodInfo("connection_failed", PropertyInfo(Variant::STRING, "error")));
    // The enum usage flag and class name make the editor show the status as
    // Kestro.ConnectionStatus; the value sent is still an integer.
    ADD_SIGNAL(MethodInfo("connection_status_changed", PropertyInfo(Variant::INT, "status", PROPERTY_HINT_NONE, "",
                                                                    PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_CLASS_IS_ENUM,
                                                                    "Kestro.ConnectionStatus")));
    ADD_SIGNAL(MethodInfo("scene_load_requested", PropertyInfo(Variant::INT, "sequence"),
                          PropertyInfo(Variant::OBJECT, "scene", PROPERTY_HINT_RESOURCE_TYPE, "PackedScene")));
    ADD_SIGNAL(MethodInfo("scene_ready", PropertyInfo(Variant::INT, "sequence")));
    ADD_SIGNAL(MethodInfo("scene_unloaded", PropertyInfo(Variant::INT, "sequence"), PropertyInfo(Variant::STRING, "path")));
    ADD_SIGNAL(MethodInfo("player_left", PropertyInfo(Variant::INT, "player_id"), PropertyInfo(Variant::BOOL, "is_inactive")));
    ADD_SIGNAL(MethodInfo("player_joined", PropertyInfo(Variant::INT, "player_id"), PropertyInfo(Variant::STRING, "user_id")));
    // The new master comes first. Both are integers, so a handler that swaps them gets no error.
    ADD_SIGNAL(MethodInfo("master_client_changed", PropertyInfo(Variant::INT, "new_master_id"),
                          PropertyInfo(Variant::INT, "old_master_id")));
    ADD_SIGNAL(MethodInfo("interest_enter", PropertyInfo(Variant::OBJECT, "node", PROPERTY_HINT_NODE_TYPE, "Node")));
    ADD_SIGNAL(MethodInfo("interest_exit", PropertyInfo(Variant::OBJECT, "node", PROPERTY_HINT_NODE_TYPE, "Node")));

    // Each constant keeps its C++ value and becomes available as Kestro.STATUS_DISCONNECTED and so
    // on. A new enumerator needs its own line here, or scripts have to use the bare number.
    BIND_ENUM_CONSTANT(STATUS_DISCONNECTED);
    BIND_ENUM_CONSTANT(STATUS_CONNECTING_TO_TARVEX);
    BIND_ENUM_CONSTANT(STATUS_CONNECTED_TO_TARVEX);
    BIND_ENUM_CONSTANT(STATUS_JOINING_ROOM);
    BIND_ENUM_CONSTANT(STATUS_IN_ROOM);
    BIND_ENUM_CONSTANT(STATUS_ERROR);
    BIND_ENUM_CONSTANT(STATUS_DISCONNECTING);
    BIND_ENUM_CONSTANT(TARGET_ALL);
    BIND_ENUM_CONSTANT(TARGET_MASTER);
    BIND_ENUM_CONSTANT(TARGET_PLUGIN);
    BIND_ENUM_CONSTANT(TARGET_OWNER);
    // Bound as flags, not as an enum, because several can be set in one value: test with &, since
    // comparing with == fails as soon as a second bit is set.
    BIND_BITFIELD_FLAG(RPC_ERROR_PLAYER_MISSING);
    BIND_BITFIELD_FLAG(RPC_ERROR_OBJECT_MISSING);
    BIND_BITFIELD_FLAG(RPC_ERROR_MAP_INCORRECT);
    BIND_BITFIELD_FLAG(RPC_ERROR_MAX_ATTEMPTS);
    BIND_ENUM_CONSTANT(SCENE_LOAD_AUTO);
    BIND_ENUM_CONSTANT(SCENE_LOAD_CUSTOM);
    BIND_ENUM_CONSTANT(SIMULATION_SHARED);
    BIND_ENUM_CONSTANT(SIMULATION_CLIENT_SERVER);
    // Flags again, so one value can carry both.
    BIND_BITFIELD_FLAG(INPUT_FLAGS_NEW);
    BIND_BITFIELD_FLAG(INPUT_FLAGS_FIRST_SLICE);
}
