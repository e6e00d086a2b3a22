/*
 * Holds custom monitors, each a record of an id, a callable and the arguments to call it with. The
 * record has no field for a result, so what is stored is the way to get a value, not the value
 * itself.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <vector>

namespace godot
{
// Performance monitors; custom ones are evaluated by calling their callable with their arguments.
class Performance : public Object
{
    GDCLASS(Performance, Object)

public:
    static Performance *get_singleton();

    void add_custom_monitor(const StringName &p_id, const Callable &p_callable, const Array &p_arguments = Array());
    void remove_custom_monitor(const StringName &p_id);
    bool has_custom_monitor(const StringName &p_id);
    Variant get_custom_monitor(const StringName &p_id);
    TypedArray<StringName> get_custom_monitor_names();

protected:
    static void _bind_methods() {}

private:
    struct Monitor {
        StringName id;
        Callable callable;
        Array arguments;
    };
    std::vector<Monitor> monitors;
};
} // namespace godot
