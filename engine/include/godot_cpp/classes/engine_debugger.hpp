#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <vector>

namespace godot
{
// The debugger channel: message captures by prefix and messages to the editor. The stand-in
// records what is sent and lets tests deliver messages and switch the debugger on.
class EngineDebugger : public Object
{
    GDCLASS(EngineDebugger, Object)

public:
    static EngineDebugger *get_singleton();

    bool is_active() { return active; }
    void register_message_capture(const StringName &p_name, const Callable &p_callable);
    void unregister_message_capture(const StringName &p_name);
    bool has_capture(const StringName &p_name);
    void send_message(const String &p_message, const Array &p_data);

    // Stand-in.
    struct Message {
        String message;
        Array data;
    };
    void set_active(bool p_active) { active = p_active; }
    const std::vector<Message> &sent() const { return sent_messages; }
    void clear_sent() { sent_messages.clear(); }
    // A message from the editor, "capture:name": the capture gets (name, data); true when it took it.
    bool deliver(const String &p_message, const Array &p_data);

protected:
    static void _bind_methods() {}

private:
    struct Capture {
        StringName name;
        Callable callable;
    };
    bool active = false;
    std::vector<Capture> captures;
    std::vector<Message> sent_messages;
};
} // namespace godot
