#pragma once

#include <godot_cpp/classes/node.hpp>

namespace godot
{
class Window : public Node
{
    GDCLASS(Window, Node)

protected:
    static void _bind_methods() {}
};
} // namespace godot
