// The stand-in's drawing: gradient sampling, the recorded immediate mesh, canvas items and the
// fallback font's fixed metrics, and the forward axis of a rotated 3D node.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/font.hpp>
#include <godot_cpp/classes/gradient.hpp>
#include <godot_cpp/classes/immediate_mesh.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/rendering_server.hpp>
#include <godot_cpp/classes/theme_db.hpp>

#include <cmath>

using namespace godot;

namespace
{
using Rendering = standin_test::StandIn;

// A new gradient has two points, opaque black at the start and opaque white at the end. Between
// points each channel is mixed linearly; outside them the nearest end colour holds.
TEST_F(Rendering, GradientSamplesLinearlyAndClampsAtTheEnds)
{
    Ref<Gradient> gradient;
    gradient.instantiate();
    ASSERT_EQ(gradient->get_point_count(), 2);
    EXPECT_EQ(gradient->get_color(0), Color(0, 0, 0, 1));
    EXPECT_EQ(gradient->get_color(1), Color(1, 1, 1, 1));
    struct Case {
        float offset;
        Color expected;
    };
    gradient->set_color(0, Color(1, 1, 1, 0.35f));
    gradient->set_color(1, Color(0.25f, 0.25f, 0.25f, 0.35f));
    // Halfway, each colour channel is (1 + 0.25) / 2 = 0.625, while alpha is the same at both ends
    // and stays 0.35. Offsets -1 and 7 test the clamping.
    const Case cases[] = {
        {-1.0f, Color(1, 1, 1, 0.35f)}, {0.0f, Color(1, 1, 1, 0.35f)},      {0.5f, Color(0.625f, 0.625f, 0.625f, 0.35f)},
        {1.0f, Color(0.25f, 0.25f, 0.25f, 0.35f)}, {7.0f, Color(0.25f, 0.25f, 0.25f, 0.35f)},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(gradient->sample(c.offset).is_equal_approx(c.expected)) << c.offset;
    }
    // Points are taken in offset order, whatever order they were added in.
    gradient->add_point(0.25f, Color(1, 0, 0, 1));
    // Index 1 is still the old end point here, although the red point added after it has a smaller
    // offset. Moving it to 0.75 leaves red at 0.25 as the middle point.
    gradient->set_offset(1, 0.75f);
    EXPECT_TRUE(gradient->sample(0.25f).is_equal_approx(Color(1, 0, 0, 1)));
    // Halfway between red at 0.25 and grey at 0.75: red is (1 + 0.25) / 2 = 0.625, green and blue
    // are 0.25 / 2 = 0.125, and alpha is (1 + 0.35) / 2 = 0.675.
    EXPECT_TRUE(gradient->sample(0.5f).is_equal_approx(Color(0.625f, 0.125f, 0.125f, 0.675f)));
    EXPECT_TRUE(gradient->sample(1.0f).is_equal_approx(Color(0.25f, 0.25f, 0.25f, 0.35f)));
    kestro_standin::clear_capture();
    // The gradient has three points, so index 5 is refused with an error. The capture is cleared
    // first so that only this call is counted.
    gradient->set_color(5, Color());
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
}

// The current colour is copied into each vertex as it is added. The first vertex comes before any
// surface_set_color and is white; the change affects later vertices and does not reach back.
TEST_F(Rendering, ImmediateMeshRecordsSurfacesWithTheCurrentColour)
{
    Ref<ImmediateMesh> mesh;
    mesh.instantiate();
    mesh->surface_begin(Mesh::PRIMITIVE_LINES);
    mesh->surface_add_vertex(Vector3(1, 2, 3));
    mesh->surface_set_color(Color(1, 0, 0, 0.5f));
    mesh->surface_add_vertex(Vector3(4, 5, 6));
    mesh->surface_end();
    ASSERT_EQ(mesh->_standin_surfaces().size(), 1u);
    // This refers into the mesh's own list, so it must not be read after clear_surfaces below has
    // emptied that list.
    const auto &surface = mesh->_standin_surfaces()[0];
    EXPECT_EQ(surface.primitive, Mesh::PRIMITIVE_LINES);
    ASSERT_EQ(surface.vertices.size(), 2u);
    EXPECT_EQ(surface.vertices[0].color, Color(1, 1, 1, 1));
    EXPECT_EQ(surface.vertices[1].color, Color(1, 0, 0, 0.5f));
    EXPECT_EQ(surface.vertices[1].position, Vector3(4, 5, 6));
    kestro_standin::clear_capture();
    mesh->surface_add_vertex(Vector3()); // outside a surface: refused
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
    mesh->clear_surfaces();
    EXPECT_TRUE(mesh->_standin_surfaces().empty());
    EXPECT_EQ(mesh->_standin_clears(), 1);
}

// A node keeps one canvas item for repeated calls and shares it with no other node. What is drawn
// on an item is recorded as commands in call order, whether it came from the server or from the
// font.
TEST_F(Rendering, CanvasItemsAndTheFallbackFont)
{
    Node2D *a = memnew(Node2D);
    Node2D *b = memnew(Node2D);
    const RID item = a->get_canvas_item();
    EXPECT_TRUE(item.is_valid());
    EXPECT_EQ(a->get_canvas_item(), item);
    EXPECT_NE(b->get_canvas_item(), item);
    RenderingServer *server = RenderingServer::get_singleton();
    server->canvas_item_add_rect(item, Rect2(1, 2, 3, 4), Color(0, 1, 0, 1));
    Ref<Font> font = ThemeDB::get_singleton()->get_fallback_font();
    ASSERT_TRUE(font.is_valid());
    // Each character is half the font size wide and the height is the font size: 5 x 10 / 2 = 25
    // by 10. The next line gives 2 x 16 / 2 = 16 by 16.
    EXPECT_EQ(font->get_string_size("12345", HORIZONTAL_ALIGNMENT_CENTER, -1, 10), Vector2(25, 10));
    EXPECT_EQ(font->get_string_size("ab", HORIZONTAL_ALIGNMENT_LEFT, -1, 16), Vector2(16, 16));
    font->draw_string(item, Vector2(5, 6), "hi", HORIZONTAL_ALIGNMENT_CENTER, -1, 10, Color(1, 1, 1, 0.8f));
    const auto &record = server->_standin_canvas_item(item);
    // The rectangle and then the text, one command each; the count is asserted before either is
    // indexed.
    ASSERT_EQ(record.commands.size(), 2u);
    EXPECT_EQ(record.commands[0].rect, Rect2(1, 2, 3, 4));
    EXPECT_EQ(String(record.commands[1].text), String("hi"));
    EXPECT_EQ(record.commands[1].position, Vector2(5, 6));
    server->canvas_item_clear(item);
    EXPECT_TRUE(server->_standin_canvas_item(item).commands.empty());
    // Lets code that draws text be tested without a font. It is switched back on below so that the
    // setting does not outlast this test.
    ThemeDB::get_singleton()->_standin_set_fallback_font_available(false);
    EXPECT_TRUE(ThemeDB::get_singleton()->get_fallback_font().is_null());
    ThemeDB::get_singleton()->_standin_set_fallback_font_available(true);
    memdelete(a);
    memdelete(b);
}

// Column 2 is the node's own Z axis in global space, and a node looks along the opposite
// direction. A quarter turn about Y takes Z from (0, 0, 1) to (1, 0, 0).
TEST_F(Rendering, ForwardAxisOfARotatedNodeIsBasisColumnTwo)
{
    Node3D *parent = memnew(Node3D);
    Node3D *child = memnew(Node3D);
    parent->add_child(child);
    parent->set_rotation(Vector3(0, 1.5707964f, 0)); // turned left: -Z looks along -X
    const Vector3 z = child->get_global_transform().basis.get_column(2);
    EXPECT_NEAR(z.x, 1.0f, 1e-6f);
    EXPECT_NEAR(z.y, 0.0f, 1e-6f);
    EXPECT_NEAR(z.z, 0.0f, 1e-6f);
    child->set_rotation(Vector3(-1.5707964f, 0, 0)); // and looking down
    // The child's pitch takes its Z axis to (0, 1, 0), so it looks down. The parent's turn is
    // about Y and leaves that vector as it is.
    const Vector3 down = child->get_global_transform().basis.get_column(2);
    EXPECT_NEAR(down.y, 1.0f, 1e-6f);
    memdelete(parent);
}
} // namespace
