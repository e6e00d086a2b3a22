/*
 * Adds a named level below Node3D from which visible nodes can derive.
 */
#pragma once

#include <godot_cpp/classes/node3d.hpp>

namespace godot
{
class VisualInstance3D : public Node3D
{
    GDCLASS(VisualInstance3D, Node3D)

protected:
    static void _bind_methods() {}
};
} // namespace godot
