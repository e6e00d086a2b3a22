/*
 * Gives horizontal boxes a class of their own, with everything else inherited from BoxContainer.
 */
#pragma once

#include <godot_cpp/classes/box_container.hpp>

namespace godot
{
class HBoxContainer : public BoxContainer
{
    GDCLASS(HBoxContainer, BoxContainer)

protected:
    static void _bind_methods() {}
};
} // namespace godot
