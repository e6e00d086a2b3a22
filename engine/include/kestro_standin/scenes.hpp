// Test hooks: the project's scenes, by res:// path, and how each one builds its nodes.
#pragma once

#include <functional>
#include <string>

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
void create_resource_loader();
void destroy_resource_loader();
} // namespace detail
} // namespace kestro_standin
