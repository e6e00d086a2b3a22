/*
 * Steers a rigid body toward a forecast of its last replicated state, one physics step at a time.
 * A step copies the shadow values into a target, carries the target forward by the age of the
 * state and compares it with the body. A gap beyond the allowance places the body outright, and a
 * correction by velocity, force or blending then works on whatever target is left. The 2D and 3D
 * paths follow the same stages but hold rotation as an angle and as a quaternion. Project gravity
 * is read once and kept, while the body's damping is read again on each step that finds a rigid
 * body.
 */
#include "src/kestro_forecast_handler.h"

#include "src/kestro_replicator.h"
#include "src/kestro_smoothing_math.h"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <algorithm>
#include <cmath>

using namespace godot;
using namespace KestroSmoothingMath;

namespace
{

// Sums of finite values can still overflow: nothing that is not a number is written to a body.
void put(Node *p_root, const StringName &p_property, const Variant &p_value)
{
    if (is_finite(p_value)) {
        p_root->set(p_property, p_value);
    }
}

void push(Node *p_root, const char *p_method, const Variant &p_value)
{
    if (is_finite(p_value)) {
        p_root->call(p_method, p_value);
    }
}

bool is_2d_rigid(const Node *p_root) { return p_root->is_class("RigidBody2D"); }
// is_class accepts derived engine classes too, so a VehicleBody3D passes as a RigidBody3D.
bool is_3d_rigid(const Node *p_root) { return p_root->is_class("RigidBody3D"); }

// A shadow value of the wanted type that carries only finite floats.
template <typename T>
bool shadow(const KestroPathMap<Variant> &p_shadows, const NodePath &p_path, Variant::Type p_type, T &r_value)
{
    // On failure r_value keeps what the caller put there, so the returned flag is the only sign
    // that a value was found. The type must match exactly: an integer stored where a float is
    // wanted is refused.
    const auto found = p_shadows.find(p_path);
    if (found == p_shadows.end() || found->second.get_type() != p_type || !is_finite(found->second)) {
        return false;
    }
    r_value = found->second;
    return true;
}

// This and the next function both use Godot's default Euler order and so undo each other. Changing
// the order in one alone would turn bodies the wrong way.
Quaternion euler_to_quaternion(const Vector3 &p_euler) { return Basis::from_euler(p_euler).get_quaternion(); }
Vector3 quaternion_to_euler(const Quaternion &p_q) { return Basis(p_q).get_euler(); }

// The rotation vector of target x inverse(current), taken the short way round.
Vector3 rotation_vector(const Quaternion &p_target, const Quaternion &p_current)
{
    Quaternion q = p_target * p_current.inverse();
    // q and -q are the same rotation, and a negative w means a turn of more than 180 degrees. For
    // 270 degrees about Z, w is -0.707; after the flip the result is -90 degrees.
    if (q.w < 0.0f) {
        q = -q;
    }
    // s is the sine of half the angle. Near zero the axis is undefined and dividing by s would
    // blow up, so such a turn counts as none. For 90 degrees s and w are both 0.707, atan2 gives
    // pi/4 and doubling it gives pi/2.
    const float s = Vector3(q.x, q.y, q.z).length();
    if (s < 1e-5f) {
        return Vector3();
    }
    return Vector3(q.x, q.y, q.z) / s * (2.0f * std::atan2(s, q.w));
}

// A body's current rotation as a unit quaternion; identity for a value that is not finite.
Quaternion current_rotation_3d(const Node *p_root, const String &p_property)
{
    const Variant euler = p_root->get(p_property);
    if (euler.get_type() != Variant::VECTOR3 || !is_finite(euler)) {
        return Quaternion();
    }
    return euler_to_quaternion(euler);
}
} // namespace

// ---- the closed form ----

