// The singleton's way into a room and out again: initialization, the connection and room requests,
// the matchmaker's reports turned into deferred signals, and the room teardown.
#include "src/kestro.h"
#include "src/kestro_spawner.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro_auth_values.h"
#include "src/kestro_client_processor.h"
#include "src/kestro_client_subscriptions.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_room_listing.h"
#include "src/kestro_room_options.h"
#include "src/kestro_scene_handler.h"
#include "src/kestro_value_converter.h"

#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

using namespace godot;
namespace Convert = KestroValueConverter;
using namespace SorvicCore::Matchmaking;

namespace
{
// The CharString stays in a local because get_data() points into it. length() counts bytes without
// the terminating zero, so "é" becomes a string of two bytes.
std::string narrow(const String &p_text)
{
    const CharString bytes = p_text.utf8();
    return std::string(bytes.get_data(), static_cast<size_t>(bytes.length()));
}

// Narrow texts from the session layer are UTF-8.
String from_utf8(const std::string &p_text)
{
    return Convert::to_godot_string(std::u8string_view(reinterpret_cast<const char8_t *>(p_text.data()), p_text.size()));
}

// A null pointer or an object of another class yields default values, because cast_to returns null
// for both; callers can pass an optional argument straight in.
AuthenticationValues auth_from(const Object *p_auth)
{
    if (const KestroAuthValues *auth = Object::cast_to<KestroAuthValues>(p_auth)) {
        return auth->get_values();
    }
    return AuthenticationValues();
}

// Options the caller supplies are taken exactly as they are; the flag below is added only when
// none were given.
CreateRoomOptions options_from(const Object *p_options)
{
    if (const KestroRoomOptions *options = Object::cast_to<KestroRoomOptions>(p_options)) {
        return options->get_values();
    }
    // Without options the room publishes user ids, so "player_joined" can carry them.
    CreateRoomOptions options;
    options.OptionFlags |= 8;
    return options;
}
} // namespace

// ---- initialization -------------------------------------------------------------------------

void Kestro::initialize(const String &p_app_id, const String &p_app_version)
{
    // A second call reports an error and changes nothing, so the matchmaker and its callbacks are
    // not replaced under a live connection.
    ERR_FAIL_COND_MSG(initialized, "Kestro is already initialized.");
    if (!setup_done) {
        _setup_debugger();
    }
    app_id = narrow(p_app_id);
    app_version = narrow(p_app_version);
    // A retired client borrows the session reached through the matchmaker, so it has to end before
    // the assignment below can destroy an old matchmaker.
    _end_retired_client();
    matchmaker = std::make_unique<KestroMatchmaker>();
    matchmaker->initialize(app_id, app_version);
    _install_matchmaker_callbacks();
    initialized = true;
}

void Kestro::initialize_from_settings()
{
    // With an empty id the macro below returns early and initialized stays false, which is the
    // only sign of failure connect_to_tarvex() gets and tests.
    const String settings_app_id = from_utf8(KestroProjectSettings::get_app_id());
    ERR_FAIL_COND_MSG(settings_app_id.is_empty(),
                      "Cannot connect: kestro/connection/app_id is not set in Project Settings. Either set it in Project "
                      "Settings > Kestro > Connection, or call Kestro.set_app_id() before Kestro.connect_to_tarvex().");
    initialize(settings_app_id, from_utf8(KestroProjectSettings::get_app_version()));
}

