/*
 * Names a vertical kind of Separator, adding neither state nor drawing.
 */
#pragma once

#include <godot_cpp/classes/separator.hpp>

namespace godot
{
class VSeparator : public Separator
{
    GDCLASS(VSeparator, Separator)

protected:
    static void _bind_methods() {}
};
} // namespace godot
