/*
 * Edits a replicator's replication config as a table with one row per synchronized property.
 * edit_replicator takes the target and its config, and _update_config redraws the rows from that
 * config. Edits are recorded in undo_redo as method calls on the config, followed by calls back
 * into this panel that refresh what it shows, so undo and redo keep both in step. Buttons that
 * open a dialog or menu park the row's index in a pending field until the answer arrives, and a
 * rebuild resets those fields because the indices may have shifted.
 */
#include "src/editor/kestro_replication_editor.h"

#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/h_box_container.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/v_separator.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

using namespace godot;

namespace
{
// Falls back to 1.0 when there is no editor singleton, so the panel can also be constructed
// outside a running editor.
float editor_scale()
{
    EditorInterface *editor = EditorInterface::get_singleton();
    return editor ? editor->get_editor_scale() : 1.0f;
}

void add_separator(HBoxContainer *p_box, float p_scale)
{
    VSeparator *separator = memnew(VSeparator);
    separator->set_custom_minimum_size(Vector2(30 * p_scale, 0));
    p_box->add_child(separator);
}

// Two ranges are needed because PACKED_STRING_ARRAY sits between them in the Variant enum and must
// stay out. PACKED_BYTE_ARRAY comes before the first range and is excluded as well.
bool is_packed_array_type(int32_t p_type)
{
    return (p_type >= Variant::PACKED_INT32_ARRAY && p_type <= Variant::PACKED_FLOAT64_ARRAY) ||
           (p_type >= Variant::PACKED_VECTOR2_ARRAY && p_type <= Variant::PACKED_VECTOR4_ARRAY);
}

// The element type of a typed Array property, from its hint.
bool find_array_element_type(const String &p_name, const TypedArray<Dictionary> &p_list, int32_t &r_type,
                             String &r_class_name)
{
    // The outputs are reset first, so an early false leaves NIL and an empty class name rather
    // than values from a previous call. Only the first entry with the given name is judged.
    r_type = Variant::NIL;
    r_class_name = String();
    for (int64_t i = 0; i < p_list.size(); ++i) {
        const Dictionary entry = p_list[i];
        if (String(entry.get("name", String())) != p_name) {
            continue;
        }
        const int64_t hint = entry.get("hint", 0);
        const String hint_string = entry.get("hint_string", String());
        if (hint_string.is_empty()) {
            return false;
        }
        // This form reads "type/hint:details", with the part after the slash optional. "2/1:0,10"
        // is cut to "2/1", then to "2", which is INT. For "24/17:Texture2D" the type is OBJECT,
        // and the text after the colon is kept as the class name.
        if (hint == PROPERTY_HINT_TYPE_STRING) {
            const int64_t colon = hint_string.find(":");
            if (colon < 0) {
                return false;
            }
            String head = hint_string.substr(0, colon);
            const int64_t slash = head.find("/");
            if (slash >= 0) {
                head = head.substr(0, slash);
            }
            r_type = static_cast<int32_t>(head.to_int());
            if (r_type == Variant::OBJECT) {
                r_class_name = hint_string.substr(colon + 1);
            }
            return true;
        }
        if (hint == PROPERTY_HINT_ARRAY_TYPE) {
            // Here the hint string is a bare type name. "int" matches a built-in type; a name such
            // as "Node2D" matches none and is taken as a class, giving OBJECT with that class
            // name.
            for (int32_t t = 0; t < Variant::VARIANT_MAX; ++t) {
                if (Variant::get_type_name(static_cast<Variant::Type>(t)) == hint_string) {
                    r_type = t;
                    return true;
                }
            }
            r_type = Variant::OBJECT;
            r_class_name = hint_string;
            return true;
        }
        return false;
    }
    return false;
}
} // namespace

