#pragma once

#include <godot_cpp/classes/editor_debugger_session.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/ref_counted.hpp>

namespace godot
{
// Stand-in: the editor's hook into its debugger, driven by EditorDebuggerSession's stand-in calls.
class EditorDebuggerPlugin : public RefCounted
{
    GDCLASS(EditorDebuggerPlugin, RefCounted)

public:
    Ref<EditorDebuggerSession> get_session(int32_t p_id);
    virtual void _setup_session(int32_t) {}
    virtual bool _has_capture(const String &) const { return false; }
    virtual bool _capture(const String &, const Array &, int32_t) { return false; }

protected:
    static void _bind_methods() {}
};
} // namespace godot
