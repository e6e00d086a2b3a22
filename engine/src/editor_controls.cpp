// The stand-in's controls and editor classes: plain data with the signals the engine's emit.
#include "internal.hpp"

#include <godot_cpp/classes/button.hpp>
#include <godot_cpp/classes/confirmation_dialog.hpp>
#include <godot_cpp/classes/editor_dock.hpp>
#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/editor_plugin.hpp>
#include <godot_cpp/classes/editor_plugin_registration.hpp>
#include <godot_cpp/classes/editor_undo_redo_manager.hpp>
#include <godot_cpp/classes/file_dialog.hpp>
#include <godot_cpp/classes/h_separator.hpp>
#include <godot_cpp/classes/option_button.hpp>
#include <godot_cpp/classes/h_box_container.hpp>
#include <godot_cpp/classes/label.hpp>
#include <godot_cpp/classes/line_edit.hpp>
#include <godot_cpp/classes/popup_menu.hpp>
#include <godot_cpp/classes/tree.hpp>
#include <godot_cpp/classes/v_box_container.hpp>
#include <godot_cpp/classes/v_separator.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <algorithm>
#include <set>

namespace godot
{
// ---- theme ----

namespace
{
// One set for all controls: the icon names belong neither to a single control nor to a theme type,
// which both lookups ignore.
std::set<String> &theme_icons()
{
    static std::set<String> names;
    return names;
}
EditorInterface *editor_interface = nullptr;
} // namespace

// Makes a new texture on each call and names it after the icon, so icons are to be compared by
// name, not by pointer. The set of known icons is not consulted here: a name that has_theme_icon()
// denies still gets a texture.
Ref<Texture2D> Control::get_theme_icon(const StringName &p_name, const StringName &) const
{
    Ref<Texture2D> icon;
    icon.instantiate();
    icon->set_name(p_name.str());
    return icon;
}

bool Control::has_theme_icon(const StringName &p_name, const StringName &) const
{
    return theme_icons().count(p_name.str()) > 0;
}

void Control::_standin_set_theme_icons(const PackedStringArray &p_names)
{
    theme_icons().clear();
    for (int64_t i = 0; i < p_names.size(); ++i) {
        theme_icons().insert(p_names[i]);
    }
}

EditorInterface *EditorInterface::get_singleton() { return editor_interface; }

// Asking for the state already in force does nothing, so the singleton pointer stays the same
// across repeated calls.
void EditorInterface::_standin_set_available(bool p_available)
{
    if (p_available && !editor_interface) {
        editor_interface = memnew(EditorInterface);
    } else if (!p_available && editor_interface) {
        // Dropping the last reference to a session frees its tabs, so this runs while the
        // interface still exists.
        EditorDebuggerSession::_standin_close_all();
        memdelete(editor_interface);
        editor_interface = nullptr;
    }
}

// ---- signals ----

void Button::_bind_methods()
{
    ADD_SIGNAL(MethodInfo("pressed"));
    ADD_SIGNAL(MethodInfo("toggled", PropertyInfo(Variant::BOOL, "toggled_on")));
}

void LineEdit::_bind_methods()
{
    ADD_SIGNAL(MethodInfo("text_changed", PropertyInfo(Variant::STRING, "new_text")));
    ADD_SIGNAL(MethodInfo("text_submitted", PropertyInfo(Variant::STRING, "new_text")));
}

void PopupMenu::_bind_methods() { ADD_SIGNAL(MethodInfo("id_pressed", PropertyInfo(Variant::INT, "id"))); }

void AcceptDialog::_bind_methods()
{
    ADD_SIGNAL(MethodInfo("confirmed"));
    ADD_SIGNAL(MethodInfo("canceled"));
}

void FileDialog::_bind_methods() { ADD_SIGNAL(MethodInfo("dir_selected", PropertyInfo(Variant::STRING, "dir"))); }

void Tree::_bind_methods()
{
    ADD_SIGNAL(MethodInfo("item_edited"));
    ADD_SIGNAL(MethodInfo("item_activated"));
    ADD_SIGNAL(MethodInfo("cell_selected"));
    // Item, column and state must keep this order: cell_selected() and _standin_multi_select()
    // pass their arguments by position.
    ADD_SIGNAL(MethodInfo("multi_selected", PropertyInfo(Variant::OBJECT, "item"), PropertyInfo(Variant::INT, "column"),
                          PropertyInfo(Variant::BOOL, "selected")));
    ADD_SIGNAL(MethodInfo("button_clicked", PropertyInfo(Variant::OBJECT, "item"), PropertyInfo(Variant::INT, "column"),
                          PropertyInfo(Variant::INT, "id"), PropertyInfo(Variant::INT, "mouse_button_index")));
}

// ---- TreeItem ----

TreeItem::~TreeItem()
{
    for (TreeItem *child : children) {
        // Cutting the link first keeps the child's destructor from reaching this item through
        // forget() and erasing from the list this loop walks.
        child->parent = nullptr;
        memdelete(child);
    }
    if (tree) {
        tree->forget(this);
    }
}

// Write access to a cell. Storage grows on demand: writing column 2 of an item without cells makes
// three. The reference holds only until a later call grows the vector, so don't keep it across
// writes to other columns. An item without a tree counts as having one column.
TreeItem::Cell &TreeItem::cell(int32_t p_column)
{
    static Cell scratch;
    const int32_t columns = tree ? tree->get_columns() : 1;
    if (p_column < 0 || p_column >= columns) {
        // A bad column yields a shared dummy, reset each time, so the caller can write through the
        // reference without touching a real cell or seeing an earlier stray value.
        scratch = Cell{};
        ERR_FAIL_V_MSG(scratch, "Index p_column = " + String::num_int64(p_column) + " is out of bounds.");
    }
    if (cells.size() <= size_t(p_column)) {
        cells.resize(size_t(p_column) + 1);
    }
    return cells[size_t(p_column)];
}

// Read access, the counterpart of cell(): it never grows the storage and reports no error. A
// column that was never written reads as a default cell.
const TreeItem::Cell &TreeItem::at(int32_t p_column) const
{
    static const Cell empty;
    if (p_column < 0 || size_t(p_column) >= cells.size()) {
        return empty;
    }
    return cells[size_t(p_column)];
}

Dictionary TreeItem::get_range_config(int32_t p_column)
{
    const Cell &c = at(p_column);
    Dictionary d;
    d["min"] = c.min;
    d["max"] = c.max;
    d["step"] = c.step;
    d["expr"] = c.expr;
    return d;
}

void TreeItem::set_range(int32_t p_column, double p_value)
{
    Cell &c = cell(p_column);
    // std::clamp needs an upper bound not below the lower one, so the maximum is raised to the
    // minimum if it lies under it. With min 5 and max 0 each value becomes 5.
    c.value = std::clamp(p_value, c.min, std::max(c.min, c.max));
}

void TreeItem::add_button(int32_t p_column, const Ref<Texture2D> &p_button, int32_t p_id, bool p_disabled,
                          const String &p_tooltip_text)
{
    Cell &c = cell(p_column);
    // A negative id stands for the button's position: with two buttons present the new one gets id
    // 2. An explicit id is kept as given and not checked for duplicates.
    c.buttons.push_back(Button{p_button, p_id < 0 ? int32_t(c.buttons.size()) : p_id, p_disabled, p_tooltip_text});
}

int32_t TreeItem::get_button_id(int32_t p_column, int32_t p_index) const
{
    const Cell &c = at(p_column);
    // Answers -1 for an index out of range, without an error.
    return p_index >= 0 && size_t(p_index) < c.buttons.size() ? c.buttons[size_t(p_index)].id : -1;
}

Ref<Texture2D> TreeItem::get_button(int32_t p_column, int32_t p_index) const
{
    const Cell &c = at(p_column);
    return p_index >= 0 && size_t(p_index) < c.buttons.size() ? c.buttons[size_t(p_index)].icon : Ref<Texture2D>();
}

TreeItem *TreeItem::get_next() const
{
    if (!parent) {
        return nullptr;
    }
    auto it = std::find(parent->children.begin(), parent->children.end(), this);
    // Finds its own place among the siblings by a linear search, so stepping through n siblings
    // this way costs n searches. The last one gives null, as does an item without a parent.
    return it == parent->children.end() || it + 1 == parent->children.end() ? nullptr : *(it + 1);
}

TreeItem *TreeItem::get_child(int32_t p_index)
{
    if (p_index < 0) {
        // Negative indices count from the end: with three children -1 becomes 2, while -4 becomes
        // -1 and fails the check below.
        p_index += int32_t(children.size());
    }
    ERR_FAIL_INDEX_V(p_index, int32_t(children.size()), nullptr);
    return children[size_t(p_index)];
}

TypedArray<TreeItem> TreeItem::get_children()
{
    // The array is a snapshot, so the caller may remove or free children while going through it.
    TypedArray<TreeItem> result;
    for (TreeItem *child : children) {
        result.push_back(child);
    }
    return result;
}

void TreeItem::select(int32_t p_column)
{
    ERR_FAIL_COND(p_column < 0 || (tree && p_column >= tree->get_columns()));
    // The flag is set before the tree is told, so a handler of "multi_selected" already finds the
    // cell selected.
    cell(p_column).selected = true;
    if (tree) {
        tree->cell_selected(this, p_column);
    }
}

// Clears only the cell's flag. No signal is sent, and the tree keeps the item and column it last
// remembered.
void TreeItem::deselect(int32_t p_column)
{
    ERR_FAIL_COND(p_column < 0 || (tree && p_column >= tree->get_columns()));
    cell(p_column).selected = false;
}

// Detaches the item without freeing it: from here on the tree's clear() no longer reaches it, and
// whoever removed it has to delete it or keep it.
void TreeItem::remove_child(TreeItem *p_child)
{
    auto it = std::find(children.begin(), children.end(), p_child);
    ERR_FAIL_COND(it == children.end());
    children.erase(it);
    p_child->parent = nullptr;
}

// ---- Tree ----

Tree::~Tree() { clear(); }

TreeItem *Tree::create_item(TreeItem *p_parent, int32_t p_index)
{
    TreeItem *item = memnew(TreeItem);
    item->tree = this;
    if (!p_parent) {
        if (root) {
            // The engine makes a second parentless item a child of the root.
            p_parent = root;
        } else {
            root = item;
            return item;
        }
    }
    item->parent = p_parent;
    auto &list = p_parent->children;
    // An index inside the list inserts before the item now there, so 1 makes the new item the
    // second child. A negative or too large index appends.
    if (p_index < 0 || size_t(p_index) >= list.size()) {
        list.push_back(item);
    } else {
        list.insert(list.begin() + p_index, item);
    }
    return item;
}

void Tree::clear()
{
    if (root) {
        // The root pointer is cleared before the deletion, so nothing called while the items are
        // destroyed can reach the half-deleted tree through it. Deleting the root takes all its
        // descendants along.
        TreeItem *gone = root;
        root = nullptr;
        memdelete(gone);
    }
    edited = 0;
    selected = 0;
}

// Called from the item's destructor, so that neither the root pointer nor the parent's list is
// left pointing at freed memory. A parent that is itself being destroyed has already cut the link,
// and the second step is skipped.
void Tree::forget(TreeItem *p_item)
{
    if (root == p_item) {
        root = nullptr;
    }
    if (p_item->parent) {
        auto &list = p_item->parent->children;
        list.erase(std::remove(list.begin(), list.end(), p_item), list.end());
    }
}

// Edited and selected items are remembered by instance id, not by pointer. An id whose object has
// been freed gives null here, where a kept pointer would dangle.
TreeItem *Tree::live(uint64_t p_id) const { return Object::cast_to<TreeItem>(ObjectDB::get_instance(p_id)); }

void Tree::set_columns(int32_t p_amount)
{
    ERR_FAIL_COND(p_amount < 1);
    // Lowering the count discards the titles and widths of the columns cut off; raising it adds
    // columns with default settings. The cells of existing items are not trimmed.
    columns.resize(size_t(p_amount));
}

void Tree::set_column_title(int32_t p_column, const String &p_title)
{
    ERR_FAIL_INDEX(p_column, get_columns());
    columns[size_t(p_column)].title = p_title;
}

String Tree::get_column_title(int32_t p_column) const
{
    ERR_FAIL_INDEX_V(p_column, get_columns(), String());
    return columns[size_t(p_column)].title;
}

void Tree::set_column_expand(int32_t p_column, bool p_expand)
{
    ERR_FAIL_INDEX(p_column, get_columns());
    columns[size_t(p_column)].expand = p_expand;
}

bool Tree::is_column_expanding(int32_t p_column) const
{
    ERR_FAIL_INDEX_V(p_column, get_columns(), false);
    return columns[size_t(p_column)].expand;
}

void Tree::set_column_expand_ratio(int32_t p_column, int32_t p_ratio)
{
    ERR_FAIL_INDEX(p_column, get_columns());
    columns[size_t(p_column)].ratio = p_ratio;
}

int32_t Tree::get_column_expand_ratio(int32_t p_column) const
{
    ERR_FAIL_INDEX_V(p_column, get_columns(), 0);
    return columns[size_t(p_column)].ratio;
}

// Flattens the tree into display order, root first, and resumes behind p_from, or at the root if
// that is null. An item is returned once however many of its cells are selected. If p_from is not
// in this tree the search ends at once with null.
TreeItem *Tree::get_next_selected(TreeItem *p_from)
{
    std::vector<TreeItem *> order;
    if (root) {
        order.push_back(root);
        const std::vector<TreeItem *> rows = _standin_rows();
        order.insert(order.end(), rows.begin(), rows.end());
    }
    auto it = order.begin();
    if (p_from) {
        it = std::find(order.begin(), order.end(), p_from);
        if (it != order.end()) {
            ++it;
        }
    }
    for (; it != order.end(); ++it) {
        for (int32_t c = 0; c < get_columns(); ++c) {
            if ((*it)->is_selected(c)) {
                return *it;
            }
        }
    }
    return nullptr;
}

void Tree::cell_selected(TreeItem *p_item, int32_t p_column)
{
    selected = p_item->get_instance_id();
    selected_column = p_column;
    // Only the multi-select mode announces a selection made by code; in other modes it is just
    // remembered.
    if (select_mode == SELECT_MULTI) {
        emit_signal("multi_selected", p_item, p_column, true);
    }
}

// Plays the user's selecting or deselecting of a cell in a multi-select tree.
void Tree::_standin_multi_select(TreeItem *p_item, int32_t p_column, bool p_selected)
{
    ERR_FAIL_NULL(p_item);
    ERR_FAIL_COND_MSG(select_mode != SELECT_MULTI, "The tree does not select several rows.");
    ERR_FAIL_INDEX(p_column, get_columns());
    // The flag is written directly, as TreeItem::select() would emit the signal a second time.
    p_item->cell(p_column).selected = p_selected;
    if (p_selected) {
        selected = p_item->get_instance_id();
        selected_column = p_column;
    }
    emit_signal("multi_selected", p_item, p_column, p_selected);
}

void Tree::set_column_custom_minimum_width(int32_t p_column, int32_t p_min_width)
{
    ERR_FAIL_INDEX(p_column, get_columns());
    columns[size_t(p_column)].min_width = p_min_width;
}

int32_t Tree::_standin_column_minimum_width(int32_t p_column) const
{
    ERR_FAIL_INDEX_V(p_column, get_columns(), 0);
    return columns[size_t(p_column)].min_width;
}

// Plays the user's text edit. The new text, item and column are stored before "item_edited" goes
// out, because the signal carries no arguments and its handler has to ask the tree what changed.
void Tree::_standin_edit_text(TreeItem *p_item, int32_t p_column, const String &p_text)
{
    ERR_FAIL_NULL(p_item);
    ERR_FAIL_COND_MSG(!p_item->is_editable(p_column), "The cell is not editable.");
    p_item->set_text(p_column, p_text);
    edited = p_item->get_instance_id();
    edited_column = p_column;
    emit_signal("item_edited");
}

void Tree::_standin_edit_range(TreeItem *p_item, int32_t p_column, double p_value)
{
    ERR_FAIL_NULL(p_item);
    ERR_FAIL_COND_MSG(!p_item->is_editable(p_column), "The cell is not editable.");
    ERR_FAIL_COND_MSG(p_item->get_cell_mode(p_column) != TreeItem::CELL_MODE_RANGE, "The cell is no range.");
    // set_range() clamps the value, so a handler reads the limited number: with a range of 0 to 10
    // an edit to 12 arrives as 10.
    p_item->set_range(p_column, p_value);
    edited = p_item->get_instance_id();
    edited_column = p_column;
    emit_signal("item_edited");
}

void Tree::_standin_click_button(TreeItem *p_item, int32_t p_column, int32_t p_index, int32_t p_mouse_button)
{
    ERR_FAIL_NULL(p_item);
    ERR_FAIL_INDEX(p_index, p_item->get_button_count(p_column));
    // The signal carries the button's id, not its index. The two differ as soon as a button was
    // added with an id of its own.
    emit_signal("button_clicked", p_item, p_column, p_item->get_button_id(p_column, p_index), p_mouse_button);
}

void Tree::_standin_select(TreeItem *p_item, int32_t p_column)
{
    ERR_FAIL_NULL(p_item);
    ERR_FAIL_COND_MSG(!p_item->is_selectable(p_column), "The cell is not selectable.");
    // Item and column are remembered first, since "cell_selected" has no arguments to name them.
    selected = p_item->get_instance_id();
    selected_column = p_column;
    emit_signal("cell_selected");
}

void Tree::_standin_activate(TreeItem *p_item)
{
    // An activation implies a selection, so handlers see "cell_selected" for column 0 first and
    // then "item_activated".
    _standin_select(p_item, 0);
    emit_signal("item_activated");
}

// Lists the rows below the root in depth-first order with an explicit stack. Children are pushed
// in reverse so that the first one is popped first: a root with A (child a1) and B gives A, a1, B.
// The root itself is left out, which is why get_next_selected() adds it.
std::vector<TreeItem *> Tree::_standin_rows() const
{
    std::vector<TreeItem *> rows;
    std::vector<TreeItem *> stack;
    if (root) {
        for (auto it = root->children.rbegin(); it != root->children.rend(); ++it) {
            stack.push_back(*it);
        }
    }
    while (!stack.empty()) {
        TreeItem *item = stack.back();
        stack.pop_back();
        rows.push_back(item);
        for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) {
            stack.push_back(*it);
        }
    }
    return rows;
}

