// The singleton's questions about the connection and the room, exponential smoothing, the scene
// requests it checks and hands to the scene handler, and the interest keys of any player.
#include "src/kestro.h"

#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_scene_handler.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <cmath>

using namespace godot;

// Single player counts as master client, so scene checks that ask for the master pass there. With
// neither single player nor a client the answer is false.
bool Kestro::is_master_client() const
{
    if (is_singleplayer()) {
        return true;
    }
    return client && client->IsMasterClient();
}

// The local player is number 1 in single player. The -1 given without a client is also the number
// key_set takes for "the local player", so an id read too early does not name some other player.
int64_t Kestro::get_local_player_id() const
{
    if (is_singleplayer()) {
        return 1;
    }
    return client ? client->LocalPlayerId() : -1;
}

// An existing client decides the mode. The project setting is the answer until there is one, so
// the result can change once a client is made.
Kestro::SimulationMode Kestro::get_simulation_mode() const
{
    if (client) {
        return client->IsAuthorityMode() ? SIMULATION_CLIENT_SERVER : SIMULATION_SHARED;
    }
    return static_cast<SimulationMode>(KestroProjectSettings::get_simulation_mode());
}

double Kestro::get_network_time() const
{
    if (is_singleplayer()) {
        return singleplayer_time;
    }
    return client ? client->NetworkTime() : 0.0;
}

// The sources are asked in order: the client, single player (no delay at all), then the
// matchmaker's connection. The last figure is divided by 1000, so 85 comes back as 0.085, while
// the client's figure is passed on unchanged.
double Kestro::get_rtt() const
{
    if (client) {
        return client->GetRtt();
    }
    if (is_singleplayer()) {
        return 0.0;
    }
    if (matchmaker && matchmaker->rtc) {
        return matchmaker->rtc->GetStats().RoundTripTime / 1000.0;
    }
    return 0.0;
}

bool Kestro::is_connected_to_tarvex() const { return matchmaker && matchmaker->is_connected(); }

// The furthest stage is tested first, because the earlier ones still hold once it is reached: a
// running room also has a client. Changing the order would report a player in a room as still
// joining.
int32_t Kestro::_compute_status() const
{
    if (kestro_running) {
        return STATUS_IN_ROOM;
    }
    if (client) {
        return STATUS_JOINING_ROOM;
    }
    if (matchmaker) {
        switch (matchmaker->get_state()) {
        case KestroMatchmaker::State::Connecting:
            return STATUS_CONNECTING_TO_TARVEX;
        case KestroMatchmaker::State::Connected:
        case KestroMatchmaker::State::LeavingRoom:
            return STATUS_CONNECTED_TO_TARVEX;
        // A matchmaker that is already in the room still reads as joining, since STATUS_IN_ROOM
        // depends on kestro_running alone.
        case KestroMatchmaker::State::JoiningRoom:
        case KestroMatchmaker::State::InRoom:
            return STATUS_JOINING_ROOM;
        case KestroMatchmaker::State::Disconnecting:
            return STATUS_DISCONNECTING;
        case KestroMatchmaker::State::Idle:
            break;
        }
    }
    return STATUS_DISCONNECTED;
}

Kestro::ConnectionStatus Kestro::get_connection_status() const { return static_cast<ConnectionStatus>(_compute_status()); }

// ---- exponential smoothing ------------------------------------------------------------------

namespace
{
float lerp_fma(float p_a, float p_b, float p_w) { return std::fma(p_b - p_a, p_w, p_a); }

// Turns from a towards b by the shorter way round. For a = 0.1 and b = 6.2, d is 6.1, fmod(12.2,
// tau) is about 5.917, and shortest is about -0.183, so the angle moves back through zero instead
// of forward by 6.1. The result is not wrapped: from 6.2 to 0.1 at weight 1 it is about 6.383, the
// same direction as 0.1 but one turn on.
float lerp_angle(float p_a, float p_b, float p_w)
{
    constexpr float tau = 6.2831855f;
    const float d = std::fmod(p_b - p_a, tau);
    const float shortest = std::fmod(2.0f * d, tau) - d;
    return std::fma(shortest, p_w, p_a);
}
} // namespace

