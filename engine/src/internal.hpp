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

// Live objects by instance id, kept as the engine keeps them: a slot array whose ids carry the
// slot and a validator, so a lookup is an index and a comparison. Ids are never reused within a
// process (each one has a validator of its own).
class ObjectTable
{
public:
    uint64_t add(godot::Object *p_object);
    void remove(uint64_t p_id);
    godot::Object *get(uint64_t p_id) const;
    size_t size() const { return live; }

private:
    static constexpr unsigned SLOT_BITS = 24;
    struct Slot {
        godot::Object *object = nullptr;
        uint64_t validator = 0;
    };
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
    uint64_t next_validator = 1;
    size_t live = 0;
};

struct State {
    ObjectTable objects;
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
