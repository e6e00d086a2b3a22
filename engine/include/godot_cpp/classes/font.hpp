#pragma once

#include <godot_cpp/classes/resource.hpp>

namespace godot
{
// Stand-in: a font is known by its resource name.
class Font : public Resource
{
    GDCLASS(Font, Resource)

protected:
    static void _bind_methods() {}
};
} // namespace godot