// ---- EditorUndoRedoManager ----

void EditorUndoRedoManager::create_action(const String &p_name, UndoRedo::MergeMode, Object *p_custom_context,
                                          bool p_backward_undo_ops)
{
    // Only one action can be under construction: a second create before the commit is refused and
    // leaves the first untouched.
    ERR_FAIL_COND_MSG(open, "An action is already being created: commit it first.");
    open = true;
    pending = Action{};
    pending.name = p_name;
    // The context is kept as an id, with 0 for none, so the history holds no pointer to an object
    // that may be freed.
    pending.context = p_custom_context ? p_custom_context->get_instance_id() : 0;
    pending.backward_undo = p_backward_undo_ops;
}

void EditorUndoRedoManager::record(bool p_do, Object *p_object, const StringName &p_method, const Array &p_arguments)
{
    ERR_FAIL_COND_MSG(!open, "No action is being created.");
    ERR_FAIL_NULL(p_object);
    // The class name is stored along with the id so that _standin_describe() needs no live object.
    // The deep copy fixes the arguments as they were when recorded.
    Call call{p_object->get_instance_id(), p_object->get_class(), p_method, p_arguments.duplicate(true)};
    (p_do ? pending.done : pending.undone).push_back(std::move(call));
}

void EditorUndoRedoManager::run(const std::vector<Call> &p_calls, bool p_reverse)
{
    auto one = [](const Call &call) {
        Object *object = ObjectDB::get_instance(call.object_id);
        // This return leaves only the lambda: a call whose object is gone reports an error and the
        // remaining calls still run.
        ERR_FAIL_NULL_MSG(object, "The object of '" + call.method.str() + "' is gone.");
        // The method gets its own copy, so whatever it does to the arguments cannot alter the
        // record used by the next undo or redo.
        object->callv(call.method, call.arguments.duplicate(true));
    };
    if (p_reverse) {
        for (auto it = p_calls.rbegin(); it != p_calls.rend(); ++it) {
            one(*it);
        }
    } else {
        for (const Call &call : p_calls) {
            one(call);
        }
    }
}

