/*
 * Stores a 2D body's velocity and returns it as set; no accessor here moves the body.
 */
#pragma once

#include <godot_cpp/classes/physics_body2d.hpp>

namespace godot
{
class CharacterBody2D : public PhysicsBody2D
{
    GDCLASS(CharacterBody2D, PhysicsBody2D)

public:
    void set_velocity(const Vector2 &p_velocity) { velocity = p_velocity; }
    Vector2 get_velocity() const { return velocity; }

protected:
    static void _bind_methods();

private:
    Vector2 velocity;
};
} // namespace godot
