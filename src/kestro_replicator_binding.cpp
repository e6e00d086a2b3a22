// Binding a replicator to a networked object and its per-tick exchange: the authority writes, every
// other side reads, and the area interest key follows the root.
#include "src/kestro_network_view.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_reset_info.h"
#include "src/kestro_state_sync.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <cmath>
#include <limits>

using namespace godot;

// Raw pointers keyed by the instance id of the root node. Only the two root binds,
// bind_kestro_object and bind_singleplayer, add entries. An entry has to be gone before its
// replicator is, which is what _forget_root_id does.
std::unordered_map<uint64_t, KestroReplicator *> KestroReplicator::_replicators_by_root_id;

namespace
{
// floor(v) as a signed 32-bit cell index; positions that are not finite fall in cell 0 and
// huge ones in the last cell, never into an undefined conversion.
uint32_t cell_index(float p_value)
{
    // Floor, not truncation: -0.5 belongs to cell -1, while a plain cast would put it in cell 0
    // together with 0.5. Double holds both int32 limits exactly; as a float the upper one would
    // round up to 2147483648 and the clamp would let an unrepresentable value through.
    const double cell = std::floor(static_cast<double>(p_value));
    if (!std::isfinite(cell)) {
        return 0;
    }
    const double low = static_cast<double>(std::numeric_limits<int32_t>::min());
    const double high = static_cast<double>(std::numeric_limits<int32_t>::max());
    // The step through int32_t keeps the two's complement bits of a negative cell, so -1 becomes
    // 0xFFFFFFFF and stays distinct from the positive cells.
    return static_cast<uint32_t>(static_cast<int32_t>(cell < low ? low : (cell > high ? high : cell)));
}
} // namespace

// Packs two cell indices into one key, the first axis in the high 32 bits and the second in the
// low ones. With a cell size of 10, the position (25, -5) lies in cells 2 and -1 and gives
// 0x00000002FFFFFFFF.
uint64_t KestroReplicator::area_key(float p_a, float p_b, float p_cell)
{
    // Written as a negation so that a NaN size is refused along with zero and negative ones. The 0
    // returned here is also the key of cell (0, 0).
    if (!(p_cell > 0.0f)) {
        return 0;
    }
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. The low half is
    // unsigned, so a negative cell does not spill sign bits into the high half.
    return (static_cast<uint64_t>(cell_index(p_a / p_cell)) << 32) | cell_index(p_b / p_cell);
}

KestroReplicator *KestroReplicator::find_by_root_id(uint64_t p_root_id)
{
    const auto found = _replicators_by_root_id.find(p_root_id);
    return found == _replicators_by_root_id.end() ? nullptr : found->second;
}

// Does nothing when no root was registered, so repeated unbinding is harmless.
void KestroReplicator::_forget_root_id()
{
    if (_registered_root_id == 0) {
        return;
    }
    const auto found = _replicators_by_root_id.find(_registered_root_id);
    // A later bind on the same root overwrites the entry; the replicator that was there first must
    // not erase its successor's.
    if (found != _replicators_by_root_id.end() && found->second == this) {
        _replicators_by_root_id.erase(found);
    }
    _registered_root_id = 0;
}

// Binds to a root object, which then serves both as the owner of the interest key and as the
// source of state. Null only clears the two pointers: the pending set, the bound id and the
// registered root stay as they were.
void KestroReplicator::bind_kestro_object(KestroCore::ObjectRoot *p_object)
{
    _kestro_object = p_object;
    _state_object = p_object;
    if (!p_object) {
        return;
    }
    // Kept apart from the pointer so that _live_state_object can look the object up without
    // dereferencing it.
    _bound_id = p_object->id;
    _pending_replicators.erase(this);
    Node *root = get_root_node();
    // Without a root or a network view the bind still goes on, but find_by_root_id will not find
    // this replicator through it.
    if (root && KestroNetworkView::get()) {
        KestroNetworkView::get()->register_object(root->get_instance_id(), p_object->id);
        _registered_root_id = root->get_instance_id();
        _replicators_by_root_id[_registered_root_id] = this;
    }
    _state_sync->rebuild_bindings();
    if (KestroCore::Client *client = KestroNetworkView::client()) {
        client->SetLocalSendInterval(p_object, static_cast<unsigned>(update_interval));
    }
    // Gives the object its first key at once. Later outbound ticks refresh it in area mode only.
    _refresh_interest_key();
}

