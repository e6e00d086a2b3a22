// The dock's rows: each entry checked against the live scene, with the cells the dock turns into actions.
#include "src/editor/kestro_replication_editor.h"

#include "src/kestro_replicator.h"

#include <godot_cpp/variant/array.hpp>

using namespace godot;

namespace
{
// Two ranges are needed because PACKED_STRING_ARRAY lies between them in Variant's type order.
// Byte arrays, which come before the first range, are excluded as well; the second range also
// takes in color arrays.
bool is_packed_array(int32_t p_type)
{
    return (p_type >= Variant::PACKED_INT32_ARRAY && p_type <= Variant::PACKED_FLOAT64_ARRAY) ||
           (p_type >= Variant::PACKED_VECTOR2_ARRAY && p_type <= Variant::PACKED_VECTOR4_ARRAY);
}

// The array's elements fill the placeholders in order. The empty default suits texts that have
// none.
String warning(const char *p_text, const Array &p_arguments = Array()) { return String(p_text) % p_arguments; }

// A value outside the listed cases reads as "None" instead of failing, so a row can still be drawn
// for it. compression_text does the same with "Default".
const char *interpolate_text(int32_t p_value)
{
    switch (p_value) {
    case KestroReplicationConfig::INTERPOLATE_LERP:
        return "Interpolate";
    case KestroReplicationConfig::INTERPOLATE_ANGLE:
        return "Interpolate Angle";
    default:
        return "None";
    }
}

const char *compression_text(int32_t p_value)
{
    switch (p_value) {
    case COMPRESSION_HIGH:
        return "High";
    case COMPRESSION_MEDIUM:
        return "Medium";
    case COMPRESSION_LOW:
        return "Low";
    case COMPRESSION_UNCOMPRESSED:
        return "Uncompressed";
    default:
        return "Default";
    }
}
} // namespace