void EditorUndoRedoManager::commit_action(bool p_execute)
{
    ERR_FAIL_COND_MSG(!open, "No action is being created.");
    open = false;
    // The cursor counts the actions in force: those before it are done, those from it on are
    // undone. With three actions and one undone it is 2, so the third is dropped, the new one
    // takes its place and the cursor becomes 3.
    actions.resize(cursor); // a new action drops what was undone
    actions.push_back(std::move(pending));
    // The moved-from action is replaced by a fresh one, so no state of the committed action
    // lingers.
    pending = Action{};
    cursor = actions.size();
    if (p_execute) {
        // Set just for the calls run by the commit itself; undo and redo leave it as it is.
        committing = true;
        run(actions.back().done, false);
        committing = false;
    }
}

bool EditorUndoRedoManager::_standin_undo()
{
    if (open || cursor == 0) {
        return false;
    }
    // After the decrement the cursor is the index of the action to undo, and that action already
    // counts as undone.
    --cursor;
    const Action &action = actions[cursor];
    // The recorded flag decides the order: undo calls A, B run as B, A if the action was created
    // with backward undo, else as A, B.
    run(action.undone, action.backward_undo);
    return true;
}

bool EditorUndoRedoManager::_standin_redo()
{
    if (open || cursor >= actions.size()) {
        return false;
    }
    // Do-calls run in the order they were recorded, whatever the undo order. The cursor moves on
    // only afterwards.
    run(actions[cursor].done, false);
    ++cursor;
    return true;
}

