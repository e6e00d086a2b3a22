/*
 * Declares the panel that shows a replicator's property entries as rows and lets the user add more
 * through two chained pickers. The node picker stores a path in picked_node_path, the property
 * picker lists that node's properties, and a chosen "node:property" path goes to
 * _add_sync_property. Rows carry their entry's index as metadata, which is how _update_value finds
 * the one to change. The picker handlers share the cached config and the stored path, so both have
 * to be current before the property list is filled. _build_pickers creates the picker widgets and
 * has to run before any of those handlers.
 */
#pragma once

#include "src/kestro_replication_config.h"

#include <godot_cpp/classes/button.hpp>
#include <godot_cpp/classes/confirmation_dialog.hpp>
#include <godot_cpp/classes/editor_undo_redo_manager.hpp>
#include <godot_cpp/classes/label.hpp>
#include <godot_cpp/classes/line_edit.hpp>
#include <godot_cpp/classes/popup_menu.hpp>
#include <godot_cpp/classes/tree.hpp>
#include <godot_cpp/classes/v_box_container.hpp>
#include <godot_cpp/core/version.hpp>

// Engines with dock objects get a real dock; older ones take the same panel through
// EditorPlugin::add_control_to_dock.
#if GODOT_VERSION_MAJOR > 4 || (GODOT_VERSION_MAJOR == 4 && GODOT_VERSION_MINOR >= 6)
#include <godot_cpp/classes/editor_dock.hpp>
// Defined in both branches, as 1 or 0, so it has to be tested with #if; #ifdef would be true on
// older engines as well.
#define KESTRO_HAS_EDITOR_DOCK 1
#define KESTRO_DOCK_BASE godot::EditorDock
#else
#define KESTRO_HAS_EDITOR_DOCK 0
#define KESTRO_DOCK_BASE godot::VBoxContainer
#endif

class KestroReplicator;

// Edits the selected replicator's configuration: one row per property, every change one named
// action of the editor's history.
class KestroReplicationEditor : public KESTRO_DOCK_BASE
{
    GDCLASS(KestroReplicationEditor, KESTRO_DOCK_BASE)

public:
    KestroReplicationEditor();
    ~KestroReplicationEditor() override;

    // Keeps a borrowed pointer: the panel does not take ownership, so the manager has to outlive
    // its use here.
    void set_undo_redo(godot::EditorUndoRedoManager *p_undo_redo) { undo_redo = p_undo_redo; }
    void edit_replicator(KestroReplicator *p_replicator);
    KestroReplicator *get_edited_replicator() const { return replicator; }
    godot::Button *get_pin_button() const { return pin_button; }

    void _update_config();
    // p_index is the entry index kept in the row's metadata, not a screen position, and p_column 1
    // is the only column that has an effect.
    void _update_value(int32_t p_index, int32_t p_column, int32_t p_value);
    void _update_word_count();

