#pragma once

#include <godot_cpp/classes/object.hpp>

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

protected:
    static void _bind_methods() {}

private:
    float scale = 1.0f;
};
} // namespace godot
