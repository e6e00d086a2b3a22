/*
 * Adds visibility, the top-level flag and a rendering handle to a node. Visibility is this item's
 * own flag; parents are not consulted.
 */
#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/rid.hpp>

namespace godot
{
class CanvasItem : public Node
{
    GDCLASS(CanvasItem, Node)

public:
    void set_as_top_level(bool p_enable) { top_level = p_enable; }
    bool is_set_as_top_level() const { return top_level; }
    void set_visible(bool p_visible) { visible = p_visible; }
    bool is_visible() const { return visible; }
    void show() { visible = true; }
    void hide() { visible = false; }
    // The item's handle in the rendering server, made on first use.
    RID get_canvas_item() const;

protected:
    static void _bind_methods();

private:
    bool top_level = false;
    bool visible = true;
    // Mutable so that the const getter can fill it in on first use.
    mutable RID canvas_item;
};
} // namespace godot
