/*
 * Links debugger sessions to inspector tabs in both directions. _setup_session makes one inspector
 * per session and remembers its instance id. _capture hands incoming "kestro:stats" data to that
 * inspector, and the inspector's window_changed signal goes back out to the session as
 * "kestro:set_window". The session id ties the two paths together.
 */
#include "src/editor/kestro_network_debugger.h"

#include "src/editor/kestro_network_inspector.h"

#include <godot_cpp/classes/editor_debugger_session.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/object.hpp>

using namespace godot;

void KestroNetworkDebugger::_bind_methods()
{
    // Callable(this, name) finds the method by this string, so it must match the name used in
    // _setup_session.
    ClassDB::bind_method(D_METHOD("_on_window_changed", "seconds", "session_id"), &KestroNetworkDebugger::_on_window_changed);
}

void KestroNetworkDebugger::_setup_session(int32_t p_session_id)
{
    // An entry of 0 counts as set up too, so a repeated call never adds a second tab.
    if (inspectors.count(p_session_id)) {
        return;
    }
    Ref<EditorDebuggerSession> session = get_session(p_session_id);
    if (session.is_null()) {
        // No tab to own it: none is made, and none later for this session.
        inspectors[p_session_id] = 0;
        return;
    }
    KestroNetworkInspector *inspector = memnew(KestroNetworkInspector);
    inspector->set_name("Kestro Network");
    inspectors[p_session_id] = inspector->get_instance_id();
    session->add_session_tab(inspector);
    // bind appends the session id after the signal's own argument, so the handler receives seconds
    // first, then the id.
    inspector->connect("window_changed", Callable(this, "_on_window_changed").bind(p_session_id));
}

bool KestroNetworkDebugger::_has_capture(const String &p_capture) const { return p_capture == "kestro"; }

bool KestroNetworkDebugger::_capture(const String &p_message, const Array &p_data, int32_t p_session_id)
{
    if (p_message != "kestro:stats") {
        return false;
    }
    if (KestroNetworkInspector *inspector = get_inspector(p_session_id)) {
        inspector->update_stats(p_data);
    }
    // The message counts as handled even when the tab is gone and its data was dropped.
    return true;
}

KestroNetworkInspector *KestroNetworkDebugger::get_inspector(int32_t p_session_id) const
{
    auto found = inspectors.find(p_session_id);
    if (found == inspectors.end() || found->second == 0) {
        return nullptr;
    }
    return Object::cast_to<KestroNetworkInspector>(ObjectDB::get_instance(found->second));
}

void KestroNetworkDebugger::_on_window_changed(double p_seconds, int32_t p_session_id)
{
    Ref<EditorDebuggerSession> session = get_session(p_session_id);
    if (session.is_null()) {
        return;
    }
    Array data;
    data.push_back(p_seconds);
    session->send_message("kestro:set_window", data);
}
