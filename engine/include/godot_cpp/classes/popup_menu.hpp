/*
 * Keeps menu items in the order they were added. The getters address an item by its index, while a
 * pick is reported by the item's id, so a handler of the signal receives an id and not a position.
 */
#pragma once

#include <godot_cpp/classes/popup.hpp>

#include <vector>

namespace godot
{
class PopupMenu : public Popup
{
    GDCLASS(PopupMenu, Popup)

public:
    void add_item(const String &p_label, int32_t p_id = -1, int32_t = 0)
    {
        // The size is read before the push, so a negative id becomes the item's own index: the
        // third item added with -1 gets id 2.
        items.push_back(Item{p_label, p_id < 0 ? int32_t(items.size()) : p_id});
    }
    int32_t get_item_count() const { return int32_t(items.size()); }
    String get_item_text(int32_t p_index) const { return valid(p_index) ? items[size_t(p_index)].text : String(); }
    int32_t get_item_id(int32_t p_index) const { return valid(p_index) ? items[size_t(p_index)].id : -1; }
    void clear(bool = false) { items.clear(); }
    // Stand-in: the user picks the item with this id; the menu closes first, as the engine's does.
    void _standin_choose(int32_t p_id)
    {
        hide();
        emit_signal("id_pressed", p_id);
    }

protected:
    static void _bind_methods();

private:
    struct Item {
        String text;
        int32_t id = 0;
    };
    bool valid(int32_t p_index) const { return p_index >= 0 && size_t(p_index) < items.size(); }
    std::vector<Item> items;
};
} // namespace godot
