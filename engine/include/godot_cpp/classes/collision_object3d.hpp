#pragma once

#include <godot_cpp/classes/node3d.hpp>

namespace godot
{
class CollisionObject3D : public Node3D
{
    GDCLASS(CollisionObject3D, Node3D)

protected:
    static void _bind_methods() {}
};
} // namespace godot