KestroReplicationEditor::KestroReplicationEditor()
{
    const float s = editor_scale();
    set_name("Kestro Replication");
#if KESTRO_HAS_EDITOR_DOCK
    set_default_slot(8);
#endif
    set_v_size_flags(SIZE_EXPAND_FILL);
    set_custom_minimum_size(Vector2(0, 200 * s));

    delete_dialog = memnew(ConfirmationDialog);
    add_child(delete_dialog);
    // Both outcomes reach one handler, told apart by the bound flag, so the pending index is dealt
    // with in a single place.
    delete_dialog->connect("canceled", Callable(this, "_dialog_closed").bind(false));
    delete_dialog->connect("confirmed", Callable(this, "_dialog_closed").bind(true));

    vbox = memnew(VBoxContainer);
    vbox->set_v_size_flags(SIZE_EXPAND_FILL);
    add_child(vbox);

    HBoxContainer *row = memnew(HBoxContainer);
    vbox->add_child(row);
    pick_button = memnew(Button);
    pick_button->set_text("Add property to sync...");
    pick_button->connect("pressed", Callable(this, "_pick_pressed"));
    row->add_child(pick_button);
    add_separator(row, s);
    Label *path_label = memnew(Label);
    path_label->set_text("Path:");
    row->add_child(path_label);
    np_line_edit = memnew(LineEdit);
    np_line_edit->set_placeholder(":property");
    np_line_edit->set_h_size_flags(SIZE_EXPAND_FILL);
    np_line_edit->connect("text_submitted", Callable(this, "_np_text_submitted"));
    row->add_child(np_line_edit);
    add_button = memnew(Button);
    add_button->set_text("Add from path");
    add_button->connect("pressed", Callable(this, "_add_pressed"));
    row->add_child(add_button);
    add_separator(row, s);
    words_label = memnew(Label);
    words_label->set_text("Words: 0");
    words_label->set_tooltip_text("Total Kestro Words used for replication");
    row->add_child(words_label);
    add_separator(row, s);
    pin_button = memnew(Button);
    pin_button->set_theme_type_variation("FlatButton");
    pin_button->set_toggle_mode(true);
    pin_button->set_tooltip_text("Pin replication editor");
    row->add_child(pin_button);

    tree = memnew(Tree);
    tree->set_hide_root(true);
    tree->set_columns(6);
    tree->set_column_titles_visible(true);
    tree->set_column_title(0, "Properties");
    tree->set_column_expand(0, true);
    const char *titles[] = {"Capacity", "Interpolate", "Compression", "Interface", ""};
    const int32_t widths[] = {80, 130, 150, 120, 0};
    // Column 0 is set up above, so the arrays start at column 1: titles[0], "Capacity", belongs to
    // column 1. A width of 0 means no minimum is set, as for the untitled button column.
    for (int32_t c = 1; c < 6; ++c) {
        tree->set_column_title(c, titles[c - 1]);
        tree->set_column_expand(c, false);
        if (widths[c - 1] > 0) {
            tree->set_column_custom_minimum_width(c, widths[c - 1]);
        }
    }
    tree->set_v_size_flags(SIZE_EXPAND_FILL);
    tree->create_item();
    tree->connect("button_clicked", Callable(this, "_tree_button_pressed"));
    tree->connect("item_edited", Callable(this, "_tree_item_edited"));
    vbox->add_child(tree);
    // The hint is a child of the tree and spans its full area, so it appears over the empty table.
    // _update_config shows and hides it.
    empty_hint_label = memnew(Label);
    empty_hint_label->set_text("Add properties using the button above.");
    empty_hint_label->set_horizontal_alignment(HORIZONTAL_ALIGNMENT_CENTER);
    empty_hint_label->set_vertical_alignment(VERTICAL_ALIGNMENT_CENTER);
    empty_hint_label->set_anchors_and_offsets_preset(PRESET_FULL_RECT, PRESET_MODE_MINSIZE, 0);
    tree->add_child(empty_hint_label);

    // The item ids are the config's own interpolation values, so _interpolate_menu_selected can
    // store the id it receives without a lookup table.
    interpolate_menu = memnew(PopupMenu);
    interpolate_menu->add_item("None", KestroReplicationConfig::INTERPOLATE_NONE);
    interpolate_menu->add_item("Interpolate", KestroReplicationConfig::INTERPOLATE_LERP);
    interpolate_menu->add_item("Interpolate Angle", KestroReplicationConfig::INTERPOLATE_ANGLE);
    interpolate_menu->connect("id_pressed", Callable(this, "_interpolate_menu_selected"));
    add_child(interpolate_menu);

    // As with interpolation, the id delivered by the menu is passed to the config's setter
    // unchanged.
    compression_menu = memnew(PopupMenu);
    compression_menu->add_item("Default", COMPRESSION_PROJECT_DEFAULT);
    compression_menu->add_item("High (1 decimal)", COMPRESSION_HIGH);
    compression_menu->add_item("Medium (2 decimals)", COMPRESSION_MEDIUM);
    compression_menu->add_item("Low (3 decimals)", COMPRESSION_LOW);
    compression_menu->add_item("Uncompressed", COMPRESSION_UNCOMPRESSED);
    compression_menu->connect("id_pressed", Callable(this, "_compression_menu_selected"));
    add_child(compression_menu);

    _build_pickers(s);
}

