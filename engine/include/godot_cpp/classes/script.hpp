#pragma once

#include <godot_cpp/classes/resource.hpp>

namespace godot
{
// A script: its member variables (name, type, usage) and "new", which makes an object carrying them.
class Script : public Resource
{
    GDCLASS(Script, Resource)

public:
    TypedArray<Dictionary> get_script_property_list() const { return properties.duplicate(); }
    // Stand-in: the members as the script declares them; each entry has "name", "type" and "usage".
    void _standin_set_script_property_list(const TypedArray<Dictionary> &p_properties);
    bool _standin_has_member(const StringName &p_name) const;

protected:
    static void _bind_methods();

private:
    Variant instantiate(const Variant **p_args, GDExtensionInt p_argcount, GDExtensionCallError &r_error);
    TypedArray<Dictionary> properties;
    // The members' names, read once from the list: looked up on every get and set by name.
    mutable std::vector<StringName> member_names;
};
} // namespace godot
