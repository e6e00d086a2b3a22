#pragma once

#include <godot_cpp/classes/editor_debugger_plugin.hpp>

#include <unordered_map>

class KestroNetworkInspector;

// Gives every game run from the editor a "Kestro Network" tab and routes the game's traffic
// reports to it.
class KestroNetworkDebugger : public godot::EditorDebuggerPlugin
{
    GDCLASS(KestroNetworkDebugger, godot::EditorDebuggerPlugin)

public:
    void _setup_session(int32_t p_session_id) override;
    bool _has_capture(const godot::String &p_capture) const override;
    bool _capture(const godot::String &p_message, const godot::Array &p_data, int32_t p_session_id) override;
    void _on_window_changed(double p_seconds, int32_t p_session_id);

    // The session's tab while it exists; null before its setup, when it has none, or once freed.
    KestroNetworkInspector *get_inspector(int32_t p_session_id) const;

protected:
    static void _bind_methods();

private:
    // Instance ids, not pointers: the session's tab owns the inspector and may free it first.
    std::unordered_map<int32_t, uint64_t> inspectors;
};