float KestroForecastHandler::damping_factor(float p_damp, float p_t, float p_h)
{
    // One step multiplies the velocity by 1 - damp * h, and p_t / p_h is the number of steps. With
    // damp 0.6 and h 1/60 the base is 0.99, and 0.1 s is six steps, giving about 0.941. The floor
    // at 0 matters because a negative base with a fractional exponent gives NaN.
    const float base = std::max(0.0f, 1.0f - p_damp * p_h);
    return std::pow(base, p_t / p_h);
}

void KestroForecastHandler::forecast_linear(float &r_position, float &r_velocity, float p_gravity, float p_damp, float p_t,
                                            float p_h)
{
    // The damped form divides by p_damp, so zero needs its own branch. It equals stepping with the
    // velocity updated before the position, hence p_t + p_h: from rest with gravity 10, h 0.1 and
    // t 0.2 the move is 10 * 0.2 * 0.3 / 2 = 0.3, the same as steps of 0.1 and 0.2.
    if (p_damp <= 0.0f) {
        r_position = r_position + r_velocity * p_t + p_gravity * p_t * (p_t + p_h) / 2.0f;
        r_velocity = r_velocity + p_gravity * p_t;
        return;
    }
    const float w = damping_factor(p_damp, p_t, p_h);
    const float c = p_h - 1.0f / p_damp;
    // Sums steps that add gravity, move, then damp. From rest with gravity 10, damp 1 and h = t =
    // 0.1, w is 0.9 and c is -0.9: the position gains -0.9 + 1 = 0.1 and the velocity becomes -8.1
    // + 9 = 0.9. The position has to be computed first because it needs the starting velocity.
    r_position = r_position + (r_velocity + p_gravity * c) * (1.0f - w) / p_damp + p_gravity * p_t / p_damp;
    r_velocity = (r_velocity + p_gravity * c) * w - p_gravity * c;
}

double KestroForecastHandler::rotation_angle(const Quaternion &p_a, const Quaternion &p_b)
{
    // Squaring the dot product makes q and -q give the same angle, from 0 to pi. Quaternions 90
    // degrees apart have a dot of 0.707, so the cosine is 0 and the angle pi/2. Rounding can push
    // the cosine just past 1, where acos would return NaN, hence the clamp.
    const double dot = static_cast<double>(p_a.dot(p_b));
    return std::acos(std::clamp(2.0 * dot * dot - 1.0, -1.0, 1.0));
}

// ---- settings ----

void KestroForecastHandler::_load_gravity()
{
    // Read once per handler, so a project setting changed later does not reach a handler that has
    // already loaded it.
    if (_gravity_loaded) {
        return;
    }
    const ProjectSettings *settings = ProjectSettings::get_singleton();
    const Vector2 direction_2d = settings->get_setting("physics/2d/default_gravity_vector", Vector2(0, 1));
    const float strength_2d = float(settings->get_setting("physics/2d/default_gravity", 980.0));
    const Vector3 direction_3d = settings->get_setting("physics/3d/default_gravity_vector", Vector3(0, -1, 0));
    const float strength_3d = float(settings->get_setting("physics/3d/default_gravity", 9.8));
    _gravity_2d = direction_2d * strength_2d;
    _gravity_3d = direction_3d * strength_3d;
    // A project value that is not a number must not reach a body.
    if (!std::isfinite(_gravity_2d.x) || !std::isfinite(_gravity_2d.y)) {
        _gravity_2d = Vector2();
    }
    if (!std::isfinite(_gravity_3d.x) || !std::isfinite(_gravity_3d.y) || !std::isfinite(_gravity_3d.z)) {
        _gravity_3d = Vector3();
    }
    _gravity_loaded = true;
}

void KestroForecastHandler::_load_linear_damp(Node *p_root)
{
    // Cleared first so that a root that is not a rigid body does not keep the damping of an
    // earlier one.
    _linear_damp = 0.0f;
    const bool flat = is_2d_rigid(p_root);
    if (!flat && !is_3d_rigid(p_root)) {
        return;
    }
    float damp = float(p_root->get("linear_damp"));
    // Mode 1 is Godot's replace mode, where the body's own value stands alone. Otherwise the
    // project default is added: 0.2 on the body and 0.1 in the project give 0.3.
    if (int64_t(p_root->get("linear_damp_mode")) != 1) {
        damp += float(ProjectSettings::get_singleton()->get_setting(
            flat ? "physics/2d/default_linear_damp" : "physics/3d/default_linear_damp", 0.0));
    }
    _linear_damp = std::isfinite(damp) ? damp : 0.0f;
}