// Resolves the entry against the live scene first, keeps the reason if that fails, and then fills
// six cells: path, capacity, interpolation, compression, interface tag and removal. The tree must
// already have a root item; without one the new item would itself become the root, and
// _update_value, which walks the root's children, would miss it.
void KestroReplicationEditor::_build_property_row(int32_t p_index, const NodePath &p_path)
{
    const String text = p_path;
    TreeItem *item = tree->create_item(tree->get_root());
    for (int32_t c = 0; c < 6; ++c) {
        item->set_selectable(c, false);
    }
    item->set_text(0, text);
    // This index ties the row to its configuration entry. Inserting or removing an earlier entry
    // shifts the indexes, so the rows have to be rebuilt afterwards.
    item->set_metadata(0, p_index);

    Node *root = nullptr;
    if (replicator && !replicator->get_root_path().is_empty()) {
        root = replicator->get_node<Node>(replicator->get_root_path());
    }
    // Splits at the first colon only: "Body:position:x" gives node "Body" and property
    // "position:x", ":position" gives an empty node part, and text without a colon is all node
    // path.
    const int64_t colon = text.find(":");
    const String node_part = colon < 0 ? text : text.substr(0, colon);
    const String property = colon < 0 ? String() : text.substr(colon + 1);

    Ref<Texture2D> icon = _node_icon(root);
    String problem;
    bool node_found = false;
    bool type_found = false;
    int32_t type = Variant::NIL;
    if (!root) {
        problem = warning("Root node could not be resolved. Try refreshing the Kestro Replication panel.");
    } else {
        Node *node = node_part.is_empty() ? root : root->get_node_or_null(NodePath(node_part));
        if (!node) {
            Array arguments;
            arguments.push_back(node_part);
            problem = warning("Child node could not be resolved by path \"%s\".", arguments);
        } else {
            node_found = true;
            // A resolved row shows the short node name. An unresolved one keeps the full stored
            // path, so the user can see which path failed.
            item->set_text(0, String(node->get_name()) + ":" + property);
            icon = _node_icon(node);
            if (!property.is_empty()) {
                type_found = KestroReplicator::find_property_type(node, property, type);
                // A missing property has to be ruled out before the type is looked at. The type
                // starts as NIL, so testing NIL first would report a missing property as
                // dynamically typed.
                if (!type_found) {
                    Array arguments;
                    arguments.push_back(property);
                    arguments.push_back(String(node->get_name()));
                    problem = warning("Property \"%s\" could not be found within node \"%s\"", arguments);
                } else if (type == Variant::NIL) {
                    problem = warning("Dynamically typed variables are not supported by KestroSerializer.");
                } else if (!KestroReplicationConfig::is_type_replicable(type)) {
                    Array arguments;
                    arguments.push_back(Variant::get_type_name(static_cast<Variant::Type>(type)));
                    problem = warning("Property type \"%s\" not supported by KestroSerializer.", arguments);
                }
            }
        }
    }

    const int32_t stored_capacity = config.is_valid() ? config->get_property_max_array_capacity(p_index) : 0;
    bool capacity_editable = false;
    if (node_found) {
        // A stored capacity above 0 keeps the cell editable even when the type is not one of the
        // packed arrays tested here. If the node is missing, the cell is read-only whatever is
        // stored.
        capacity_editable = (type_found && is_packed_array(type)) || stored_capacity > 0;
    }

    // A capacity of 0 replicates nothing: the row says so instead of showing a default that is not stored.
    const bool no_capacity = capacity_editable && stored_capacity <= 0;
    // An earlier problem takes precedence, since a row shows a single message.
    if (no_capacity && problem.is_empty()) {
        problem = "Capacity is 0: the array is not replicated. Set a capacity from 1 to 256.";
    }
    if (problem.is_empty()) {
        item->set_icon(0, icon);
    } else {
        item->set_icon(0, _editor_icon("StatusWarning"));
        item->set_tooltip_text(0, problem);
        item->set_custom_color(0, Color(1.0f, 0.6f, 0.6f, 1.0f));
    }

    item->set_text_alignment(1, HORIZONTAL_ALIGNMENT_CENTER);
    if (capacity_editable) {
        item->set_cell_mode(1, TreeItem::CELL_MODE_RANGE);
        // The limits come before the value because set_range clamps to them. A stored 64 gets the
        // range 1 to 256; a stored 0 needs a lower limit of 0, or the cell would show 1, which is
        // not stored.
        item->set_range_config(1, no_capacity ? 0 : 1, 256, 1, false);
        item->set_range(1, no_capacity ? 0 : stored_capacity);
        item->set_editable(1, true);
        item->set_tooltip_text(1, "Maximum number of array elements to replicate (1-256).");
    } else {
        item->set_cell_mode(1, TreeItem::CELL_MODE_STRING);
        item->set_text(1, "-");
        item->set_editable(1, false);
        item->set_tooltip_text(1, "Capacity only applies to Typed Array and Packed Array types.");
    }

    item->set_cell_mode(2, TreeItem::CELL_MODE_STRING);
    item->set_editable(2, false);
    item->set_text(2, interpolate_text(config.is_valid() ? config->get_property_interpolate(p_index) : 0));
    // None of the row's buttons is given an id of its own, so a press handler has to tell them
    // apart by column: 2, 3 or 5.
    item->add_button(2, _editor_icon("GuiOptionArrow"), -1, false, String());
    item->set_tooltip_text(2, "Per-property interpolation: lerp for FLOAT/Vector2/Vector3/Quaternion; time-gated "
                              "discrete snap (at object_interpolation_time / 2) for other types.");

    item->set_cell_mode(3, TreeItem::CELL_MODE_STRING);
    item->set_editable(3, false);
    item->set_text(3, compression_text(config.is_valid() ? config->get_property_compression(p_index) : 0));
    item->add_button(3, _editor_icon("GuiOptionArrow"), -1, false, String());
    item->set_tooltip_text(3, "Per-property compression: quantized-based compression for float-based Variant types, "
                              "true compression for Quaternions");

    item->set_cell_mode(4, TreeItem::CELL_MODE_STRING);
    item->set_text(4, config.is_valid() ? config->get_property_interface_tag(p_index) : String());
    // Unlike the two cells before it, the tag is edited in place as text.
    item->set_editable(4, true);
    item->set_tooltip_text(4, "Comma-separated interface names for schema export.");

    item->add_button(5, _editor_icon("Remove"));
}

// Changes a single cell in place, without a rebuild. The first row whose metadata equals p_index
// ends the search; an unknown index or a tree without a root leaves everything as it is. Only the
// number changes: the icon, tooltip and range limits stay as _build_property_row set them.
void KestroReplicationEditor::_update_value(int32_t p_index, int32_t p_column, int32_t p_value)
{
    TreeItem *root = tree->get_root();
    for (TreeItem *item = root ? root->get_first_child() : nullptr; item; item = item->get_next()) {
        if (int64_t(item->get_metadata(0)) == p_index) {
            if (p_column == 1) {
                item->set_range(1, p_value);
            }
            return;
        }
    }
}
