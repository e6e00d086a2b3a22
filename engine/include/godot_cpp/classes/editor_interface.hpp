#pragma once

#include <godot_cpp/classes/control.hpp>
#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/theme.hpp>

namespace godot
{
class EditorUndoRedoManager;

// Stand-in: the editor's scale; present only while a stand-in editor plug-in host runs.
class EditorInterface : public Object
{
    GDCLASS(EditorInterface, Object)

public:
    static EditorInterface *get_singleton();
    float get_editor_scale() const { return scale; }
    void _standin_set_editor_scale(float p_scale) { scale = p_scale; }
    static void _standin_set_available(bool p_available);
    // The editor's main control, under which its dialogs live; set by a test (null: none).
    Control *get_base_control() const { return base_control; }
    void _standin_set_base_control(Control *p_control) { base_control = p_control; }
    Ref<Theme> get_editor_theme() const { return theme; }
    void _standin_set_editor_theme(const Ref<Theme> &p_theme) { theme = p_theme; }

protected:
    static void _bind_methods() {}

private:
    float scale = 1.0f;
    Control *base_control = nullptr;
    Ref<Theme> theme;
};
} // namespace godot
