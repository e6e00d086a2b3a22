/*
 * Keeps the game side of the debugger and the custom performance monitors as lists searched by
 * name. An incoming message is split at its colon and handed to the capture registered under that
 * prefix, while an outgoing one is logged and forwarded to the editor sessions, and only while the
 * debugger is active. Monitors work alike: a callable and its arguments are stored under an id and
 * called when the value is asked for. Both singletons are plain pointers that start as null.
 */
#include "internal.hpp"

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/performance.hpp>
#include <godot_cpp/core/error_macros.hpp>

namespace kestro_standin::detail
{
godot::EngineDebugger *debugger_singleton = nullptr;
godot::Performance *performance_singleton = nullptr;
} // namespace kestro_standin::detail

namespace godot
{
EngineDebugger *EngineDebugger::get_singleton() { return kestro_standin::detail::debugger_singleton; }

void EngineDebugger::register_message_capture(const StringName &p_name, const Callable &p_callable)
{
    // Names stay unique, so the first match in deliver() and in the unregister loop is the only
    // one.
    ERR_FAIL_COND_MSG(has_capture(p_name), "Capture already registered: '" + p_name.str() + "'.");
    captures.push_back(Capture{p_name, p_callable});
}

void EngineDebugger::unregister_message_capture(const StringName &p_name)
{
    for (auto it = captures.begin(); it != captures.end(); ++it) {
        if (it->name == p_name) {
            // Erasing invalidates the iterator, hence the immediate return.
            captures.erase(it);
            return;
        }
    }
    ERR_FAIL_MSG("Capture not registered: '" + p_name.str() + "'.");
}

bool EngineDebugger::has_capture(const StringName &p_name)
{
    for (const Capture &capture : captures) {
        if (capture.name == p_name) {
            return true;
        }
    }
    return false;
}

void EngineDebugger::send_message(const String &p_message, const Array &p_data)
{
    if (active) {
        // The log takes a deep copy, because an Array shares its contents and the caller may
        // change them later.
        sent_messages.push_back(Message{p_message, p_data.duplicate(true)});
        kestro_standin::detail::forward_game_message(p_message, p_data);
    }
}

bool EngineDebugger::deliver(const String &p_message, const Array &p_data)
{
    const int64_t colon = p_message.find(":");
    // "core:step" has its colon at 4, so the capture "core" receives "step". Without a colon
    // find() gives -1, and ":step" gives 0: neither has a prefix to look up.
    if (colon <= 0) {
        return false;
    }
    const StringName prefix(p_message.substr(0, colon));
    for (const Capture &capture : captures) {
        if (capture.name == prefix) {
            const Callable callable = capture.callable; // the capture may unregister itself
            return callable.call(p_message.substr(colon + 1), p_data).booleanize();
        }
    }
    return false;
}

Performance *Performance::get_singleton() { return kestro_standin::detail::performance_singleton; }

void Performance::add_custom_monitor(const StringName &p_id, const Callable &p_callable, const Array &p_arguments)
{
    ERR_FAIL_COND_MSG(has_custom_monitor(p_id), "Custom monitor with id '" + p_id.str() + "' already exists.");
    monitors.push_back(Monitor{p_id, p_callable, p_arguments});
}

void Performance::remove_custom_monitor(const StringName &p_id)
{
    for (auto it = monitors.begin(); it != monitors.end(); ++it) {
        if (it->id == p_id) {
            monitors.erase(it);
            return;
        }
    }
    ERR_FAIL_MSG("Custom monitor with id '" + p_id.str() + "' doesn't exists.");
}

bool Performance::has_custom_monitor(const StringName &p_id)
{
    for (const Monitor &monitor : monitors) {
        if (monitor.id == p_id) {
            return true;
        }
    }
    return false;
}

Variant Performance::get_custom_monitor(const StringName &p_id)
{
    for (const Monitor &monitor : monitors) {
        if (monitor.id == p_id) {
            // The copy keeps callable and arguments alive if the call removes its own monitor from
            // the list.
            const Monitor copy = monitor;
            return copy.callable.callv(copy.arguments);
        }
    }
    ERR_FAIL_V_MSG(Variant(), "Custom monitor with id '" + p_id.str() + "' doesn't exists.");
}

TypedArray<StringName> Performance::get_custom_monitor_names()
{
    TypedArray<StringName> names;
    for (const Monitor &monitor : monitors) {
        names.push_back(monitor.id);
    }
    return names;
}
} // namespace godot
