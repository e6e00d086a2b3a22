// The interest area's debug drawing: a mesh on the plane in 3D, canvas rectangles and labels in 2D.
#include "src/kestro_interest_area.h"

#include "src/kestro_project_settings.h"

#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/immediate_mesh.hpp>
#include <godot_cpp/classes/mesh_instance3d.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/rendering_server.hpp>
#include <godot_cpp/classes/standard_material3d.hpp>
#include <godot_cpp/classes/text_server.hpp>
#include <godot_cpp/classes/theme_db.hpp>

#include <cmath>
#include <vector>

using namespace godot;

namespace
{
// A cell's key unpacked into grid coordinates. The key stays alongside for the labels, and fill is
// set last, once the greatest distance is known.
struct DrawnCell {
    int32_t a = 0;
    int32_t b = 0;
    uint64_t key = 0;
    uint8_t value = 0;
    Color fill;
};

const Color BORDER_COLOR(1.0f, 1.0f, 1.0f, 0.6f);
const Color LABEL_COLOR(1.0f, 1.0f, 1.0f, 0.8f);
} // namespace

// The node is held by instance id, so one already freed elsewhere resolves to null instead of a
// dangling pointer. queue_free only takes effect later; clearing the id at once makes the next
// _ensure_debug_node create a new node rather than return the dying one.
void KestroInterestArea::_free_debug_node()
{
    if (_debug_node_id != 0) {
        if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(_debug_node_id))) {
            node->queue_free();
        }
    }
    _debug_node_id = 0;
}

// Returns the node of the remembered id while it exists and otherwise creates one for the present
// orientation. An id whose node is gone falls through to creation.
Node *KestroInterestArea::_ensure_debug_node()
{
    if (_debug_node_id != 0) {
        if (Object *existing = ObjectDB::get_instance(_debug_node_id)) {
            return Object::cast_to<Node>(existing); // of the wrong kind it is not drawn into
        }
    }
    Node *node = nullptr;
    if (orientation == ORIENTATION_2D) {
        Node2D *flat = memnew(Node2D);
        // Top level detaches the node from any parent transform, so coordinates computed from cell
        // indices count as global ones. The 3D branch does the same.
        flat->set_as_top_level(true);
        node = flat;
    } else {
        MeshInstance3D *mesh_instance = memnew(MeshInstance3D);
        Ref<ImmediateMesh> mesh;
        mesh.instantiate();
        mesh_instance->set_mesh(mesh);
        Ref<StandardMaterial3D> material;
        material.instantiate();
        // The colours given per vertex appear only because albedo is taken from them, and their
        // alpha only with transparency on. Without culling, the plane is visible from both sides.
        material->set_shading_mode(BaseMaterial3D::SHADING_MODE_UNSHADED);
        material->set_flag(BaseMaterial3D::FLAG_ALBEDO_FROM_VERTEX_COLOR, true);
        material->set_transparency(BaseMaterial3D::TRANSPARENCY_ALPHA);
        material->set_cull_mode(BaseMaterial3D::CULL_DISABLED);
        mesh_instance->set_material_override(material);
        mesh_instance->set_as_top_level(true);
        node = mesh_instance;
    }
    // From here on the tree owns the node and frees it along with the area; only its id is kept.
    add_child(node);
    _debug_node_id = node->get_instance_id();
    return node;
}

void KestroInterestArea::_draw_debug()
{
    const double cell_size = KestroProjectSettings::get_cell_size();
    // NO_CELL means that no centre has been computed since the last reset. The test for empty
    // cells also matters to the 3D path, where ending an ImmediateMesh surface without vertices is
    // an error.
    if (!debug_draw || !is_inside_tree() || _last_cell[0] == NO_CELL || _last_cell[1] == NO_CELL || _cells.empty() ||
        !(cell_size > 0.0)) {
        return;
    }
    Node *node = _ensure_debug_node();
    if (!node) {
        return;
    }
    if (orientation == ORIENTATION_2D) {
        _draw_debug_2d(node, cell_size);
    } else {
        _draw_debug_3d(node, cell_size);
    }
}

