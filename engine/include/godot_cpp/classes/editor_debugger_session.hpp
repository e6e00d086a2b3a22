#pragma once

#include <godot_cpp/classes/control.hpp>
#include <godot_cpp/classes/ref_counted.hpp>

#include <vector>

namespace godot
{
class EditorDebuggerPlugin;

// Stand-in: one game run from the editor. Its tabs are plain data; a session joined to the
// process's EngineDebugger hands the editor's messages to the game's captures and the game's
// messages to the debugger plug-ins added to the editor.
class EditorDebuggerSession : public RefCounted
{
    GDCLASS(EditorDebuggerSession, RefCounted)

public:
    // The session's tabs are its own, as the editor's tab container owns them.
    ~EditorDebuggerSession() override;
    void send_message(const String &p_message, const Array &p_data = Array());
    void add_session_tab(Control *p_control);
    void remove_session_tab(Control *p_control);
    bool is_active() { return active; }

    // Stand-in.
    struct Message {
        String message;
        Array data;
    };
    int32_t _standin_id() const { return id; }
    const std::vector<Message> &_standin_sent() const { return sent; }
    const std::vector<Control *> &_standin_tabs() const { return tabs; }
    // The game side of this session is the process's EngineDebugger.
    void _standin_join_game(bool p_join) { joined = p_join; }
    bool _standin_joined() const { return joined; }
    // A message from the game, handed to the plug-ins as the editor does; true when one took it.
    bool _standin_from_game(const String &p_message, const Array &p_data);

    // Sessions of the stand-in editor, by id; a new one is set up in every debugger plug-in added.
    // A session that cannot be fetched stands for one whose editor side failed.
    static Ref<EditorDebuggerSession> _standin_open(int32_t p_id, bool p_fetchable = true);
    static void _standin_close_all();
    static Ref<EditorDebuggerSession> _standin_find(int32_t p_id);
    static void _standin_add_plugin(EditorDebuggerPlugin *p_plugin);
    static void _standin_remove_plugin(EditorDebuggerPlugin *p_plugin);

protected:
    static void _bind_methods() {}

private:
    int32_t id = 0;
    bool active = true;
    bool joined = false;
    std::vector<Message> sent;
    std::vector<Control *> tabs;
};
} // namespace godot
