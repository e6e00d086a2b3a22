#pragma once

#include <godot_cpp/classes/resource.hpp>

#include <functional>

namespace godot
{
class Node;

// A saved scene. The stand-in builds its nodes with a function a test registers under a
// res:// path (kestro_standin::register_scene).
class PackedScene : public Resource
{
    GDCLASS(PackedScene, Resource)

public:
    enum GenEditState {
        GEN_EDIT_STATE_DISABLED = 0,
        GEN_EDIT_STATE_INSTANCE = 1,
        GEN_EDIT_STATE_MAIN = 2,
        GEN_EDIT_STATE_MAIN_INHERITED = 3,
    };

    bool can_instantiate() const { return static_cast<bool>(factory); }
    // Null when the scene cannot be built.
    Node *instantiate(GenEditState p_edit_state = GEN_EDIT_STATE_DISABLED) const;

    void _standin_set_factory(std::function<Node *()> p_factory) { factory = std::move(p_factory); }

protected:
    static void _bind_methods() {}

private:
    std::function<Node *()> factory;
};
} // namespace godot
