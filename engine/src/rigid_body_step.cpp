// The stand-in's rigid-body physics: each physics tick, after the nodes' physics pass, every awake
// body in the tree takes gravity and its forces, is damped, moves and may fall asleep, in the order
// the engine's own server steps a body. There are no shapes, contacts or collisions: a body without
// shapes takes its mass as its moment of inertia.
#include "internal.hpp"

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <algorithm>
#include <cmath>

namespace godot
{
namespace
{
// A physics setting of one dimension: p_dimension is "physics/2d/" or "physics/3d/".
real_t setting(const char *p_dimension, const char *p_name)
{
    return real_t(double(ProjectSettings::get_singleton()->get_setting(String(p_dimension) + p_name, 0.0)));
}

// The share of a velocity left after one tick of damping; a damp of a tick or more stops it.
real_t damp_factor(real_t p_damp, real_t p_step) { return std::max(real_t(0), real_t(1) - p_step * p_damp); }

real_t inverse_of(real_t p_value) { return p_value > 0 ? real_t(1) / p_value : real_t(0); }

real_t length_squared_of(real_t p_value) { return p_value * p_value; }
real_t length_squared_of(const Vector2 &p_value) { return p_value.length_squared(); }
real_t length_squared_of(const Vector3 &p_value) { return p_value.length_squared(); }

// One tick's velocities, before the motion: gravity and forces, then the damping (the body's own
// plus the project's, unless the body replaces it).
template <class Body, class Linear, class Angular>
void advance_velocities(const Body &p_body, const char *p_dimension, const Linear &p_gravity, const Linear &p_force,
                        const Angular &p_torque, real_t p_step, Linear &r_linear, Angular &r_angular)
{
    const real_t linear = p_body.get_linear_damp() +
                          (p_body.get_linear_damp_mode() == Body::DAMP_MODE_REPLACE ? 0 : setting(p_dimension, "default_linear_damp"));
    const real_t angular = p_body.get_angular_damp() +
                           (p_body.get_angular_damp_mode() == Body::DAMP_MODE_REPLACE ? 0 : setting(p_dimension, "default_angular_damp"));
    r_linear += (p_gravity + p_force * inverse_of(p_body.get_mass())) * p_step;
    r_angular += p_torque * inverse_of(p_body.get_mass()) * p_step;
    r_linear *= damp_factor(linear, p_step);
    r_angular *= damp_factor(angular, p_step);
}

// Still for longer than the time before sleep: the body sleeps, keeping what little speed it had.
template <class Linear, class Angular>
bool falls_asleep(const char *p_dimension, bool p_can_sleep, const Linear &p_linear, const Angular &p_angular, real_t p_step,
                  real_t &r_still_time)
{
    const real_t linear_threshold = setting(p_dimension, "sleep_threshold_linear");
    const real_t angular_threshold = setting(p_dimension, "sleep_threshold_angular");
    if (p_can_sleep && length_squared_of(p_angular) < angular_threshold * angular_threshold &&
        length_squared_of(p_linear) < linear_threshold * linear_threshold) {
        r_still_time += p_step;
        return r_still_time > setting(p_dimension, "time_before_sleep");
    }
    r_still_time = 0;
    return false;
}

// What differs between the dimensions: the settings' folder, gravity's default direction and the
// motion itself (a 2D body turns by an angle, a 3D one about an axis).
const char *dimension_of(const Vector2 &) { return "physics/2d/"; }
const char *dimension_of(const Vector3 &) { return "physics/3d/"; }
Vector2 default_gravity_direction(const Vector2 &) { return Vector2(0, 1); }
Vector3 default_gravity_direction(const Vector3 &) { return Vector3(0, -1, 0); }

void move(RigidBody2D &p_body, const Vector2 &p_linear, real_t p_angular, real_t p_step)
{
    const Transform2D global = p_body.get_global_transform();
    p_body.set_global_transform(Transform2D(global.get_rotation() + p_angular * p_step, global.get_origin() + p_linear * p_step));
}

void move(RigidBody3D &p_body, const Vector3 &p_linear, const Vector3 &p_angular, real_t p_step)
{
    Transform3D global = p_body.get_global_transform();
    const real_t speed = p_angular.length();
    if (speed > real_t(1e-6)) {
        // The turn about the world axis goes on the left.
        const Quaternion turn(p_angular / speed, speed * p_step);
        global.basis = Basis((turn * global.basis.get_quaternion()).normalized());
    }
    global.origin += p_linear * p_step;
    p_body.set_global_transform(global);
}
} // namespace

template <typename Self, typename Physics, typename Linear, typename Angular>
void RigidBodyOf<Self, Physics, Linear, Angular>::set_sleeping(bool p_sleeping)
{
    sleeping = p_sleeping;
    if (p_sleeping) {
        linear_velocity = Linear();
        angular_velocity = Angular();
    }
}

template <typename Self, typename Physics, typename Linear, typename Angular>
void RigidBodyOf<Self, Physics, Linear, Angular>::apply_central_force(const Linear &p_force)
{
    central_forces.push_back(p_force);
    applied_force += p_force;
    sleeping = false;
}

template <typename Self, typename Physics, typename Linear, typename Angular>
void RigidBodyOf<Self, Physics, Linear, Angular>::apply_torque(Angular p_torque)
{
    torques.push_back(p_torque);
    applied_torque += p_torque;
    sleeping = false;
}

template <typename Self, typename Physics, typename Linear, typename Angular>
void RigidBodyOf<Self, Physics, Linear, Angular>::_standin_integrate(real_t p_step)
{
    const Linear force = applied_force;
    const Angular torque = applied_torque;
    applied_force = Linear();
    applied_torque = Angular();
    if (freeze || sleeping) {
        return;
    }
    const char *dimension = dimension_of(Linear());
    const Linear gravity = Linear(ProjectSettings::get_singleton()->get_setting(String(dimension) + "default_gravity_vector",
                                                                               default_gravity_direction(Linear()))) *
                           setting(dimension, "default_gravity") * gravity_scale;
    // Velocities first, then the motion with the new velocities.
    advance_velocities(*this, dimension, gravity, force, torque, p_step, linear_velocity, angular_velocity);
    move(static_cast<Self &>(*this), linear_velocity, angular_velocity, p_step);
    sleeping = falls_asleep(dimension, can_sleep, linear_velocity, angular_velocity, p_step, still_time);
}

template class RigidBodyOf<RigidBody2D, PhysicsBody2D, Vector2, real_t>;
template class RigidBodyOf<RigidBody3D, PhysicsBody3D, Vector3, Vector3>;
} // namespace godot

namespace kestro_standin::detail
{
void step_rigid_bodies(const std::vector<godot::Node *> &p_nodes, double p_step)
{
    using namespace godot;
    for (Node *node : p_nodes) {
        if (!node->is_inside_tree()) {
            continue;
        }
        if (auto *flat = Object::cast_to<RigidBody2D>(node)) {
            flat->_standin_integrate(real_t(p_step));
        } else if (auto *solid = Object::cast_to<RigidBody3D>(node)) {
            solid->_standin_integrate(real_t(p_step));
        }
    }
}
} // namespace kestro_standin::detail
