/*
 * Records a dock's slot, title and open state as plain values, so a test can read back what was
 * asked for; no setter here lays out or draws a panel.
 */
#pragma once

#include <godot_cpp/classes/margin_container.hpp>

namespace godot
{
// A panel the editor places in one of its dock slots.
class EditorDock : public MarginContainer
{
    GDCLASS(EditorDock, MarginContainer)

public:
    void set_default_slot(int32_t p_slot) { default_slot = p_slot; }
    int32_t get_default_slot() const { return default_slot; }
    void set_title(const String &p_title) { title = p_title; }
    String get_title() const { return title; }
    void open() { opened = true; }
    // Sets the same flag as open(), so the two cannot be told apart afterwards.
    void make_visible() { opened = true; }
    void close() { opened = false; }
    bool _standin_is_open() const { return opened; }

protected:
    static void _bind_methods() {}

private:
    // -1 lies outside EditorPlugin's slots, which run from 0 to 7, so it reads as no slot chosen.
    int32_t default_slot = -1;
    String title;
    bool opened = true;
};
} // namespace godot