void KestroForecastHandler::_warn_forceless(KestroReplicator *p_replicator)
{
    // This runs on every step with a rigid body, so the flag keeps it to one warning per handler.
    // The flag stays unset until the condition is met, so a later switch to force mode still
    // warns.
    if (_forceless_warned || p_replicator->get_root_correction_mode() != KestroReplicator::CORRECTION_FORCE ||
        p_replicator->get_root_teleport_threshold() > 0.0) {
        return;
    }
    // The force limit is proportional to the teleport threshold.
    _forceless_warned = true;
    WARN_PRINT("[Kestro Godot] root_teleport_threshold is 0: force correction applies no force.");
}

// ---- one step ----

void KestroForecastHandler::step(KestroReplicator *p_replicator, double p_delta)
{
    // Advanced before the root is checked, so the collision timer keeps running on steps that have
    // no rigid body to move.
    p_replicator->advance_collision_timer(p_delta);
    _load_gravity();
    Node *root = p_replicator->get_root_node();
    if (!root || (!is_2d_rigid(root) && !is_3d_rigid(root))) {
        return;
    }
    _warn_forceless(p_replicator);
    _load_linear_damp(root);
    const int32_t ticks = Engine::get_singleton()->get_physics_ticks_per_second();
    // h is the engine's fixed step, which the closed form needs to match stepwise integration; the
    // fallback of 60 avoids a division by zero.
    const float h = 1.0f / static_cast<float>(ticks > 0 ? ticks : 60);
    double age = p_replicator->get_remote_state_age();
    if (!std::isfinite(age)) {
        age = 0.0;
    }
    // The forecast is capped: an age of 0.5 with a maximum of 0.25 forecasts 0.25. The uncapped
    // age is passed along as well, but the step functions test only whether it is above 0.
    const double t = age > 0.0 ? std::min(age, p_replicator->get_root_max_forecast_time()) : 0.0;
    if (is_2d_rigid(root)) {
        _step_2d(p_replicator, root, p_delta, t, h, age);
    } else {
        _step_3d(p_replicator, root, p_delta, t, h, age);
    }
}