// Names just the actions in force. An undone action is missing here, though _standin_describe()
// and _standin_context() still reach it by index until the next commit drops it.
PackedStringArray EditorUndoRedoManager::_standin_history() const
{
    PackedStringArray names;
    for (size_t i = 0; i < cursor; ++i) {
        names.push_back(actions[i].name);
    }
    return names;
}

String EditorUndoRedoManager::_standin_describe(int p_index) const
{
    ERR_FAIL_INDEX_V(p_index, int(actions.size()), String());
    const Action &action = actions[size_t(p_index)];
    // Builds one line such as "Move: do Node.set_x(2); undo Node.set_x(1);". Undo calls appear in
    // recorded order, even if they would run backwards.
    String text = action.name + ":";
    auto list = [&text](const char *p_what, const std::vector<Call> &p_calls) {
        for (const Call &call : p_calls) {
            text += String(" ") + p_what + " " + call.object_class + "." + call.method.str() + "(";
            for (int64_t i = 0; i < call.arguments.size(); ++i) {
                text += (i ? ", " : "") + String(call.arguments[i]);
            }
            text += ");";
        }
    };
    list("do", action.done);
    list("undo", action.undone);
    return text;
}

uint64_t EditorUndoRedoManager::_standin_context(int p_index) const
{
    ERR_FAIL_INDEX_V(p_index, int(actions.size()), 0);
    return actions[size_t(p_index)].context;
}