// Moves current towards target by the weight 1 - e^(-delta / decay). What remains of the distance
// is multiplied by e^(-delta / decay) per step, so with a fixed target two steps of 0.1 end where
// one step of 0.2 does, whatever the frame rate. The type of p_current picks the case and so the
// type of the result; p_target is converted to it.
Variant Kestro::_interpolate_exponential_dispatch(const Variant &p_current, const Variant &p_target, bool p_angle, float p_decay_time,
                                                  float p_delta)
{
    float w = 1.0f;
    // A decay time of zero (or less) snaps to the target; 0/0 would give NaN.
    if (p_decay_time > 0.0f) {
        // With delta and decay both 0.1, e is about 0.368 and w about 0.632, so a value going from
        // 0 to 10 reaches about 6.32. A delta of 0 gives w = 0 and leaves the value where it is.
        const float e = static_cast<float>(std::exp(-static_cast<double>(p_delta) / static_cast<double>(p_decay_time)));
        w = 1.0f - e;
    }
    switch (p_current.get_type()) {
    case Variant::FLOAT: {
        const float a = p_current;
        const float b = p_target;
        return p_angle ? lerp_angle(a, b, w) : lerp_fma(a, b, w);
    }
    // The angle flag has no effect on a Vector2: both interpolate functions blend its components
    // linearly.
    case Variant::VECTOR2: {
        const Vector2 a = p_current;
        const Vector2 b = p_target;
        return Vector2(lerp_fma(a.x, b.x, w), lerp_fma(a.y, b.y, w));
    }
    case Variant::VECTOR3: {
        const Vector3 a = p_current;
        const Vector3 b = p_target;
        // The three components are turned separately, each by its own shorter way, as for Euler
        // angles in radians.
        if (p_angle) {
            return Vector3(lerp_angle(a.x, b.x, w), lerp_angle(a.y, b.y, w), lerp_angle(a.z, b.z, w));
        }
        return Vector3(lerp_fma(a.x, b.x, w), lerp_fma(a.y, b.y, w), lerp_fma(a.z, b.z, w));
    }
    // slerp follows the shorter arc itself, so the angle flag is not needed here. Both quaternions
    // must be normalized.
    case Variant::QUATERNION: {
        const Quaternion a = p_current;
        const Quaternion b = p_target;
        return a.slerp(b, w);
    }
    // An INT also lands here, as there is no case for it: a script that passes 0 instead of 0.0 as
    // the current value jumps straight to the target.
    default:
        ERR_PRINT(vformat("Kestro.interpolate_exponential: type %d not supported, snapping to target", int64_t(p_current.get_type())));
        return p_target;
    }
}

Variant Kestro::interpolate_exponential(const Variant &p_current, const Variant &p_target, float p_decay_time, float p_delta)
{
    return _interpolate_exponential_dispatch(p_current, p_target, false, p_decay_time, p_delta);
}

Variant Kestro::interpolate_exponential_angle(const Variant &p_current, const Variant &p_target, float p_decay_time, float p_delta)
{
    return _interpolate_exponential_dispatch(p_current, p_target, true, p_decay_time, p_delta);
}

// ---- scene requests -------------------------------------------------------------------------

void Kestro::set_scene_load_mode(SceneLoadMode p_mode)
{
    // Without a scene handler the mode is dropped, not kept for later, and the getter then answers
    // SCENE_LOAD_AUTO.
    if (scene_handler) {
        scene_handler->set_scene_load_mode(static_cast<uint32_t>(p_mode));
    }
}

Kestro::SceneLoadMode Kestro::get_scene_load_mode() const
{
    return scene_handler ? static_cast<SceneLoadMode>(scene_handler->get_scene_load_mode()) : SCENE_LOAD_AUTO;
}

void Kestro::set_scene_parent(Node *p_parent)
{
    if (scene_handler) {
        scene_handler->set_scene_parent(p_parent);
    }
}