void Kestro::_install_matchmaker_callbacks()
{
    // Each callback holds only the singleton; the matchmaker owns them.
    Kestro *self = this;
    // The handlers below queue their script signals with call_deferred, so scripts run after the
    // matchmaker's callback has returned and can connect, join or leave from there. Arguments are
    // turned into Godot values before queuing, since the references passed in need not outlast the
    // callback.
    matchmaker->on_connected = [self]() { self->_on_matchmaker_connected(); };
    matchmaker->on_room_joined = [self]() { self->_on_sorvic_room_joined(); };
    // Cleanup comes first, so a script handling room_left finds the room already gone. When this
    // report follows leave_room(), the room was cleaned up there and room_announced keeps the
    // signal from repeating.
    matchmaker->on_room_left = [self]() {
        kestro_godot_print("matchmaker on_room_left");
        self->_cleanup_room();
        self->_emit_room_left_deferred();
    };
    matchmaker->on_error = [self](const std::string &p_text) { self->_on_matchmaker_error(p_text); };
    matchmaker->on_disconnected = [self](const std::string &p_text) { self->_on_matchmaker_disconnected(p_text); };
    matchmaker->on_player_left = [self](int32_t p_number, bool p_inactive) {
        self->call_deferred("emit_signal", "player_left", int64_t(p_number), p_inactive);
    };
    matchmaker->on_player_joined = [self](int32_t p_number, const std::string &p_user_id) {
        self->call_deferred("emit_signal", "player_joined", int64_t(p_number), from_utf8(p_user_id));
    };
    matchmaker->on_master_client_changed = [self](int32_t p_new, int32_t p_old) {
        callable_mp(self, &Kestro::_on_master_client_changed).call_deferred(int64_t(p_new), int64_t(p_old));
    };
    matchmaker->on_room_list_updated = [self](const std::vector<RoomListing> &p_listings) {
        TypedArray<KestroRoomListing> list;
        for (const RoomListing &listing : p_listings) {
            Ref<KestroRoomListing> view;
            view.instantiate();
            view->set_listing(listing);
            list.push_back(view);
        }
        self->call_deferred("emit_signal", "room_list_updated", list);
    };
    matchmaker->on_custom_auth_step = [self](const SorvicDictionary &p_data) {
        self->call_deferred("emit_signal", "custom_authentication_response", Convert::dictionary_to_variant(p_data));
    };
}

void Kestro::_on_matchmaker_connected()
{
    kestro_godot_print("_on_matchmaker_connected -> emitting connected_to_tarvex");
    call_deferred("emit_signal", "connected_to_tarvex");
}

void Kestro::_on_matchmaker_error(const std::string &p_text)
{
    kestro_godot_print("_on_matchmaker_error: ", from_utf8(p_text));
    // An error event inside a room that the session keeps (the matchmaker is still in the room or
    // still joining) ends nothing: tearing the simulation down would strand the room.
    const bool room_kept = matchmaker && (matchmaker->get_state() == KestroMatchmaker::State::InRoom ||
                                          matchmaker->get_state() == KestroMatchmaker::State::JoiningRoom);
    // In any other state, for example after a refused join, the client made by _create_client()
    // has to go: a leftover one would make the next join request return early. The signal is sent
    // in both cases.
    if (!room_kept) {
        _cleanup_room();
    }
    call_deferred("emit_signal", "connection_failed", from_utf8(p_text));
}

void Kestro::_on_matchmaker_disconnected(const std::string &p_text)
{
    kestro_godot_print("_on_matchmaker_disconnected: ", from_utf8(p_text));
    _cleanup_room();
    room_announced = false; // a lost connection reports itself, not a room leave
    call_deferred("emit_signal", "disconnected_from_tarvex");
}

// The session is in the room; now the simulation starts. _create_client() made the client and
// attached its handlers before the join was requested, so OnStarted finds its handler and leads to
// _on_room_joined(), which announces the room to scripts.
void Kestro::_on_sorvic_room_joined()
{
    kestro_godot_print("_on_sorvic_room_joined");
    if (!matchmaker || !matchmaker->rtc) {
        kestro_godot_print("_on_sorvic_room_joined: no matchmaker/rtc!");
        return;
    }
    if (!client) {
        kestro_godot_print("_on_sorvic_room_joined: no client!");
        return;
    }
    kestro_godot_print("Calling Kestro internal Client::Start()...");
    bool started = false;
    // While the depth is above zero, _cleanup_room() parks the client in retired_client instead of
    // destroying it. A handler that leaves the room from inside Start() would otherwise delete the
    // object whose method is still on the stack.
    ++client_call_depth;
    started = client->Start();
    --client_call_depth;
    kestro_godot_print("Start() returned, waiting for OnKestroStart callback...");
    // client is tested again because a handler may have torn the room down during Start(), and
    // kestro_running because a room already announced as started must not be reported as a failed
    // connection.
    if (!started && client && !kestro_running) {
        // The room is joined but its simulation cannot run (for example a bad "kestro_config"):
        // leave it and tell the script, instead of staying in the joining state for ever.
        _cleanup_room();
        _end_retired_client();
        if (matchmaker) {
            matchmaker->leave_room();
        }
        call_deferred("emit_signal", "connection_failed", String("The room's simulation could not start."));
    }
    // Ends a client that was retired while Start() ran; with nothing retired this returns at once.
    _end_retired_client();
}

