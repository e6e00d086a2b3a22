/*
 * Passes player input between scripts and the simulation object bound to this replicator. In a
 * networked session, input is queued on that object and run on request, and each slice handed to
 * _on_input is checked, copied into reusable arrays and emitted as on_process_input. In
 * singleplayer there is no queue: queue_input emits the same signal at once and keeps its own tick
 * and time. Methods that touch the object first get it through _live_root, and answer with a
 * neutral value or do nothing when there is none.
 */
#include "src/kestro_server_replicator.h"

#include "src/kestro.h"
#include "src/kestro_state_reset_info.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <cmath>
#include <cstring>

using namespace godot;

namespace
{
// Made on first use, inside the extension's lifetime, and freed when the scene level ends: the
// engine's names must not outlive it.
StringName *input_signal_name = nullptr;

// The name is built once and reused, which spares a string lookup for each input slice. A call
// after _release_names builds it anew.
const StringName &input_signal()
{
    if (!input_signal_name) {
        input_signal_name = new StringName("on_process_input");
    }
    return *input_signal_name;
}

// The first and last sizeof(W) bytes of a run between sizeof(W) and twice that long: two moves that may overlap.
template <typename W>
inline void copy_ends(uint8_t *r_out, const uint8_t *p_in, size_t p_size)
{
    // Both ends are read before either is written. With 11 bytes and an 8-byte W, head covers
    // bytes 0 to 7 and tail bytes 3 to 10; bytes 3 to 7 are written twice with the same values. A
    // size below sizeof(W) would read before the start of the input.
    W head;
    W tail;
    std::memcpy(&head, p_in, sizeof(W));
    std::memcpy(&tail, p_in + p_size - sizeof(W), sizeof(W));
    std::memcpy(r_out, &head, sizeof(W));
    std::memcpy(r_out + p_size - sizeof(W), &tail, sizeof(W));
}

// Slices hold a few bytes: up to 16 are two fixed-size moves, not a library call.
inline void copy_small(uint8_t *r_out, const uint8_t *p_in, size_t p_size)
{
    if (p_size > 16) {
        std::memcpy(r_out, p_in, p_size);
    } else if (p_size >= 8) {
        // From 8 to 16 bytes the two 8-byte moves leave no gap: at 16 they just meet.
        copy_ends<uint64_t>(r_out, p_in, p_size);
    } else if (p_size >= 4) {
        copy_ends<uint32_t>(r_out, p_in, p_size);
    } else {
        // Covers 0 to 3 bytes, too short for a 4-byte move.
        for (size_t i = 0; i < p_size; ++i) {
            r_out[i] = p_in[i];
        }
    }
}

// The arrays are shared by value: a handler that keeps one keeps its own copy once we write again.
inline void copy_view(PackedByteArray &r_bytes, const uint8_t *p_data, size_t p_size)
{
    // No data, or a length of 0 or less once signed, gives an empty array.
    const int64_t length = static_cast<int64_t>(p_size);
    const int64_t size = p_data && length > 0 ? length : 0;
    // Slices of one object often keep their size, and then the array is not resized.
    if (r_bytes.size() != size) {
        r_bytes.resize(size);
    }
    if (size > 0) {
        copy_small(r_bytes.ptrw(), p_data, static_cast<size_t>(size));
    }
}

// For messages only; gives "none" when no object is bound.
String object_name(const KestroCore::ObjectRoot *p_root)
{
    return p_root ? String(KestroCore::ToString(p_root->id).c_str()) : String("none");
}
} // namespace

KestroServerReplicator::KestroServerReplicator() { set_owner_mode(OWNER_MODE_MASTER_CLIENT); }

// May be called more than once: the pointer is cleared after the delete, so a second call finds
// nothing to free.
void KestroServerReplicator::_release_names()
{
    if (input_signal_name) {
        delete input_signal_name;
        input_signal_name = nullptr;
    }
}