void EditorUndoRedoManager::_standin_clear()
{
    actions.clear();
    // The cursor has to go back with the list, or the next commit would resize the history to the
    // old length and fill it with blank actions.
    cursor = 0;
    open = false;
}
// ---- EditorPlugin ----

EditorPlugin::EditorPlugin() : undo_redo(memnew(EditorUndoRedoManager)) {}

// The plug-in owns its undo manager and nothing else here: controls still docked are not freed.
EditorPlugin::~EditorPlugin() { memdelete(undo_redo); }

void EditorPlugin::add_control_to_dock(DockSlot, Control *p_control)
{
    ERR_FAIL_NULL(p_control);
    ERR_FAIL_COND_MSG(std::find(docks.begin(), docks.end(), p_control) != docks.end(), "The control is docked already.");
    // The slot is ignored and only the pointer is kept. The control stays with the caller, who
    // must remove it from the docks before freeing it.
    docks.push_back(p_control);
}

void EditorPlugin::remove_control_from_docks(Control *p_control)
{
    auto it = std::find(docks.begin(), docks.end(), p_control);
    ERR_FAIL_COND_MSG(it == docks.end(), "The control is not docked.");
    docks.erase(it);
}

// Docks share the list of plain controls, so adding one by either route blocks adding it again by
// the other.
void EditorPlugin::add_dock(EditorDock *p_dock) { add_control_to_dock(DOCK_SLOT_MAX, p_dock); }