KestroReplicationEditor::~KestroReplicationEditor() = default;

// Signal connections and recorded undo steps find these methods by name. A method missing here, or
// bound under another name, would fail when the signal or step fires, not when compiling.
void KestroReplicationEditor::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("_update_config"), &KestroReplicationEditor::_update_config);
    ClassDB::bind_method(D_METHOD("_update_value", "index", "column", "value"), &KestroReplicationEditor::_update_value);
    ClassDB::bind_method(D_METHOD("_update_word_count"), &KestroReplicationEditor::_update_word_count);
    ClassDB::bind_method(D_METHOD("_add_pressed"), &KestroReplicationEditor::_add_pressed);
    ClassDB::bind_method(D_METHOD("_np_text_submitted", "newtext"), &KestroReplicationEditor::_np_text_submitted);
    ClassDB::bind_method(D_METHOD("_tree_item_edited"), &KestroReplicationEditor::_tree_item_edited);
    ClassDB::bind_method(D_METHOD("_tree_button_pressed", "item", "column", "id", "mouse_button"),
                         &KestroReplicationEditor::_tree_button_pressed);
    ClassDB::bind_method(D_METHOD("_dialog_closed", "confirmed"), &KestroReplicationEditor::_dialog_closed);
    ClassDB::bind_method(D_METHOD("_interpolate_menu_selected", "id"), &KestroReplicationEditor::_interpolate_menu_selected);
    ClassDB::bind_method(D_METHOD("_compression_menu_selected", "id"), &KestroReplicationEditor::_compression_menu_selected);
    ClassDB::bind_method(D_METHOD("_pick_pressed"), &KestroReplicationEditor::_pick_pressed);
    ClassDB::bind_method(D_METHOD("_node_pick_filter_changed", "text"), &KestroReplicationEditor::_node_pick_filter_changed);
    ClassDB::bind_method(D_METHOD("_node_pick_confirmed"), &KestroReplicationEditor::_node_pick_confirmed);
    ClassDB::bind_method(D_METHOD("_node_item_activated"), &KestroReplicationEditor::_node_item_activated);
    ClassDB::bind_method(D_METHOD("_prop_pick_filter_changed", "text"), &KestroReplicationEditor::_prop_pick_filter_changed);
    ClassDB::bind_method(D_METHOD("_prop_pick_confirmed"), &KestroReplicationEditor::_prop_pick_confirmed);
    ClassDB::bind_method(D_METHOD("_prop_item_activated"), &KestroReplicationEditor::_prop_item_activated);
    ClassDB::bind_method(D_METHOD("_prop_cell_selected"), &KestroReplicationEditor::_prop_cell_selected);
    ClassDB::bind_method(D_METHOD("_refresh_prop_picker"), &KestroReplicationEditor::_refresh_prop_picker);
}

void KestroReplicationEditor::_notification(int p_what)
{
    // The icon belongs to the current theme, so it is fetched again on a theme change as well as
    // on entering the tree. Without an editor singleton the button keeps no icon.
    if ((p_what == NOTIFICATION_ENTER_TREE || p_what == NOTIFICATION_THEME_CHANGED) && EditorInterface::get_singleton() &&
        pin_button) {
        pin_button->set_button_icon(get_theme_icon("Pin", "EditorIcons"));
    }
}

void KestroReplicationEditor::edit_replicator(KestroReplicator *p_replicator)
{
    // Being handed the same replicator again is a no-op, which keeps the rows and a pending dialog
    // or menu choice intact. A null replicator drops the config and empties the table.
    if (p_replicator == replicator) {
        return;
    }
    replicator = p_replicator;
    config = replicator ? replicator->get_replication_config() : Ref<KestroReplicationConfig>();
    _update_config();
}

// Looks the node up on each call, relative to the replicator, so a changed root path or scene is
// picked up. Null covers three cases: no replicator, an empty path, or a path that leads nowhere.
Node *KestroReplicationEditor::_root_node() const
{
    if (!replicator || replicator->get_root_path().is_empty()) {
        return nullptr;
    }
    return replicator->get_node_or_null(replicator->get_root_path());
}

Ref<Texture2D> KestroReplicationEditor::_editor_icon(const String &p_name) const
{
    return get_theme_icon(p_name, "EditorIcons");
}