void KestroForecastHandler::_step_2d(KestroReplicator *p_replicator, Node *p_root, double p_delta, double p_t, float p_h,
                                     double p_age)
{
    const auto &shadows = p_replicator->get_shadow_values();
    Target2D target;
    target.has_position = shadow(shadows, p_replicator->get_position_path(), Variant::VECTOR2, target.position);
    target.has_linear_velocity = shadow(shadows, KestroBuiltinPaths::path(KestroBuiltinPaths::LINEAR_VELOCITY), Variant::VECTOR2, target.linear_velocity);
    double rotation = 0.0, angular = 0.0;
    target.has_rotation = shadow(shadows, p_replicator->get_rotation_path(), Variant::FLOAT, rotation);
    target.has_angular_velocity = shadow(shadows, KestroBuiltinPaths::path(KestroBuiltinPaths::ANGULAR_VELOCITY), Variant::FLOAT, angular);
    target.rotation = static_cast<float>(rotation);
    target.angular_velocity = static_cast<float>(angular);
    // Saved before the forecast changes the target, because a teleport that is not projected
    // places the body at the state as received.
    const Vector2 source_position = target.position;
    const float source_rotation = target.rotation;

    if (p_age > 0.0) {
        if (target.has_linear_velocity && p_t > 0.0) {
            const Vector2 g = p_replicator->get_root_forecast_gravity() ? _gravity_2d : Vector2();
            const float t = static_cast<float>(p_t);
            // Gravity and damping act on each axis separately, so the axes can be solved one at a
            // time, in place.
            forecast_linear(target.position.x, target.linear_velocity.x, g.x, _linear_damp, t, p_h);
            forecast_linear(target.position.y, target.linear_velocity.y, g.y, _linear_damp, t, p_h);
        }
        if (target.has_angular_velocity) {
            // Spin is taken as constant, without damping: 1.0 rad turning at 2 rad/s for 0.1 s
            // becomes 1.2.
            target.rotation = static_cast<float>(static_cast<double>(target.rotation) +
                                                 static_cast<double>(target.angular_velocity) * p_t);
        }
    }

    const String &position_property = p_replicator->get_position_property();
    const String &rotation_property = p_replicator->get_rotation_property();
    const double max_forecast = p_replicator->get_root_max_forecast_time();
    const Vector2 current_position = p_root->get(position_property);
    const float current_rotation = float(p_root->get(rotation_property));

    bool position_off = false;
    const double threshold = p_replicator->get_root_teleport_threshold();
    if (target.has_position && threshold > 0.0) {
        // A fast body may be further off before it is moved outright, by the distance it covers in
        // the longest forecast. A threshold of 50 with speed 200 and 0.25 s allows 100, so a gap
        // of 80 is left to the correction.
        double allowance = threshold;
        if (target.has_linear_velocity) {
            allowance += static_cast<double>(target.linear_velocity.length()) * max_forecast;
        }
        position_off = static_cast<double>((target.position - current_position).length()) > allowance;
    }
    bool rotation_off = false;
    const double rotation_threshold = p_replicator->get_root_rotation_teleport_threshold();
    // A threshold of 0 or less, or of 360 and more, switches the rotation check off.
    if (target.has_rotation && rotation_threshold > 0.0 && rotation_threshold < 360.0) {
        double allowance = rotation_threshold * static_cast<double>(PI) / 180.0;
        if (target.has_angular_velocity) {
            allowance += std::fabs(static_cast<double>(target.angular_velocity)) * max_forecast;
        }
        const double difference = wrap_angle(static_cast<double>(target.rotation) - static_cast<double>(current_rotation));
        rotation_off = std::fabs(difference) > allowance;
    }

    const bool teleported = position_off || rotation_off;
    if (teleported) {
        const bool projected = p_replicator->get_root_teleport_snap_mode() == KestroReplicator::TELEPORT_SNAP_PROJECTED;
        // The part that is within its allowance keeps the body's current value, so a jump in
        // position does not disturb the rotation, nor the other way round.
        const Vector2 new_position = position_off ? (projected ? target.position : source_position) : current_position;
        const float new_rotation = rotation_off ? (projected ? target.rotation : source_rotation) : current_rotation;
        kestro_teleport_body_2d(p_replicator, p_root, new_position, new_rotation);
        if (position_off) {
            if (target.has_linear_velocity) {
                put(p_root, "linear_velocity", target.linear_velocity);
            }
            // The target moves to where the body was placed, or the correction below would at once
            // pull a body snapped to the received state toward the forecast. The velocity is read
            // back from the body because the write is skipped when there is no velocity shadow or
            // it is not finite.
            target.position = new_position;
            target.linear_velocity = p_root->get("linear_velocity");
        }
        if (rotation_off) {
            if (target.has_angular_velocity) {
                put(p_root, "angular_velocity", target.angular_velocity);
            }
            target.rotation = new_rotation;
            target.angular_velocity = float(p_root->get("angular_velocity"));
        }
    }
    _apply_correction_2d(p_replicator, p_root, target, p_delta);
    // The remaining replicated properties are written by this handler only on a teleport, after
    // the correction has run.
    if (teleported) {
        _apply_other_shadows(p_replicator);
    }
}

