#pragma once

#include <godot_cpp/variant/variant.hpp>

#include <vector>

namespace godot
{
// The editor plug-in classes an extension hands the editor, which instantiates them.
class EditorPlugins
{
public:
    static void add_plugin_class(const StringName &p_class_name);
    static void remove_plugin_class(const StringName &p_class_name);
    template <typename T>
    static void add_by_type()
    {
        add_plugin_class(T::get_class_static());
    }
    template <typename T>
    static void remove_by_type()
    {
        remove_plugin_class(T::get_class_static());
    }
    // Stand-in.
    static const std::vector<StringName> &_standin_plugin_classes();
    static void _standin_reset();
};
} // namespace godot
