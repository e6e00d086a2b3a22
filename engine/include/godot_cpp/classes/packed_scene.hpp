#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/resource.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <functional>

namespace godot
{
// A scene as a recipe: the stand-in builds the instance with a function the test gives.
class PackedScene : public Resource
{
    GDCLASS(PackedScene, Resource)

public:
    enum GenEditState { GEN_EDIT_STATE_DISABLED = 0 };
    Node *instantiate(GenEditState p_edit_state = GEN_EDIT_STATE_DISABLED) const
    {
        (void)p_edit_state;
        return builder ? builder() : nullptr;
    }
    void _standin_set_builder(std::function<Node *()> p_builder) { builder = std::move(p_builder); }

protected:
    static void _bind_methods() {}

private:
    std::function<Node *()> builder;
};
} // namespace godot
