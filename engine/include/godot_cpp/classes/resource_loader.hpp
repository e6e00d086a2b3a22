#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
// Loads resources by path. The stand-in knows the scenes tests registered and nothing else.
class ResourceLoader : public Object
{
    GDCLASS(ResourceLoader, Object)

public:
    enum CacheMode {
        CACHE_MODE_IGNORE = 0,
        CACHE_MODE_REUSE = 1,
        CACHE_MODE_REPLACE = 2,
        CACHE_MODE_IGNORE_DEEP = 3,
        CACHE_MODE_REPLACE_DEEP = 4,
    };

    static ResourceLoader *get_singleton();
    Ref<Resource> load(const String &p_path, const String &p_type_hint = String(), CacheMode p_cache_mode = CACHE_MODE_REUSE);
    bool exists(const String &p_path, const String &p_type_hint = String());

protected:
    static void _bind_methods() {}
};
} // namespace godot
