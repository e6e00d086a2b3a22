/*
 * Supplies the base for mesh resources such as ImmediateMesh, along with the primitive kinds their
 * surfaces use.
 */
#pragma once

#include <godot_cpp/classes/resource.hpp>

namespace godot
{
class Mesh : public Resource
{
    GDCLASS(Mesh, Resource)

public:
    enum PrimitiveType {
        PRIMITIVE_POINTS = 0,
        // Vertices pair up, so 4 of them give 2 separate lines; as a line strip the same 4 give 3
        // joined ones.
        PRIMITIVE_LINES = 1,
        PRIMITIVE_LINE_STRIP = 2,
        PRIMITIVE_TRIANGLES = 3,
        PRIMITIVE_TRIANGLE_STRIP = 4,
    };

protected:
    static void _bind_methods() {}
};
} // namespace godot