// Reached from OnStarted for a networked room and directly from create_singleplayer_room(), where
// client is null and the steps that need it are skipped.
void Kestro::_on_room_joined()
{
    if (kestro_running) {
        kestro_godot_print("_on_room_joined (duplicate, ignoring)");
        return;
    }
    kestro_godot_print("_on_room_joined (Kestro ready!)");
    kestro_running = true;
    _install_network_view(true);
    if (client) {
        client->StateUpdatesResume();
    }
    // Handles the table the room was joined with, since the OnMapsChanged handler skips the
    // initial one. Its scenes reach the scene handler before the queued room_joined reaches
    // scripts.
    _on_maps_changed();
    // Only from here on can a leave emit room_left, so a join given up earlier ends without one.
    room_announced = true;
    call_deferred("emit_signal", "room_joined");
}

// Brings the scene handler in line with the client's table in three passes: confirm unloads the
// room has taken, report loaded scenes that are no longer listed, then report the scenes that are.
// Sequence 0 is skipped in the last two.
void Kestro::_on_maps_changed()
{
    if (!scene_handler || !client) {
        return;
    }
    const auto &table = client->MapTable();
    // Once the table no longer lists a scene the master unloaded, the room has taken the unload.
    const std::vector<uint32_t> unloaded = scene_handler->get_unloaded_unconfirmed();
    for (uint32_t sequence : unloaded) {
        // Table keys are 16 bits wide. Without the range test, sequence 65537 would be cast to 1
        // and could match an unrelated entry; with it, such a number counts as not listed.
        if (sequence > 0xFFFF || table.find(static_cast<uint16_t>(sequence)) == table.end()) {
            scene_handler->confirm_unloaded(sequence);
        }
    }
    for (uint32_t sequence : scene_handler->get_loaded_sequences()) {
        if (sequence != 0 && (sequence > 0xFFFF || table.find(static_cast<uint16_t>(sequence)) == table.end())) {
            // A null pointer with size zero tells the handler that the scene has no entry any
            // more.
            scene_handler->on_scene_change(sequence, nullptr, 0);
        }
    }
    // A copy: a scene handler's signal may change the client's table.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> maps;
    maps.reserve(table.size());
    for (const auto &[sequence, data] : table) {
        // The bytes are copied along with the key, because Data() points into the buffer the table
        // holds.
        maps.emplace_back(sequence, std::vector<uint8_t>(data.Data(), data.Data() + data.Length()));
    }
    for (const auto &[sequence, data] : maps) {
        if (sequence != 0) {
            scene_handler->on_scene_change(sequence, data.data(), data.size());
        }
    }
}

void Kestro::_on_forced_disconnect()
{
    // With neither a running room nor a client there is nothing left to end. A client without a
    // running room is a join still in progress, and it is torn down too.
    if (!kestro_running && !client) {
        return;
    }
    _cleanup_room();
    if (matchmaker) {
        // By now the client is detached, so whatever the matchmaker does in response cannot reach
        // a live simulation. If it answers through on_room_left, room_announced still limits
        // scripts to one signal.
        matchmaker->notify_room_left();
    }
    _emit_room_left_deferred();
}

void Kestro::_emit_room_left_deferred()
{
    // Once per room that was announced: a second report of the same leave stays silent.
    if (!room_announced) {
        return;
    }
    room_announced = false;
    call_deferred("emit_signal", "room_left");
}

void Kestro::_start_processing()
{
    SceneTree *tree = Object::cast_to<SceneTree>(Engine::get_singleton()->get_main_loop());
    if (tree == nullptr) {
        kestro_godot_print("_start_processing: WARNING - no SceneTree!");
    } else if (processor_id == 0) {
        Object *created = ClassDB::instantiate("KestroClientProcessor");
        KestroClientProcessor *processor = Object::cast_to<KestroClientProcessor>(created);
        if (processor != nullptr) {
            processor->set_kestro(this);
            // Recorded before the node is in the tree, so a second call in the same frame sees a
            // non-zero id and makes no further processor, which would step each frame twice.
            processor_id = processor->get_instance_id();
            // Deferred: the root refuses children while it sets up the main scene, which is
            // where a script most often connects (its _ready).
            callable_mp(this, &Kestro::_add_processor).call_deferred(processor_id);
            kestro_godot_print("_start_processing: processor node created and added to tree");
        }
    } else {
        kestro_godot_print("_start_processing: processor node already exists");
    }
    processing = true;
}

