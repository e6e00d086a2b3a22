#pragma once

#include <godot_cpp/classes/button.hpp>

#include <vector>

namespace godot
{
// Stand-in: a drop-down of labelled items as data; a test picks an item as a user does.
class OptionButton : public Button
{
    GDCLASS(OptionButton, Button)

public:
    void add_item(const String &p_label, int32_t p_id = -1);
    int32_t get_item_count() const { return int32_t(items.size()); }
    String get_item_text(int32_t p_idx) const;
    int32_t get_item_id(int32_t p_idx) const;
    void select(int32_t p_idx);
    int32_t get_selected() const { return selected; }
    // Stand-in: the user picks the item at this index ("item_selected" follows).
    void _standin_pick(int32_t p_idx);

protected:
    static void _bind_methods();

private:
    struct Item {
        String label;
        int32_t id = -1;
    };
    std::vector<Item> items;
    int32_t selected = -1;
};
} // namespace godot
