/*
 * Stores a 3D body's velocity and returns it as set; no accessor here moves the body.
 */
#pragma once

#include <godot_cpp/classes/physics_body3d.hpp>

namespace godot
{
class CharacterBody3D : public PhysicsBody3D
{
    GDCLASS(CharacterBody3D, PhysicsBody3D)

public:
    void set_velocity(const Vector3 &p_velocity) { velocity = p_velocity; }
    Vector3 get_velocity() const { return velocity; }

protected:
    static void _bind_methods();

private:
    Vector3 velocity;
};
} // namespace godot
