/*
 * Puts a class name between Control and concrete separators such as VSeparator, with no state of
 * its own.
 */
#pragma once

#include <godot_cpp/classes/control.hpp>

namespace godot
{
class Separator : public Control
{
    GDCLASS(Separator, Control)

protected:
    static void _bind_methods() {}
};
} // namespace godot
