/*
 * Records what callers ask of a window as plain fields and opens nothing on screen. Showing,
 * hiding and the popup calls share one visibility flag, and the popup calls also raise a counter.
 */
#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/rect2i.hpp>
#include <godot_cpp/variant/vector2i.hpp>

namespace godot
{
class Window : public Node
{
    GDCLASS(Window, Node)

public:
    // Stand-in: a window opened by a popup call stays visible until hidden.
    void set_title(const String &p_title) { title = p_title; }
    String get_title() const { return title; }
    void set_min_size(const Vector2i &p_size) { min_size = p_size; }
    Vector2i get_min_size() const { return min_size; }
    void set_position(const Vector2i &p_position) { position = p_position; }
    Vector2i get_position() const { return position; }
    void set_size(const Vector2i &p_size) { size = p_size; }
    Vector2i get_size() const { return size; }
    void set_visible(bool p_visible) { visible = p_visible; }
    bool is_visible() const { return visible; }
    void show() { visible = true; }
    void hide() { visible = false; }
    // The rectangle is ignored, so position and size keep their earlier values.
    void popup(const Rect2i & = Rect2i()) { visible = true; ++popups; }
    void popup_centered(const Vector2i & = Vector2i()) { visible = true; ++popups; }
    void popup_centered_ratio(float = 0.8f) { visible = true; ++popups; }
    // Counts popup calls over the object's whole life: popup, hide, then popup_centered gives 2,
    // and a later show leaves it at 2.
    int _standin_popup_count() const { return popups; }

private:
    String title;
    Vector2i min_size;
    Vector2i position;
    Vector2i size;
    // Hidden until show, set_visible or a popup call.
    bool visible = false;
    int popups = 0;

protected:
    static void _bind_methods() {}
};
} // namespace godot