// Takes an id rather than a pointer because the call is deferred: a node freed in the meantime
// gives null here. A node that already has a parent stays where it is, since add_child() would
// refuse it.
void Kestro::_add_processor(uint64_t p_processor_id)
{
    Node *processor = Object::cast_to<Node>(ObjectDB::get_instance(p_processor_id));
    SceneTree *tree = Object::cast_to<SceneTree>(Engine::get_singleton()->get_main_loop());
    if (processor == nullptr || tree == nullptr || processor->get_parent() != nullptr) {
        return;
    }
    tree->get_root()->add_child(processor);
}

// ---- teardown -------------------------------------------------------------------------------

void Kestro::_cleanup_room()
{
    // A script may still hold the KestroRoom from get_room(), which keeps it alive after the
    // unref. It was given a raw matchmaker pointer, so that is cleared first.
    if (room_view.is_valid()) {
        room_view->clear_matchmaker();
        room_view.unref();
    }
    rpc_fail_callbacks.clear();
    for (const auto &[instance_id, kept] : orphaned_nodes) {
        (void)kept;
        // Nodes are kept by instance id, so one that was freed earlier gives null and is skipped.
        if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(instance_id))) {
            node->queue_free();
        }
    }
    orphaned_nodes.clear();
    // Nodes of the room go without touching the core: the room is being left.
    const std::vector<KestroSpawner *> leaving_spawners(spawners.begin(), spawners.end());
    // Despawning can change the spawners set, which would break iteration over it. The loop
    // therefore walks a copy and checks that each pointer is still registered before using it.
    for (KestroSpawner *spawner : leaving_spawners) {
        if (spawners.count(spawner) != 0) {
            spawner->despawn_all();
        }
    }
    _clear_pending_objects();
    if (scene_handler) {
        scene_handler->unload_all_scenes();
    }
    // No replicator keeps an object of the client that ends here.
    _unbind_all_replicators();
    if (subscriptions) {
        // Handlers are dropped before the client is stopped, so events raised while it shuts down
        // do not reach a singleton whose room is half dismantled.
        subscriptions->unsubscribe_all();
        subscriptions.reset();
    }
    if (client) {
        // Never destroyed under one of its own calls: it waits until that call returns.
        retired_client = std::move(client);
        // The slice moves along with the client, which was created over it and must not outlive
        // it.
        retired_slice = std::move(slice);
        // At depth zero the client ends here. Otherwise the code that raised the depth has to end
        // it once its call returns, as _on_sorvic_room_joined() does.
        if (client_call_depth == 0) {
            _end_retired_client();
        }
    }
    // room_announced is left as it is: callers run _emit_room_left_deferred() after the cleanup,
    // and it needs the flag to decide whether scripts hear of the leave.
    kestro_running = false;
    singleplayer = false;
    _install_network_view(false);
    if (object_registry) {
        object_registry->clear();
    }
}

void Kestro::_end_retired_client()
{
    if (client_call_depth != 0 || !retired_client) {
        return;
    }
    // Moving into locals first makes a nested call during Stop() find retired_client empty and
    // return. The client is destroyed before its slice, the reverse of the order in which they
    // were made.
    std::unique_ptr<KestroCore::Client> ending = std::move(retired_client);
    std::unique_ptr<KestroCore::SorvicSessionSlice> ending_slice = std::move(retired_slice);
    ending->Stop();
    ending->Shutdown();
    ending.reset();
    ending_slice.reset();
}

// ---- requests -------------------------------------------------------------------------------

void Kestro::set_app_id(const String &p_app_id)
{
    ERR_FAIL_COND_MSG(initialized, "Kestro is already initialized. Call set_app_id() before the first connect_to_tarvex().");
    ERR_FAIL_COND_MSG(p_app_id.is_empty(), "set_app_id: app_id must not be empty.");
    // Initializes at once, so the id given here replaces the one in the settings:
    // connect_to_tarvex() then skips initialize_from_settings(). The version still comes from the
    // settings.
    initialize(p_app_id, from_utf8(KestroProjectSettings::get_app_version()));
}

String Kestro::get_default_region() const { return from_utf8(KestroProjectSettings::get_default_region()); }
String Kestro::get_configured_app_id() const { return from_utf8(KestroProjectSettings::get_app_id()); }
String Kestro::get_configured_app_version() const { return from_utf8(KestroProjectSettings::get_app_version()); }

