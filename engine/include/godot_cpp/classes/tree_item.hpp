/*
 * Holds one table row as a list of cells plus links to its tree, its parent and its child rows.
 * Setters go through cell, which gives a writable reference, and getters through at, which gives a
 * read-only one, so the column lookup sits in those two methods alone. Most setters here only
 * store a value; selection and the row links also concern the Tree, which is a friend and can
 * reach the private fields.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/texture2d.hpp>
#include <godot_cpp/variant/color.hpp>

#include <vector>

namespace godot
{
// A forward declaration is enough for the pointer kept here, and it avoids a circular include,
// because tree.hpp includes this header.
class Tree;

// Stand-in: a row of a Tree as plain data; the tree owns it and frees it with its parent row.
class TreeItem : public Object
{
    GDCLASS(TreeItem, Object)
    friend class Tree;

public:
    enum TreeCellMode { CELL_MODE_STRING = 0, CELL_MODE_CHECK = 1, CELL_MODE_RANGE = 2, CELL_MODE_ICON = 3, CELL_MODE_CUSTOM = 4 };

    ~TreeItem() override;

    void set_cell_mode(int32_t p_column, TreeCellMode p_mode) { cell(p_column).mode = p_mode; }
    TreeCellMode get_cell_mode(int32_t p_column) const { return at(p_column).mode; }
    void set_text(int32_t p_column, const String &p_text) { cell(p_column).text = p_text; }
    String get_text(int32_t p_column) const { return at(p_column).text; }
    void set_icon(int32_t p_column, const Ref<Texture2D> &p_icon) { cell(p_column).icon = p_icon; }
    Ref<Texture2D> get_icon(int32_t p_column) const { return at(p_column).icon; }
    void set_metadata(int32_t p_column, const Variant &p_meta) { cell(p_column).metadata = p_meta; }
    Variant get_metadata(int32_t p_column) const { return at(p_column).metadata; }
    void set_selectable(int32_t p_column, bool p_selectable) { cell(p_column).selectable = p_selectable; }
    bool is_selectable(int32_t p_column) const { return at(p_column).selectable; }
    void set_editable(int32_t p_column, bool p_editable) { cell(p_column).editable = p_editable; }
    bool is_editable(int32_t p_column) { return at(p_column).editable; }
    void set_tooltip_text(int32_t p_column, const String &p_text) { cell(p_column).tooltip = p_text; }
    String get_tooltip_text(int32_t p_column) const { return at(p_column).tooltip; }
    // The flag is kept apart from the colour because a default Color cannot be told from the same
    // colour set on purpose.
    void set_custom_color(int32_t p_column, const Color &p_color)
    {
        cell(p_column).color = p_color;
        cell(p_column).has_color = true;
    }
    Color get_custom_color(int32_t p_column) const { return at(p_column).color; }
    bool _standin_has_custom_color(int32_t p_column) const { return at(p_column).has_color; }
    void set_text_alignment(int32_t p_column, int p_alignment) { cell(p_column).alignment = p_alignment; }
    int get_text_alignment(int32_t p_column) const { return at(p_column).alignment; }
    // Leaves the current value alone: a cell at 50 given the limits 0 to 10 still answers 50 from
    // get_range until the value itself is set.
    void set_range_config(int32_t p_column, double p_min, double p_max, double p_step, bool p_expr = false)
    {
        // The reference points into the cells vector, so it must not be kept across anything that
        // may resize that vector; here only plain writes follow.
        Cell &c = cell(p_column);
        c.min = p_min;
        c.max = p_max;
        c.step = p_step;
        c.expr = p_expr;
    }
    Dictionary get_range_config(int32_t p_column);
    void set_range(int32_t p_column, double p_value);
    double get_range(int32_t p_column) const { return at(p_column).value; }
    void add_button(int32_t p_column, const Ref<Texture2D> &p_button, int32_t p_id = -1, bool p_disabled = false,
                    const String &p_tooltip_text = String());
    // Counts positions, which are what get_button_id and get_button take as p_index; a button's id
    // is a separate number that the caller picks.
    int32_t get_button_count(int32_t p_column) const { return int32_t(at(p_column).buttons.size()); }
    int32_t get_button_id(int32_t p_column, int32_t p_index) const;
    Ref<Texture2D> get_button(int32_t p_column, int32_t p_index) const;
    // In multi-selection mode a selected cell also tells the tree's "multi_selected".
    void select(int32_t p_column);
    void deselect(int32_t p_column);
    bool is_selected(int32_t p_column) { return at(p_column).selected; }
    void set_collapsed(bool p_collapsed) { collapsed = p_collapsed; }
    bool is_collapsed() { return collapsed; }
    TreeItem *get_parent() const { return parent; }
    // The empty check is needed because front on an empty vector is undefined behaviour.
    TreeItem *get_first_child() const { return children.empty() ? nullptr : children.front(); }
    TreeItem *get_next() const;
    TreeItem *get_child(int32_t p_index);
    int32_t get_child_count() { return int32_t(children.size()); }
    TypedArray<TreeItem> get_children();
    void remove_child(TreeItem *p_child);
    Tree *get_tree() const { return tree; }

protected:
    static void _bind_methods() {}

private:
    // An id of -1 is the default, so several buttons may carry it and an id need not be unique.
    struct Button {
        Ref<Texture2D> icon;
        int32_t id = -1;
        bool disabled = false;
        String tooltip;
    };
    // A fresh cell is selectable but not editable, so a row takes no edits by its flags until
    // set_editable turns them on for that column.
    struct Cell {
        TreeCellMode mode = CELL_MODE_STRING;
        String text;
        Ref<Texture2D> icon;
        Variant metadata;
        bool selectable = true;
        bool editable = false;
        String tooltip;
        Color color;
        bool has_color = false;
        int alignment = 0;
        // Without set_range_config a cell reports the limits 0 and 100, a step of 1 and the value
        // 0.
        double min = 0, max = 100, step = 1, value = 0;
        bool expr = false;
        bool selected = false;
        std::vector<Button> buttons;
    };
    Cell &cell(int32_t p_column);
    const Cell &at(int32_t p_column) const;

    Tree *tree = nullptr;
    TreeItem *parent = nullptr;
    // Raw pointers in display order: the front is the first child. Destroying the vector does not
    // delete the rows it points to.
    std::vector<TreeItem *> children;
    std::vector<Cell> cells;
    bool collapsed = false;
};
} // namespace godot

// Placed after the class and outside the namespace, with the fully qualified name of the nested
// enum.
VARIANT_ENUM_CAST(godot::TreeItem::TreeCellMode);
