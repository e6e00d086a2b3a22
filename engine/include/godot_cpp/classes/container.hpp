/*
 * Gives containers a common base type; no layout is done here.
 */
#pragma once

#include <godot_cpp/classes/control.hpp>

namespace godot
{
class Container : public Control
{
    GDCLASS(Container, Control)

protected:
    static void _bind_methods() {}
};
} // namespace godot
