// Drawing for the stand-in: gradients, recorded immediate meshes and materials, the canvas part of
// the rendering server and a fallback font with fixed metrics.
#include "internal.hpp"

#include <godot_cpp/classes/canvas_item.hpp>
#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/geometry_instance3d.hpp>
#include <godot_cpp/classes/gradient.hpp>
#include <godot_cpp/classes/immediate_mesh.hpp>
#include <godot_cpp/classes/mesh_instance3d.hpp>
#include <godot_cpp/classes/rendering_server.hpp>
#include <godot_cpp/classes/standard_material3d.hpp>
#include <godot_cpp/classes/text_server.hpp>
#include <godot_cpp/classes/theme_db.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <algorithm>

namespace godot
{
// ---- CanvasItem ----

RID CanvasItem::get_canvas_item() const
{
    // The handle is made on the first request and kept, so later calls draw on the same item.
    if (!canvas_item.is_valid()) {
        canvas_item = RenderingServer::get_singleton()->_standin_new_canvas_item();
    }
    return canvas_item;
}

// ---- RenderingServer ----

RenderingServer *RenderingServer::get_singleton()
{
    static RenderingServer server;
    return &server;
}

// Ids count upwards, and reset_rendering leaves the counter alone, so a handle kept across a reset
// does not come back as another item's.
RID RenderingServer::_standin_new_canvas_item() { return RID::_standin_from_id(next_item++); }

void RenderingServer::canvas_item_clear(const RID &p_item)
{
    CanvasItemRecord &record = canvas_items[p_item.get_id()];
    // Only the commands go; the count of clears keeps growing, which tells a cleared and redrawn
    // item from one drawn once.
    record.commands.clear();
    ++record.clears;
}

void RenderingServer::canvas_item_add_rect(const RID &p_item, const Rect2 &p_rect, const Color &p_color, bool p_antialiased)
{
    // Nothing is painted: the call becomes a command, recorded through the same _standin_record
    // that Font::draw_string uses.
    CanvasCommand command;
    command.kind = CanvasCommand::RECT;
    command.rect = p_rect;
    command.color = p_color;
    command.antialiased = p_antialiased;
    _standin_record(p_item, command);
}

// ---- Font and ThemeDB ----

Vector2 Font::get_string_size(const String &p_text, HorizontalAlignment, float, int32_t p_font_size,
                              BitField<TextServer::JustificationFlag>, TextServer::Direction, TextServer::Orientation) const
{
    // Each character is half the font size wide and the height is the font size: four characters
    // at size 16 measure 0.5 * 16 * 4 = 32 by 16. Alignment, width and the other layout arguments
    // have no effect.
    return Vector2(0.5f * static_cast<float>(p_font_size) * static_cast<float>(p_text.length()), static_cast<float>(p_font_size));
}

void Font::draw_string(const RID &p_canvas_item, const Vector2 &p_pos, const String &p_text, HorizontalAlignment p_alignment,
                       float p_width, int32_t p_font_size, const Color &p_modulate,
                       BitField<TextServer::JustificationFlag> p_justification_flags, TextServer::Direction p_direction,
                       TextServer::Orientation p_orientation) const
{
    // Layout arguments are stored as passed and not applied, so the position is the caller's own,
    // without any shift for alignment or width.
    RenderingServer::CanvasCommand command;
    command.kind = RenderingServer::CanvasCommand::TEXT;
    command.position = p_pos;
    command.text = p_text;
    command.color = p_modulate;
    command.font_size = p_font_size;
    command.alignment = p_alignment;
    command.width = p_width;
    command.justification = p_justification_flags;
    command.direction = p_direction;
    command.orientation = p_orientation;
    RenderingServer::get_singleton()->_standin_record(p_canvas_item, command);
}

ThemeDB *ThemeDB::get_singleton()
{
    static ThemeDB *theme = nullptr;
    if (!theme) {
        theme = new ThemeDB; // like the engine's servers: never freed, outlives every tree
    }
    return theme;
}

// Gives a null reference while the font is marked unavailable, so callers must check it. Otherwise
// the font is made on the first call and shared by later ones.
Ref<Font> ThemeDB::get_fallback_font()
{
    if (!available) {
        return Ref<Font>();
    }
    if (fallback_font.is_null()) {
        fallback_font.instantiate();
    }
    return fallback_font;
}

// Switching availability off keeps a font already made; switching it on again hands out that same
// font.
void ThemeDB::_standin_set_fallback_font_available(bool p_available) { available = p_available; }

void ThemeDB::_standin_reset()
{
    // Drops only this reference: a caller still holding the font keeps it alive, while the next
    // get_fallback_font makes a new one.
    fallback_font.unref();
    available = true;
}

// ---- Gradient ----

std::vector<Gradient::Point> Gradient::sorted() const
{
    // Sorts a copy, because the indices taken by set_offset, set_color and remove_point refer to
    // the order of insertion. The stable sort keeps points with equal offsets in that order.
    std::vector<Point> out = points;
    std::stable_sort(out.begin(), out.end(), [](const Point &a, const Point &b) { return a.offset < b.offset; });
    return out;
}

// The new point takes the last index whatever its offset; the order by offset is worked out when
// sampling.
void Gradient::add_point(float p_offset, const Color &p_color) { points.push_back({p_offset, p_color}); }

void Gradient::remove_point(int32_t p_point)
{
    ERR_FAIL_INDEX(p_point, get_point_count());
    // The last remaining point cannot be removed. After a removal, the points behind it move down
    // by one index.
    ERR_FAIL_COND(points.size() <= 1);
    points.erase(points.begin() + p_point);
}

void Gradient::set_offset(int32_t p_point, float p_offset)
{
    ERR_FAIL_INDEX(p_point, get_point_count());
    points[static_cast<size_t>(p_point)].offset = p_offset;
}

float Gradient::get_offset(int32_t p_point)
{
    // A bad index reports an error and yields 0, which is also a valid offset.
    ERR_FAIL_INDEX_V(p_point, get_point_count(), 0.0f);
    return points[static_cast<size_t>(p_point)].offset;
}

void Gradient::set_color(int32_t p_point, const Color &p_color)
{
    ERR_FAIL_INDEX(p_point, get_point_count());
    points[static_cast<size_t>(p_point)].color = p_color;
}

Color Gradient::get_color(int32_t p_point)
{
    ERR_FAIL_INDEX_V(p_point, get_point_count(), Color());
    return points[static_cast<size_t>(p_point)].color;
}

// Offsets outside the points take the nearest end's colour, and a gradient without points gives
// opaque black. Each call sorts afresh, so changed offsets count at once.
Color Gradient::sample(float p_offset)
{
    const std::vector<Point> ordered = sorted();
    if (ordered.empty()) {
        return Color(0, 0, 0, 1);
    }
    if (ordered.size() == 1 || p_offset <= ordered.front().offset) {
        return ordered.front().color;
    }
    if (p_offset >= ordered.back().offset) {
        return ordered.back().color;
    }
    for (size_t i = 1; i < ordered.size(); ++i) {
        // The first point at or past the offset closes the pair, so the one before it lies below
        // the offset. Two points sharing 0.5 make a hard edge: 0.5 takes the first one's colour,
        // while anything just above blends from the second.
        if (p_offset <= ordered[i].offset) {
            const Point &from = ordered[i - 1];
            const Point &to = ordered[i];
            const float span = to.offset - from.offset;
            // With points at 0.2 and 0.6, an offset of 0.3 gives 0.1 / 0.4 = 0.25, a quarter of
            // the way to the second colour.
            const float weight = span > 0.0f ? (p_offset - from.offset) / span : 1.0f;
            return from.color.lerp(to.color, weight);
        }
    }
    // Reached when no comparison above holds, as with a NaN offset.
    return ordered.back().color;
}

void Gradient::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("add_point", "offset", "color"), &Gradient::add_point);
    ClassDB::bind_method(D_METHOD("set_offset", "point", "offset"), &Gradient::set_offset);
    ClassDB::bind_method(D_METHOD("set_color", "point", "color"), &Gradient::set_color);
    ClassDB::bind_method(D_METHOD("sample", "offset"), &Gradient::sample);
    ClassDB::bind_method(D_METHOD("get_point_count"), &Gradient::get_point_count);
}