void KestroForecastHandler::_step_3d(KestroReplicator *p_replicator, Node *p_root, double p_delta, double p_t, float p_h,
                                     double p_age)
{
    const auto &shadows = p_replicator->get_shadow_values();
    Target3D target;
    target.has_position = shadow(shadows, p_replicator->get_position_path(), Variant::VECTOR3, target.position);
    target.has_linear_velocity = shadow(shadows, KestroBuiltinPaths::path(KestroBuiltinPaths::LINEAR_VELOCITY), Variant::VECTOR3, target.linear_velocity);
    Vector3 euler;
    target.has_rotation = shadow(shadows, p_replicator->get_rotation_path(), Variant::VECTOR3, euler);
    // Without a rotation shadow euler stays zero and this is the identity, so has_rotation must be
    // checked before the value is used.
    target.rotation = euler_to_quaternion(euler);
    target.has_angular_velocity = shadow(shadows, KestroBuiltinPaths::path(KestroBuiltinPaths::ANGULAR_VELOCITY), Variant::VECTOR3, target.angular_velocity);
    const Vector3 source_position = target.position;
    const Quaternion source_rotation = target.rotation;

    if (p_age > 0.0) {
        if (target.has_linear_velocity && p_t > 0.0) {
            const Vector3 g = p_replicator->get_root_forecast_gravity() ? _gravity_3d : Vector3();
            const float t = static_cast<float>(p_t);
            for (int i = 0; i < 3; ++i) {
                // Indexing gives references into the vectors, so the call updates position and
                // velocity in place, one axis at a time.
                forecast_linear(target.position[i], target.linear_velocity[i], g[i], _linear_damp, t, p_h);
            }
        }
        const float speed = target.angular_velocity.length();
        // The axis must have unit length, so a speed near zero cannot be divided out and is
        // skipped. An angular velocity of (0, 2, 0) over 0.25 s is a turn of 0.5 rad about Y. It
        // is multiplied from the left because the axis is in the outer frame, not the body's, and
        // normalizing removes rounding drift.
        if (target.has_angular_velocity && speed > 1e-5f) {
            const Quaternion turn(target.angular_velocity / speed, static_cast<float>(p_t) * speed);
            target.rotation = (turn * target.rotation).normalized();
        }
    }

    const String &position_property = p_replicator->get_position_property();
    const String &rotation_property = p_replicator->get_rotation_property();
    const double max_forecast = p_replicator->get_root_max_forecast_time();
    const Vector3 current_position = p_root->get(position_property);
    const Quaternion current_rotation = current_rotation_3d(p_root, rotation_property);

    bool position_off = false;
    const double threshold = p_replicator->get_root_teleport_threshold();
    if (target.has_position && threshold > 0.0) {
        double allowance = threshold;
        if (target.has_linear_velocity) {
            allowance += static_cast<double>(target.linear_velocity.length()) * max_forecast;
        }
        position_off = static_cast<double>((target.position - current_position).length()) > allowance;
    }
    bool rotation_off = false;
    const double rotation_threshold = p_replicator->get_root_rotation_teleport_threshold();
    if (target.has_rotation && rotation_threshold > 0.0 && rotation_threshold < 360.0) {
        double allowance = rotation_threshold * static_cast<double>(PI) / 180.0;
        if (target.has_angular_velocity) {
            allowance += static_cast<double>(target.angular_velocity.length()) * max_forecast;
        }
        // The angle cannot exceed pi, so an allowance of 180 degrees or more is never passed. A
        // threshold of 90 degrees with a spin of 2 rad/s and 0.25 s allows 1.571 + 0.5 = 2.071
        // rad, about 119 degrees.
        rotation_off = rotation_angle(target.rotation, current_rotation) > allowance;
    }

    const bool teleported = position_off || rotation_off;
    if (teleported) {
        const bool projected = p_replicator->get_root_teleport_snap_mode() == KestroReplicator::TELEPORT_SNAP_PROJECTED;
        const Vector3 new_position = position_off ? (projected ? target.position : source_position) : current_position;
        const Quaternion new_rotation = rotation_off ? (projected ? target.rotation : source_rotation) : current_rotation;
        kestro_teleport_body_3d(p_replicator, p_root, new_position, new_rotation);
        if (position_off) {
            if (target.has_linear_velocity) {
                put(p_root, "linear_velocity", target.linear_velocity);
            }
            // As in 2D, the target becomes the pose just written, so the correction does not undo
            // the snap.
            target.position = new_position;
            target.linear_velocity = p_root->get("linear_velocity");
        }
        if (rotation_off) {
            if (target.has_angular_velocity) {
                put(p_root, "angular_velocity", target.angular_velocity);
            }
            target.rotation = new_rotation;
            target.angular_velocity = p_root->get("angular_velocity");
        }
    }
    _apply_correction_3d(p_replicator, p_root, target, p_delta);
    if (teleported) {
        _apply_other_shadows(p_replicator);
    }
}

