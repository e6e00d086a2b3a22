// Scenes by path: tests register how to build them; the loader hands out one PackedScene per path
// (cached, as the engine's reuse mode does).
#include "internal.hpp"

#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>

#include <map>

namespace
{
struct Scenes {
    std::map<std::string, std::function<godot::Node *()>> factories;
    std::map<std::string, godot::Ref<godot::PackedScene>> cache;
};
Scenes &scenes()
{
    static Scenes instance;
    return instance;
}
godot::ResourceLoader *loader = nullptr;
} // namespace

namespace kestro_standin
{
void register_scene(const std::string &p_path, std::function<godot::Node *()> p_factory)
{
    scenes().cache.erase(p_path);
    scenes().factories[p_path] = std::move(p_factory);
}

void clear_scenes()
{
    scenes().cache.clear();
    scenes().factories.clear();
}

namespace detail
{
void create_resource_loader()
{
    if (loader == nullptr) {
        loader = memnew(godot::ResourceLoader);
    }
}
void destroy_resource_loader()
{
    clear_scenes();
    if (loader != nullptr) {
        godot::memdelete(loader);
        loader = nullptr;
    }
}
} // namespace detail
} // namespace kestro_standin

namespace godot
{
Node *PackedScene::instantiate(GenEditState) const { return factory ? factory() : nullptr; }

ResourceLoader *ResourceLoader::get_singleton() { return loader; }

Ref<Resource> ResourceLoader::load(const String &p_path, const String &, CacheMode p_cache_mode)
{
    const std::string path = kestro_standin::detail::utf8(p_path);
    auto &all = scenes();
    auto factory = all.factories.find(path);
    if (factory == all.factories.end()) {
        return Ref<Resource>();
    }
    if (p_cache_mode == CACHE_MODE_REUSE) {
        if (auto cached = all.cache.find(path); cached != all.cache.end()) {
            return cached->second;
        }
    }
    Ref<PackedScene> scene;
    scene.instantiate();
    scene->set_path(p_path);
    scene->_standin_set_factory(factory->second);
    if (p_cache_mode == CACHE_MODE_REUSE) {
        all.cache[path] = scene;
    }
    return scene;
}

bool ResourceLoader::exists(const String &p_path, const String &)
{
    return scenes().factories.count(kestro_standin::detail::utf8(p_path)) != 0;
}
} // namespace godot
