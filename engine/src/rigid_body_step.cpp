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
real_t setting(const char *p_name)
{
    return real_t(double(ProjectSettings::get_singleton()->get_setting(p_name, 0.0)));
}

// The share of a velocity left after one tick of damping; a damp of a tick or more stops it.
real_t damp_factor(real_t p_damp, real_t p_step) { return std::max(real_t(0), real_t(1) - p_step * p_damp); }

real_t inverse_of(real_t p_value) { return p_value > 0 ? real_t(1) / p_value : real_t(0); }
} // namespace

void RigidBody2D::set_sleeping(bool p_sleeping)
{
    sleeping = p_sleeping;
    if (p_sleeping) {
        linear_velocity = Vector2();
        angular_velocity = 0;
    }
}

void RigidBody2D::apply_central_force(const Vector2 &p_force)
{
    central_forces.push_back(p_force);
    applied_force += p_force;
    sleeping = false;
}

void RigidBody2D::apply_torque(real_t p_torque)
{
    torques.push_back(p_torque);
    applied_torque += p_torque;
    sleeping = false;
}

void RigidBody2D::_standin_integrate(real_t p_step)
{
    const Vector2 force = applied_force;
    const real_t torque = applied_torque;
    applied_force = Vector2();
    applied_torque = 0;
    if (freeze || sleeping) {
        return;
    }
    const Vector2 gravity = Vector2(ProjectSettings::get_singleton()->get_setting("physics/2d/default_gravity_vector", Vector2(0, 1))) *
                            setting("physics/2d/default_gravity") * gravity_scale;
    const real_t linear = linear_damp + (linear_damp_mode == DAMP_MODE_REPLACE ? 0 : setting("physics/2d/default_linear_damp"));
    const real_t angular = angular_damp + (angular_damp_mode == DAMP_MODE_REPLACE ? 0 : setting("physics/2d/default_angular_damp"));
    // Velocities first (gravity, forces, damping), then the motion with the new velocities.
    linear_velocity += (gravity + force * inverse_of(mass)) * p_step;
    angular_velocity += torque * inverse_of(mass) * p_step;
    linear_velocity *= damp_factor(linear, p_step);
    angular_velocity *= damp_factor(angular, p_step);
    const Transform2D global = get_global_transform();
    set_global_transform(Transform2D(global.get_rotation() + angular_velocity * p_step, global.get_origin() + linear_velocity * p_step));
    // Still for longer than the time before sleep: the body sleeps, keeping what little speed it had.
    const real_t linear_threshold = setting("physics/2d/sleep_threshold_linear");
    if (can_sleep && std::fabs(angular_velocity) < setting("physics/2d/sleep_threshold_angular") &&
        linear_velocity.length_squared() < linear_threshold * linear_threshold) {
        still_time += p_step;
        sleeping = still_time > setting("physics/2d/time_before_sleep");
    } else {
        still_time = 0;
    }
}

void RigidBody3D::set_sleeping(bool p_sleeping)
{
    sleeping = p_sleeping;
    if (p_sleeping) {
        linear_velocity = Vector3();
        angular_velocity = Vector3();
    }
}

void RigidBody3D::apply_central_force(const Vector3 &p_force)
{
    central_forces.push_back(p_force);
    applied_force += p_force;
    sleeping = false;
}

void RigidBody3D::apply_torque(Vector3 p_torque)
{
    torques.push_back(p_torque);
    applied_torque += p_torque;
    sleeping = false;
}

void RigidBody3D::_standin_integrate(real_t p_step)
{
    const Vector3 force = applied_force;
    const Vector3 torque = applied_torque;
    applied_force = Vector3();
    applied_torque = Vector3();
    if (freeze || sleeping) {
        return;
    }
    const Vector3 gravity =
        Vector3(ProjectSettings::get_singleton()->get_setting("physics/3d/default_gravity_vector", Vector3(0, -1, 0))) *
        setting("physics/3d/default_gravity") * gravity_scale;
    const real_t linear = linear_damp + (linear_damp_mode == DAMP_MODE_REPLACE ? 0 : setting("physics/3d/default_linear_damp"));
    const real_t angular = angular_damp + (angular_damp_mode == DAMP_MODE_REPLACE ? 0 : setting("physics/3d/default_angular_damp"));
    linear_velocity += (gravity + force * inverse_of(mass)) * p_step;
    angular_velocity += torque * inverse_of(mass) * p_step;
    linear_velocity *= damp_factor(linear, p_step);
    angular_velocity *= damp_factor(angular, p_step);
    Transform3D global = get_global_transform();
    const real_t speed = angular_velocity.length();
    if (speed > real_t(1e-6)) {
        // The turn about the world axis goes on the left.
        const Quaternion turn(angular_velocity / speed, speed * p_step);
        global.basis = Basis((turn * global.basis.get_quaternion()).normalized());
    }
    global.origin += linear_velocity * p_step;
    set_global_transform(global);
    const real_t linear_threshold = setting("physics/3d/sleep_threshold_linear");
    const real_t angular_threshold = setting("physics/3d/sleep_threshold_angular");
    if (can_sleep && angular_velocity.length_squared() < angular_threshold * angular_threshold &&
        linear_velocity.length_squared() < linear_threshold * linear_threshold) {
        still_time += p_step;
        sleeping = still_time > setting("physics/3d/time_before_sleep");
    } else {
        still_time = 0;
    }
}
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