    // Widgets, for the plug-in and tests.
    godot::Tree *get_tree_widget() const { return tree; }
    godot::LineEdit *get_path_edit() const { return np_line_edit; }
    godot::Button *get_add_button() const { return add_button; }
    godot::Button *get_pick_button() const { return pick_button; }
    godot::Label *get_words_label() const { return words_label; }
    godot::Label *get_empty_hint_label() const { return empty_hint_label; }
    godot::ConfirmationDialog *get_delete_dialog() const { return delete_dialog; }
    godot::PopupMenu *get_interpolate_menu() const { return interpolate_menu; }
    godot::PopupMenu *get_compression_menu() const { return compression_menu; }
    godot::ConfirmationDialog *get_node_pick_dialog() const { return node_pick_dialog; }
    godot::Tree *get_node_pick_tree() const { return node_pick_tree; }
    godot::LineEdit *get_node_filter_edit() const { return node_filter_edit; }
    godot::ConfirmationDialog *get_prop_pick_dialog() const { return prop_pick_dialog; }
    godot::Tree *get_prop_pick_tree() const { return prop_pick_tree; }
    godot::LineEdit *get_prop_filter_edit() const { return prop_filter_edit; }
    int32_t get_pending_remove_index() const { return pending_remove_index; }
    godot::String get_picked_node_path() const { return picked_node_path; }

protected:
    // The pickers connect their signals through Callable(this, "name"), so each handler has to be
    // registered here under exactly that string. A mismatch still compiles and shows up only when
    // the signal fires.
    static void _bind_methods();
    void _notification(int p_what);

private:
    void _add_pressed();
    void _np_text_submitted(const godot::String &p_newtext);
    void _tree_item_edited();
    void _tree_button_pressed(godot::Object *p_item, int32_t p_column, int32_t p_id, int32_t p_mouse_button);
    void _dialog_closed(bool p_confirmed);
    void _interpolate_menu_selected(int32_t p_id);
    void _compression_menu_selected(int32_t p_id);
    // Expects the form the property picker builds: "Body:position" for a child, ":position" for
    // the root node itself.
    void _add_sync_property(const godot::String &p_path);
    godot::Ref<godot::Texture2D> _node_icon(godot::Node *p_node) const;
    godot::Ref<godot::Texture2D> _editor_icon(const godot::String &p_name) const;
    godot::Node *_root_node() const;
    bool _record_setting(const char *p_action, const char *p_setter, int32_t p_index, const godot::Variant &p_new,
                         const godot::Variant &p_old);

    // Rows.
    void _build_property_row(int32_t p_index, const godot::NodePath &p_path);

    // Pickers.
    void _build_pickers(float p_scale);
    void _pick_pressed();
    void _node_pick_filter_changed(const godot::String &p_text);
    void _node_pick_confirmed();
    void _node_item_activated();
    void _prop_pick_filter_changed(const godot::String &p_text);
    void _prop_pick_confirmed();
    void _prop_item_activated();
    void _prop_cell_selected();
    void _refresh_prop_picker();
    void _populate_node_tree(godot::Node *p_node, godot::Node *p_root, godot::TreeItem *p_parent, const godot::String &p_filter);
    bool _node_subtree_matches(godot::Node *p_node, godot::Node *p_root, const godot::String &p_lower_filter) const;
    void _populate_prop_tree(godot::Node *p_node, const godot::String &p_filter);
    godot::Node *_picked_node() const;

    KestroReplicator *replicator = nullptr;
    godot::VBoxContainer *vbox = nullptr;
    godot::ConfirmationDialog *delete_dialog = nullptr;
    godot::Button *add_button = nullptr;
    godot::LineEdit *np_line_edit = nullptr;
    godot::Label *empty_hint_label = nullptr;
    godot::Label *words_label = nullptr;
    // A cached reference, possibly null, so readers test is_valid first. The picker handlers fetch
    // it again from the replicator after an addition, because the property list uses it to leave
    // out entries that already exist.
    godot::Ref<KestroReplicationConfig> config;
    int32_t pending_remove_index = -1;
    int32_t pending_interpolate_index = -1;
    godot::PopupMenu *interpolate_menu = nullptr;
    int32_t pending_compression_index = -1;
    godot::PopupMenu *compression_menu = nullptr;
    godot::Tree *tree = nullptr;
    godot::Button *pin_button = nullptr;
    godot::EditorUndoRedoManager *undo_redo = nullptr;
    godot::Button *pick_button = nullptr;
    // The two dialogs are added as children of the panel, and their filter edits and trees sit
    // below them, so the scene tree frees them all along with the panel.
    godot::ConfirmationDialog *node_pick_dialog = nullptr;
    godot::Tree *node_pick_tree = nullptr;
    godot::LineEdit *node_filter_edit = nullptr;
    godot::ConfirmationDialog *prop_pick_dialog = nullptr;
    godot::Tree *prop_pick_tree = nullptr;
    godot::LineEdit *prop_filter_edit = nullptr;
    // Relative to the replicator's root node, with "." for the root itself. It is resolved again
    // on each use, so a node deleted while the property dialog is open gives null instead of a
    // dangling pointer.
    godot::String picked_node_path;
};