void EditorPlugin::remove_dock(EditorDock *p_dock) { remove_control_from_docks(p_dock); }

void EditorPlugin::add_tool_menu_item(const String &p_name, const Callable &p_callable)
{
    menu.push_back(MenuItem{p_name, p_callable});
}

void EditorPlugin::remove_tool_menu_item(const String &p_name)
{
    // Names are not checked for duplicates when added; if two items share one, the earlier goes
    // first.
    auto it = std::find_if(menu.begin(), menu.end(), [&](const MenuItem &item) { return item.name == p_name; });
    ERR_FAIL_COND_MSG(it == menu.end(), "No tool menu item '" + p_name + "'.");
    menu.erase(it);
}

// Plays a change of selection in the editor. A handled object is passed to _edit() before the
// plug-in is shown. Null or an unhandled object hides it first and then clears the edited object.
// The handling flag makes that happen once: further selections of unhandled objects call neither.
void EditorPlugin::_standin_select(Object *p_object)
{
    if (p_object && _handles(p_object)) {
        _edit(p_object);
        _make_visible(true);
        handling = true;
    } else if (handling) {
        _make_visible(false);
        _edit(nullptr);
        handling = false;
    }
}

bool EditorPlugin::_standin_invoke_tool_menu(const String &p_name)
{
    for (const MenuItem &item : menu) {
        if (item.name == p_name) {
            item.callable.callv(Array());
            // True means that the item was found; the callable's own result is dropped.
            return true;
        }
    }
    return false;
}