// ---- corrections ----

void KestroForecastHandler::_apply_correction_2d(KestroReplicator *p_replicator, Node *p_root, const Target2D &p_target,
                                                 double p_delta)
{
    const String &position_property = p_replicator->get_position_property();
    const String &rotation_property = p_replicator->get_rotation_property();
    // Read again instead of passed in, because a teleport in the same step may have moved the
    // body.
    const Vector2 current_position = p_root->get(position_property);
    const float current_rotation = float(p_root->get(rotation_property));
    const Vector2 e = p_target.position - current_position;
    const float r = p_target.has_rotation
                        ? static_cast<float>(wrap_angle(static_cast<double>(p_target.rotation) - current_rotation))
                        : 0.0f;
    // The rotation dead band grows by what the target turns in one step: 1 degree is 0.0175 rad,
    // and a spin of 0.6 rad/s at 1/60 s adds 0.01.
    double dead_band = p_replicator->get_root_min_rotation_error() * static_cast<double>(PI) / 180.0;
    if (p_target.has_angular_velocity) {
        dead_band += std::fabs(static_cast<double>(p_target.angular_velocity)) * p_delta;
    }
    // A sleeping body close to its target is left alone, since writing to it could wake it. The
    // comparisons are strict, so with a minimum error of 0 a sleeping body is still corrected.
    if (p_root->get("sleeping").booleanize() && e.length() < p_replicator->get_root_min_position_error() &&
        std::fabs(static_cast<double>(r)) < dead_band) {
        return;
    }
    const float w = static_cast<float>(p_replicator->get_collision_correction_weight());
    const float k = static_cast<float>(p_replicator->get_root_spring_stiffness());
    const float c = static_cast<float>(p_replicator->get_root_spring_damping());
    switch (p_replicator->get_root_correction_mode()) {
    case KestroReplicator::CORRECTION_VELOCITY:
        // The weight scales the pull toward the target but not the target velocity itself, so
        // without this test a weight of 0 would still overwrite the body's motion.
        if (w > 1e-5f) {
            // An error of 10 with stiffness 20 and weight 1 adds 10 * 20 * 0.1 = 20 to the target
            // velocity; at weight 0.5 it adds 10.
            put(p_root, "linear_velocity", p_target.linear_velocity + e * k * 0.1f * w);
            if (p_target.has_rotation) {
                put(p_root, "angular_velocity", p_target.angular_velocity + r * k * 0.1f * w);
            } else if (p_target.has_angular_velocity) {
                put(p_root, "angular_velocity", p_target.angular_velocity);
            }
        }
        break;
    case KestroReplicator::CORRECTION_FORCE: {
        const Vector2 velocity = p_root->get("linear_velocity");
        // A spring on the position error plus a damper on the velocity difference. With stiffness
        // 20 and a teleport threshold of 50 the limit is 500, so an error of 40 at equal
        // velocities asks for 800 and is scaled to 500 with its direction kept. The weight is
        // applied after the limit.
        Vector2 force = e * k + (p_target.linear_velocity - velocity) * c;
        const float limit = k * static_cast<float>(p_replicator->get_root_teleport_threshold()) * 0.5f;
        const float length = force.length();
        if (length > limit) {
            force = length > 0.0f ? force * (limit / length) : Vector2();
        }
        push(p_root, "apply_central_force", force * w);
        if (p_target.has_rotation) {
            const float spin = float(p_root->get("angular_velocity"));
            push(p_root, "apply_torque", w * (r * k * 0.1f + (p_target.angular_velocity - spin) * c * 0.1f));
        }
    } break;
    case KestroReplicator::CORRECTION_BLEND:
    // An unknown mode value is treated as blending.
    default:
        if (w > 1e-5f) {
            // f is the share of the error removed in this step: at position 10 with an error of 4
            // and f 0.25 the body goes to 11. It is not scaled by p_delta, so the pull per second
            // depends on the tick rate.
            const float f = static_cast<float>(p_replicator->get_root_blend_factor()) * w;
            const float rotation = p_target.has_rotation ? current_rotation + r * f : current_rotation;
            kestro_teleport_body_2d(p_replicator, p_root, current_position + e * f, rotation);
            put(p_root, "linear_velocity", p_target.linear_velocity);
            if (p_target.has_angular_velocity) {
                put(p_root, "angular_velocity", p_target.angular_velocity);
            }
        }
        break;
    }
}

