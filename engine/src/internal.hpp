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
// process (each one has a validator of its own). Every object passes here on creation and
// destruction, so the common paths are inline.
class ObjectTable
{
public:
    constexpr ObjectTable() = default;
    uint64_t add(godot::Object *p_object)
    {
        uint32_t slot;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slot = grow();
        }
        const uint64_t validator = next_validator++;
        slots[slot] = Slot{p_object, validator};
        ++live;
        return (validator << SLOT_BITS) | slot;
    }
    void remove(uint64_t p_id)
    {
        const size_t slot = size_t(p_id & SLOT_MASK);
        if (slot < slots.size() && slots[slot].object && slots[slot].validator == (p_id >> SLOT_BITS)) {
            slots[slot] = Slot{};
            free_slots.push_back(static_cast<uint32_t>(slot));
            --live;
        }
    }
    godot::Object *get(uint64_t p_id) const
    {
        const size_t slot = size_t(p_id & SLOT_MASK);
        return slot < slots.size() && slots[slot].validator == (p_id >> SLOT_BITS) ? slots[slot].object : nullptr;
    }
    size_t size() const { return live; }

private:
    static constexpr unsigned SLOT_BITS = 24;
    static constexpr uint64_t SLOT_MASK = (uint64_t(1) << SLOT_BITS) - 1;
    struct Slot {
        godot::Object *object = nullptr;
        uint64_t validator = 0;
    };
    // A new slot at the end; aborts past the slots an id can name.
    uint32_t grow();
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
    uint64_t next_validator = 1;
    size_t live = 0;
};

// Constant-initialized: no guard on the way to it, and it outlives every object destroyed at exit.
extern ObjectTable object_table;

struct State {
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
