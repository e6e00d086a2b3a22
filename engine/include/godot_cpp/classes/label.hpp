/*
 * Keeps a label's text and its two alignments as plain values for reading back; no text is
 * measured or drawn here.
 */
#pragma once

#include <godot_cpp/classes/control.hpp>

namespace godot
{
class Label : public Control
{
    GDCLASS(Label, Control)

public:
    void set_text(const String &p_text) { text = p_text; }
    String get_text() const { return text; }
    // Alignments are plain integers stored without a range check, so the getter returns exactly
    // what was passed.
    void set_horizontal_alignment(int p_alignment) { h_alignment = p_alignment; }
    void set_vertical_alignment(int p_alignment) { v_alignment = p_alignment; }
    int get_horizontal_alignment() const { return h_alignment; }
    int get_vertical_alignment() const { return v_alignment; }

protected:
    static void _bind_methods() {}

private:
    String text;
    int h_alignment = 0;
    int v_alignment = 0;
};
} // namespace godot
