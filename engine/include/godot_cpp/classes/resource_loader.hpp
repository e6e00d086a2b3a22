#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/resource.hpp>

#include <unordered_map>

namespace godot
{
// Resources by path. The stand-in reads no files: tests place resources under their paths or
// register scenes (kestro_standin::register_scene).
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
    // Null, with the engine's error, for a path nothing was placed under or a resource of another type.
    Ref<Resource> load(const String &p_path, const String &p_type_hint = String(), CacheMode p_cache_mode = CACHE_MODE_REUSE);
    bool exists(const String &p_path, const String &p_type_hint = String()) const;

    // Stand-in.
    void _standin_place(const String &p_path, const Ref<Resource> &p_resource);
    void _standin_clear() { resources.clear(); }

protected:
    static void _bind_methods() {}

private:
    std::unordered_map<String, Ref<Resource>> resources;
};
} // namespace godot

VARIANT_ENUM_CAST(godot::ResourceLoader::CacheMode);
