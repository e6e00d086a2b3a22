#pragma once

#include <godot_cpp/classes/physics_body2d.hpp>
#include <kestro_standin/rigid_body.hpp>

namespace godot
{
// The body's state as properties, shared with RigidBody3D (kestro_standin/rigid_body.hpp).
class RigidBody2D : public RigidBodyOf<RigidBody2D, PhysicsBody2D, Vector2, real_t>
{
    GDCLASS(RigidBody2D, PhysicsBody2D)

protected:
    static void _bind_methods();
};
} // namespace godot

VARIANT_ENUM_CAST(godot::RigidBody2D::DampMode);
