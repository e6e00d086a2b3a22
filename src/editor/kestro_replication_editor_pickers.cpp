// The dock's node and property pickers: properties are chosen from the live scene, not typed.
#include "src/editor/kestro_replication_editor.h"

#include "src/kestro_replicator.h"

#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <vector>

using namespace godot;

namespace
{
// A row's metadata as text; a row without any (a group) has none, not the engine's "<null>".
String meta_text(TreeItem *p_item)
{
    const Variant meta = p_item->get_metadata(0);
    return meta.get_type() == Variant::NIL ? String() : String(meta);
}

// Lays the filter out above the tree. Both arrive already allocated because the caller keeps them
// as members; adding them to the box passes their ownership to the dialog.
void build_dialog(ConfirmationDialog *p_dialog, const char *p_title, Vector2i p_min_size, LineEdit *p_filter,
                  const char *p_placeholder, Tree *p_tree)
{
    p_dialog->set_title(p_title);
    p_dialog->set_min_size(p_min_size);
    VBoxContainer *box = memnew(VBoxContainer);
    box->set_anchors_and_offsets_preset(Control::PRESET_FULL_RECT, Control::PRESET_MODE_MINSIZE, 8);
    p_dialog->add_child(box);
    p_filter->set_placeholder(p_placeholder);
    box->add_child(p_filter);
    // A tree still needs a root item, which each refill creates first. Hiding it makes its
    // children look like top-level rows.
    p_tree->set_hide_root(true);
    p_tree->set_v_size_flags(Control::SIZE_EXPAND_FILL);
    box->add_child(p_tree);
}
} // namespace

void KestroReplicationEditor::_build_pickers(float p_scale)
{
    node_pick_dialog = memnew(ConfirmationDialog);
    node_filter_edit = memnew(LineEdit);
    node_pick_tree = memnew(Tree);
    add_child(node_pick_dialog);
    // The scale is applied before truncating to whole pixels: at 1.5 the minimum size becomes 600
    // by 750.
    build_dialog(node_pick_dialog, "Pick a node to synchronize:",
                 Vector2i(int32_t(400 * p_scale), int32_t(500 * p_scale)), node_filter_edit, "Filter nodes...",
                 node_pick_tree);
    node_pick_dialog->connect("confirmed", Callable(this, "_node_pick_confirmed"));
    node_filter_edit->connect("text_changed", Callable(this, "_node_pick_filter_changed"));
    node_pick_tree->connect("item_activated", Callable(this, "_node_item_activated"));

    prop_pick_dialog = memnew(ConfirmationDialog);
    prop_filter_edit = memnew(LineEdit);
    prop_pick_tree = memnew(Tree);
    add_child(prop_pick_dialog);
    build_dialog(prop_pick_dialog, "Select Property:", Vector2i(int32_t(500 * p_scale), int32_t(500 * p_scale)),
                 prop_filter_edit, "Filter properties...", prop_pick_tree);
    prop_pick_tree->set_columns(2);
    // Column 0 takes the spare width while column 1 stays at its minimum.
    prop_pick_tree->set_column_expand(0, true);
    prop_pick_tree->set_column_expand(1, false);
    prop_pick_tree->set_column_custom_minimum_width(1, 80);
    prop_pick_tree->set_select_mode(Tree::SELECT_MULTI);
    prop_pick_dialog->connect("confirmed", Callable(this, "_prop_pick_confirmed"));
    prop_filter_edit->connect("text_changed", Callable(this, "_prop_pick_filter_changed"));
    prop_pick_tree->connect("item_activated", Callable(this, "_prop_item_activated"));
    prop_pick_tree->connect("cell_selected", Callable(this, "_prop_cell_selected"));
}

// Returns null both when the root is missing and when the stored path no longer leads to a node,
// for instance after a rename. Callers have to handle either case.
Node *KestroReplicationEditor::_picked_node() const
{
    Node *root = _root_node();
    return root ? root->get_node_or_null(NodePath(picked_node_path)) : nullptr;
}

