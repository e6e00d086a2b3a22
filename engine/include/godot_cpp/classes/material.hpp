/*
 * Provides the common resource type by which materials are referenced, without any properties.
 */
#pragma once

#include <godot_cpp/classes/resource.hpp>

namespace godot
{
class Material : public Resource
{
    GDCLASS(Material, Resource)

protected:
    static void _bind_methods() {}
};
} // namespace godot
