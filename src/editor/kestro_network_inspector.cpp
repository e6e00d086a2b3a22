/*
 * Builds the tab's controls in code and fills them from the reports handed to update_stats. An
 * accepted report replaces the records and the tree rows whole, while the user's selection is
 * carried over by object id. The records hold the numbers; a row shows rounded text and keeps the
 * id in its metadata, which _update_selection_label uses to get back to the record. Clearing
 * empties the tab until another report arrives, and choosing a window only emits window_changed
 * for a listener to act on.
 */
#include "src/editor/kestro_network_inspector.h"

#include <godot_cpp/classes/h_box_container.hpp>
#include <godot_cpp/classes/h_separator.hpp>
#include <godot_cpp/classes/tree_item.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cfloat>
#include <cmath>

using namespace godot;

namespace
{
const char *const kInitialTotals = "Total -- Sent: 0.00 B/s  Recv: 0.00 B/s";
constexpr int kColumns = 5;

// The game's values may be of any type: numbers convert, everything else is 0.
int32_t to_i32(const Variant &p_value)
{
    switch (p_value.get_type()) {
    case Variant::BOOL:
        return bool(p_value) ? 1 : 0;
    case Variant::INT:
        // Keeps the low 32 bits instead of clamping: 4294967297 becomes 1. The steps through
        // unsigned types make the wrap explicit.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(int64_t(p_value))));
    case Variant::FLOAT: {
        const double d = double(p_value);
        // The cast truncates toward zero, so the open bounds sit one past the int32 range:
        // 2147483647.9 still converts to 2147483647, while 2147483648.0, infinities and NaN give
        // 0.
        return std::isfinite(d) && d > -2147483649.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : 0;
    }
    default:
        return 0;
    }
}

double to_f64(const Variant &p_value)
{
    switch (p_value.get_type()) {
    case Variant::BOOL:
        return bool(p_value) ? 1.0 : 0.0;
    case Variant::INT:
        return static_cast<double>(int64_t(p_value));
    case Variant::FLOAT:
        return double(p_value);
    default:
        return 0.0;
    }
}

// Out-of-range doubles become infinities, as the hardware makes them, without the undefined cast.
float to_f32(double p_value)
{
    if (p_value > double(FLT_MAX)) {
        return INFINITY;
    }
    if (p_value < -double(FLT_MAX)) {
        return -INFINITY;
    }
    return static_cast<float>(p_value);
}

// Accepts an id or the object itself, so a report may carry either. 0 stands for no object, which
// is also the result for a null object or another type.
uint64_t to_object_id(const Variant &p_value)
{
    if (p_value.get_type() == Variant::INT) {
        return static_cast<uint64_t>(int64_t(p_value));
    }
    if (p_value.get_type() == Variant::OBJECT) {
        const Object *object = p_value;
        return object ? object->get_instance_id() : 0;
    }
    return 0;
}

String to_text(const Variant &p_value)
{
    switch (p_value.get_type()) {
    // Null is split off so that a missing path leaves the cell blank; stringify would put a
    // visible null text there.
    case Variant::NIL:
        return String();
    case Variant::STRING:
    case Variant::STRING_NAME:
    case Variant::NODE_PATH:
        return String(p_value);
    default:
        return p_value.stringify();
    }
}

// Rounds for display only. Sums are taken from the unrounded floats, so two rows of 0.4 both read
// 0 while their total of 0.8 reads 1.
String rate(float p_value) { return String::num(double(p_value), 0); }

Label *add_label(Control *p_parent, const String &p_text)
{
    Label *label = memnew(Label);
    label->set_text(p_text);
    p_parent->add_child(label);
    return label;
}
} // namespace

void KestroNetworkInspector::_bind_methods()
{
    ADD_SIGNAL(MethodInfo("window_changed", PropertyInfo(Variant::FLOAT, "seconds")));
    // These names are the ones the constructor passes to Callable; a rename on one side alone
    // leaves the signal without its handler.
    ClassDB::bind_method(D_METHOD("_on_clear_pressed"), &KestroNetworkInspector::_on_clear_pressed);
    ClassDB::bind_method(D_METHOD("_on_window_selected", "index"), &KestroNetworkInspector::_on_window_selected);
    ClassDB::bind_method(D_METHOD("_on_tree_multi_selected", "item", "column", "selected"),
                         &KestroNetworkInspector::_on_tree_multi_selected);
}