void KestroReplicationEditor::_pick_pressed()
{
    // Both checks report an error and return before any widget is touched, so a failed press
    // leaves the dialog as it was.
    ERR_FAIL_NULL_MSG(replicator, "[Kestro Godot] Please select a KestroReplicator first.");
    ERR_FAIL_COND_MSG(replicator->get_root_path().is_empty(), "[Kestro Godot] The KestroReplicator needs a root path.");
    // Setting the text from code does not emit text_changed, so the filter handler does not run
    // and the tree has to be filled explicitly below.
    node_filter_edit->set_text(String());
    node_pick_tree->clear();
    TreeItem *top = node_pick_tree->create_item();
    if (Node *root = _root_node()) {
        _populate_node_tree(root, root, top, String());
    }
    node_pick_dialog->popup_centered();
    node_filter_edit->grab_focus();
}

void KestroReplicationEditor::_node_pick_filter_changed(const String &p_text)
{
    // The whole tree is rebuilt on each keystroke, which also drops the selection. Clearing
    // removes the root item too, hence the new one.
    node_pick_tree->clear();
    TreeItem *top = node_pick_tree->create_item();
    if (Node *root = _root_node()) {
        _populate_node_tree(root, root, top, p_text);
    }
}

// Adds p_node and then recurses into its children. With a filter, a node stays if its own name or
// any eligible descendant's name matches: for "spr", Player/Body/Sprite keeps all three levels,
// while a sibling Camera without a match is dropped. Children of a matching node are still tested
// one by one.
void KestroReplicationEditor::_populate_node_tree(Node *p_node, Node *p_root, TreeItem *p_parent, const String &p_filter)
{
    // Another replicator below the root is left out together with its whole subtree. The root is
    // exempt, so the list is not empty when the root is itself a replicator.
    if (p_node != p_root && Object::cast_to<KestroReplicator>(p_node)) {
        return;
    }
    const String lower = p_filter.to_lower();
    if (!p_filter.is_empty() && !_node_subtree_matches(p_node, p_root, lower)) {
        return;
    }
    TreeItem *item = node_pick_tree->create_item(p_parent);
    item->set_text(0, p_node->get_name());
    item->set_icon(0, _node_icon(p_node));
    // The path is relative to the root, which is what _picked_node resolves and what the entry
    // paths are built from. The root's "." is tested for literally in _populate_prop_tree.
    item->set_metadata(0, p_node == p_root ? String(".") : String(p_root->get_path_to(p_node)));
    for (int32_t i = 0; i < p_node->get_child_count(); ++i) {
        _populate_node_tree(p_node->get_child(i), p_root, item, p_filter);
    }
    // Without a filter only the first level is open. With one, the branches stay expanded so that
    // deep matches are visible at once.
    if (p_node != p_root && p_filter.is_empty()) {
        item->set_collapsed(true);
    }
}

// Expects the filter already in lower case. It skips nested replicators by the same test as
// _populate_node_tree; otherwise a parent could be kept for a match that is never listed.
bool KestroReplicationEditor::_node_subtree_matches(Node *p_node, Node *p_root, const String &p_lower_filter) const
{
    if (p_node != p_root && Object::cast_to<KestroReplicator>(p_node)) {
        return false;
    }
    if (String(p_node->get_name()).to_lower().contains(p_lower_filter)) {
        return true;
    }
    for (int32_t i = 0; i < p_node->get_child_count(); ++i) {
        if (_node_subtree_matches(p_node->get_child(i), p_root, p_lower_filter)) {
            return true;
        }
    }
    return false;
}

// Serves both the dialog's confirm button and activating an item in the tree. Activation does not
// close the dialog by itself, so it is hidden explicitly.
void KestroReplicationEditor::_node_pick_confirmed()
{
    TreeItem *selected = node_pick_tree->get_selected();
    if (!selected) {
        return;
    }
    // Has to be stored before _picked_node and _populate_prop_tree run, since both read the member
    // rather than take the path as an argument.
    picked_node_path = meta_text(selected);
    if (picked_node_path.is_empty()) {
        return;
    }
    node_pick_dialog->hide();
    Node *node = _picked_node();
    if (!node) {
        return;
    }
    // Fetched before the list is filled, so that properties already configured on this replicator
    // are left out.
    config = replicator->get_replication_config();
    prop_filter_edit->set_text(String());
    _populate_prop_tree(node, String());
    prop_pick_dialog->popup_centered();
    prop_filter_edit->grab_focus();
}

