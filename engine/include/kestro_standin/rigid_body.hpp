// What RigidBody2D and RigidBody3D share in the stand-in: the body's state as properties, the
// forces recorded as well as applied, and the physics tick (rigid_body_step.cpp), which moves it
// every tick. Linear is the velocity's type, Angular the angular velocity's (a number in 2D).
// Included by godot_cpp/classes/rigid_body2d.hpp and rigid_body3d.hpp.
#pragma once

#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <vector>

namespace godot
{
template <typename Self, typename Physics, typename Linear, typename Angular>
class RigidBodyOf : public Physics
{
public:
    // Methods bound through this class belong to the body's own class.
    static const StringName &get_class_static() { return Self::get_class_static(); }

    enum DampMode {
        DAMP_MODE_COMBINE = 0,
        DAMP_MODE_REPLACE = 1,
    };

    // As the engine's server does, a new velocity, a force or a torque wakes the body.
    void set_linear_velocity(const Linear &p_velocity) { linear_velocity = p_velocity; sleeping = false; }
    Linear get_linear_velocity() const { return linear_velocity; }
    void set_angular_velocity(Angular p_velocity) { angular_velocity = p_velocity; sleeping = false; }
    Angular get_angular_velocity() const { return angular_velocity; }
    // Put to sleep the body stops, as the engine's server stops it.
    void set_sleeping(bool p_sleeping);
    bool is_sleeping() const { return sleeping; }
    void set_freeze_enabled(bool p_freeze) { freeze = p_freeze; }
    bool is_freeze_enabled() const { return freeze; }
    void set_linear_damp(real_t p_damp) { linear_damp = p_damp; }
    real_t get_linear_damp() const { return linear_damp; }
    void set_linear_damp_mode(DampMode p_mode) { linear_damp_mode = p_mode; }
    DampMode get_linear_damp_mode() const { return linear_damp_mode; }
    void set_contact_monitor(bool p_enabled) { contact_monitor = p_enabled; }
    bool is_contact_monitor_enabled() const { return contact_monitor; }
    void set_max_contacts_reported(int32_t p_amount) { max_contacts_reported = p_amount; }
    int32_t get_max_contacts_reported() const { return max_contacts_reported; }
    void apply_central_force(const Linear &p_force);
    void apply_torque(Angular p_torque);

    void set_mass(real_t p_mass) { mass = p_mass; }
    real_t get_mass() const { return mass; }
    void set_gravity_scale(real_t p_scale) { gravity_scale = p_scale; }
    real_t get_gravity_scale() const { return gravity_scale; }
    void set_can_sleep(bool p_can_sleep) { can_sleep = p_can_sleep; }
    bool is_able_to_sleep() const { return can_sleep; }
    void set_angular_damp(real_t p_damp) { angular_damp = p_damp; }
    real_t get_angular_damp() const { return angular_damp; }
    void set_angular_damp_mode(DampMode p_mode) { angular_damp_mode = p_mode; }
    DampMode get_angular_damp_mode() const { return angular_damp_mode; }

    // Stand-in: one physics tick of h seconds (gravity and forces, damping, motion, the sleep test).
    void _standin_integrate(real_t p_step);

    // Stand-in: what was applied since the body was made.
    std::vector<Linear> central_forces;
    std::vector<Angular> torques;

private:
    Linear linear_velocity = Linear();
    Angular angular_velocity = Angular();
    bool sleeping = false;
    bool freeze = false;
    real_t linear_damp = 0;
    DampMode linear_damp_mode = DAMP_MODE_COMBINE;
    bool contact_monitor = false;
    int32_t max_contacts_reported = 0;
    real_t mass = 1;
    real_t gravity_scale = 1;
    bool can_sleep = true;
    real_t angular_damp = 0;
    DampMode angular_damp_mode = DAMP_MODE_COMBINE;
    // Forces and torques of the coming tick, and how long the body has been still.
    Linear applied_force = Linear();
    Angular applied_torque = Angular();
    real_t still_time = 0;
};
} // namespace godot
