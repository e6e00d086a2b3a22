/*
 * Describes methods as plain data and declares the way back from an instance id to a live object.
 * A MethodInfo is filled through its constructors, whose leading parameters decide whether a
 * return value is recorded.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/property_info.hpp>

#include <vector>

namespace godot
{
struct MethodInfo {
    StringName name;
    PropertyInfo return_val;
    uint32_t flags = METHOD_FLAGS_DEFAULT;
    std::vector<PropertyInfo> arguments;
    std::vector<Variant> default_arguments;

    MethodInfo() = default;
    MethodInfo(const StringName &p_name) : name(p_name) {}
    // The arguments after the name become the list in the order given; return_val keeps its
    // default, type NIL.
    template <typename... Args>
    MethodInfo(const StringName &p_name, const Args &...p_args) : name(p_name), arguments{p_args...}
    {
    }
    template <typename... Args>
    MethodInfo(const PropertyInfo &p_ret, const StringName &p_name, const Args &...p_args)
        : name(p_name), return_val(p_ret), arguments{p_args...}
    {
    }
    template <typename... Args>
    MethodInfo(Variant::Type p_ret_type, const StringName &p_name, const Args &...p_args)
        : name(p_name), return_val(p_ret_type, ""), arguments{p_args...}
    {
    }
};

class ObjectDB
{
public:
    // Null once the object is gone; ids are never handed out twice in a process.
    static Object *get_instance(uint64_t p_object_id);
};
} // namespace godot
