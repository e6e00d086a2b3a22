#pragma once

#include <godot_cpp/classes/control.hpp>

namespace godot
{
// Stand-in: the markup text as data; nothing is rendered.
class RichTextLabel : public Control
{
    GDCLASS(RichTextLabel, Control)

public:
    void set_use_bbcode(bool p_enable) { bbcode = p_enable; }
    bool is_using_bbcode() const { return bbcode; }
    void set_text(const String &p_text) { text = p_text; }
    String get_text() const { return text; }

protected:
    static void _bind_methods() {}

private:
    bool bbcode = false;
    String text;
};
} // namespace godot