void KestroServerReplicator::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("has_input_authority"), &KestroServerReplicator::has_input_authority);
    ClassDB::bind_method(D_METHOD("get_input_authority"), &KestroServerReplicator::get_input_authority);
    ClassDB::bind_method(D_METHOD("set_input_authority", "player_id"), &KestroServerReplicator::set_input_authority);
    ClassDB::bind_method(D_METHOD("get_input_queue_count"), &KestroServerReplicator::get_input_queue_count);
    ClassDB::bind_method(D_METHOD("get_input_queue_delta_time"), &KestroServerReplicator::get_input_queue_delta_time);
    ClassDB::bind_method(D_METHOD("queue_input", "delta_time", "actions", "state"), &KestroServerReplicator::queue_input);
    ClassDB::bind_method(D_METHOD("process_input_queue", "delta_time"), &KestroServerReplicator::process_input_queue);
    ClassDB::bind_method(D_METHOD("get_object_input_time"), &KestroServerReplicator::get_object_input_time);

    ADD_GROUP("Authority", "");
    _add_owner_mode_property(get_class_static(), "Master Client:3,Player Predicted:5");

    // The name must match the one in input_signal, and the argument order must match both
    // emitters, queue_input and _on_input.
    ADD_SIGNAL(MethodInfo("on_process_input", PropertyInfo(Variant::INT, "tick"), PropertyInfo(Variant::FLOAT, "delta_time"),
                          PropertyInfo(Variant::FLOAT, "offset"), PropertyInfo(Variant::PACKED_BYTE_ARRAY, "actions"),
                          PropertyInfo(Variant::PACKED_BYTE_ARRAY, "state"),
                          PropertyInfo(Variant::INT, "flags", PROPERTY_HINT_NONE, "", PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_CLASS_IS_BITFIELD,
                                       "Kestro.InputFlags")));
}

// The bound object, or null unless it belongs to the client in use now. An object left from an
// earlier client is refused, so no caller mixes it with the current one. A result that is not null
// also proves that the singleton and its client exist.
KestroCore::ObjectRoot *KestroServerReplicator::_live_root() const
{
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::ObjectRoot *root = get_kestro_object();
    if (!kestro || !kestro->get_client() || !root || root->client != kestro->get_client()) {
        return nullptr;
    }
    return root;
}

bool KestroServerReplicator::has_input_authority() const
{
    Kestro *kestro = Kestro::get_singleton();
    if (!kestro) {
        return false;
    }
    if (kestro->is_singleplayer()) {
        return true;
    }
    KestroCore::ObjectRoot *root = _live_root();
    return root && kestro->get_client()->HasInputAuthority(root);
}

// Singleplayer answers with player 1; 0 means that no live object is bound or the extension is
// gone.
int32_t KestroServerReplicator::get_input_authority() const
{
    Kestro *kestro = Kestro::get_singleton();
    if (!kestro) {
        return 0;
    }
    if (kestro->is_singleplayer()) {
        return 1;
    }
    KestroCore::ObjectRoot *root = _live_root();
    return root ? kestro->get_client()->GetPredictingPlayer(root) : 0;
}

void KestroServerReplicator::set_input_authority(int32_t p_player_id)
{
    Kestro *kestro = Kestro::get_singleton();
    // Checked before kestro is used: a live root implies that the singleton is there, so it needs
    // no null check of its own.
    KestroCore::ObjectRoot *root = _live_root();
    if (!root) {
        return;
    }
    const int64_t mode = kestro->get_simulation_mode();
    if (mode == Kestro::SIMULATION_CLIENT_SERVER && !kestro->is_master_client()) {
        WARN_PRINT("[Kestro Godot] Trying to set input authority from a non-master client in Client-Server. This can only be "
                   "called from the master/server.");
    } else if (mode == Kestro::SIMULATION_SHARED && p_player_id != kestro->get_local_player_id()) {
        WARN_PRINT("[Kestro Godot] Trying to set input authority to another player in Shared Authority. This can only be used "
                   "in Client-Server and only from server/master.");
    }
    kestro->get_client()->SetPredictingPlayer(root, p_player_id);
}