Node *Kestro::get_scene_parent() const { return scene_handler ? scene_handler->get_scene_parent() : nullptr; }

void Kestro::set_scene_loader(const Callable &p_loader)
{
    if (scene_handler) {
        scene_handler->set_scene_loader(p_loader);
    }
}

// Returns -1 when refused; otherwise the scene handler's answer is passed on. The room is tested
// before the master role, so a caller outside a room gets the message about the room.
int64_t Kestro::load_scene(const Ref<PackedScene> &p_scene)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), -1, "Must be in a room to load a scene.");
    ERR_FAIL_COND_V_MSG(!is_singleplayer() && !is_master_client(), -1, "Only the master client can initiate scene changes.");
    // A null scene passes this test on purpose, while a scene built in code, which has no path, is
    // refused.
    ERR_FAIL_COND_V_MSG(p_scene.is_valid() && p_scene->get_path().is_empty(), -1, "Scene has no resource path.");
    if (!scene_handler) {
        return -1;
    }
    return scene_handler->load_scene(p_scene);
}

int64_t Kestro::register_current_scene()
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), -1, "Must be in a room to register the current scene.");
    if (!scene_handler) {
        return -1;
    }
    // The null scene stands for "nothing to load": the handler takes the request through the same
    // entry as a real scene change.
    return scene_handler->load_scene(Ref<PackedScene>());
}

void Kestro::unload_scene(int64_t p_sequence)
{
    ERR_FAIL_COND_MSG(!is_in_room(), "Must be in a room to unload a scene.");
    ERR_FAIL_COND_MSG(!is_singleplayer() && !is_master_client(), "Only the master client can unload scenes.");
    if (scene_handler) {
        // The sequence is cut to 32 bits, so callers should pass a number that load_scene returned
        // and not its -1, which would become 4294967295.
        scene_handler->unload_scene(static_cast<uint32_t>(p_sequence));
    }
}

void Kestro::destroy_scene_object(Node *p_node)
{
    ERR_FAIL_NULL(p_node);
    ERR_FAIL_COND_MSG(!is_in_room(), "Must be in a room to destroy scene objects.");
    // The instance id outlives the pointer: the destroy below runs handlers that may free the
    // node, and the id can then be looked up without touching p_node.
    const uint64_t godot_id = p_node->get_instance_id();
    ERR_FAIL_COND_MSG(!object_registry->has_godot_id(godot_id), "Node is not registered as a networked object.");
    if (is_singleplayer()) {
        object_registry->remove_by_godot_id(godot_id);
        p_node->queue_free();
        return;
    }
    // Destroyed through the core, so every other player drops it too; the core's destroy event
    // unbinds the node's replicator and takes the registration.
    if (client) {
        // When the core no longer knows the object, this block is skipped and the code below still
        // removes the registration and frees the node.
        if (KestroCore::ObjectRoot *root = client->FindObjectRoot(object_registry->get_object_id(godot_id))) {
            if (!client->CanModify(root)) {
                WARN_PRINT("[Kestro Godot] destroy_scene_object: this player is not the object's state authority; "
                           "only the local node is freed.");
            }
            destroy_object_local(root);
        }
    }
    // The destroy's handlers may have freed the node or ended the room.
    Node *node = Object::cast_to<Node>(ObjectDB::get_instance(godot_id));
    // A node that the destroy event has already queued for deletion is still found, because
    // queue_free keeps it alive until the end of the frame.
    if (node == nullptr) {
        return;
    }
    // After a destroy through the core the registration is normally gone. It is still there when
    // no client or root was found, and must go before the node does.
    if (object_registry && object_registry->has_godot_id(godot_id)) {
        object_registry->remove_by_godot_id(godot_id);
    }
    node->queue_free();
}

