/*
 * Models a button as stored properties plus a simulated click. The setters only store, so signals
 * come from the click alone.
 */
#pragma once

#include <godot_cpp/classes/control.hpp>

namespace godot
{
class Button : public Control
{
    GDCLASS(Button, Control)

public:
    void set_text(const String &p_text) { text = p_text; }
    String get_text() const { return text; }
    void set_flat(bool p_flat) { flat = p_flat; }
    bool is_flat() const { return flat; }
    void set_toggle_mode(bool p_enabled) { toggle_mode = p_enabled; }
    bool is_toggle_mode() const { return toggle_mode; }
    void set_pressed(bool p_pressed) { pressed = p_pressed; }
    // Does the same as set_pressed() here, since neither emits a signal.
    void set_pressed_no_signal(bool p_pressed) { pressed = p_pressed; }
    bool is_pressed() const { return pressed; }
    void set_button_icon(const Ref<Texture2D> &p_icon) { icon = p_icon; }
    Ref<Texture2D> get_button_icon() const { return icon; }
    // Stand-in: a click (a toggle button flips first, as the engine's does).
    void _standin_click()
    {
        if (toggle_mode) {
            // Flipped before the signals, so a handler that calls is_pressed() sees the new state.
            // From false, a click emits "toggled" with true and then "pressed"; a plain button
            // emits only "pressed".
            pressed = !pressed;
            emit_signal("toggled", pressed);
        }
        emit_signal("pressed");
    }

protected:
    static void _bind_methods();

private:
    String text;
    bool flat = false;
    bool toggle_mode = false;
    bool pressed = false;
    Ref<Texture2D> icon;
};
} // namespace godot
