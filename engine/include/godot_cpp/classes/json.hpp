#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
// Text of engine values in the engine's layout: with an indent, every array element and dictionary
// entry on a line of its own, ": " between key and value, empty containers as [] and {}.
class JSON : public RefCounted
{
    GDCLASS(JSON, RefCounted)

public:
    static String stringify(const Variant &p_data, const String &p_indent = String(), bool p_sort_keys = true,
                            bool p_full_precision = false);

protected:
    static void _bind_methods() {}
};
} // namespace godot
