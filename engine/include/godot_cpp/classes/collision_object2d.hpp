/*
 * Gives 2D collision objects a common base, adding nothing to Node2D.
 */
#pragma once

#include <godot_cpp/classes/node2d.hpp>

namespace godot
{
class CollisionObject2D : public Node2D
{
    GDCLASS(CollisionObject2D, Node2D)

protected:
    static void _bind_methods() {}
};
} // namespace godot