void Kestro::notify_scene_ready(Node *p_scene_root, int64_t p_sequence)
{
    ERR_FAIL_NULL_MSG(p_scene_root, "Scene root cannot be null.");
    if (!scene_handler) {
        return;
    }
    // A sequence of 0 from the handler means that no scene change is known under this index, so a
    // scene root cannot be reported ahead of its load.
    ERR_FAIL_COND_MSG(scene_handler->get_scene_sequence(static_cast<uint32_t>(p_sequence)) == 0,
                      "No scene change has been initiated for this index. Call load_scene() first.");
    scene_handler->notify_scene_ready(static_cast<uint32_t>(p_sequence), p_scene_root);
}

Array Kestro::get_loaded_scenes() const { return scene_handler ? scene_handler->get_loaded_scenes() : Array(); }

void Kestro::_deferred_scene_load(int64_t p_sequence, const Ref<PackedScene> &p_scene)
{
    if (scene_handler) {
        scene_handler->auto_load_scene(static_cast<uint32_t>(p_sequence), p_scene);
    }
}

// ---- interest keys --------------------------------------------------------------------------

namespace
{
// Picks the set that the interest key methods work on: -1 means the local player, any other number
// goes to GetPlayerInterestKeys. Null means there is no client. The set belongs to the client, so
// the pointer must not be kept beyond the calling method.
KestroCore::InterestKeySet *key_set(KestroCore::Client *p_client, int64_t p_player_id)
{
    if (p_client == nullptr) {
        return nullptr;
    }
    return p_player_id == -1 ? &p_client->GetLocalInterestKeys()
                             : &p_client->GetPlayerInterestKeys(static_cast<KestroCore::PlayerId>(p_player_id));
}

Array pairs_to_array(const std::vector<std::pair<std::uint64_t, std::uint8_t>> &p_pairs)
{
    Array out;
    for (const auto &[key, rate] : p_pairs) {
        Array pair;
        // Keys are unsigned inside and signed in scripts: a key of 2^63 or more shows as a
        // negative number with the same bits.
        pair.push_back(static_cast<int64_t>(key));
        pair.push_back(int64_t(rate));
        out.push_back(pair);
    }
    return out;
}
} // namespace

// Replaces the player's area keys as a whole and leaves the user keys alone. Both kinds share one
// map and differ in the lowest bit: area key 5 is stored as 11, user key 5 as 10. An empty array
// therefore removes the area keys.
void Kestro::set_area_keys(const Array &p_keys, int64_t p_player_id)
{
    KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id);
    if (set == nullptr) {
        return;
    }
    // The new area keys, as the set would hold them; replaced only when they differ, so an
    // unchanged set is not sent again.
    std::map<uint64_t, uint8_t> wanted;
    for (int64_t i = 0; i < p_keys.size(); ++i) {
        const Variant entry = p_keys[i];
        int64_t key = 0;
        int64_t rate = 0;
        if (entry.get_type() == Variant::ARRAY) {
            const Array pair = entry;
            // An empty inner array has no key and is skipped without a message. A pair without a
            // rate gets rate 0, and elements after the second are ignored.
            if (pair.size() < 1) {
                continue;
            }
            key = pair[0];
            rate = pair.size() > 1 ? int64_t(pair[1]) : 0;
        } else if (entry.get_type() == Variant::INT) {
            key = entry;
        } else {
            ERR_PRINT(vformat("set_area_keys: entry %d is neither a key nor [key, send_rate]; skipped.", i));
            continue;
        }
        // The shift makes room for the area bit and pushes out the key's top bit. The rate keeps
        // its low 8 bits, so 300 becomes 44. When a key is listed twice, the later entry wins.
        wanted[(static_cast<uint64_t>(key) << 1) | 1u] = static_cast<uint8_t>(rate & 0xFF);
    }
    std::map<uint64_t, uint8_t> current;
    for (const auto &[stored, rate] : set->keys) {
        if (stored & 1u) {
            current.emplace(stored, rate);
        }
    }
    // The comparison covers rates as well as keys, so a changed rate alone is enough to write the
    // set again.
    if (current == wanted) {
        return;
    }
    // Cleared first, or keys that are no longer wanted would stay beside the new ones.
    set->ClearAreaKeys();
    for (const auto &[stored, rate] : wanted) {
        set->SetKey(stored, rate);
    }
}

