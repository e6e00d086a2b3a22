/*
 * Holds the field's text and placeholder, and lets a test type and submit as a user would, with
 * signals carrying the text to listeners.
 */
#pragma once

#include <godot_cpp/classes/control.hpp>

namespace godot
{
class LineEdit : public Control
{
    GDCLASS(LineEdit, Control)

public:
    // Emits no signal, unlike typing, so a text_changed handler may call it without triggering
    // itself again.
    void set_text(const String &p_text) { text = p_text; }
    String get_text() const { return text; }
    void set_placeholder(const String &p_text) { placeholder = p_text; }
    String get_placeholder() const { return placeholder; }
    // Stand-in: the user types (text_changed) and presses Enter (text_submitted).
    void _standin_type(const String &p_text)
    {
        // Stored before the signal goes out, so a handler calling get_text() already sees the new
        // text.
        text = p_text;
        emit_signal("text_changed", text);
    }
    void _standin_submit() { emit_signal("text_submitted", text); }

protected:
    static void _bind_methods();

private:
    String text;
    String placeholder;
};
} // namespace godot