KestroNetworkInspector::KestroNetworkInspector()
{
    set_name("Kestro Network");

    HBoxContainer *header = memnew(HBoxContainer);
    add_child(header);
    player_label = add_label(header, "Player: --");
    rtt_label = add_label(header, "RTT: -- ms");
    rtt_label->set_h_size_flags(Control::SIZE_EXPAND_FILL);
    rtt_label->set_horizontal_alignment(HORIZONTAL_ALIGNMENT_CENTER);
    objects_label = add_label(header, "Objects: 0");
    send_label = add_label(header, "Send: 0");
    recv_label = add_label(header, "Recv: 0");
    add_label(header, "  Window:");
    window_selector = memnew(OptionButton);
    // The order of the items matters: item_selected delivers the index, which _on_window_selected
    // uses to look up the seconds in its own table.
    window_selector->add_item("0.5 s", 0);
    window_selector->add_item("1 s", 1);
    window_selector->add_item("2 s", 2);
    window_selector->select(1);
    window_selector->connect("item_selected", Callable(this, "_on_window_selected"));
    header->add_child(window_selector);
    clear_button = memnew(Button);
    clear_button->set_text("Clear");
    clear_button->connect("pressed", Callable(this, "_on_clear_pressed"));
    header->add_child(clear_button);

    add_child(memnew(HSeparator));

    object_tree = memnew(Tree);
    object_tree->set_columns(kColumns);
    object_tree->set_column_titles_visible(true);
    const char *const titles[kColumns] = {"Node Path", "Authority", "Words", "Sent B/s", "Recv B/s"};
    const int32_t ratios[kColumns] = {3, 2, 1, 1, 1};
    for (int32_t c = 0; c < kColumns; ++c) {
        object_tree->set_column_title(c, titles[c]);
        object_tree->set_column_expand_ratio(c, ratios[c]);
    }
    // Multi mode selects single cells, so one row can have several selected columns. update_stats
    // therefore saves a list of columns for a row, not just a flag.
    object_tree->set_select_mode(Tree::SELECT_MULTI);
    object_tree->set_v_size_flags(Control::SIZE_EXPAND_FILL);
    object_tree->connect("multi_selected", Callable(this, "_on_tree_multi_selected"));
    add_child(object_tree);

    add_child(memnew(HSeparator));

    HBoxContainer *footer = memnew(HBoxContainer);
    add_child(footer);
    totals_label = add_label(footer, kInitialTotals);
    totals_label->set_h_size_flags(Control::SIZE_EXPAND_FILL);
    selection_label = add_label(footer, "");

    reset_tree();
}

void KestroNetworkInspector::reset_labels()
{
    player_label->set_text("Player: --");
    rtt_label->set_text("RTT: -- ms");
    objects_label->set_text("Objects: 0");
    send_label->set_text("Send: 0");
    recv_label->set_text("Recv: 0");
    totals_label->set_text(kInitialTotals);
    selection_label->set_text("");
}

// Clearing frees the old items, so TreeItem pointers taken before this call are invalid after it.
// The item created on the empty tree becomes the root that update_stats hangs its rows from.
void KestroNetworkInspector::reset_tree()
{
    object_tree->clear();
    object_tree->create_item();
}

