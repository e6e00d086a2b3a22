// Named members of the builtin math values ("x", "origin", "position", ...), for indexed property access.
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
bool _standin_builtin_get_named(const Variant &p_value, const StringName &p_name, Variant &r_part)
{
    (void)p_value;
    (void)p_name;
    (void)r_part;
    return false;
}

bool _standin_builtin_set_named(Variant &p_value, const StringName &p_name, const Variant &p_part)
{
    (void)p_value;
    (void)p_name;
    (void)p_part;
    return false;
}
} // namespace godot