int32_t KestroServerReplicator::get_input_queue_count() const
{
    KestroCore::ObjectRoot *root = _live_root();
    return root ? static_cast<int32_t>(root->predictedState.entries.size()) : 0;
}

float KestroServerReplicator::get_input_queue_delta_time() const
{
    KestroCore::ObjectRoot *root = _live_root();
    return root ? root->GetInputQueueDeltaTime() : 0.0f;
}

// Returns whether the input was taken. In singleplayer it runs inside this call, so handlers have
// finished when it returns; otherwise the answer is that of the object's own queue.
bool KestroServerReplicator::queue_input(float p_delta_time, const PackedByteArray &p_actions, const PackedByteArray &p_state)
{
    Kestro *kestro = Kestro::get_singleton();
    if (kestro && kestro->is_singleplayer()) {
        singleplayer_input_time += static_cast<double>(p_delta_time);
        singleplayer_input_tick += 1;
        // The flags value 3 sets both bits that _on_input lets through, and the offset is 0
        // because the input runs whole, not in slices.
        emit_signal(input_signal(), singleplayer_input_tick, p_delta_time, 0.0, p_actions, p_state, 3);
        return true;
    }
    KestroCore::ObjectRoot *root = _live_root();
    if (!root) {
        return false;
    }
    // The core copies what it keeps; the views need to live for this call only.
    const KestroCore::ByteView actions(p_actions.ptr(), static_cast<size_t>(p_actions.size()));
    const KestroCore::ByteView state(p_state.ptr(), static_cast<size_t>(p_state.size()));
    return root->QueueInput(p_delta_time, actions, state);
}

void KestroServerReplicator::process_input_queue(float p_delta_time)
{
    if (KestroCore::ObjectRoot *root = _live_root()) {
        root->ExecuteInputs(p_delta_time);
    }
}

// The singleplayer sum is kept as a double, so adding many small frame times loses less than a
// float would: two inputs of 0.5 give 1.0.
double KestroServerReplicator::get_object_input_time() const
{
    Kestro *kestro = Kestro::get_singleton();
    if (kestro && kestro->is_singleplayer()) {
        return singleplayer_input_time;
    }
    KestroCore::ObjectRoot *root = _live_root();
    return root ? root->GetInputTime() : 0.0;
}

// Refusal comes before the copies, so a bad slice neither changes the arrays nor reaches a
// handler. The pointers are not kept; handlers get the copied bytes.
void KestroServerReplicator::_on_input(uint32_t p_tick, float p_delta_time, float p_offset, const uint8_t *p_actions,
                                       size_t p_actions_size, const uint8_t *p_state, size_t p_state_size, uint32_t p_flags)
{
    // Slices of other players' input: a length or offset that is not a time refuses the slice.
    if (!std::isfinite(p_delta_time) || !std::isfinite(p_offset) || p_delta_time < 0.0f || p_offset < 0.0f) {
        ERR_PRINT(vformat("[Kestro Godot] Refused an input slice for object %s: its time is not valid.", object_name(get_kestro_object())));
        return;
    }
    // The same two arrays serve slice after slice, so equal sizes reuse their storage unless a
    // handler still holds the previous contents.
    copy_view(_slice_actions, p_actions, p_actions_size);
    copy_view(_slice_state, p_state, p_state_size);
    // The tick is widened to 64 bits so that large unsigned values stay positive in scripts. Only
    // the two lowest flag bits are passed on: 7 arrives as 3.
    emit_signal(input_signal(), static_cast<int64_t>(p_tick), p_delta_time, p_offset, _slice_actions, _slice_state,
                static_cast<int64_t>(p_flags & 3u));
}

// Shares its path with _on_state_override; the reason is what lets a listener tell the two resets
// apart.
void KestroServerReplicator::_on_prediction_reset() { _emit_state_reset(KestroStateResetInfo::REASON_PREDICTION_RESET); }

void KestroServerReplicator::_on_state_override() { _emit_state_reset(KestroStateResetInfo::REASON_STATE_OVERRIDE); }