Ref<Texture2D> KestroReplicationEditor::_node_icon(Node *p_node) const
{
    // A null node and a class without an editor icon of its own both get the fallback icon.
    if (p_node && has_theme_icon(p_node->get_class(), "EditorIcons")) {
        return _editor_icon(p_node->get_class());
    }
    return _editor_icon("ImportFail");
}

// Rebuilds the whole table from the config. It also runs as the last step of recorded actions,
// both on do and on undo, so it must not record actions itself.
void KestroReplicationEditor::_update_config()
{
    pending_remove_index = -1;
    // A menu left open over rows that are about to go must not act on a row that now means another entry.
    pending_interpolate_index = -1;
    pending_compression_index = -1;
    tree->clear();
    tree->create_item();
    // Shown first and hidden only once a property is found, so a missing config and an empty one
    // both end with the hint visible.
    empty_hint_label->show();
    if (config.is_null()) {
        _update_word_count();
        return;
    }
    const int32_t count = config->get_property_count();
    if (count > 0) {
        empty_hint_label->hide();
        for (int32_t i = 0; i < count; ++i) {
            _build_property_row(i, config->get_property_path(i));
        }
    }
    // Adding, removing and changing properties lead back here, so the replicator's bindings are
    // rebuilt in this one place after the config has changed.
    if (replicator) {
        replicator->get_state_sync().rebuild_bindings();
    }
    _update_word_count();
}

void KestroReplicationEditor::_update_word_count()
{
    if (config.is_null()) {
        words_label->set_text("Words: 0");
        return;
    }
    // The layout is recomputed before the total is read, so the label counts the words of the
    // config as it is now.
    config->_update_word_layout();
    words_label->set_text("Words: " + String::num_int64(config->get_total_word_count()));
}

// The submitted text is ignored because _add_pressed reads the same field itself.
void KestroReplicationEditor::_np_text_submitted(const String &) { _add_pressed(); }

void KestroReplicationEditor::_add_pressed()
{
    ERR_FAIL_NULL_MSG(replicator, "[Kestro Godot] Please select a KestroReplicator first.");
    ERR_FAIL_COND_MSG(replicator->get_root_path().is_empty(), "[Kestro Godot] The KestroReplicator needs a root path.");
    String text = np_line_edit->get_text();
    ERR_FAIL_COND_MSG(text.is_empty(), "[Kestro Godot] Property/path must not be empty.");
    // Text without a colon is taken as a property of the root node: "health" becomes ":health". A
    // child's property needs the colon, as in "Sprite:position".
    if (text.find(":") < 0) {
        text = ":" + text;
    }
    // A node part that resolves to the root itself is cut off, so ".:health" becomes ":health".
    // Without this, the duplicate check in _add_sync_property would see two spellings of one
    // property. "Sprite:position" leads to another node and stays whole.
    if (Node *root = _root_node()) {
        const int64_t colon = text.find(":");
        if (colon > 0 && root->get_node_or_null(NodePath(text.substr(0, colon))) == root) {
            text = text.substr(colon);
        }
    }
    const NodePath path(text);
    ERR_FAIL_COND_MSG(path.is_empty(), "[Kestro Godot] Invalid property path: '" + text + "'");
    _add_sync_property(String(path));
}

