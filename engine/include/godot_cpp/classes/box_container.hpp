/*
 * Gives box containers a type of their own, with nothing added to Container.
 */
#pragma once

#include <godot_cpp/classes/container.hpp>

namespace godot
{
class BoxContainer : public Container
{
    GDCLASS(BoxContainer, Container)

protected:
    static void _bind_methods() {}
};
} // namespace godot
