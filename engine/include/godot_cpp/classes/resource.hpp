/*
 * Adds a path and a name to a reference-counted object. Both setters only store the string and
 * emit nothing; listeners hear of a change through emit_changed.
 */
#pragma once

#include <godot_cpp/classes/ref_counted.hpp>

namespace godot
{
class Resource : public RefCounted
{
    GDCLASS(Resource, RefCounted)

public:
    void set_path(const String &p_path) { path = p_path; }
    String get_path() const { return path; }
    void set_name(const String &p_name) { name = p_name; }
    String get_name() const { return name; }
    // Emits "changed".
    void emit_changed();

protected:
    static void _bind_methods();

private:
    String path;
    String name;
};
} // namespace godot