namespace
{
// Colours cells by distance from the centre, scaled so that the farthest one samples the gradient
// at 1. With a farthest distance of 5, a cell 3 across and 4 down samples at 1.0 and the centre at
// 0. The gradient reference is passed by value, so filling in the default leaves the area's own
// property null.
std::vector<DrawnCell> colour_cells(const KestroInterestArea::CellMap &p_cells, const int64_t p_centre[2], Ref<Gradient> p_gradient)
{
    if (p_gradient.is_null()) {
        p_gradient.instantiate();
        p_gradient->set_color(0, Color(1.0f, 1.0f, 1.0f, 0.35f));
        p_gradient->set_color(1, Color(0.25f, 0.25f, 0.25f, 0.35f));
    }
    // Distances relative to the centre's low 32 bits, as the keys carry them.
    const auto cx = static_cast<int32_t>(static_cast<uint32_t>(p_centre[0]));
    // The narrowing keeps the sign of small coordinates, -3 staying -3, and wraps large ones: 2^32
    // + 5 becomes 5.
    const auto cy = static_cast<int32_t>(static_cast<uint32_t>(p_centre[1]));
    std::vector<DrawnCell> cells;
    cells.reserve(p_cells.size());
    std::vector<double> distances;
    distances.reserve(p_cells.size());
    double maxd = 0.0;
    for (const auto &[key, value] : p_cells) {
        DrawnCell cell;
        kestro_interest::decode_key(key, cell.a, cell.b);
        cell.key = key;
        cell.value = value;
        // Subtracting as doubles avoids the int32_t overflow that cells at opposite ends of the
        // range would cause.
        const double da = static_cast<double>(cell.a) - cx;
        const double db = static_cast<double>(cell.b) - cy;
        const double distance = std::sqrt(da * da + db * db);
        maxd = std::max(maxd, distance);
        cells.push_back(cell);
        distances.push_back(distance);
    }
    // With the centre as the only cell the greatest distance is 0; dividing by 1 instead gives the
    // first colour rather than a NaN.
    if (maxd < 1e-6) {
        maxd = 1.0;
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i].fill = p_gradient->sample(static_cast<float>(distances[i] / maxd));
    }
    return cells;
}
} // namespace

void KestroInterestArea::_draw_debug_3d(Node *p_node, double p_cell_size)
{
    auto *mesh_instance = Object::cast_to<MeshInstance3D>(p_node);
    if (!mesh_instance) {
        return;
    }
    Ref<ImmediateMesh> mesh = mesh_instance->get_mesh();
    if (mesh.is_null()) {
        return;
    }
    const auto *target = Object::cast_to<Node3D>(get_node_or_null(target_path));
    const Vector3 origin = target ? target->get_global_transform().origin : Vector3();
    const bool xz = orientation == ORIENTATION_3D_XZ;
    // The drawing lies at the target's height on the axis across the plane, raised a little so it
    // does not coincide with a surface there. Without a 3D target the height is taken from the
    // origin.
    const double h = (xz ? origin.y : origin.z) + 0.05;
    // Maps plane coordinates and height to world axes: (u, v, h) becomes (u, h, v) on XZ and (u,
    // v, h) on XY.
    auto point = [xz](double p_u, double p_v, double p_h) {
        return xz ? Vector3(static_cast<real_t>(p_u), static_cast<real_t>(p_h), static_cast<real_t>(p_v))
                  : Vector3(static_cast<real_t>(p_u), static_cast<real_t>(p_v), static_cast<real_t>(p_h));
    };

    const std::vector<DrawnCell> cells = colour_cells(_cells, _last_cell, debug_gradient);
    // Surfaces add up in the mesh, so the previous drawing has to go first.
    mesh->clear_surfaces();
    mesh->surface_begin(Mesh::PRIMITIVE_TRIANGLES);
    for (const DrawnCell &cell : cells) {
        // A cell's index times the cell size is its lower edge, also below zero: index -2 at size
        // 10 spans -20 to -10.
        const double x0 = cell.a * p_cell_size;
        const double x1 = x0 + p_cell_size;
        const double y0 = cell.b * p_cell_size;
        const double y1 = y0 + p_cell_size;
        mesh->surface_set_color(cell.fill);
        mesh->surface_add_vertex(point(x0, y0, h));
        mesh->surface_add_vertex(point(x1, y0, h));
        mesh->surface_add_vertex(point(x1, y1, h));
        mesh->surface_add_vertex(point(x0, y0, h));
        mesh->surface_add_vertex(point(x1, y1, h));
        mesh->surface_add_vertex(point(x0, y1, h));
    }
    mesh->surface_end();
    mesh->surface_begin(Mesh::PRIMITIVE_LINES);
    // The colour has to be given again for this new surface; set once, it then holds for all the
    // border vertices.
    mesh->surface_set_color(BORDER_COLOR);
    const double line_h = h + 0.02;
    for (const DrawnCell &cell : cells) {
        const double x0 = cell.a * p_cell_size;
        const double x1 = x0 + p_cell_size;
        const double y0 = cell.b * p_cell_size;
        const double y1 = y0 + p_cell_size;
        // PRIMITIVE_LINES reads vertices in pairs, so the four edges take eight vertices and each
        // corner occurs twice.
        mesh->surface_add_vertex(point(x0, y0, line_h));
        mesh->surface_add_vertex(point(x1, y0, line_h));
        mesh->surface_add_vertex(point(x1, y0, line_h));
        mesh->surface_add_vertex(point(x1, y1, line_h));
        mesh->surface_add_vertex(point(x1, y1, line_h));
        mesh->surface_add_vertex(point(x0, y1, line_h));
        mesh->surface_add_vertex(point(x0, y1, line_h));
        mesh->surface_add_vertex(point(x0, y0, line_h));
    }
    mesh->surface_end();
}