// Registers the root under the given id with no networked object behind it. As _state_object stays
// null, sync_outbound and sync_inbound return early without a warning, and the traffic getters
// report 0.
void KestroReplicator::bind_singleplayer(const KestroCore::ObjectId &p_id)
{
    _pending_replicators.erase(this);
    _kestro_object = nullptr;
    _state_object = nullptr;
    Node *root = get_root_node();
    if (root && KestroNetworkView::get()) {
        KestroNetworkView::get()->register_object(root->get_instance_id(), p_id);
        _registered_root_id = root->get_instance_id();
        _replicators_by_root_id[_registered_root_id] = this;
    }
    _state_sync->stamp_spawn_time();
}

PackedByteArray KestroReplicator::capture_initial_state(Node *p_root) { return _state_sync->capture_initial_state(p_root); }

// A match also stores the root in this replicator, even if the caller then leaves it in the
// pending set.
bool KestroReplicator::_claims_root(Node *p_root)
{
    // Resolved afresh: a new instance's replicators find their root before it enters the tree.
    if (get_node_or_null(root_path) != p_root) {
        return false;
    }
    // Just resolved: the bind that follows need not resolve it again.
    _root_node = p_root;
    _root_node_id = p_root->get_instance_id();
    return true;
}

// Takes every pending replicator whose root_path leads to this node; the caller is then
// responsible for binding them or handing them back through restore_pending.
std::vector<KestroReplicator *> KestroReplicator::take_pending_for_root(Node *p_root)
{
    std::vector<KestroReplicator *> taken;
    if (!p_root) {
        return taken;
    }
    for (KestroReplicator *replicator : _pending_replicators) {
        if (replicator->_claims_root(p_root)) {
            taken.push_back(replicator);
        }
    }
    // Erased in a second pass, because removing elements inside the loop above would invalidate
    // its iterator.
    for (KestroReplicator *replicator : taken) {
        _pending_replicators.erase(replicator);
    }
    return taken;
}

// Takes a replicator only when exactly one claims the root. With two claimants r_several is true,
// the result is null and both stay pending; with none the result is null and r_several false.
KestroReplicator *KestroReplicator::take_single_pending_for_root(Node *p_root, bool &r_several)
{
    r_several = false;
    if (!p_root) {
        return nullptr;
    }
    KestroReplicator *single = nullptr;
    for (KestroReplicator *replicator : _pending_replicators) {
        if (replicator->_claims_root(p_root)) {
            if (single) {
                r_several = true;
                return nullptr;
            }
            single = replicator;
        }
    }
    if (single) {
        _pending_replicators.erase(single);
    }
    return single;
}

// Selects by position in the tree instead of by root_path. The walk starts at the parent, so a
// replicator passed as p_node does not match itself.
std::vector<KestroReplicator *> KestroReplicator::take_pending_under(Node *p_node)
{
    std::vector<KestroReplicator *> taken;
    if (!p_node) {
        return taken;
    }
    for (KestroReplicator *replicator : _pending_replicators) {
        for (Node *up = replicator->get_parent(); up; up = up->get_parent()) {
            if (up == p_node) {
                taken.push_back(replicator);
                break;
            }
        }
    }
    for (KestroReplicator *replicator : taken) {
        _pending_replicators.erase(replicator);
    }
    return taken;
}

// Reads and writes the child's state, while _kestro_object points to the child's root for checks
// and calls that need a root object. Null leaves the current binding untouched, unlike in
// bind_kestro_object.
void KestroReplicator::bind_kestro_sub_object(KestroCore::ObjectChild *p_child)
{
    if (!p_child) {
        return;
    }
    _pending_replicators.erase(this);
    _kestro_object = p_child->Root();
    _state_object = p_child;
    _bound_id = p_child->id;
    Node *root = get_root_node();
    if (root && KestroNetworkView::get()) {
        // Only the network view learns of this root; find_by_root_id does not get an entry from a
        // sub-object bind.
        KestroNetworkView::get()->register_object(root->get_instance_id(), p_child->id);
    }
    _state_sync->rebuild_bindings();
}

void KestroReplicator::unbind_kestro_object()
{
    _state_sync->release_strings();
    _kestro_object = nullptr;
    _state_object = nullptr;
    _forget_root_id();
    Node *root = get_root_node();
    // Only a root that stays alive makes the replicator available for another bind. One queued for
    // deletion must not be picked up again by the take_pending methods.
    if (root && !root->is_queued_for_deletion()) {
        _pending_replicators.insert(this);
        _state_sync->clear_shadow_data();
    }
}

