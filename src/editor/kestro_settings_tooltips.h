#pragma once

#include <godot_cpp/classes/control.hpp>
#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/classes/rich_text_label.hpp>

// Shows the "kestro/" project settings' tooltips as rich text, with code spans drawn as in the
// editor's help. It reaches into the engine's Project Settings dialog by class and node names, so
// every lookup that finds nothing ends quietly.
class KestroSettingsTooltips : public godot::RefCounted
{
    GDCLASS(KestroSettingsTooltips, godot::RefCounted)

public:
    void attach();

    void _on_section_selected();
    void _refresh_tooltips();
    void _on_tooltip_child_entered(godot::Node *p_child, const godot::String &p_description);
    void _set_tooltip_text(godot::RichTextLabel *p_rtl, const godot::String &p_text);

    godot::Control *get_inspector() const { return inspector; }

protected:
    static void _bind_methods();

private:
    godot::Control *inspector = nullptr;
};