void KestroForecastHandler::_apply_correction_3d(KestroReplicator *p_replicator, Node *p_root, const Target3D &p_target,
                                                 double p_delta)
{
    const String &position_property = p_replicator->get_position_property();
    const String &rotation_property = p_replicator->get_rotation_property();
    const Vector3 current_position = p_root->get(position_property);
    const Quaternion current_rotation = current_rotation_3d(p_root, rotation_property);
    const Vector3 e = p_target.position - current_position;
    // The vector is an axis times an angle in the same outer frame as the angular velocity, so it
    // can be added to a spin or used as a torque directly.
    const Vector3 r = p_target.has_rotation ? rotation_vector(p_target.rotation, current_rotation) : Vector3();
    double dead_band = p_replicator->get_root_min_rotation_error() * static_cast<double>(PI) / 180.0;
    if (p_target.has_angular_velocity) {
        dead_band += static_cast<double>(p_target.angular_velocity.length()) * p_delta;
    }
    const double rotation_error = p_target.has_rotation ? rotation_angle(p_target.rotation, current_rotation) : 0.0;
    // The same rest test as in 2D, with the spin's length widening the dead band.
    if (p_root->get("sleeping").booleanize() && e.length() < p_replicator->get_root_min_position_error() &&
        rotation_error < dead_band) {
        return;
    }
    const float w = static_cast<float>(p_replicator->get_collision_correction_weight());
    const float k = static_cast<float>(p_replicator->get_root_spring_stiffness());
    const float c = static_cast<float>(p_replicator->get_root_spring_damping());
    switch (p_replicator->get_root_correction_mode()) {
    case KestroReplicator::CORRECTION_VELOCITY:
        if (w > 1e-5f) {
            put(p_root, "linear_velocity", p_target.linear_velocity + e * k * 0.1f * w);
            if (p_target.has_rotation) {
                put(p_root, "angular_velocity", p_target.angular_velocity + r * k * 0.1f * w);
            } else if (p_target.has_angular_velocity) {
                put(p_root, "angular_velocity", p_target.angular_velocity);
            }
        }
        break;
    case KestroReplicator::CORRECTION_FORCE: {
        const Vector3 velocity = p_root->get("linear_velocity");
        Vector3 force = e * k + (p_target.linear_velocity - velocity) * c;
        // The cap follows the 2D rule, half the teleport threshold times the stiffness, and it
        // covers the central force but not the torque.
        const float limit = k * static_cast<float>(p_replicator->get_root_teleport_threshold()) * 0.5f;
        const float length = force.length();
        if (length > limit) {
            force = length > 0.0f ? force * (limit / length) : Vector3();
        }
        push(p_root, "apply_central_force", force * w);
        if (p_target.has_rotation) {
            const Vector3 spin = p_root->get("angular_velocity");
            push(p_root, "apply_torque", (r * k * 0.1f + (p_target.angular_velocity - spin) * c * 0.1f) * w);
        }
    } break;
    case KestroReplicator::CORRECTION_BLEND:
    default:
        if (w > 1e-5f) {
            const float f = static_cast<float>(p_replicator->get_root_blend_factor()) * w;
            // Unlike the 2D blend, this writes the node's properties and does not set the server's
            // transform itself.
            put(p_root, position_property, current_position + e * f);
            if (p_target.has_rotation) {
                // Interpolating quaternions avoids the jumps that blending Euler angles would give
                // at wrap-around. With f 0.25 a gap of 80 degrees closes by 20. The property takes
                // Euler angles, hence the conversion back.
                put(p_root, rotation_property, quaternion_to_euler(current_rotation.slerp(p_target.rotation, f)));
            }
            put(p_root, "linear_velocity", p_target.linear_velocity);
            if (p_target.has_angular_velocity) {
                put(p_root, "angular_velocity", p_target.angular_velocity);
            }
        }
        break;
    }
}