void Kestro::connect_to_tarvex(const String &p_username, const String &p_region, const String &p_app_version,
                               const Ref<KestroAuthValues> &p_auth)
{
    if (!initialized) {
        initialize_from_settings();
    }
    ERR_FAIL_COND_MSG(!initialized, "Kestro could not be initialized from settings.");
    ERR_FAIL_COND_MSG(!matchmaker, "Matchmaker not created. Internal error.");
    ERR_FAIL_COND_MSG(is_singleplayer(), "Cannot connect to Tarvex while in a singleplayer room.");
    String user_name = p_username;
    if (user_name.is_empty()) {
        // The cast keeps the number within 0 to 4294967295; a draw of 7 gives "user_7". Two
        // players can draw the same number, so the name is not guaranteed to be unique.
        user_name = "user_" + String::num_uint64(static_cast<uint32_t>(UtilityFunctions::randi()));
    }
    _start_processing();
    const AuthenticationValues auth = auth_from(p_auth.ptr());
    // The connect makes a new session client: the simulation client and the slice that borrow
    // the old one end first.
    if (client || retired_client) {
        // Connecting from Idle replaces the session the old client borrows, so that client must
        // end now, which is impossible while one of its calls is running. In other states it is
        // left alone and the request goes on to the matchmaker.
        if (client_call_depth != 0 &&
            (matchmaker->get_state() == KestroMatchmaker::State::Idle)) {
            ERR_FAIL_MSG("connect_to_tarvex: cannot connect from inside the room's own update.");
        }
        if (matchmaker->get_state() == KestroMatchmaker::State::Idle) {
            _cleanup_room();
            _end_retired_client();
        }
    }
    // A region passed by the caller wins even when the connection mode is 1. Without one, mode 1
    // goes to the local server, which is given no app version, and other modes use the default
    // region.
    if (!p_region.is_empty()) {
        matchmaker->connect_to_cloud(narrow(p_region), narrow(user_name), auth, narrow(p_app_version));
    } else if (KestroProjectSettings::get_connection_mode() == 1) {
        matchmaker->connect_local(KestroProjectSettings::get_local_server_address(), narrow(user_name), auth);
    } else {
        matchmaker->connect_to_cloud(KestroProjectSettings::get_default_region(), narrow(user_name), auth, narrow(p_app_version));
    }
}

void Kestro::disconnect_from_tarvex()
{
    // A running singleplayer room survives this call, as it does not depend on the session. The
    // second half covers a join in progress, where a client exists but the room is not running
    // yet.
    if ((kestro_running && !singleplayer) || (!kestro_running && client)) {
        _cleanup_room();
        _emit_room_left_deferred();
    }
    if (matchmaker) {
        matchmaker->disconnect();
        // Serviced right here because no further frame may come: the processor node calls this
        // method while it is leaving the tree.
        matchmaker->service();
    }
}

bool Kestro::send_auth_intermediate_step_data(const Ref<KestroAuthValues> &p_auth)
{
    ERR_FAIL_COND_V_MSG(!matchmaker, false, "send_auth_intermediate_step_data: connect_to_tarvex() has not been called.");
    return matchmaker->send_custom_auth_data(auth_from(p_auth.ptr()));
}

// Makes the client ahead of the join request. It returns false when a client already exists, when
// there is no session client or when creation fails, and the join methods then send nothing.
bool Kestro::_create_client()
{
    if (client) {
        kestro_godot_print("_create_client internal client already exists!");
        return false;
    }
    kestro_godot_print("Creating Kestro internal Client...");
    _end_retired_client();
    SorvicClient *session = matchmaker && matchmaker->rtc ? matchmaker->rtc->GetSorvicClient() : nullptr;
    if (session == nullptr) {
        kestro_godot_print("_create_client client create error: ", "no session client");
        return false;
    }
    // Slice and client stay in locals until creation has succeeded, so an error leaves both
    // members empty. The slice is held by pointer, so handing over ownership does not move the
    // object the client was created over.
    auto new_slice = std::make_unique<KestroCore::SorvicSessionSlice>(*session);
    auto created = KestroCore::Client::Create(*new_slice);
    if (auto *error = std::get_if<KestroCore::SessionError>(&created)) {
        kestro_godot_print("_create_client client create error: ", from_utf8(error->message));
        return false;
    }
    slice = std::move(new_slice);
    client = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
    _setup_callbacks();
    return true;
}

