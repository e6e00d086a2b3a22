// The remote side's smoothing: the handler of the root's motion, per-property interpolation toward
// received targets, and the direct application of a received state (a rigid body through its
// physics server).
#include "src/kestro_forecast_handler.h"
#include "src/kestro_interpolate_handler.h"
#include "src/kestro_network_view.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_smoothing_math.h"
#include "src/kestro_state_sync.h"

#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>

using namespace godot;
using namespace KestroSmoothingMath;

namespace
{
// Smoothing sums finite values that can still overflow: nothing that is not a number reaches a node.
void set_finite(KestroReplicator *p_replicator, const NodePath &p_path, const Variant &p_value)
{
    // A value that fails the test is dropped without notice, and the property keeps what it had.
    if (is_finite(p_value)) {
        p_replicator->set_property_value(p_path, p_value);
    }
}
} // namespace

// Builds the handler afresh from the replicator's current modes. The root's kind is detected
// before _root_is_rigid is read below. If either the replication or the interpolation mode is
// switched off, handler stays null, which step_root_smoothing takes as nothing to do.
void KestroStateSync::select_smoothing_handler()
{
    detect_root_kind();
    std::unique_ptr<KestroSmoothingHandler> handler;
    if (_replicator->get_root_replication_mode() != KestroReplicator::REPLICATION_NONE &&
        _replicator->get_root_interpolation_mode() != KestroReplicator::NONE) {
        if (_root_is_rigid) {
            handler = std::make_unique<KestroForecastHandler>();
        } else {
            handler = std::make_unique<KestroInterpolateHandler>();
        }
    }
    // Assigned even when null, so the handler of an earlier call is destroyed together with its
    // state. _update_processing comes last and thus runs with the new choice in place.
    _handler = std::move(handler);
    _replicator->_update_processing();
}

void KestroStateSync::step_root_smoothing(double p_delta)
{
    if (_handler && _has_shadow_data) {
        _handler->step(_replicator, p_delta);
    }
}

// Moves each non-builtin slot that has a waiting target one step on from the node's present value.
// Blended types and callables keep their entry in _interpolation_targets, so they go on
// approaching it in later calls; the other types are written once, after the hold, and their entry
// is erased.
void KestroStateSync::step_property_interpolation(double p_delta)
{
    if (_interpolation_targets.empty()) {
        return;
    }
    const double interpolation_time = _replicator->get_object_interpolation_time();
    // No room: time 0, and targets of stepwise types wait for the hold like any other.
    const double now = KestroNetworkView::network_time();
    const float a = alpha(interpolation_time, p_delta);
    // With an interpolation time of 0.5 the hold is 0.25: a target stamped 2.0 is written in the
    // first pass where now has reached 2.25.
    const double hold = interpolation_time * 0.5;
    for (const Slot &slot : _slots) {
        // A callable outranks INTERPOLATE_NONE: a slot with that mode is still handled if it has
        // one.
        if (slot.is_builtin || (slot.interpolate == KestroReplicationConfig::INTERPOLATE_NONE && slot.callable.is_null())) {
            continue;
        }
        const auto found = _interpolation_targets.find(slot.path);
        if (found == _interpolation_targets.end()) {
            continue;
        }
        const Variant current = _replicator->get_property_value(slot.path);
        const Variant &target = found->second.target;
        const bool angle = slot.interpolate == KestroReplicationConfig::INTERPOLATE_ANGLE;
        // In angle mode a share of the angular difference is added to the current value: from 3.0,
        // with a difference of 0.2 and a factor of 0.5, the result is 3.1. The sum is not wrapped
        // back into one turn here.
        const auto component = [&](float p_from, float p_to) {
            return angle ? std::fma(angle_difference(p_from, p_to), a, p_from) : smooth(p_from, p_to, a);
        };
        // A callable replaces the typed branches below whatever the slot's type. It gets the
        // current value, the target, the interpolation time and the frame's delta, and returns the
        // next value. Its target is not erased here, so it is called again on the next pass even
        // when the value has arrived.
        if (!slot.callable.is_null()) {
            Array arguments;
            arguments.push_back(current);
            arguments.push_back(target);
            arguments.push_back(static_cast<float>(interpolation_time));
            arguments.push_back(p_delta);
            const Variant result = slot.callable.callv(arguments);
            if (is_finite(result)) {
                set_finite(_replicator, slot.path, result);
            }
            continue;
        }
        switch (slot.type) {
        case Variant::FLOAT:
            set_finite(_replicator, slot.path, component(float(current), float(target)));
            break;
        case Variant::VECTOR2: {
            const Vector2 from = current, to = target;
            // Uses smooth directly, so angle mode changes nothing for a Vector2; it acts on FLOAT
            // and VECTOR3.
            set_finite(_replicator, slot.path, Vector2(smooth(from.x, to.x, a), smooth(from.y, to.y, a)));
        } break;
        case Variant::VECTOR3: {
            const Vector3 from = current, to = target;
            set_finite(_replicator, 
                slot.path, Vector3(component(from.x, to.x), component(from.y, to.y), component(from.z, to.z)));
        } break;
        case Variant::QUATERNION:
            // Slerp turns along the arc between the two rotations and expects both to be of unit
            // length. Blending the four components one by one would not keep that length.
            set_finite(_replicator, slot.path, Quaternion(current).slerp(Quaternion(target), a));
            break;
        default:
            // Types without a branch above, such as bool or String, have no blend here and jump to
            // the target in one step.
            if (now - found->second.received_time >= hold) {
                set_finite(_replicator, slot.path, target);
                // The loop walks _slots and not this map, so erasing does not disturb it. Both
                // found and target are invalid from here on.
                _interpolation_targets.erase(found);
            }
            break;
        }
    }
}

