#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/defs.hpp>

namespace godot
{
class DirAccess : public RefCounted
{
    GDCLASS(DirAccess, RefCounted)

public:
    static Error remove_absolute(const String &p_path);

protected:
    static void _bind_methods() {}
};
} // namespace godot
