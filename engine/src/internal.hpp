// State the stand-in's parts share: the object table, the deferred-call queue, the captures.
#pragma once

#include <kestro_standin/host.hpp>

#include <godot_cpp/core/object.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace godot
{
class Node;
}

namespace kestro_standin::detail
{
struct DeferredCall {
    godot::Callable callable;
    godot::Array arguments;
};

struct State {
    std::unordered_map<uint64_t, godot::Object *> objects;
    uint64_t next_id = 1; // never reset: ids are not reused within a process
    std::vector<DeferredCall> deferred;
    std::vector<std::string> console;
    std::vector<ErrorReport> errors;
    uint64_t ticks_usec = 0;
    int current_level = -1; // the level being initialized
    bool echo = false;
};

State &state();
void register_spatial_classes();
// One physics tick of every rigid body among the nodes (rigid_body_step.cpp).
void step_rigid_bodies(const std::vector<godot::Node *> &p_nodes, double p_step);
void register_editor_classes(bool p_editor);
void register_rendering_classes();
void reset_rendering();
void register_theme_classes();
void load_class_reference();
void clear_class_reference();
std::string utf8(const godot::String &p_text);
// A game's debugger message, handed to the editor sessions joined to this process.
void forward_game_message(const godot::String &p_message, const godot::Array &p_data);
} // namespace kestro_standin::detail