// ---- ImmediateMesh ----

void ImmediateMesh::surface_begin(Mesh::PrimitiveType p_primitive, const Ref<Material> &p_material)
{
    // Surfaces cannot be nested: surface_end or clear_surfaces must come before the next begin.
    // Colours and vertices are accepted only in between.
    ERR_FAIL_COND_MSG(building, "Already creating a new surface.");
    building = true;
    Surface surface;
    surface.primitive = p_primitive;
    // Only whether a material was given is kept, not the material itself.
    surface.has_material = p_material.is_valid();
    surfaces.push_back(surface);
}

// Applies to the vertices added after it and holds until the next colour or the end of the
// surface; vertices already added keep theirs.
void ImmediateMesh::surface_set_color(const Color &p_color)
{
    ERR_FAIL_COND_MSG(!building, "Not creating any surface. Use surface_begin() to do it.");
    color = p_color;
}

void ImmediateMesh::surface_add_vertex(const Vector3 &p_vertex)
{
    ERR_FAIL_COND_MSG(!building, "Not creating any surface. Use surface_begin() to do it.");
    // The open surface is the last in the list, and the vertex stores the colour current at this
    // moment.
    surfaces.back().vertices.push_back({p_vertex, color});
}

void ImmediateMesh::surface_end()
{
    ERR_FAIL_COND_MSG(!building, "Not creating any surface. Use surface_begin() to do it.");
    building = false;
    surfaces.back().ended = true;
    // Back to white, so that the next surface does not inherit this one's last colour.
    color = Color(1, 1, 1, 1);
}

void ImmediateMesh::clear_surfaces()
{
    surfaces.clear();
    // An unfinished surface is abandoned too. If the flag stayed set, surface_begin would refuse
    // to start and surface_add_vertex would reach for the last element of an empty list.
    building = false;
    ++clears;
}
} // namespace godot

namespace kestro_standin::detail
{
void register_rendering_classes()
{
    using namespace godot;
    // Base classes come before those derived from them, such as Material, BaseMaterial3D and
    // StandardMaterial3D.
    ClassDB::register_engine_class<TextServer>();
    ClassDB::register_engine_class<Font>();
    ClassDB::register_engine_class<ThemeDB>();
    ClassDB::register_engine_class<Gradient>();
    ClassDB::register_engine_class<Material>();
    ClassDB::register_engine_class<BaseMaterial3D>();
    ClassDB::register_engine_class<StandardMaterial3D>();
    ClassDB::register_engine_class<Mesh>();
    ClassDB::register_engine_class<ImmediateMesh>();
    ClassDB::register_engine_class<VisualInstance3D>();
    ClassDB::register_engine_class<GeometryInstance3D>();
    ClassDB::register_engine_class<MeshInstance3D>();
}

// Empties the singletons' contents but keeps the singletons, so pointers to them stay valid.
void reset_rendering()
{
    godot::ThemeDB::get_singleton()->_standin_reset();
    godot::RenderingServer::get_singleton()->canvas_items.clear();
}
} // namespace kestro_standin::detail