void Kestro::join_room(const String &p_name, const Ref<KestroRoomOptions> &p_options)
{
    ERR_FAIL_COND_MSG(!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected, "Must be connected to join a room.");
    if (!_create_client()) {
        return;
    }
    const CreateRoomOptions options = options_from(p_options.ptr());
    MatchmakingOptions matchmaking;
    // For a plain join, the options' custom properties become the properties the room is expected
    // to have. _add_kestro_config() is not called here, as its entry would turn into one more such
    // condition.
    matchmaking.ExpectedProperties = options.CustomProperties;
    matchmaker->join_room(narrow(p_name), JoinRoomOptions(), matchmaking);
}

void Kestro::join_or_create_room(const String &p_name, const Ref<KestroRoomOptions> &p_options)
{
    ERR_FAIL_COND_MSG(!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected,
                      "Must be connected to join or create a room.");
    if (!_create_client()) {
        return;
    }
    CreateRoomOptions options = options_from(p_options.ptr());
    _add_kestro_config(options);
    matchmaker->join_or_create_room(narrow(p_name), options, JoinRoomOptions());
}

void Kestro::create_room(const String &p_name, const Ref<KestroRoomOptions> &p_options)
{
    ERR_FAIL_COND_MSG(!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected, "Must be connected to create a room.");
    if (!_create_client()) {
        return;
    }
    CreateRoomOptions options = options_from(p_options.ptr());
    _add_kestro_config(options);
    matchmaker->create_room(narrow(p_name), options);
}

void Kestro::_add_kestro_config(CreateRoomOptions &r_options) const
{
    // A kestro_config that the script set itself is kept whole; nothing is merged into it.
    if (r_options.CustomProperties.Find(SorvicKey(std::u8string(u8"kestro_config"))) != nullptr) {
        return;
    }
    // Mode 1 with an input rate of 30 gives {"SimulationMode":"Authority","InputRate":30}; a mode
    // other than 1 is written as Shared.
    const String text = vformat("{\"SimulationMode\":\"%s\",\"InputRate\":%d}",
                                KestroProjectSettings::get_simulation_mode() == 1 ? "Authority" : "Shared",
                                int64_t(KestroProjectSettings::get_input_rate()));
    r_options.CustomProperties.Set(SorvicKey(std::u8string(u8"kestro_config")), SorvicValue(Convert::godot_string_to_u8(text)));
}

void Kestro::leave_room()
{
    // Unlike disconnect_from_tarvex(), this also ends a singleplayer room. Cleanup precedes the
    // matchmaker's leave, so the simulation has let go of the room before the session does.
    if (kestro_running || client) {
        _cleanup_room();
        _emit_room_left_deferred();
    }
    if (matchmaker) {
        matchmaker->leave_room();
    }
}

void Kestro::create_singleplayer_room()
{
    if (!setup_done) {
        _setup_debugger();
    }
    // A matchmaker left from an earlier connection is no obstacle as long as it is Idle.
    ERR_FAIL_COND_MSG(matchmaker && matchmaker->get_state() != KestroMatchmaker::State::Idle,
                      "Cannot create a singleplayer room while connecting / connected to Tarvex.");
    ERR_FAIL_COND_MSG(kestro_running, "Cannot create a singleplayer room while Kestro is running.");
    // This path has no client to raise OnStarted, so the join is declared directly below. The time
    // and the object counter restart at zero, so nothing carries over from an earlier singleplayer
    // room.
    singleplayer = true;
    singleplayer_time = 0.0;
    singleplayer_object_counter = 0;
    _start_processing();
    _on_room_joined();
}

Ref<KestroRoom> Kestro::get_room() const
{
    // Null outside a running networked room. Inside one, the view is made on the first call and
    // shared by later calls until _cleanup_room() detaches it.
    if (!kestro_running || !matchmaker || singleplayer) {
        return Ref<KestroRoom>();
    }
    if (room_view.is_null()) {
        room_view.instantiate();
        room_view->set_matchmaker(matchmaker.get());
    }
    return room_view;
}

TypedArray<KestroRoomListing> Kestro::get_room_list() const
{
    TypedArray<KestroRoomListing> results;
    // On failure the caller gets an empty array along with the error, so a script can still loop
    // over the result. Being inside a room counts as failure too, since the state is then not
    // Connected.
    ERR_FAIL_COND_V_MSG(!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected, results,
                        "Must be connected to a master server to get the room list.");
    for (const RoomListing &listing : matchmaker->get_room_list()) {
        Ref<KestroRoomListing> view;
        view.instantiate();
        view->set_listing(listing);
        results.push_back(view);
    }
    return results;
}
