#pragma once

#include <godot_cpp/classes/control.hpp>
#include <godot_cpp/classes/tree_item.hpp>
#include <godot_cpp/variant/rect2.hpp>

#include <vector>

namespace godot
{
// Stand-in: a table of rows as data, with helpers that do what a user's edit, click or selection does.
class Tree : public Control
{
    GDCLASS(Tree, Control)

public:
    enum SelectMode { SELECT_SINGLE = 0, SELECT_ROW = 1, SELECT_MULTI = 2 };

    // The root is a raw pointer, so destroying the members alone would free no row.
    ~Tree() override;

    TreeItem *create_item(TreeItem *p_parent = nullptr, int32_t p_index = -1);
    TreeItem *get_root() const { return root; }
    void clear();
    void set_hide_root(bool p_hide) { hide_root = p_hide; }
    bool is_root_hidden() const { return hide_root; }
    void set_columns(int32_t p_amount);
    int32_t get_columns() const { return int32_t(columns.size()); }
    void set_column_titles_visible(bool p_visible) { titles_visible = p_visible; }
    bool are_column_titles_visible() const { return titles_visible; }
    void set_column_title(int32_t p_column, const String &p_title);
    String get_column_title(int32_t p_column) const;
    void set_column_expand(int32_t p_column, bool p_expand);
    bool is_column_expanding(int32_t p_column) const;
    void set_column_expand_ratio(int32_t p_column, int32_t p_ratio);
    int32_t get_column_expand_ratio(int32_t p_column) const;
    // In tree order after p_from (from the root when null): the next row with a selected cell.
    TreeItem *get_next_selected(TreeItem *p_from);
    void set_column_custom_minimum_width(int32_t p_column, int32_t p_min_width);
    int32_t _standin_column_minimum_width(int32_t p_column) const;
    void set_select_mode(SelectMode p_mode) { select_mode = p_mode; }
    SelectMode get_select_mode() const { return select_mode; }
    // Goes through live because the field holds an id, not a pointer that could dangle once the
    // row is deleted.
    TreeItem *get_edited() const { return live(edited); }
    int32_t get_edited_column() const { return edited_column; }
    TreeItem *get_selected() const { return live(selected); }
    int32_t get_selected_column() const { return selected_column; }
    // The arguments are ignored: any row, column or button gets position (10, 20) and size (30,
    // 40), so the far corner is (40, 60).
    Rect2 get_item_area_rect(TreeItem *, int32_t = -1, int32_t = -1) const { return Rect2(10, 20, 30, 40); }

    // Stand-in helpers.
    void _standin_edit_text(TreeItem *p_item, int32_t p_column, const String &p_text);
    void _standin_edit_range(TreeItem *p_item, int32_t p_column, double p_value);
    void _standin_click_button(TreeItem *p_item, int32_t p_column, int32_t p_index, int32_t p_mouse_button = 1);
    void _standin_select(TreeItem *p_item, int32_t p_column = 0);
    void _standin_activate(TreeItem *p_item);
    // A user's click in multi-selection mode: the cell's selection changes, "multi_selected" follows.
    void _standin_multi_select(TreeItem *p_item, int32_t p_column, bool p_selected);
    // Rows below the root in depth-first order.
    std::vector<TreeItem *> _standin_rows() const;

protected:
    static void _bind_methods();

private:
    // Opens the private bookkeeping, such as cell_selected and forget, to the rows' own code.
    friend class TreeItem;
    struct Column {
        String title;
        bool expand = true;
        int32_t min_width = 0;
        int32_t ratio = 1;
    };
    void cell_selected(TreeItem *p_item, int32_t p_column);
    TreeItem *live(uint64_t p_id) const;
    void forget(TreeItem *p_item);

    TreeItem *root = nullptr;
    // Starts with one default column, so get_columns answers 1 before set_columns is called.
    std::vector<Column> columns{Column{}};
    bool hide_root = false;
    bool titles_visible = false;
    SelectMode select_mode = SELECT_SINGLE;
    // Starts at 0 with column -1, as the selection below does, so no cell is recorded yet.
    uint64_t edited = 0;
    int32_t edited_column = -1;
    uint64_t selected = 0;
    int32_t selected_column = -1;
};
} // namespace godot

// Has to follow the class, since a nested enum can only be named once its enclosing class is
// defined.
VARIANT_ENUM_CAST(godot::Tree::SelectMode);