// Writes commands straight into the node's canvas item, so the old ones are cleared first. Later
// commands cover earlier ones, hence the separate passes: fills, then borders, then labels.
void KestroInterestArea::_draw_debug_2d(Node *p_node, double p_cell_size)
{
    auto *canvas = Object::cast_to<Node2D>(p_node);
    if (!canvas) {
        return;
    }
    RenderingServer *server = RenderingServer::get_singleton();
    const RID item = canvas->get_canvas_item();
    server->canvas_item_clear(item);

    const std::vector<DrawnCell> cells = colour_cells(_cells, _last_cell, debug_gradient);
    const auto size = static_cast<real_t>(p_cell_size);
    for (const DrawnCell &cell : cells) {
        server->canvas_item_add_rect(item, Rect2(static_cast<real_t>(cell.a * p_cell_size), static_cast<real_t>(cell.b * p_cell_size), size, size),
                                     cell.fill, false);
    }
    for (const DrawnCell &cell : cells) {
        const double x0 = cell.a * p_cell_size;
        const double y0 = cell.b * p_cell_size;
        const double x1 = x0 + p_cell_size;
        const double y1 = y0 + p_cell_size;
        // Each border is a strip one unit wide centred on the edge: an edge at 64 is covered from
        // 63.5 to 64.5. Neighbours draw their common edge twice, which makes it more opaque than
        // the outer rim.
        server->canvas_item_add_rect(item, Rect2(real_t(x0), real_t(y0 - 0.5), size, 1), BORDER_COLOR, false);
        server->canvas_item_add_rect(item, Rect2(real_t(x0 - 0.5), real_t(y0), 1, size), BORDER_COLOR, false);
        server->canvas_item_add_rect(item, Rect2(real_t(x0), real_t(y1 - 0.5), size, 1), BORDER_COLOR, false);
        server->canvas_item_add_rect(item, Rect2(real_t(x1 - 0.5), real_t(y0), 1, size), BORDER_COLOR, false);
    }

    if (debug_labels == LABEL_NONE) {
        return;
    }
    Ref<Font> font = ThemeDB::get_singleton()->get_fallback_font();
    if (font.is_null()) {
        return;
    }
    const BitField<TextServer::JustificationFlag> justification(
        static_cast<int64_t>(TextServer::JUSTIFICATION_KASHIDA | TextServer::JUSTIFICATION_WORD_BOUND));
    for (const DrawnCell &cell : cells) {
        String text = String::num_int64(cell.value);
        if (debug_labels == LABEL_CELL_AND_PRIORITY) {
            // Gives key(value), such as 42(3). The key is printed as a signed number, so one with
            // its top bit set appears negative.
            text = String::num_int64(static_cast<int64_t>(cell.key)) + "(" + text + ")";
        }
        const Vector2 s = font->get_string_size(text, HORIZONTAL_ALIGNMENT_CENTER, -1, 10, justification, TextServer::DIRECTION_AUTO,
                                                TextServer::ORIENTATION_HORIZONTAL);
        const double x0 = cell.a * p_cell_size;
        const double y0 = cell.b * p_cell_size;
        // With no width given, the alignment has nothing to centre in, so half the text width is
        // subtracted here. The y coordinate is the baseline, hence the shift down by a quarter of
        // the height: in a cell of size 64 at the origin, a text of 20 by 12 starts at (22, 35).
        const Vector2 at(static_cast<real_t>(x0 + p_cell_size / 2 - s.x / 2), static_cast<real_t>(y0 + p_cell_size / 2 + s.y / 4));
        font->draw_string(item, at, text, HORIZONTAL_ALIGNMENT_CENTER, -1, 10, LABEL_COLOR, justification,
                          TextServer::DIRECTION_AUTO, TextServer::ORIENTATION_HORIZONTAL);
    }
}
