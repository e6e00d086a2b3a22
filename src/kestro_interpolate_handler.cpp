/*
 * Moves a replicated root toward the values last received for it, which the replicator holds as
 * shadow values. Each step measures the position error, looks for a jump or landing in the
 * received velocity, derives one time constant for the vertical axis and one for the rest, and
 * then writes position and rotation back through the replicator. A rise in teleport time arms a
 * pending snap, which the next step uses up by writing the targets unsmoothed. The previous
 * velocity and the current speed-up carry over from step to step, so their order of update
 * matters.
 */
#include "src/kestro_interpolate_handler.h"

#include "src/kestro_replicator.h"
#include "src/kestro_smoothing_math.h"

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <cmath>

using namespace godot;
using namespace KestroSmoothingMath;

namespace
{
// Smoothing sums finite values that can still overflow: nothing that is not a number reaches a node.
void set_finite(KestroReplicator *p_replicator, const NodePath &p_path, const Variant &p_value)
{
    if (is_finite(p_value)) {
        p_replicator->set_property_value(p_path, p_value);
    }
}
} // namespace

void KestroInterpolateHandler::reset()
{
    // Forgets the velocity history too, so the first step afterwards cannot take a stale velocity
    // for a jump or landing.
    _prev_velocity = Variant();
    _has_prev_velocity = false;
    _current_speedup = 1.0f;
    _last_teleport_time = 0.0f;
    _snap_pending = false;
}

void KestroInterpolateHandler::snap(KestroReplicator *p_replicator)
{
    // Writes all finite shadow values at once, not just position and rotation. Non-finite ones are
    // skipped, and the node keeps what it has there.
    for (const auto &[path, value] : p_replicator->get_shadow_values()) {
        if (is_finite(value)) {
            p_replicator->set_property_value(path, value);
        }
    }
    _last_teleport_time = 0.0f;
    _snap_pending = false;
}

void KestroInterpolateHandler::on_teleport_time(KestroReplicator *, float p_teleport_time)
{
    // Only a rise arms the snap: going from 1.0 to 2.5 does, a repeated 2.5 does not. A lower time
    // merely becomes the new mark to compare with.
    if (p_teleport_time > _last_teleport_time) {
        _snap_pending = true;
    }
    _last_teleport_time = p_teleport_time;
}

// Copies the received velocity to the root node and reports whether its vertical part changed
// sign, or left or reached zero, in a way that fits a jump or landing. Without a finite Vector2 or
// Vector3 velocity it returns false and leaves the history as it was.
bool KestroInterpolateHandler::_detect_jump_land(KestroReplicator *p_replicator, float p_vertical_error)
{
    const auto &shadows = p_replicator->get_shadow_values();
    const auto found = shadows.find(KestroBuiltinPaths::path(KestroBuiltinPaths::VELOCITY));
    if (found == shadows.end()) {
        return false;
    }
    const Variant &velocity = found->second;
    const bool flat = velocity.get_type() == Variant::VECTOR2;
    if ((!flat && velocity.get_type() != Variant::VECTOR3) || !is_finite(velocity)) {
        return false;
    }
    if (Node *root = p_replicator->get_root_node()) {
        root->set("velocity", velocity);
    }
    bool detected = false;
    if (_has_prev_velocity) {
        const float n = flat ? Vector2(velocity).y : Vector3(velocity).y;
        const float p = flat ? Vector2(_prev_velocity).y : Vector3(_prev_velocity).y;
        // 2D y grows downward, 3D y upward.
        const bool direction = flat ? (n < 0.0f || p_vertical_error >= 0.0f) : (n > 0.0f || p_vertical_error <= 0.0f);
        // In 3D a jump from 0 to 5 gives a product of 0 with n > 0 and counts; a landing from -8
        // to 0 counts if the target is not above the node. At the top of a jump, 0.1 to -0.1 with
        // the target still above is turned down by the direction test. Resting at 0 and 0 is
        // excluded.
        detected = n * p <= 0.0f && !(n == 0.0f && p == 0.0f) && direction;
    }
    // Stored after the comparison, which needs the value of the step before.
    _prev_velocity = velocity;
    _has_prev_velocity = true;
    return detected;
}

