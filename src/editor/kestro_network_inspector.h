#pragma once

#include <godot_cpp/classes/button.hpp>
#include <godot_cpp/classes/label.hpp>
#include <godot_cpp/classes/option_button.hpp>
#include <godot_cpp/classes/tree.hpp>
#include <godot_cpp/classes/v_box_container.hpp>

#include <unordered_map>
#include <vector>

// One debugger tab per running game: the game's last traffic report, one row per networked object,
// with totals over all rows and over the selected ones.
class KestroNetworkInspector : public godot::VBoxContainer
{
    GDCLASS(KestroNetworkInspector, godot::VBoxContainer)

public:
    struct ObjectStats {
        uint64_t sync_root_id = 0;
        godot::String path;
        int32_t owner = 0;
        bool auth = false;
        int32_t words = 0;
        float sent_bps = 0.0f;
        float recv_bps = 0.0f;
    };

    // A game holds at most this many networked objects; a longer list is not a report of one.
    static constexpr int64_t MAX_OBJECTS = 65536;

    KestroNetworkInspector();

    void update_stats(const godot::Array &p_data);
    void _update_selection_label();
    void _on_clear_pressed();
    void _on_window_selected(int32_t p_index);
    void _on_tree_multi_selected(godot::Object *p_item, int32_t p_column, bool p_selected);

    const std::vector<ObjectStats> &get_records() const { return records; }
    godot::Label *get_player_label() const { return player_label; }
    godot::Label *get_rtt_label() const { return rtt_label; }
    godot::Label *get_objects_label() const { return objects_label; }
    godot::Label *get_send_label() const { return send_label; }
    godot::Label *get_recv_label() const { return recv_label; }
    godot::OptionButton *get_window_selector() const { return window_selector; }
    godot::Button *get_clear_button() const { return clear_button; }
    godot::Tree *get_object_tree() const { return object_tree; }
    godot::Label *get_totals_label() const { return totals_label; }
    godot::Label *get_selection_label() const { return selection_label; }

protected:
    static void _bind_methods();

private:
    void reset_labels();
    void reset_tree();

    godot::Label *player_label = nullptr;
    godot::Label *rtt_label = nullptr;
    godot::Label *objects_label = nullptr;
    godot::Label *send_label = nullptr;
    godot::Label *recv_label = nullptr;
    godot::OptionButton *window_selector = nullptr;
    godot::Button *clear_button = nullptr;
    godot::Tree *object_tree = nullptr;
    godot::Label *totals_label = nullptr;
    godot::Label *selection_label = nullptr;
    std::vector<ObjectStats> records;
    // The first record of each identifier, so selection totals stay linear in the selected rows.
    std::unordered_map<uint64_t, size_t> first_record;
};
