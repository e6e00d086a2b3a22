/*
 * Adds a class level on top of CollisionObject2D that binds nothing of its own.
 */
#pragma once

#include <godot_cpp/classes/collision_object2d.hpp>

namespace godot
{
class PhysicsBody2D : public CollisionObject2D
{
    GDCLASS(PhysicsBody2D, CollisionObject2D)

protected:
    static void _bind_methods() {}
};
} // namespace godot
