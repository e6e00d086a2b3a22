#pragma once

#include <godot_cpp/classes/window.hpp>

namespace godot
{
class AcceptDialog : public Window
{
    GDCLASS(AcceptDialog, Window)

public:
    void set_text(const String &p_text) { text = p_text; }
    String get_text() const { return text; }
    // Stand-in: the user presses OK or Cancel; the dialog closes before the signal, as the engine's does.
    void _standin_confirm()
    {
        hide();
        emit_signal("confirmed");
    }
    void _standin_cancel()
    {
        hide();
        emit_signal("canceled");
    }

protected:
    static void _bind_methods();

private:
    String text;
};
} // namespace godot
