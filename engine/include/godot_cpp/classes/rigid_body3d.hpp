#pragma once

#include <godot_cpp/classes/physics_body3d.hpp>
#include <kestro_standin/rigid_body.hpp>

namespace godot
{
// The body's state as properties, shared with RigidBody2D (kestro_standin/rigid_body.hpp).
class RigidBody3D : public RigidBodyOf<RigidBody3D, PhysicsBody3D, Vector3, Vector3>
{
    GDCLASS(RigidBody3D, PhysicsBody3D)

protected:
    static void _bind_methods();
};
} // namespace godot

VARIANT_ENUM_CAST(godot::RigidBody3D::DampMode);
