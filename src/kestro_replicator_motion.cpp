// Collision timing and the age of the received state, read by the forecast of remote rigid bodies.
#include "src/kestro_network_view.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>

#include <algorithm>

using namespace godot;

// Counts time on each call, even with cool-down and ramp both off, and connects the collision
// signal on the first call that finds a rigid root. Until then the lookup is repeated on later
// calls.
void KestroReplicator::advance_collision_timer(double p_delta)
{
    _time_since_collision += p_delta;
    if (_collision_signal_connected || (root_collision_cooldown <= 0.0 && root_collision_ramp_time <= 0.0)) {
        return;
    }
    Node *root = get_root_node();
    if (!KestroStateSync::is_rigid_body(root)) {
        return;
    }
    const Callable collided(this, "_on_body_collision");
    // Godot reports an error when the same callable is connected twice.
    if (!root->is_connected("body_entered", collided)) {
        root->connect("body_entered", collided);
    }
    // Set before the check below, so its warning is printed at most once per connection.
    _collision_signal_connected = true;
    // The engine reports contacts only to bodies that monitor them: without that the cool-down never starts.
    if (!root->get("contact_monitor").booleanize() || int64_t(root->get("max_contacts_reported")) <= 0) {
        WARN_PRINT("[Kestro Godot] " + String(root->get_name()) +
                   ": contact_monitor is off or max_contacts_reported is 0, so collisions never pause the forecast's "
                   "correction.");
    }
}

double KestroReplicator::get_collision_correction_weight() const
{
    const double cooldown = root_collision_cooldown;
    const double ramp = root_collision_ramp_time;
    if (cooldown <= 0.0 && ramp <= 0.0) {
        return 1.0;
    }
    if (_time_since_collision < cooldown) {
        return 0.0;
    }
    const float elapsed = static_cast<float>(_time_since_collision - cooldown);
    // A ramp of 0 fails this test, so the division never sees it and the weight jumps straight
    // from 0 to 1.
    if (std::max(elapsed, 0.0f) < ramp) {
        return static_cast<double>(elapsed) / ramp;
    }
    return 1.0;
}

double KestroReplicator::get_remote_state_age() const
{
    const KestroCore::ObjectRoot *object = _live_kestro_object();
    if (!object || !KestroNetworkView::get()) {
        return 0.0;
    }
    // Clamped, as the object's time may lie ahead of the network time.
    return std::max(0.0, KestroNetworkView::network_time() - KestroNetworkView::object_time(object));
}

void KestroReplicator::_on_body_collision(Node *p_body)
{
    // Restarted by any contact, whichever side has authority; the rest concerns only remote
    // objects that are asleep.
    _time_since_collision = 0.0;
    const KestroCore::ObjectRoot *object = _live_kestro_object();
    if (!object || KestroNetworkView::may_modify(object) || !_state_sync->is_remote_sleeping()) {
        return;
    }
    // Pushed by a body the local player owns: do not force the local body asleep right after.
    KestroCore::Client *client = KestroNetworkView::client();
    if (!p_body || !client) {
        return;
    }
    KestroCore::ObjectId id;
    if (!KestroNetworkView::registered_id(p_body->get_instance_id(), id)) {
        return;
    }
    if (KestroCore::ObjectRoot *other = client->FindObjectRoot(id); other && KestroNetworkView::owns(other)) {
        _state_sync->reset_sleep_timer();
    }
}

// Puts the timer where a fresh collision would, so the correction weight starts again from the
// cool-down.
void KestroReplicator::reset_forecast()
{
    _time_since_collision = 0.0;
    _state_sync->reset_sleep_timer();
}
