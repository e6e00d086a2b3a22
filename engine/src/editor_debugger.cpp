// The stand-in editor's debugger: sessions by id, their tabs, and the in-process join of a session
// to the game's EngineDebugger.
#include "internal.hpp"

#include <godot_cpp/classes/editor_debugger_plugin.hpp>
#include <godot_cpp/classes/editor_debugger_session.hpp>
#include <godot_cpp/classes/editor_plugin.hpp>
#include <godot_cpp/classes/editor_plugin_registration.hpp>
#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/option_button.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <algorithm>
#include <map>

namespace godot
{
namespace
{
// The open sessions by id and the plug-ins listening to them. The map holds references and so
// keeps sessions alive, and iterates them in ascending id order. Plug-ins are bare pointers, kept
// alive by the EditorPlugin that added them.
struct Registry {
    struct Entry {
        Ref<EditorDebuggerSession> session;
        // If false, the session is open and takes messages, but looking it up gives null.
        bool fetchable = true;
    };
    std::map<int32_t, Entry> sessions;
    std::vector<EditorDebuggerPlugin *> plugins;
};
Registry &registry()
{
    static Registry r;
    return r;
}
} // namespace

// ---- OptionButton ----

void OptionButton::_bind_methods() { ADD_SIGNAL(MethodInfo("item_selected", PropertyInfo(Variant::INT, "index"))); }

void OptionButton::add_item(const String &p_label, int32_t p_id)
{
    // A negative id becomes the item's position, so the third item added without one gets id 2.
    items.push_back(Item{p_label, p_id < 0 ? int32_t(items.size()) : p_id});
    if (selected < 0) {
        selected = 0; // the engine selects the first item added
    }
}

String OptionButton::get_item_text(int32_t p_idx) const
{
    ERR_FAIL_INDEX_V(p_idx, get_item_count(), String());
    return items[size_t(p_idx)].label;
}

int32_t OptionButton::get_item_id(int32_t p_idx) const
{
    ERR_FAIL_INDEX_V(p_idx, get_item_count(), -1);
    return items[size_t(p_idx)].id;
}

// Selection by code is silent; the signal comes from _standin_pick(), which plays the user. An
// index of -1 selects nothing.
void OptionButton::select(int32_t p_idx)
{
    ERR_FAIL_COND(p_idx < -1 || p_idx >= get_item_count());
    selected = p_idx;
}

void OptionButton::_standin_pick(int32_t p_idx)
{
    select(p_idx);
    emit_signal("item_selected", p_idx);
}

// ---- sessions ----

EditorDebuggerSession::~EditorDebuggerSession()
{
    // The session owns the tabs still added to it. The list is emptied before the deletions, so a
    // tab that reaches back into the session while being destroyed cannot change the list being
    // walked.
    const std::vector<Control *> owned = tabs;
    tabs.clear();
    for (Control *tab : owned) {
        memdelete(tab);
    }
}

void EditorDebuggerSession::send_message(const String &p_message, const Array &p_data)
{
    // Each message is logged, joined or not; only a joined session passes it on to the game's
    // captures.
    sent.push_back(Message{p_message, p_data.duplicate(true)});
    if (joined) {
        if (EngineDebugger *game = EngineDebugger::get_singleton()) {
            game->deliver(p_message, p_data);
        }
    }
}

void EditorDebuggerSession::add_session_tab(Control *p_control)
{
    ERR_FAIL_NULL(p_control);
    ERR_FAIL_COND_MSG(std::find(tabs.begin(), tabs.end(), p_control) != tabs.end(), "The tab is added already.");
    tabs.push_back(p_control);
}

void EditorDebuggerSession::remove_session_tab(Control *p_control)
{
    auto it = std::find(tabs.begin(), tabs.end(), p_control);
    ERR_FAIL_COND_MSG(it == tabs.end(), "No such tab.");
    // Removing a tab hands it back: the session's destructor will no longer free it.
    tabs.erase(it);
}

bool EditorDebuggerSession::_standin_from_game(const String &p_message, const Array &p_data)
{
    const int64_t colon = p_message.find(":");
    // A message without a colon is its own prefix here, whereas EngineDebugger::deliver() refuses
    // it. Plug-ins also get the whole text: for "core:step" they are asked about "core" and then
    // receive "core:step".
    const String prefix = colon < 0 ? p_message : p_message.substr(0, colon);
    // A copy: a plug-in may be removed while it captures.
    const std::vector<EditorDebuggerPlugin *> plugins = registry().plugins;
    for (EditorDebuggerPlugin *plugin : plugins) {
        // Plug-ins are asked in the order they were added, and the first whose capture returns
        // true ends the search. One that returns false lets the next try.
        if (plugin->_has_capture(prefix) && plugin->_capture(p_message, p_data, id)) {
            return true;
        }
    }
    return false;
}

Ref<EditorDebuggerSession> EditorDebuggerSession::_standin_open(int32_t p_id, bool p_fetchable)
{
    Registry &r = registry();
    ERR_FAIL_COND_V_MSG(r.sessions.count(p_id), Ref<EditorDebuggerSession>(), "The session is open already.");
    Ref<EditorDebuggerSession> session;
    session.instantiate();
    session->id = p_id;
    // The session is entered before the plug-ins are told, because _setup_session() gets only the
    // id and has to fetch the session by it.
    r.sessions[p_id] = Registry::Entry{session, p_fetchable};
    // A copy, as a plug-in's setup may add or remove plug-ins.
    const std::vector<EditorDebuggerPlugin *> plugins = r.plugins;
    for (EditorDebuggerPlugin *plugin : plugins) {
        plugin->_setup_session(p_id);
    }
    return session;
}

void EditorDebuggerSession::_standin_close_all()
{
    // Drops the registry's references. A session held elsewhere lives on but can no longer be
    // found or reached by game messages.
    registry().sessions.clear();
    registry().plugins.clear();
}

Ref<EditorDebuggerSession> EditorDebuggerSession::_standin_find(int32_t p_id)
{
    auto it = registry().sessions.find(p_id);
    // An unknown id and a session marked as not fetchable look the same to the caller: both give a
    // null reference.
    return it == registry().sessions.end() || !it->second.fetchable ? Ref<EditorDebuggerSession>() : it->second.session;
}

void EditorDebuggerSession::_standin_add_plugin(EditorDebuggerPlugin *p_plugin)
{
    // A plug-in added late is set up for the sessions already open, and _standin_open() covers
    // those that follow, so the order of adding and opening does not matter.
    registry().plugins.push_back(p_plugin);
    for (const auto &entry : registry().sessions) {
        p_plugin->_setup_session(entry.first);
    }
}

void EditorDebuggerSession::_standin_remove_plugin(EditorDebuggerPlugin *p_plugin)
{
    auto &plugins = registry().plugins;
    plugins.erase(std::remove(plugins.begin(), plugins.end(), p_plugin), plugins.end());
}

Ref<EditorDebuggerSession> EditorDebuggerPlugin::get_session(int32_t p_id)
{
    return EditorDebuggerSession::_standin_find(p_id);
}

// ---- editor plug-in classes ----

namespace
{
std::vector<StringName> &plugin_classes()
{
    static std::vector<StringName> classes;
    return classes;
}
} // namespace

void EditorPlugins::add_plugin_class(const StringName &p_class_name)
{
    // The list keeps the order of registration and holds each name once, so a single erase is
    // enough to remove a class.
    ERR_FAIL_COND_MSG(std::find(plugin_classes().begin(), plugin_classes().end(), p_class_name) != plugin_classes().end(),
                      "Editor plugin already registered: " + p_class_name.str());
    plugin_classes().push_back(p_class_name);
}

void EditorPlugins::remove_plugin_class(const StringName &p_class_name)
{
    auto it = std::find(plugin_classes().begin(), plugin_classes().end(), p_class_name);
    ERR_FAIL_COND_MSG(it == plugin_classes().end(), "Editor plugin is not registered: " + p_class_name.str());
    plugin_classes().erase(it);
}

const std::vector<StringName> &EditorPlugins::_standin_plugin_classes() { return plugin_classes(); }

void EditorPlugins::_standin_reset() { plugin_classes().clear(); }

// ---- EditorPlugin's debugger part ----

void EditorPlugin::add_debugger_plugin(const Ref<EditorDebuggerPlugin> &p_plugin)
{
    ERR_FAIL_COND(p_plugin.is_null());
    // The reference is stored before the bare pointer goes into the registry, so the plug-in lives
    // as long as it is listed there.
    debugger_plugins.push_back(p_plugin);
    EditorDebuggerSession::_standin_add_plugin(p_plugin.ptr());
}

void EditorPlugin::remove_debugger_plugin(const Ref<EditorDebuggerPlugin> &p_plugin)
{
    auto it = std::find_if(debugger_plugins.begin(), debugger_plugins.end(),
                           [&](const Ref<EditorDebuggerPlugin> &p_held) { return p_held.ptr() == p_plugin.ptr(); });
    ERR_FAIL_COND_MSG(it == debugger_plugins.end(), "The debugger plug-in was not added.");
    // The registry must forget the bare pointer before the reference is released, which may
    // destroy the plug-in.
    EditorDebuggerSession::_standin_remove_plugin(p_plugin.ptr());
    debugger_plugins.erase(it);
}
} // namespace godot

namespace kestro_standin::detail
{
// Takes a message sent by the game to each joined session, where the plug-ins can capture it.
void forward_game_message(const godot::String &p_message, const godot::Array &p_data)
{
    using namespace godot;
    // Ids in order; a capture may open or close sessions.
    std::vector<int32_t> ids;
    for (const auto &entry : registry().sessions) {
        if (entry.second.session->_standin_joined()) {
            ids.push_back(entry.first);
        }
    }
    for (int32_t id : ids) {
        // Looked up again because an earlier capture may have closed this session. One opened in
        // the meantime is not in the list and misses this message.
        auto it = registry().sessions.find(id);
        if (it != registry().sessions.end()) {
            // A reference of its own keeps the session alive even if a capture closes it during
            // the call.
            const Ref<EditorDebuggerSession> session = it->second.session;
            session->_standin_from_game(p_message, p_data);
        }
    }
}
} // namespace kestro_standin::detail