// Writes the received values without smoothing, in two stages: a rigid body first gets its
// transform and velocities, then the loop at the end writes the remaining properties.
void KestroStateSync::apply_shadow_state()
{
    Node *root = _replicator->get_root_node();
    if (!root) {
        return;
    }
    const NodePath &position_path = _replicator->get_position_path();
    const NodePath &rotation_path = _replicator->get_rotation_path();
    const String &position_property = _replicator->get_position_property();
    const String &rotation_property = _replicator->get_rotation_property();
    // A state may hold only a position or only a rotation, while the teleport takes both. The
    // missing half is read from the node, so it stays as it is.
    const auto shadow_or = [&](const NodePath &p_path, const String &p_property) {
        const auto found = _shadow_values.find(p_path);
        return found != _shadow_values.end() ? found->second : root->get(p_property);
    };
    // Unlike the transform, a velocity that was not received has no fallback: the body_set_state
    // call for it is left out.
    const auto linear = _shadow_values.find(KestroBuiltinPaths::path(KestroBuiltinPaths::LINEAR_VELOCITY));
    const auto angular = _shadow_values.find(KestroBuiltinPaths::path(KestroBuiltinPaths::ANGULAR_VELOCITY));
    const RootKind kind = kind_of(root);
    if (kind.rigid_2d) {
        const Vector2 position = shadow_or(position_path, position_property);
        const float rotation = float(shadow_or(rotation_path, rotation_property));
        // The teleport comes before the velocities, so the received velocities are the last ones
        // written to the body.
        kestro_teleport_body_2d(_replicator, root, position, rotation);
        const RID rid = root->call("get_rid");
        if (linear != _shadow_values.end()) {
            PhysicsServer2D::get_singleton()->body_set_state(rid, PhysicsServer2D::BODY_STATE_LINEAR_VELOCITY, linear->second);
        }
        if (angular != _shadow_values.end()) {
            PhysicsServer2D::get_singleton()->body_set_state(rid, PhysicsServer2D::BODY_STATE_ANGULAR_VELOCITY,
                                                             angular->second);
        }
    } else if (kind.rigid_3d) {
        const Vector3 position = shadow_or(position_path, position_property);
        const Vector3 rotation = shadow_or(rotation_path, rotation_property);
        // from_euler takes radians and applies Godot's default YXZ order.
        kestro_teleport_body_3d(_replicator, root, position, Basis::from_euler(rotation).get_quaternion());
        // The received angles as they are, not a round trip through a quaternion.
        root->set(rotation_property, rotation);
        const RID rid = root->call("get_rid");
        if (linear != _shadow_values.end()) {
            PhysicsServer3D::get_singleton()->body_set_state(rid, PhysicsServer3D::BODY_STATE_LINEAR_VELOCITY, linear->second);
        }
        if (angular != _shadow_values.end()) {
            PhysicsServer3D::get_singleton()->body_set_state(rid, PhysicsServer3D::BODY_STATE_ANGULAR_VELOCITY,
                                                             angular->second);
        }
    }
    // Only the names of the coordinate mode in use are filtered below. With global coordinates, a
    // value stored under the local position name is still written by the loop.
    const bool global = _replicator->get_root_global_coordinates();
    const StringName &position_name =
        KestroBuiltinPaths::property(global ? KestroBuiltinPaths::GLOBAL_POSITION : KestroBuiltinPaths::POSITION);
    const StringName &rotation_name =
        KestroBuiltinPaths::property(global ? KestroBuiltinPaths::GLOBAL_ROTATION : KestroBuiltinPaths::ROTATION);
    const StringName &linear_name = KestroBuiltinPaths::property(KestroBuiltinPaths::LINEAR_VELOCITY);
    const StringName &angular_name = KestroBuiltinPaths::property(KestroBuiltinPaths::ANGULAR_VELOCITY);
    for (const auto &[path, value] : _shadow_values) {
        // The transform and velocities went through the body above; a single subname is the
        // whole property name (names never hold ':').
        if (path.get_subname_count() == 1) {
            const StringName name = path.get_subname(0);
            if (name == position_name || name == rotation_name || name == linear_name || name == angular_name) {
                continue;
            }
        }
        // A path into a part of a property, such as position:x, has two subnames, so it passes the
        // filter and is written here.
        set_finite(_replicator, path, value);
    }
}
