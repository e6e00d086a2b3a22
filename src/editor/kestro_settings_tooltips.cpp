/*
 * Swaps the plain tooltip text of known settings in the editor's Project Settings dialog for
 * BBCode. attach() finds the inspector and listens to its section tree; a section change starts a
 * short timer, and its timeout walks the rows and hooks those whose setting has a description.
 * When a hooked row gains a tooltip as a child, the label inside is rewritten, at once or when it
 * becomes ready. The inspector pointer stays null, and the refresh does nothing, until attach()
 * has found it.
 */
#include "src/editor/kestro_settings_tooltips.h"

#include "src/kestro_project_settings.h"

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/scene_tree_timer.hpp>
#include <godot_cpp/classes/theme.hpp>
#include <godot_cpp/classes/tree.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/typed_array.hpp>

using namespace godot;

namespace
{
// Where a search yields several nodes, the last one is the dialog's own.
Node *last_found(Node *p_in, const String &p_pattern, const String &p_type)
{
    // Passing null through lets attach() chain its lookups without checking each result.
    if (!p_in) {
        return nullptr;
    }
    // The last argument switches off the owned-only filter: nodes created in code usually have no
    // owner and would be skipped.
    const TypedArray<Node> found = p_in->find_children(p_pattern, p_type, true, false);
    if (found.is_empty()) {
        return nullptr;
    }
    return Object::cast_to<Node>(static_cast<Object *>(found[found.size() - 1]));
}

Control *base_control()
{
    EditorInterface *editor = EditorInterface::get_singleton();
    return editor ? editor->get_base_control() : nullptr;
}
} // namespace

// The handlers are reached through Callable(this, "name"), so the strings here and there must
// match exactly. Bound arguments follow the signal's own, hence "child" before "description".
void KestroSettingsTooltips::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("_on_section_selected"), &KestroSettingsTooltips::_on_section_selected);
    ClassDB::bind_method(D_METHOD("_refresh_tooltips"), &KestroSettingsTooltips::_refresh_tooltips);
    ClassDB::bind_method(D_METHOD("_on_tooltip_child_entered", "child", "description"),
                         &KestroSettingsTooltips::_on_tooltip_child_entered);
    ClassDB::bind_method(D_METHOD("_set_tooltip_text", "rtl", "text"), &KestroSettingsTooltips::_set_tooltip_text);
}

// Needs the dialog to exist already, and is meant to run once: connecting the same callable a
// second time is an error in the engine.
void KestroSettingsTooltips::attach()
{
    Node *dialog = last_found(base_control(), "", "ProjectSettingsEditor");
    Node *general = last_found(dialog, "General", "");
    Node *sectioned = last_found(general, "", "SectionedInspector");
    if (!sectioned) {
        return;
    }
    inspector = Object::cast_to<Control>(sectioned->find_child("EditorInspector", true, false));
    Tree *sections = Object::cast_to<Tree>(sectioned->find_child("Tree", true, false));
    if (inspector && sections) {
        sections->connect("cell_selected", Callable(this, "_on_section_selected"));
        // The section already on show sends no selection signal, so the first refresh is started
        // by hand.
        _on_section_selected();
    }
}

void KestroSettingsTooltips::_on_section_selected()
{
    // The inspector rebuilds its rows for the new section first; search them a little later.
    Control *base = base_control();
    SceneTree *tree = base ? base->get_tree() : nullptr;
    if (!tree) {
        return;
    }
    // 0.1 seconds; the first true keeps the timer running even while the tree is paused.
    Ref<SceneTreeTimer> timer = tree->create_timer(0.1, true, false, false);
    timer->connect("timeout", Callable(this, "_refresh_tooltips"), Object::CONNECT_ONE_SHOT);
}

void KestroSettingsTooltips::_refresh_tooltips()
{
    if (!inspector) {
        return;
    }
    const auto &tooltips = KestroProjectSettings::get_tooltips();
    const TypedArray<Node> rows = inspector->find_children("", "EditorProperty", true, false);
    for (int64_t i = 0; i < rows.size(); ++i) {
        Control *row = Object::cast_to<Control>(static_cast<Object *>(rows[i]));
        if (!row) {
            continue;
        }
        // The engine writes "<prefix>|<setting>"; the setting name is the last part.
        const PackedStringArray parts = row->get_tooltip_text().split("|", true);
        // "prefix|kestro/debug/log_level" gives "kestro/debug/log_level"; a text without a bar is
        // its own last part.
        const String key = parts.is_empty() ? String() : parts[parts.size() - 1];
        auto found = tooltips.find(key.utf8().get_data());
        if (found == tooltips.end()) {
            continue;
        }
        const String description = String::utf8(found->second.c_str(), int64_t(found->second.size()));
        // The signal passes just the child, so the description travels with the callable.
        const Callable handler = Callable(this, "_on_tooltip_child_entered").bind(description);
        // A row that is still there from an earlier refresh keeps its connection and must not get
        // a second one.
        if (!row->is_connected("child_entered_tree", handler)) {
            row->connect("child_entered_tree", handler);
        }
    }
}

void KestroSettingsTooltips::_on_tooltip_child_entered(Node *p_child, const String &p_description)
{
    // The signal fires for other children too. The class is compared by name, and the child counts
    // are checked because get_child(-1), the last child, needs at least one.
    if (!p_child || p_child->get_class() != "EditorHelpBitTooltip" || p_child->get_child_count() == 0) {
        return;
    }
    Node *inner = p_child->get_child(-1);
    if (!inner || inner->get_child_count() == 0) {
        return;
    }
    RichTextLabel *label = Object::cast_to<RichTextLabel>(inner->get_child(-1));
    if (!label) {
        return;
    }
    if (label->is_node_ready()) {
        _set_tooltip_text(label, p_description);
    } else {
        // "ready" carries no arguments, so both label and text are bound.
        label->connect("ready", Callable(this, "_set_tooltip_text").bind(label, p_description), Object::CONNECT_ONE_SHOT);
    }
}

void KestroSettingsTooltips::_set_tooltip_text(RichTextLabel *p_rtl, const String &p_text)
{
    EditorInterface *editor = EditorInterface::get_singleton();
    if (!p_rtl || !editor) {
        return;
    }
    const Ref<Theme> theme = editor->get_editor_theme();
    if (theme.is_null()) {
        return;
    }
    Color code = theme->get_color("code_color", "EditorHelp");
    const Color background = theme->get_color("code_bg_color", "EditorHelp");
    const Ref<Font> font = theme->get_font("doc_source", "EditorFonts");
    const int32_t size = theme->get_font_size("doc_source_size", "EditorFonts");
    // to_html(true) writes the alpha as well: 0.8 becomes the final "cc" of the colour.
    code.a = 0.8f;
    p_rtl->add_theme_font_override("mono_font", font);
    p_rtl->add_theme_font_size_override("mono_font_size", size);
    const String open = "[code][bgcolor=#" + background.to_html(true) + "][color=#" + code.to_html(true) + "]";
    const String close = "[/color][/bgcolor][/code]";
    // Without BBCode mode the tags would appear as literal text.
    p_rtl->set_use_bbcode(true);
    // "[code]x[/code]" keeps its code tags, with the colour tags nested inside them.
    p_rtl->set_text(p_text.replace("[code]", open).replace("[/code]", close));
}