void KestroInterpolateHandler::step(KestroReplicator *p_replicator, double p_delta)
{
    const auto &shadows = p_replicator->get_shadow_values();
    const String &position_name = p_replicator->get_position_property();

    // 1. How far the root is from its received position.
    bool measured = false;
    float error = 0.0f;
    float vertical_error = 0.0f;
    for (const auto &[path, value] : shadows) {
        // Matches by property name and stops at the first hit. If the value is not finite or the
        // types differ, measured stays false and the snap distance is not applied.
        if (String(path.get_concatenated_subnames()) != position_name) {
            continue;
        }
        const Variant current = p_replicator->get_property_value(path);
        if (!is_finite(value) || !is_finite(current)) {
            break;
        }
        if (value.get_type() == Variant::FLOAT && current.get_type() == Variant::FLOAT) {
            measured = true;
            error = std::fabs(float(value) - float(current));
        } else if (value.get_type() == Variant::VECTOR2 && current.get_type() == Variant::VECTOR2) {
            measured = true;
            error = Vector2(current).distance_to(Vector2(value));
            vertical_error = Vector2(value).y - Vector2(current).y;
        } else if (value.get_type() == Variant::VECTOR3 && current.get_type() == Variant::VECTOR3) {
            measured = true;
            error = Vector3(current).distance_to(Vector3(value));
            vertical_error = Vector3(value).y - Vector3(current).y;
        }
        break;
    }

    // 2. to 4. Time constants, the vertical one sped up after a jump or landing.
    const double interpolation_time = p_replicator->get_object_interpolation_time();
    const double speedup = p_replicator->get_root_jump_land_speedup();
    const double decay = p_replicator->get_root_jump_land_decay_time();
    // The velocity copy happens on every step, also with the speed-up switched off.
    const bool jumped = _detect_jump_land(p_replicator, vertical_error);
    // A new jump restarts the speed-up at its full value; decay begins with the following step.
    if (speedup > 1.0 && jumped) {
        _current_speedup = static_cast<float>(speedup);
    } else if (_current_speedup > 1.0f) {
        if (decay > 0.0) {
            const float c = _current_speedup;
            // Exponential approach to 1: a speed-up of 3 after a step as long as the decay time
            // becomes 3 - 2 * 0.632, about 1.74.
            _current_speedup = c + (1.0f - c) * (1.0f - static_cast<float>(std::exp(-p_delta / decay)));
        } else {
            _current_speedup = 1.0f;
        }
    }
    // Dividing the time constant makes the vertical axis catch up faster: 0.1 s at a speed-up of 2
    // becomes 0.05 s.
    const double vertical_time = _current_speedup > 1.0f ? interpolation_time / _current_speedup : interpolation_time;

    // 5. Unsmoothed after a teleport, or when too far off.
    bool unsmoothed = false;
    // This comes after the jump detection, which has just stored a velocity. Clearing the flag
    // here keeps the next step from comparing against it across the teleport, and the vertical
    // time constant no longer matters because this step is unsmoothed.
    if (_snap_pending) {
        _current_speedup = 1.0f;
        _has_prev_velocity = false;
        _snap_pending = false;
        unsmoothed = true;
    } else if (measured && error >= p_replicator->get_root_snap_distance()) {
        unsmoothed = true;
    }
    const float a = alpha(interpolation_time, p_delta);
    const float av = alpha(vertical_time, p_delta);
    const auto axis = [&](float p_current, float p_target, double p_tau, float p_alpha) {
        // A time constant of 0, a negative one or NaN goes straight to the target.
        return (unsmoothed || !(p_tau > 0.0)) ? p_target : smooth(p_current, p_target, p_alpha);
    };

    // 6. Position: x and z with T, y with the vertical time constant.
    const NodePath &position_path = p_replicator->get_position_path();
    const auto position = shadows.find(position_path);
    if (position != shadows.end() && is_finite(position->second)) {
        const Variant current = p_replicator->get_property_value(position_path);
        // The node's current type chooses the branch. A current value that is not finite is left
        // alone, since smoothing from it could not give a finite result.
        if (current.get_type() == Variant::VECTOR2 && is_finite(current)) {
            const Vector2 from = current;
            const Vector2 to = position->second;
            set_finite(p_replicator, position_path, Vector2(axis(from.x, to.x, interpolation_time, a),
                                                                    axis(from.y, to.y, vertical_time, av)));
        } else if (current.get_type() == Variant::VECTOR3 && is_finite(current)) {
            const Vector3 from = current;
            const Vector3 to = position->second;
            set_finite(p_replicator, position_path, Vector3(axis(from.x, to.x, interpolation_time, a),
                                                                    axis(from.y, to.y, vertical_time, av),
                                                                    axis(from.z, to.z, interpolation_time, a)));
        }
    }

    // 7. Rotation along the shortest way.
    const NodePath &rotation_path = p_replicator->get_rotation_path();
    const auto rotation = shadows.find(rotation_path);
    // Leaving here is harmless to the position, which has already been written.
    if (rotation == shadows.end() || !is_finite(rotation->second)) {
        return;
    }
    const Variant current = p_replicator->get_property_value(rotation_path);
    if (!is_finite(current)) {
        return;
    }
    const bool exact = unsmoothed || !(interpolation_time > 0.0);
    const auto turn = [&](float p_from, float p_to) {
        // Adds the fraction a of the angle difference to the start angle, with a single rounding.
        // The exact case returns the target itself, so no rounding error remains.
        return exact ? p_to : std::fma(a, angle_difference(p_from, p_to), p_from);
    };
    switch (current.get_type()) {
    case Variant::FLOAT:
        set_finite(p_replicator, rotation_path, turn(float(current), float(rotation->second)));
        break;
    case Variant::VECTOR3: {
        const Vector3 from = current;
        const Vector3 to = rotation->second;
        // Each Euler component turns on its own, with the plain time constant; the jump speed-up
        // does not reach rotation.
        set_finite(p_replicator, rotation_path, Vector3(turn(from.x, to.x), turn(from.y, to.y), turn(from.z, to.z)));
    } break;
    case Variant::QUATERNION: {
        const Quaternion to = rotation->second;
        set_finite(p_replicator, rotation_path, exact ? to : Quaternion(current).slerp(to, a));
    } break;
    default:
        break;
    }
}
