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
godot::Ref<godot::Resource> load_registered_scene(const godot::String &p_path, int p_cache_mode)
{
    using godot::ResourceLoader;
    const std::string path = utf8(p_path);
    auto &all = scenes();
    auto factory = all.factories.find(path);
    if (factory == all.factories.end()) {
        return godot::Ref<godot::Resource>();
    }
    if (p_cache_mode == ResourceLoader::CACHE_MODE_REUSE) {
        if (auto cached = all.cache.find(path); cached != all.cache.end()) {
            return cached->second;
        }
    }
    godot::Ref<godot::PackedScene> scene;
    scene.instantiate();
    scene->set_path(p_path);
    scene->_standin_set_factory(factory->second);
    if (p_cache_mode == ResourceLoader::CACHE_MODE_REUSE) {
        all.cache[path] = scene;
    }
    return scene;
}
bool scene_registered(const godot::String &p_path) { return scenes().factories.count(utf8(p_path)) != 0; }
} // namespace detail
} // namespace kestro_standin

namespace godot
{
namespace
{
void own_descendants(Node *p_node, Node *p_owner)
{
    for (int32_t i = 0; i < p_node->get_child_count(); ++i) {
        Node *child = p_node->get_child(i);
        if (child->get_owner() == nullptr) {
            child->set_owner(p_owner);
        }
        own_descendants(child, p_owner);
    }
}
} // namespace

// The factory builds through memnew (so every node gets its POSTINITIALIZE); as the engine, the
// root carries the scene's file path and owns the nodes the scene placed.
Node *PackedScene::instantiate(GenEditState) const
{
    Node *root = factory ? factory() : nullptr;
    if (root == nullptr) {
        return nullptr;
    }
    root->set_scene_file_path(get_path());
    own_descendants(root, root);
    return root;
}
} // namespace godot