void KestroReplicationEditor::_add_sync_property(const String &p_path)
{
    if (!replicator) {
        return;
    }
    // Read again from the replicator, since its config may have been replaced after this panel
    // last took it.
    config = replicator->get_replication_config();
    const NodePath path(p_path);
    // The checks that can fail come before create_action; returning after it would leave an action
    // open that is never committed.
    ERR_FAIL_COND_MSG(config.is_valid() && config->find_property_index(path) >= 0,
                      "[Kestro Godot] Property is already being synchronized.");
    ERR_FAIL_NULL(undo_redo);

    undo_redo->create_action("Add property to replicator");
    // The first property also creates the config. It is assigned at once because the code below
    // needs it, and the same assignment is recorded so that redo restores this very object; undo
    // sets the replicator back to none.
    if (config.is_null()) {
        config.instantiate();
        replicator->set_replication_config(config);
        undo_redo->add_do_method(replicator, "set_replication_config", config);
        undo_redo->add_undo_method(replicator, "set_replication_config", Variant());
        _update_config();
    }

    // Picks the add call from the property's declared type. Plain is the default and also covers
    // what can't be resolved: no root node, an unknown property, or an array whose element type
    // isn't found or can't be replicated.
    enum class Kind { plain, packed, typed } kind = Kind::plain;
    int32_t element_type = Variant::NIL;
    String element_class;
    if (Node *root = _root_node()) {
        const int64_t colon = p_path.find(":");
        const String node_part = colon < 0 ? p_path : p_path.substr(0, colon);
        const String property = colon < 0 ? String() : p_path.substr(colon + 1);
        Node *target = root->get_node_or_null(NodePath(node_part));
        // For ":health" the node part is empty and finds no node, so this fallback is what makes
        // the root the target.
        if (!target) {
            target = root;
        }
        int32_t type = Variant::NIL;
        if (!property.is_empty() && KestroReplicator::find_property_type(target, property, type)) {
            if (is_packed_array_type(type)) {
                kind = Kind::packed;
            } else if (type == Variant::ARRAY) {
                bool found = find_array_element_type(property, target->get_property_list(), element_type, element_class);
                // The node's own property list is tried first; the list of its attached script is
                // a second source for the array's hint.
                if (!found) {
                    Ref<Script> script = target->get_script();
                    if (script.is_valid()) {
                        found = find_array_element_type(property, script->get_script_property_list(), element_type,
                                                        element_class);
                    }
                }
                if (found && KestroReplicationConfig::is_type_replicable(element_type)) {
                    kind = Kind::typed;
                }
            }
        }
    }

    // The new property goes to the end, so the count before adding is its index: with three
    // properties it becomes 3. The setters and the undo step below rely on that, and it has to be
    // read before the action is committed.
    const int32_t index = config->get_property_count();
    switch (kind) {
    case Kind::typed:
        // Steps run in the order they are recorded. The property must be added first, since the
        // two setters address it by an index that doesn't exist until then.
        undo_redo->add_do_method(config.ptr(), "add_array_property", path, 8);
        undo_redo->add_do_method(config.ptr(), "set_property_element_type", index, element_type);
        undo_redo->add_do_method(config.ptr(), "set_property_element_class_name", index, element_class);
        break;
    case Kind::packed:
        undo_redo->add_do_method(config.ptr(), "add_array_property", path, 10);
        break;
    case Kind::plain:
        undo_redo->add_do_method(config.ptr(), "add_property", path);
        break;
    }
    undo_redo->add_undo_method(config.ptr(), "remove_property", index);
    // The refresh is recorded after the config change in both directions, so the rows are drawn
    // from the finished state.
    undo_redo->add_do_method(this, "_update_config");
    undo_redo->add_undo_method(this, "_update_config");
    // Passing true runs the recorded do steps now; until this call the property is not in the
    // config.
    undo_redo->commit_action(true);
}

// The row's metadata holds its config index, and the column selects the action: 5 asks before
// removal, 2 and 3 open a menu. Nothing changes here; the index waits in a pending field for the
// dialog or menu to answer.
void KestroReplicationEditor::_tree_button_pressed(Object *p_item, int32_t p_column, int32_t, int32_t p_mouse_button)
{
    TreeItem *item = Object::cast_to<TreeItem>(p_item);
    if (p_mouse_button != MOUSE_BUTTON_LEFT || !item) {
        return;
    }
    const int32_t index = item->get_metadata(0);
    if (p_column == 5) {
        pending_remove_index = index;
        delete_dialog->set_text("Delete Property?\n\"" + item->get_text(0) + "\"");
        delete_dialog->popup_centered();
        return;
    }
    PopupMenu *menu = nullptr;
    if (p_column == 2) {
        pending_interpolate_index = index;
        menu = interpolate_menu;
    } else if (p_column == 3) {
        pending_compression_index = index;
        menu = compression_menu;
    } else {
        return;
    }
    // The cell's rectangle is relative to the tree, so the tree's screen position is added, plus
    // the cell's height to land below it. With the tree at (100, 200) and a 130 by 24 cell at
    // (300, 40), the menu opens at (400, 264), 130 wide. Height 0 lets it grow to fit its items.
    const Rect2 r = tree->get_item_area_rect(item, p_column);
    const Vector2 at = tree->get_screen_position() + Vector2(r.position.x, r.position.y + r.size.y);
    menu->set_position(Vector2i(static_cast<int32_t>(at.x), static_cast<int32_t>(at.y)));
    menu->set_size(Vector2i(static_cast<int32_t>(r.size.x), 0));
    menu->popup();
}