void KestroForecastHandler::_apply_other_shadows(KestroReplicator *p_replicator)
{
    const String position = p_replicator->get_position_property();
    const String rotation = p_replicator->get_rotation_property();
    for (const auto &[path, value] : p_replicator->get_shadow_values()) {
        const String name = path.get_concatenated_subnames();
        // These four were already handled by the teleport and the correction; writing their raw
        // shadows here would overwrite the result.
        if (name == position || name == rotation || name == String("linear_velocity") ||
            name == String("angular_velocity") || !is_finite(value)) {
            continue;
        }
        p_replicator->set_property_value(path, value);
    }
}

// ---- placing a body ----

void kestro_teleport_body_2d(KestroReplicator *p_replicator, Node *p_root, const Vector2 &p_position, float p_rotation)
{
    Transform2D transform(p_rotation, p_position);
    if (!p_replicator->get_root_global_coordinates()) {
        if (const Node2D *body = Object::cast_to<Node2D>(p_root)) {
            // The server takes global transforms: parent's global transform times the new local one.
            transform = (body->get_global_transform() * body->get_transform().affine_inverse()) * transform;
        }
    }
    // Leaving before the first write keeps the server and the node in agreement: a transform that
    // is not finite changes neither.
    if (!is_finite(transform)) {
        return;
    }
    const RID rid = p_root->call("get_rid");
    // The server's body is moved directly and the node's properties are then set to the same pose,
    // so neither side is left with the old place. The server gets the global transform, the
    // properties the coordinates as they were passed in.
    PhysicsServer2D::get_singleton()->body_set_state(rid, PhysicsServer2D::BODY_STATE_TRANSFORM, transform);
    put(p_root, p_replicator->get_position_property(), p_position);
    put(p_root, p_replicator->get_rotation_property(), p_rotation);
}

void kestro_teleport_body_3d(KestroReplicator *p_replicator, Node *p_root, const Vector3 &p_position,
                             const Quaternion &p_rotation)
{
    Transform3D transform(Basis(p_rotation), p_position);
    if (!p_replicator->get_root_global_coordinates()) {
        if (const Node3D *body = Object::cast_to<Node3D>(p_root)) {
            // Global equals parent times local, so global times the inverse of local leaves the
            // parent's transform. With a parent shifted by (100, 0, 0), a new local position of
            // (10, 0, 0) reaches the server as (110, 0, 0).
            transform = (body->get_global_transform() * body->get_transform().affine_inverse()) * transform;
        }
    }
    if (!is_finite(transform)) {
        return;
    }
    const RID rid = p_root->call("get_rid");
    PhysicsServer3D::get_singleton()->body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, transform);
    put(p_root, p_replicator->get_position_property(), p_position);
    // The rotation property holds Euler angles, while the server transform above is built from the
    // quaternion itself.
    put(p_root, p_replicator->get_rotation_property(), quaternion_to_euler(p_rotation));
}