// Takes a positional array: player, master flag, round-trip time, object count, object list, then
// optional send and receive counts. Its shape is checked before anything is changed, so a rejected
// report leaves labels, records and rows as they were. After that, bad single values fall back to
// defaults instead of rejecting the report.
void KestroNetworkInspector::update_stats(const Array &p_data)
{
    // A malformed report is dropped whole: the rows of the last good one stay.
    if (p_data.size() < 5) {
        WARN_PRINT("[Kestro Godot] Network report with " + String::num_int64(p_data.size()) +
                   " elements ignored: at least 5 expected.");
        return;
    }
    const Variant &list_value = p_data[4];
    if (list_value.get_type() != Variant::ARRAY) {
        WARN_PRINT("[Kestro Godot] Network report ignored: its object list is a " +
                   Variant::get_type_name(list_value.get_type()) + ", not an array.");
        return;
    }
    const Array list = list_value;
    if (list.size() > MAX_OBJECTS) {
        WARN_PRINT("[Kestro Godot] Network report ignored: " + String::num_int64(list.size()) +
                   " objects, more than a game holds.");
        return;
    }

    const int32_t player = to_i32(p_data[0]);
    const bool master = p_data[1].booleanize();
    const float rtt = to_f32(to_f64(p_data[2]));
    const int32_t count = to_i32(p_data[3]);
    // The last two elements may be absent: a report of five elements shows 0 for both, one of six
    // shows 0 only for receives.
    const int32_t sends = p_data.size() >= 6 ? to_i32(p_data[5]) : 0;
    const int32_t receives = p_data.size() >= 7 ? to_i32(p_data[6]) : 0;

    player_label->set_text("Player: #" + String::num_int64(player) + (master ? " (Master)" : ""));
    rtt_label->set_text("RTT: " + rate(rtt) + " ms");
    objects_label->set_text("Objects: " + String::num_int64(count));
    send_label->set_text("Send: " + String::num_int64(sends));
    recv_label->set_text("Recv: " + String::num_int64(receives));

    // The two containers are cleared together because first_record holds positions in records; a
    // position left from the previous report could point past the end.
    records.clear();
    first_record.clear();
    records.reserve(size_t(list.size()));
    float sent_sum = 0.0f;
    float recv_sum = 0.0f;
    for (int64_t i = 0; i < list.size(); ++i) {
        const Variant &element = list[i];
        // An element that isn't a dictionary still yields a row, filled with the defaults below,
        // so the number of rows equals the length of the list.
        const Dictionary entry = element.get_type() == Variant::DICTIONARY ? Dictionary(element) : Dictionary();
        ObjectStats stats;
        stats.sync_root_id = to_object_id(entry.get("sync_root_id", 0));
        stats.path = to_text(entry.get("path", String()));
        stats.owner = to_i32(entry.get("owner", 0));
        stats.auth = entry.get("auth", false).booleanize();
        stats.words = to_i32(entry.get("words", 0));
        stats.sent_bps = to_f32(to_f64(entry.get("sent_bps", 0.0)));
        stats.recv_bps = to_f32(to_f64(entry.get("recv_bps", 0.0)));
        sent_sum += stats.sent_bps;
        recv_sum += stats.recv_bps;
        // The size before push_back is the position this record is about to get. emplace leaves an
        // existing key alone, so with a repeated id the first record stays the one looked up.
        first_record.emplace(stats.sync_root_id, records.size());
        records.push_back(std::move(stats));
    }

    // What the user selected, by object, so it survives the rebuild.
    std::unordered_map<uint64_t, std::vector<int32_t>> kept;
    // The selection has to be read before reset_tree frees these items. The loop visits a row
    // once, however many of its cells are selected, and the inner loop gathers the columns.
    for (TreeItem *item = object_tree->get_next_selected(nullptr); item; item = object_tree->get_next_selected(item)) {
        std::vector<int32_t> columns;
        for (int32_t c = 0; c < object_tree->get_columns(); ++c) {
            if (item->is_selected(c)) {
                columns.push_back(c);
            }
        }
        kept[to_object_id(item->get_meta("sync_root_id", 0))] = std::move(columns);
    }

    reset_tree();
    TreeItem *root = object_tree->get_root();
    for (const ObjectStats &stats : records) {
        TreeItem *item = object_tree->create_item(root);
        // Variant integers are signed, so the id is stored as int64; to_object_id casts it back to
        // the same 64 bits.
        item->set_meta("sync_root_id", static_cast<int64_t>(stats.sync_root_id));
        item->set_text(0, stats.path);
        item->set_text(1, stats.auth ? String("Local") : "Remote #" + String::num_int64(stats.owner));
        item->set_text(2, String::num_int64(stats.words));
        item->set_text(3, rate(stats.sent_bps));
        item->set_text(4, rate(stats.recv_bps));
        for (int32_t c = 2; c < kColumns; ++c) {
            item->set_text_alignment(c, HORIZONTAL_ALIGNMENT_RIGHT);
        }
        auto found = kept.find(stats.sync_root_id);
        if (found != kept.end() && !found->second.empty()) {
            // With signals blocked, restoring cells can't trigger _on_tree_multi_selected halfway
            // through the rebuild. The selection label is refreshed once, after the last row.
            object_tree->set_block_signals(true);
            for (int32_t c : found->second) {
                item->select(c);
            }
            object_tree->set_block_signals(false);
        }
    }

    totals_label->set_text("Total -- Sent: " + rate(sent_sum) + " B/s  Recv: " + rate(recv_sum) + " B/s");
    _update_selection_label();
}

// Adds up whole rows, not cells: a row sending 100 B/s with three selected cells adds 100, not
// 300. The rates come from records because the cell text is already rounded.
void KestroNetworkInspector::_update_selection_label()
{
    TreeItem *item = object_tree->get_next_selected(nullptr);
    if (!item) {
        selection_label->set_text("");
        return;
    }
    float sent_sum = 0.0f;
    float recv_sum = 0.0f;
    for (; item; item = object_tree->get_next_selected(item)) {
        auto found = first_record.find(to_object_id(item->get_meta("sync_root_id", 0)));
        if (found != first_record.end()) {
            sent_sum += records[found->second].sent_bps;
            recv_sum += records[found->second].recv_bps;
        }
    }
    selection_label->set_text("Sel -- Sent: " + rate(sent_sum) + " B/s  Recv: " + rate(recv_sum) + " B/s");
}

// The records go along with the rows, so a later selection can't be matched to old numbers. The
// chosen window stays as it is, and no signal is sent.
void KestroNetworkInspector::_on_clear_pressed()
{
    reset_tree();
    records.clear();
    first_record.clear();
    reset_labels();
}

void KestroNetworkInspector::_on_window_selected(int32_t p_index)
{
    static const double windows[3] = {0.5, 1.0, 2.0};
    // As unsigned, -1 becomes 4294967295, so this one comparison rejects negative indices as well
    // as those above 2.
    if (static_cast<uint32_t>(p_index) > 2) {
        return;
    }
    emit_signal("window_changed", windows[p_index]);
}

// The signal reports one cell at a time; its arguments are ignored because the sum is taken afresh
// over the current selection.
void KestroNetworkInspector::_on_tree_multi_selected(Object *, int32_t, bool) { _update_selection_label(); }