void KestroReplicationEditor::_node_item_activated() { _node_pick_confirmed(); }

// Rebuilds the list in four steps: collect the entries, reorder them by category, add the rows
// that pass the checks, then drop empty groups. p_node has to be the node picked_node_path leads
// to, because the row paths are built from that member.
void KestroReplicationEditor::_populate_prop_tree(Node *p_node, const String &p_filter)
{
    prop_pick_tree->clear();
    TreeItem *top = prop_pick_tree->create_item();

    TypedArray<Dictionary> list = p_node->get_property_list();
    Ref<Script> script = p_node->get_script();
    if (script.is_valid()) {
        std::vector<String> names;
        for (int64_t i = 0; i < list.size(); ++i) {
            const Dictionary entry = list[i];
            // Category headers are entries of the same list, marked only by this flag. They are
            // kept out of the names so that a header cannot hide a script property with the same
            // name.
            if (!(int64_t(entry.get("usage", 0)) & PROPERTY_USAGE_CATEGORY)) {
                names.push_back(entry.get("name", String()));
            }
        }
        const TypedArray<Dictionary> script_list = script->get_script_property_list();
        for (int64_t i = 0; i < script_list.size(); ++i) {
            const Dictionary entry = script_list[i];
            if (int64_t(entry.get("usage", 0)) & PROPERTY_USAGE_CATEGORY) {
                continue;
            }
            const String name = entry.get("name", String());
            bool known = false;
            for (const String &n : names) {
                known = known || n == name;
            }
            // Only names the node did not report itself are appended, so no property is listed
            // twice. Being at the end of the list, they fall into its last category block, which
            // is shown first.
            if (!known) {
                list.push_back(entry);
            }
        }
    }

    // Blocks by category, the last first; entries before the first category belong to none.
    std::vector<int64_t> starts;
    for (int64_t i = 0; i < list.size(); ++i) {
        const Dictionary entry = list[i];
        if (int64_t(entry.get("usage", 0)) & PROPERTY_USAGE_CATEGORY) {
            starts.push_back(i);
        }
    }
    // Without any category the whole list becomes one block, and its rows later go directly under
    // the hidden root.
    if (starts.empty()) {
        starts.push_back(0);
    }
    std::vector<Dictionary> ordered;
    // The decrement inside the condition lets the unsigned index reach 0 without wrapping in the
    // body. With starts 2, 5 and 9 in a list of 12, entries 9 to 11 are copied first, then 5 to 8,
    // then 2 to 4; entries 0 and 1 are not copied.
    for (size_t b = starts.size(); b-- > 0;) {
        const int64_t end = b + 1 < starts.size() ? starts[b + 1] : list.size();
        for (int64_t i = starts[b]; i < end; ++i) {
            ordered.push_back(list[i]);
        }
    }

    const String lower = p_filter.to_lower();
    TreeItem *group = nullptr;
    for (const Dictionary &entry : ordered) {
        const int64_t usage = entry.get("usage", 0);
        const String name = entry.get("name", String());
        if (usage & PROPERTY_USAGE_CATEGORY) {
            // Created before it is known whether any of its properties pass the checks. It gets no
            // metadata, which is what marks it as a group in the cleanup below.
            group = prop_pick_tree->create_item(top);
            group->set_selectable(0, false);
            group->set_text(0, name);
            // A built-in class category uses its own name as the icon name, so "Node2D" looks up
            // "Node2D", while "player.gd" falls back to "Script".
            const String icon = (name == "Script Variables" || name.ends_with(".gd") || name.ends_with(".cs")) ? "Script" : name;
            if (has_theme_icon(icon, "EditorIcons")) {
                group->set_icon(0, _editor_icon(icon));
            }
            continue;
        }
        const int32_t type = static_cast<int32_t>(int64_t(entry.get("type", 0)));
        if (!(usage & (PROPERTY_USAGE_EDITOR | PROPERTY_USAGE_SCRIPT_VARIABLE)) ||
            !KestroReplicationConfig::is_type_replicable(type)) {
            continue;
        }
        // For "position" this gives ":position" on the root and "Body/Sprite:position" on a child.
        // _build_property_row reads an empty node part as the root in the same way.
        const String path = picked_node_path == "." ? ":" + name : picked_node_path + ":" + name;
        // Keeps an entry from being offered a second time, which works only as long as config is
        // up to date.
        if (config.is_valid() && config->find_property_index(NodePath(path)) >= 0) {
            continue;
        }
        if (!p_filter.is_empty() && !name.to_lower().contains(lower)) {
            continue;
        }
        TreeItem *item = prop_pick_tree->create_item(group ? group : top);
        item->set_text(0, name);
        item->set_metadata(0, path);
        const String type_name = Variant::get_type_name(static_cast<Variant::Type>(type));
        if (has_theme_icon(type_name, "EditorIcons")) {
            item->set_icon(0, _editor_icon(type_name));
        }
    }

    // Groups left empty by the filter or by properties already replicated are not shown.
    std::vector<TreeItem *> empty;
    // Collected first and deleted afterwards, because freeing an item during the walk would
    // invalidate the pointer get_next is called on. Property rows directly under the root have a
    // path as metadata and therefore stay.
    for (TreeItem *child = top->get_first_child(); child; child = child->get_next()) {
        if (meta_text(child).is_empty() && child->get_child_count() == 0) {
            empty.push_back(child);
        }
    }
    for (TreeItem *child : empty) {
        // Tree items are not reference counted: detaching one only unlinks it, and memdelete then
        // frees it.
        top->remove_child(child);
        memdelete(child);
    }
}

