#pragma once

#include <godot_cpp/classes/resource.hpp>

namespace godot
{
// Stand-in: an icon is known by the name the theme gave it.
class Texture2D : public Resource
{
    GDCLASS(Texture2D, Resource)

protected:
    static void _bind_methods() {}
};
} // namespace godot