std::vector<String> EditorPlugin::_standin_tool_menu() const
{
    std::vector<String> names;
    for (const MenuItem &item : menu) {
        names.push_back(item.name);
    }
    return names;
}
} // namespace godot

namespace kestro_standin::detail
{
void register_editor_classes(bool p_editor)
{
    using namespace godot;
    ClassDB::register_engine_class<Texture2D>();
    ClassDB::register_engine_class<Control>();
    ClassDB::register_engine_class<Container>();
    ClassDB::register_engine_class<BoxContainer>();
    ClassDB::register_engine_class<VBoxContainer>();
    ClassDB::register_engine_class<HBoxContainer>();
    ClassDB::register_engine_class<MarginContainer>();
    ClassDB::register_engine_class<Separator>();
    ClassDB::register_engine_class<VSeparator>();
    ClassDB::register_engine_class<Label>();
    ClassDB::register_engine_class<Button>();
    ClassDB::register_engine_class<LineEdit>();
    ClassDB::register_engine_class<Tree>();
    ClassDB::register_engine_class<TreeItem>();
    ClassDB::register_engine_class<Popup>();
    ClassDB::register_engine_class<PopupMenu>();
    ClassDB::register_engine_class<AcceptDialog>();
    ClassDB::register_engine_class<ConfirmationDialog>();
    ClassDB::register_engine_class<FileDialog>();
    ClassDB::register_engine_class<UndoRedo>();
    ClassDB::register_engine_class<EditorUndoRedoManager>();
    ClassDB::register_engine_class<EditorInterface>();
    ClassDB::register_engine_class<EditorDock>();
    ClassDB::register_engine_class<EditorPlugin>();
    ClassDB::register_engine_class<OptionButton>();
    ClassDB::register_engine_class<HSeparator>();
    ClassDB::register_engine_class<EditorDebuggerSession>();
    ClassDB::register_engine_class<EditorDebuggerPlugin>();
    register_theme_classes();
    // These resets drop sessions, plug-in classes and the class reference left by an earlier run,
    // so each registration starts empty. The editor interface comes last and exists afterwards
    // only if p_editor is set.
    EditorDebuggerSession::_standin_close_all();
    EditorPlugins::_standin_reset();
    clear_class_reference();
    EditorInterface::_standin_set_available(p_editor);
}
} // namespace kestro_standin::detail