// Adds the property and closes the dialog, whereas _prop_item_activated leaves it open. With
// nothing selected, or a row without a path, nothing is added.
void KestroReplicationEditor::_prop_pick_confirmed()
{
    TreeItem *selected = prop_pick_tree->get_selected();
    if (!selected) {
        return;
    }
    const String path = meta_text(selected);
    if (path.is_empty()) {
        return;
    }
    _add_sync_property(path);
    prop_pick_dialog->hide();
}

// Adds the activated property and refills the list under the same filter text, so several can be
// added in a row without reopening the dialog.
void KestroReplicationEditor::_prop_item_activated()
{
    TreeItem *selected = prop_pick_tree->get_selected();
    if (selected) {
        const String path = meta_text(selected);
        if (!path.is_empty()) {
            _add_sync_property(path);
        }
    }
    if (!replicator) {
        return;
    }
    if (Node *node = _picked_node()) {
        // Read after the addition, so that the refill sees the new entry and no longer offers it.
        config = replicator->get_replication_config();
        _populate_prop_tree(node, prop_filter_edit->get_text());
    }
}

// Typing does not change the configuration, so the config already held is used without fetching it
// again.
void KestroReplicationEditor::_prop_pick_filter_changed(const String &p_text)
{
    if (!replicator) {
        return;
    }
    if (Node *node = _picked_node()) {
        _populate_prop_tree(node, p_text);
    }
}

void KestroReplicationEditor::_refresh_prop_picker()
{
    if (!replicator) {
        return;
    }
    if (Node *node = _picked_node()) {
        config = replicator->get_replication_config();
        _populate_prop_tree(node, prop_filter_edit->get_text());
    }
}

void KestroReplicationEditor::_prop_cell_selected()
{
    TreeItem *selected = prop_pick_tree->get_selected();
    if (!selected || prop_pick_tree->get_selected_column() != 1 ||
        selected->get_cell_mode(1) != TreeItem::CELL_MODE_CUSTOM) {
        return;
    }
    std::vector<String> paths;
    for (TreeItem *child = selected->get_first_child(); child; child = child->get_next()) {
        const String path = meta_text(child);
        if (!path.is_empty()) {
            paths.push_back(path);
        }
    }
    for (const String &path : paths) {
        _add_sync_property(path);
    }
    call_deferred("_refresh_prop_picker");
}
