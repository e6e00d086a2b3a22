/*
 * Gives horizontal separators a class of their own, with everything else inherited from Separator.
 */
#pragma once

#include <godot_cpp/classes/separator.hpp>

namespace godot
{
class HSeparator : public Separator
{
    GDCLASS(HSeparator, Separator)

protected:
    static void _bind_methods() {}
};
} // namespace godot