// Returns the bound object only while the client still finds this very pointer under the bound id.
// The stored pointer is compared, not dereferenced, so a freed object or an id now held by another
// one yields null.
KestroCore::Object *KestroReplicator::_live_state_object() const
{
    if (!_state_object) {
        return nullptr;
    }
    const KestroCore::Client *client = KestroNetworkView::client();
    // Without a client the binder owns the object.
    return !client || client->FindObject(_bound_id, true) == _state_object ? _state_object : nullptr;
}

// For a sub-object bind the root pointer is returned only as long as the child itself is found.
KestroCore::ObjectRoot *KestroReplicator::_live_kestro_object() const
{
    return _live_state_object() ? _kestro_object : nullptr;
}

// Like _live_state_object, but a lost object also unbinds the replicator. The pointers are null
// afterwards, so the warning appears once per lost object.
KestroCore::Object *KestroReplicator::_bound_object_alive()
{
    if (!_state_object) {
        return nullptr;
    }
    if (KestroCore::Object *object = _live_state_object()) {
        return object;
    }
    // The core let the object go before we were unbound: forget it without touching it.
    WARN_PRINT("[Kestro Godot] The networked object of '" + String(get_name()) +
               "' is gone; the replicator is unbound.");
    _kestro_object = nullptr;
    _state_object = nullptr;
    unbind_kestro_object();
    return nullptr;
}

void KestroReplicator::sync_outbound()
{
    KestroCore::Object *object = _bound_object_alive();
    if (!object) {
        return;
    }
    _state_sync->write_state(object);
    // Only an area key depends on the root's position and has to follow it.
    if (interest_mode == INTEREST_AREA) {
        _refresh_interest_key();
    }
}

void KestroReplicator::sync_inbound(bool p_first)
{
    KestroCore::Object *object = _bound_object_alive();
    if (!object) {
        return;
    }
    // The delta of the loop the frame driver runs in: the physics one when it runs in a physics step.
    const bool physics = Engine::get_singleton()->is_in_physics_frame();
    // The first read has no earlier one to measure from, so it passes 0.
    const double delta = p_first ? 0.0 : (physics ? get_physics_process_delta_time() : get_process_delta_time());
    if (_state_sync->read_state(object, p_first, delta)) {
        _emit_state_reset(KestroStateResetInfo::REASON_REMOTE_RECEIVED);
    }
}

void KestroReplicator::request_snap() { _state_sync->request_snap(); }

// The object must be found alive before its report is read; a report that has not started counts
// as 0.
double KestroReplicator::get_sent_bps() const
{
    const KestroCore::Object *object = _live_state_object();
    if (!object || !object->sendReport.started) {
        return 0.0;
    }
    return object->sendReport.CurrentRate(KestroCore::TrafficReport::NowNs());
}

double KestroReplicator::get_recv_bps() const
{
    const KestroCore::Object *object = _live_state_object();
    if (!object || !object->recvReport.started) {
        return 0.0;
    }
    return object->recvReport.CurrentRate(KestroCore::TrafficReport::NowNs());
}

int32_t KestroReplicator::get_word_count() const
{
    const KestroCore::Object *object = _live_state_object();
    return object ? static_cast<int32_t>(object->WordCount()) : 0;
}

// Leaves the current key alone in global mode, without a client or live object, or when this side
// may not modify the object.
void KestroReplicator::_refresh_interest_key()
{
    KestroCore::Client *client = KestroNetworkView::client();
    KestroCore::ObjectRoot *object = _live_kestro_object();
    if (!object || interest_mode == INTEREST_GLOBAL || !KestroNetworkView::may_modify(object) || !client) {
        return;
    }
    if (interest_mode == INTEREST_USER) {
        // Goes through a signed 64-bit value, so a key of -1 is sent as 0xFFFFFFFFFFFFFFFF.
        client->SetUserInterestKey(object, static_cast<uint64_t>(static_cast<int64_t>(interest_key)));
        return;
    }
    if (interest_mode != INTEREST_AREA) {
        return;
    }
    const float cell = KestroProjectSettings::get_cell_size();
    // Stays 0 for a root that is neither a Node2D nor a Node3D.
    uint64_t key = 0;
    Node *root = get_root_node();
    if (const Node2D *flat = Object::cast_to<Node2D>(root)) {
        const Vector2 position = flat->get_global_position();
        key = area_key(position.x, position.y, cell);
    } else if (const Node3D *spatial = Object::cast_to<Node3D>(root)) {
        const Vector3 position = spatial->get_global_position();
        // The ground plane is x and z: height is ignored, so objects above one another share a
        // cell.
        key = area_key(position.x, position.z, cell);
    }
    client->SetAreaInterestKey(object, key);
}