Array Kestro::get_area_keys(int64_t p_player_id) const
{
    KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id);
    return set ? pairs_to_array(set->GetAreaKeys()) : Array();
}

void Kestro::clear_area_keys(int64_t p_player_id)
{
    if (KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id)) {
        set->ClearAreaKeys();
    }
}

void Kestro::add_user_key(int64_t p_key, int64_t p_send_rate, int64_t p_player_id)
{
    if (KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id)) {
        // User keys are cut to 32 bits with their sign and then doubled, which leaves the area bit
        // at 0. 4294967303 becomes 7 and is stored as 14. remove_user_key must derive the stored
        // key in the same way, or it would not find it.
        const int64_t key = static_cast<int32_t>(p_key);
        set->SetKey(static_cast<uint64_t>(key) * 2u, static_cast<uint8_t>(p_send_rate & 0xFF));
    }
}

void Kestro::remove_user_key(int64_t p_key, int64_t p_player_id)
{
    if (KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id)) {
        const int64_t key = static_cast<int32_t>(p_key);
        if (set->keys.erase(static_cast<uint64_t>(key) * 2u) != 0) {
            // The erase goes straight to the map, so the change is marked by hand, and just when a
            // key was really there.
            set->dirty = true;
        }
    }
}

void Kestro::clear_user_keys(int64_t p_player_id)
{
    if (KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id)) {
        set->ClearUserKeys();
    }
}

Array Kestro::get_user_keys(int64_t p_player_id) const
{
    KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id);
    return set ? pairs_to_array(set->GetUserKeys()) : Array();
}

void Kestro::clear_all_interest_keys(int64_t p_player_id)
{
    if (KestroCore::InterestKeySet *set = key_set(client.get(), p_player_id)) {
        // Removes area and user keys together. A set that is already empty is not marked as
        // changed.
        if (!set->keys.empty()) {
            set->keys.clear();
            set->dirty = true;
        }
    }
}

// Gives players the area keys computed from the interest areas: per player, a map from cell to
// send rate. It writes the same odd keys as set_area_keys, so for a fed player it replaces what
// that method set; a player that no area feeds or fed before is left alone.
void Kestro::_publish_area_keys(const std::map<int32_t, std::map<uint64_t, uint8_t>> &p_cells)
{
    if (!client) {
        return;
    }
    const int32_t local = client->LocalPlayerId();
    std::unordered_set<int32_t> fed;
    // Null cells leave wanted empty, which takes the player's area keys away. The local player is
    // recognised by number here, not by -1.
    auto replace = [&](int32_t p_player, const std::map<uint64_t, uint8_t> *p_player_cells) {
        KestroCore::InterestKeySet &set = p_player == local ? client->GetLocalInterestKeys() : client->GetPlayerInterestKeys(p_player);
        std::map<uint64_t, uint8_t> wanted;
        if (p_player_cells) {
            for (const auto &[cell, rate] : *p_player_cells) {
                // Must match the encoding in set_area_keys: cell 9 is stored as 19.
                wanted[(cell << 1) | 1u] = rate;
            }
        }
        std::map<uint64_t, uint8_t> current;
        for (const auto &[stored, rate] : set.keys) {
            if (stored & 1u) {
                current.emplace(stored, rate);
            }
        }
        if (current == wanted) {
            return; // unchanged: nothing to send
        }
        set.ClearAreaKeys();
        for (const auto &[stored, rate] : wanted) {
            set.SetKey(stored, rate);
        }
    };
    for (const auto &[player, cells] : p_cells) {
        // A player listed with an empty cell map still counts as fed; its keys are cleared by this
        // first loop.
        fed.insert(player);
        replace(player, &cells);
    }
    // A player no longer fed by any area loses the area keys its areas gave it.
    for (int32_t player : area_fed_players) {
        if (!fed.count(player)) {
            replace(player, nullptr);
        }
    }
    // Stored last, because the loop above needs the players of the previous call.
    area_fed_players = std::move(fed);
}
