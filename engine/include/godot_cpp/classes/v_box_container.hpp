/*
 * Names a vertical kind of BoxContainer and adds no layout code or settings of its own.
 */
#pragma once

#include <godot_cpp/classes/box_container.hpp>

namespace godot
{
class VBoxContainer : public BoxContainer
{
    GDCLASS(VBoxContainer, BoxContainer)

protected:
    static void _bind_methods() {}
};
} // namespace godot