void KestroReplicationEditor::_dialog_closed(bool p_confirmed)
{
    // A negative index means no removal is waiting, so a stray or repeated dialog signal does
    // nothing.
    if (pending_remove_index < 0 || config.is_null()) {
        return;
    }
    if (!p_confirmed) {
        pending_remove_index = -1;
        return;
    }
    ERR_FAIL_NULL(undo_redo);
    const int32_t index = pending_remove_index;
    // The index came from a row built from this config; a config changed elsewhere since may be shorter.
    if (index >= config->get_property_count()) {
        pending_remove_index = -1;
        return;
    }
    // The full entry is copied before the removal, because undo has to put back its settings as
    // well as its path, at the same index.
    const Dictionary data = config->get_property_data(index);
    undo_redo->create_action("Remove Property");
    undo_redo->add_do_method(config.ptr(), "remove_property", index);
    undo_redo->add_do_method(this, "_update_config");
    undo_redo->add_undo_method(config.ptr(), "insert_full_property", index, data);
    undo_redo->add_undo_method(this, "_update_config");
    pending_remove_index = -1;
    undo_redo->commit_action(true);
}

// Records a change of one setting on one property and applies it at once. The setter is called by
// name with an index and a value, so it must be bound on the config with that signature. The
// commit rebuilds the tree, so callers must not use a TreeItem after this returns.
bool KestroReplicationEditor::_record_setting(const char *p_action, const char *p_setter, int32_t p_index,
                                              const Variant &p_new, const Variant &p_old)
{
    ERR_FAIL_NULL_V(undo_redo, false);
    undo_redo->create_action(p_action);
    undo_redo->add_do_method(config.ptr(), p_setter, p_index, p_new);
    undo_redo->add_do_method(this, "_update_config");
    undo_redo->add_undo_method(config.ptr(), p_setter, p_index, p_old);
    undo_redo->add_undo_method(this, "_update_config");
    undo_redo->commit_action(true);
    return true;
}

void KestroReplicationEditor::_interpolate_menu_selected(int32_t p_id)
{
    if (pending_interpolate_index < 0 || config.is_null()) {
        return;
    }
    const int32_t index = pending_interpolate_index;
    // Taken and cleared before anything else, so one opened menu leads to at most one change.
    pending_interpolate_index = -1;
    if (index >= config->get_property_count()) {
        return;
    }
    const int32_t old = config->get_property_interpolate(index);
    // Picking the value already set records nothing, which keeps empty steps out of the undo
    // history.
    if (p_id != old) {
        _record_setting("Set property interpolation", "set_property_interpolate", index, p_id, old);
    }
}

void KestroReplicationEditor::_compression_menu_selected(int32_t p_id)
{
    if (pending_compression_index < 0 || config.is_null()) {
        return;
    }
    const int32_t index = pending_compression_index;
    pending_compression_index = -1;
    // The config may have lost properties since the menu was opened, so the saved index is checked
    // against the current count.
    if (index >= config->get_property_count()) {
        return;
    }
    const int32_t old = config->get_property_compression(index);
    if (p_id != old) {
        _record_setting("Set property compression", "set_property_compression", index, p_id, old);
    }
}

// Handles the two columns edited in place: 4 is the interface tag, 1 the capacity. The cell
// already shows the new value while the config still holds the old one, which is how the value for
// undo is obtained.
void KestroReplicationEditor::_tree_item_edited()
{
    TreeItem *item = tree->get_edited();
    if (!item || config.is_null()) {
        return;
    }
    ERR_FAIL_NULL(undo_redo);
    const int32_t index = item->get_metadata(0);
    const int32_t column = tree->get_edited_column();
    if (index < 0 || index >= config->get_property_count()) {
        return;
    }
    if (column == 4) {
        const String tag = item->get_text(4);
        const String old = config->get_property_interface_tag(index);
        if (tag != old) {
            _record_setting("Set interface tag", "set_property_interface_tag", index, tag, old);
        }
    } else if (column == 1) {
        const int32_t capacity = static_cast<int32_t>(item->get_range(1));
        const int32_t old = config->get_property_max_array_capacity(index);
        undo_redo->create_action("Set array capacity");
        undo_redo->add_do_method(config.ptr(), "set_property_max_array_capacity", index, capacity);
        // The capacity cell is updated on its own instead of rebuilding the table, so the word
        // count, which _update_config would otherwise refresh, needs its own step in both
        // directions.
        undo_redo->add_do_method(this, "_update_value", index, 1, capacity);
        undo_redo->add_do_method(this, "_update_word_count");
        undo_redo->add_undo_method(config.ptr(), "set_property_max_array_capacity", index, old);
        undo_redo->add_undo_method(this, "_update_value", index, 1, old);
        undo_redo->add_undo_method(this, "_update_word_count");
        undo_redo->commit_action(true);
    }
}
