// Test hooks: the project's scenes, by res:// path, and how each one builds its nodes.
#pragma once

#include <functional>
#include <string>

#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/resource.hpp>

namespace godot
{
class Node;
}

namespace kestro_standin
{
void register_scene(const std::string &p_path, std::function<godot::Node *()> p_factory);
void clear_scenes();
namespace detail
{
// What the resource loader falls back to for paths no resource was placed under.
godot::Ref<godot::Resource> load_registered_scene(const godot::String &p_path, int p_cache_mode);
bool scene_registered(const godot::String &p_path);
} // namespace detail
} // namespace kestro_standin
