// Interest areas on the stand-in: setters and their limits, the cells of each shape, orientation
// and decay mode, keys of negative cells, positions that are not numbers, the debug drawing in 2D
// and 3D, and the player an area feeds.
#include "src/kestro.h"
#include "src/kestro_interest_area.h"
#include "src/kestro_interest_cells.h"
#include "src/kestro_server_replicator.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/gradient.hpp>
#include <godot_cpp/classes/immediate_mesh.hpp>
#include <godot_cpp/classes/mesh_instance3d.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/rendering_server.hpp>
#include <godot_cpp/classes/standard_material3d.hpp>
#include <godot_cpp/classes/theme_db.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace godot;
using Cells = std::map<std::pair<int32_t, int32_t>, int>;

namespace
{
// In single precision a quarter turn is not exact: the cosine of PI / 2 comes out near -4e-8
// instead of zero. The cone that looks straight down needs such a tiny remainder in the plane to
// count as no direction at all.
constexpr float PI = 3.14159265f;

// Fixture for the tests that need a running scene tree. GoogleTest builds a new object for each
// test, so each one gets its own host and starts with an empty root. The plain TEST cases above
// the fixture's first use call free functions and do without it.
class InterestArea : public ::testing::Test
{
protected:
    // The extension must be loaded before the tree starts, since the area classes are registered
    // by its entry point. A failed ASSERT here makes GoogleTest skip the test body, though
    // TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        // Clearing comes last so that reports from loading and starting do not show up in the
        // first error_texts() call of a test.
        kestro_standin::clear_capture();
    }
    void TearDown() override { host.stop(); }

    Window *root() { return host.tree()->get_root(); }

    // A target of the given kind under the root with an area as its child.
    template <typename Target>
    std::pair<Target *, KestroInterestArea *> place(KestroInterestArea *p_area = nullptr)
    {
        // Both nodes belong to the tree once the target is added, so callers release them by
        // freeing the target. An area passed in may already carry settings, which matters because
        // entering the tree can change its orientation.
        auto *target = memnew(Target);
        KestroInterestArea *area = p_area ? p_area : memnew(KestroInterestArea);
        // The area is attached before the target enters the tree. When the area enters, its
        // default path \"..\" therefore already leads to the target, and the plane can be chosen
        // from the target's type.
        target->add_child(area);
        root()->add_child(target);
        return {target, area};
    }

    // The cells relative to the centre cell of the last computation.
    static Cells relative(const KestroInterestArea &p_area, int32_t p_cx, int32_t p_cy)
    {
        // Subtracting the centre lets one table of offsets serve a target standing anywhere. With
        // the centre (2, -3), the cell (4, -4) becomes the offset (2, -1).
        Cells out;
        for (const auto &[key, value] : p_area.get_cells()) {
            int32_t a = 0;
            int32_t b = 0;
            kestro_interest::decode_key(key, a, b);
            out[{a - p_cx, b - p_cy}] = value;
        }
        return out;
    }

    // Returns the texts captured since the last clearing and empties the capture, so two calls in
    // a row do not see the same report. Callers that loop over rows depend on this to judge each
    // row alone.
    std::vector<std::string> error_texts()
    {
        std::vector<std::string> out;
        for (const auto &report : kestro_standin::errors()) {
            // A report may come without a message of its own; the bare error text then stands in,
            // so the entry is not blank when the message is.
            out.push_back(report.message.empty() ? report.error : report.message);
        }
        kestro_standin::clear_capture();
        return out;
    }

    kestro_standin::Host host;
};

// The first coordinate fills the high 32 bits and the second the low 32 bits. For (-1, 2) that
// gives FFFFFFFF above 00000002. The second half must not be sign-extended into the first, which
// (3, -1) checks: its high half stays 3.
TEST(InterestCells, KeysHoldBothCoordinatesAsTwosComplementHalves)
{
    struct Case {
        int64_t a;
        int64_t b;
        uint64_t key;
    };
    // The row with both 32-bit extremes shows that the full range survives the round trip through
    // a key.
    const Case cases[] = {
        {0, 0, 0x0000000000000000ull},
        {-1, 2, 0xFFFFFFFF00000002ull},
        {3, -1, 0x00000003FFFFFFFFull},
        {-2147483648ll, 2147483647ll, 0x800000007FFFFFFFull},
        {0x100000005ll, 7, 0x0000000500000007ull}, // only the low 32 bits enter the key
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kestro_interest::cell_key(c.a, c.b), c.key) << c.a << "," << c.b;
        int32_t a = 0;
        int32_t b = 0;
        kestro_interest::decode_key(c.key, a, b);
        // The expected value is cut down the way the key does it: the unsigned cast keeps the
        // value modulo 2^32, and the signed cast reads those bits back. For 0x100000005 this
        // leaves 5, so decoding does not return the input there.
        EXPECT_EQ(a, static_cast<int32_t>(static_cast<uint32_t>(c.a)));
        EXPECT_EQ(b, static_cast<int32_t>(static_cast<uint32_t>(c.b)));
    }
}

// A coordinate is the position divided by the cell size and rounded down, not towards zero. So
// -0.1 / 50 = -0.002 lands in cell -1, while -50.0 / 50 is exactly -1 and stays there.
TEST(InterestCells, CoordinatesOfPositionsAndOfWhatIsNoPosition)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double position;
        double cell;
        bool ok;
        int64_t expected;
    };
    // 2.0999999 / 0.7 is just under 3 and must give 2, so no rounding to nearest may creep in.
    // Positions such as 1e300 are finite but give a quotient beyond the range of int64_t, so they
    // are refused like NaN and infinity, as are cell sizes that are zero, negative or NaN.
    const Case cases[] = {
        {-0.1, 50, true, -1}, {0.0, 50, true, 0},     {49.999, 50, true, 0}, {50.0, 50, true, 1},
        {-50.0, 50, true, -1}, {-50.5, 50, true, -2}, {2.0999999, 0.7, true, 2},
        {nan, 50, false, 0},   {inf, 50, false, 0},   {-inf, 50, false, 0},  {1e300, 50, false, 0},
        {-1e300, 50, false, 0}, {1.0, 0.0, false, 0}, {1.0, -5.0, false, 0}, {1.0, nan, false, 0},
    };
    for (const Case &c : cases) {
        // The start value matches no expected result, so a call that reports success without
        // writing the cell is caught. After a refusal the output is left unchecked.
        int64_t cell = 12345;
        EXPECT_EQ(kestro_interest::cell_coordinate(c.position, c.cell, cell), c.ok) << c.position << " / " << c.cell;
        if (c.ok) {
            EXPECT_EQ(cell, c.expected) << c.position << " / " << c.cell;
        }
    }
}

// Doubling gives base * 2^ring and linear gives base * (ring + 1), both capped at 255. With base
// 1, ring 7 gives 128 and ring 8 would give 256, so it stops at 255; linear with base 5 and ring 3
// gives 5 * 4 = 20.
TEST(InterestCells, SendRatesGrowByRingAndSaturate)
{
    using namespace kestro_interest;
    struct Case {
        int32_t base;
        int32_t decay;
        int64_t ring;
        int expected;
    };
    // The huge rings guard the arithmetic itself: shifting by a million places, or adding 1 to
    // INT64_MAX, is undefined in C++, so the cap has to take effect before such a step. A base of
    // 0 stays 0 at a distance of 100 rings in both growing modes.
    const Case cases[] = {
        {1, DECAY_FLAT, 0, 1},          {1, DECAY_FLAT, 9, 1},           {1, DECAY_DOUBLING, 1, 2},
        {1, DECAY_DOUBLING, 2, 4},      {1, DECAY_DOUBLING, 7, 128},     {1, DECAY_DOUBLING, 8, 255},
        {3, DECAY_DOUBLING, 1000000, 255}, {1, DECAY_DOUBLING, INT64_MAX, 255}, {1, DECAY_LINEAR, 1, 2},
        {1, DECAY_LINEAR, 2, 3},        {5, DECAY_LINEAR, 3, 20},        {255, DECAY_LINEAR, 1, 255},
        {2, DECAY_LINEAR, INT64_MAX, 255}, {0, DECAY_DOUBLING, 100, 0},  {0, DECAY_LINEAR, 100, 0},
        {7, DECAY_DOUBLING, 0, 7},      {1, 99, 4, 1}, // an unknown decay mode stays flat
    };
    for (const Case &c : cases) {
        EXPECT_EQ(send_rate(c.base, c.decay, c.ring), c.expected) << c.base << " " << c.decay << " " << c.ring;
    }
}

TEST_F(InterestArea, SettersKeepTheirRangesAndCapWhatWouldHangAFrame)
{
    // This area does not enter the tree, so nothing owns it and the test deletes it at the end. It
    // also means the values seen are purely what the setters store.
    auto *area = memnew(KestroInterestArea);
    // Defaults are read before any setter runs. Other tests lean on them: a grid of 5 is where
    // their 25 cells come from, and base rate 1 with doubling gives the values 1 and 2.
    EXPECT_EQ(area->get_shape(), KestroInterestArea::SHAPE_SQUARE);
    EXPECT_EQ(area->get_orientation(), KestroInterestArea::ORIENTATION_3D_XZ);
    EXPECT_EQ(area->get_grid_size(), 5);
    EXPECT_EQ(area->get_radius(), 5.0f);
    EXPECT_EQ(area->get_fov_angle(), 90.0f);
    EXPECT_EQ(area->get_base_send_rate(), 1);
    EXPECT_EQ(area->get_decay_mode(), KestroInterestArea::DECAY_DOUBLING);
    EXPECT_EQ(String(area->get_target_path()), String(".."));
    EXPECT_TRUE(area->get_enabled());
    EXPECT_FALSE(area->get_debug_draw());
    EXPECT_EQ(area->get_debug_labels(), KestroInterestArea::LABEL_NONE);
    EXPECT_TRUE(area->get_debug_gradient().is_null());

    // Member function pointers let one loop drive several properties. The error flag separates
    // quiet corrections from limits that are reported.
    struct IntCase {
        void (KestroInterestArea::*set)(int32_t);
        int32_t (KestroInterestArea::*get)() const;
        int32_t input;
        int32_t stored;
        bool error;
    };
    // Even grid sizes go up to the next odd number, so the grid has a centre cell: 4 becomes 5.
    // Values below 1 become 1 without a report. The upper limit is 129, which is 129 * 129 = 16641
    // cells, and going over it is reported; the send rate is clamped to 0..255 silently.
    const IntCase ints[] = {
        {&KestroInterestArea::set_grid_size, &KestroInterestArea::get_grid_size, 4, 5, false},
        {&KestroInterestArea::set_grid_size, &KestroInterestArea::get_grid_size, 0, 1, false},
        {&KestroInterestArea::set_grid_size, &KestroInterestArea::get_grid_size, -3, 1, false},
        {&KestroInterestArea::set_grid_size, &KestroInterestArea::get_grid_size, 21, 21, false},
        {&KestroInterestArea::set_grid_size, &KestroInterestArea::get_grid_size, 129, 129, false},
        {&KestroInterestArea::set_grid_size, &KestroInterestArea::get_grid_size, 100000, 129, true},
        {&KestroInterestArea::set_base_send_rate, &KestroInterestArea::get_base_send_rate, 300, 255, false},
        {&KestroInterestArea::set_base_send_rate, &KestroInterestArea::get_base_send_rate, -3, 0, false},
        {&KestroInterestArea::set_base_send_rate, &KestroInterestArea::get_base_send_rate, 16, 16, false},
    };
    for (const IntCase &c : ints) {
        (area->*c.set)(c.input);
        EXPECT_EQ((area->*c.get)(), c.stored) << c.input;
        // Reading the errors also clears them, so a report from one row cannot count towards the
        // next.
        EXPECT_EQ(!error_texts().empty(), c.error) << c.input;
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct FloatCase {
        void (KestroInterestArea::*set)(float);
        float (KestroInterestArea::*get)() const;
        float input;
        float stored;
        bool error;
    };
    // The order of these rows matters, because they share one area. NaN is refused and leaves the
    // old value in place: the radius is still 64 from the 1e5 row before it, and the angle is
    // still 45 from its preceding row. Moving a row changes what the NaN rows must expect.
    const FloatCase floats[] = {
        {&KestroInterestArea::set_radius, &KestroInterestArea::get_radius, 0.2f, 0.5f, false},
        {&KestroInterestArea::set_radius, &KestroInterestArea::get_radius, 2.5f, 2.5f, false},
        {&KestroInterestArea::set_radius, &KestroInterestArea::get_radius, 50.0f, 50.0f, false},
        {&KestroInterestArea::set_radius, &KestroInterestArea::get_radius, 1e5f, 64.0f, true},
        {&KestroInterestArea::set_radius, &KestroInterestArea::get_radius, nan, 64.0f, true}, // refused, kept
        {&KestroInterestArea::set_radius, &KestroInterestArea::get_radius, inf, 64.0f, true},
        {&KestroInterestArea::set_fov_angle, &KestroInterestArea::get_fov_angle, 5.0f, 10.0f, false},
        {&KestroInterestArea::set_fov_angle, &KestroInterestArea::get_fov_angle, 400.0f, 360.0f, false},
        {&KestroInterestArea::set_fov_angle, &KestroInterestArea::get_fov_angle, 45.0f, 45.0f, false},
        {&KestroInterestArea::set_fov_angle, &KestroInterestArea::get_fov_angle, nan, 45.0f, true},
    };
    for (const FloatCase &c : floats) {
        (area->*c.set)(c.input);
        // Exact comparison is fine here, since the stored values are either the input itself or a
        // limit, with no arithmetic in between.
        EXPECT_EQ((area->*c.get)(), c.stored) << c.input;
        EXPECT_EQ(!error_texts().empty(), c.error) << c.input;
    }
    // Enumerations are stored as given.
    area->set_shape(static_cast<KestroInterestArea::Shape>(7));
    EXPECT_EQ(area->get_shape(), 7);
    memdelete(area);
}

TEST_F(InterestArea, InspectorShowsTheFieldsOfTheShape)
{
    auto *area = memnew(KestroInterestArea);
    // Looks a property up by name in the list built for the current shape. The result -1 marks a
    // name that is absent, which matches none of the expected usage flags.
    auto usage_of = [area](const char *p_name) {
        const Array list = area->get_property_list();
        for (int64_t i = 0; i < list.size(); ++i) {
            const Dictionary entry = list[i];
            if (String(entry["name"]) == String(p_name)) {
                return int64_t(entry["usage"]);
            }
        }
        return int64_t(-1);
    };
    struct Case {
        KestroInterestArea::Shape shape;
        int64_t grid;
        int64_t radius;
        int64_t fov;
    };
    // PROPERTY_USAGE_DEFAULT is storage plus editor. A field the shape does not use drops the
    // editor flag but keeps storage, so its value is still saved with the scene and is there again
    // when the shape is switched back.
    const Case cases[] = {
        {KestroInterestArea::SHAPE_SQUARE, PROPERTY_USAGE_DEFAULT, PROPERTY_USAGE_STORAGE, PROPERTY_USAGE_STORAGE},
        {KestroInterestArea::SHAPE_CIRCLE, PROPERTY_USAGE_STORAGE, PROPERTY_USAGE_DEFAULT, PROPERTY_USAGE_STORAGE},
        {KestroInterestArea::SHAPE_CONE, PROPERTY_USAGE_STORAGE, PROPERTY_USAGE_DEFAULT, PROPERTY_USAGE_DEFAULT},
    };
    for (const Case &c : cases) {
        // The shape is changed on the same area from row to row, so the property list has to be
        // worked out anew for the current shape instead of being fixed at registration.
        area->set_shape(c.shape);
        EXPECT_EQ(usage_of("grid_size"), c.grid) << c.shape;
        EXPECT_EQ(usage_of("radius"), c.radius) << c.shape;
        EXPECT_EQ(usage_of("fov_angle"), c.fov) << c.shape;
    }
    // Names, types, hints and the Debug group, in registration order.
    struct Row {
        const char *name;
        Variant::Type type;
        int64_t hint;
        const char *hint_string;
    };
    // The ranges here are hints for the inspector and narrower than the setters: the slider for
    // grid_size ends at 21 while code may store up to 129. Its step of 2 starting from 1 offers
    // odd numbers, in line with the rounding in the setter.
    const Row rows[] = {
        {"shape", Variant::INT, PROPERTY_HINT_ENUM, "Square,Circle,Cone"},
        {"orientation", Variant::INT, PROPERTY_HINT_ENUM, "2D,3D XZ,3D XY"},
        {"grid_size", Variant::INT, PROPERTY_HINT_RANGE, "1,21,2"},
        {"radius", Variant::FLOAT, PROPERTY_HINT_RANGE, "0.5,50.0,0.5,or_greater"},
        {"fov_angle", Variant::FLOAT, PROPERTY_HINT_RANGE, "10.0,360.0,1.0"},
        {"base_send_rate", Variant::INT, PROPERTY_HINT_RANGE, "0,16,1"},
        {"decay_mode", Variant::INT, PROPERTY_HINT_ENUM, "Flat,Doubling,Linear"},
        {"target_path", Variant::NODE_PATH, PROPERTY_HINT_NONE, ""},
        {"enabled", Variant::BOOL, PROPERTY_HINT_NONE, ""},
        {"Debug", Variant::NIL, PROPERTY_HINT_NONE, "debug_"},
        {"debug_draw", Variant::BOOL, PROPERTY_HINT_NONE, ""},
        {"debug_labels", Variant::INT, PROPERTY_HINT_ENUM, "None,Priority,Cell ID + Priority"},
        {"debug_gradient", Variant::OBJECT, PROPERTY_HINT_RESOURCE_TYPE, "Gradient"},
    };
    const Array list = area->get_property_list();
    // The list may hold entries ahead of the area's own, so the index of \"shape\" is searched for
    // and the rows are compared from there.
    int64_t at = -1;
    for (int64_t i = 0; i < list.size(); ++i) {
        if (String(Dictionary(list[i])["name"]) == String("shape")) {
            at = i;
        }
    }
    ASSERT_GE(at, 0);
    // The rows must follow one another without a gap, so a new property registered in the middle
    // needs a row here at the same place. The Debug group takes up an entry too, with type NIL and
    // the prefix in its hint string.
    for (const Row &row : rows) {
        ASSERT_LT(at, list.size()) << row.name;
        const Dictionary entry = list[at++];
        EXPECT_EQ(String(entry["name"]), String(row.name));
        EXPECT_EQ(int64_t(entry["type"]), int64_t(row.type)) << row.name;
        EXPECT_EQ(int64_t(entry["hint"]), row.hint) << row.name;
        EXPECT_EQ(String(entry["hint_string"]), String(row.hint_string)) << row.name;
    }
    // Class data is asked from ClassDB, where the binding put it, not from the instance. The class
    // is expected to declare no signals.
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroInterestArea");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->signals.empty());
    // The numbers are part of the contract with scripts and saved scenes, where enumerations are
    // stored as integers. Reordering an enum would silently change the meaning of stored values.
    const std::vector<std::tuple<const char *, const char *, int64_t>> constants = {
        {"SHAPE_SQUARE", "Shape", 0},           {"SHAPE_CIRCLE", "Shape", 1},
        {"SHAPE_CONE", "Shape", 2},             {"ORIENTATION_2D", "Orientation", 0},
        {"ORIENTATION_3D_XZ", "Orientation", 1}, {"ORIENTATION_3D_XY", "Orientation", 2},
        {"DECAY_FLAT", "DecayMode", 0},         {"DECAY_DOUBLING", "DecayMode", 1},
        {"DECAY_LINEAR", "DecayMode", 2},       {"LABEL_NONE", "DebugLabels", 0},
        {"LABEL_PRIORITY", "DebugLabels", 1},   {"LABEL_CELL_AND_PRIORITY", "DebugLabels", 2},
    };
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(info->constants.size(), constants.size());
    for (size_t i = 0; i < constants.size(); ++i) {
        EXPECT_EQ(info->constants[i].name, StringName(std::get<0>(constants[i])));
        EXPECT_EQ(info->constants[i].enum_name, StringName(std::get<1>(constants[i])));
        EXPECT_EQ(info->constants[i].value, std::get<2>(constants[i]));
    }
    memdelete(area);
}

// Cells of each shape, orientation and decay mode. Offsets are relative to the centre; the
// target stands in the cell (2, -3) of 50-unit cells, so negative keys are covered too.
TEST_F(InterestArea, CellsOfEachShapeOrientationAndDecay)
{
    // One row is a complete set of settings with the cells it must give. Fields that the shape
    // ignores still get a value, such as the grid of 5 in the circle rows.
    struct Case {
        const char *name;
        KestroInterestArea::Shape shape;
        KestroInterestArea::Orientation orientation;
        KestroInterestArea::DecayMode decay;
        int32_t grid;
        float radius;
        float fov;
        int32_t base;
        // Target facing: 2D rotation, or 3D Euler angles (YXZ).
        Vector3 facing;
        // Zero means the number of cells is not checked; the partial cones use it and rely on the
        // two lists below.
        size_t count;
        Cells present;
        std::vector<std::pair<int32_t, int32_t>> absent;
    };
    using KA = KestroInterestArea;
    // For a square the ring is max(|dx|, |dy|) - 1, and at least 0. For the other shapes it is 0
    // up to distance 1.5 and then ceil(d - 1): (2, 0) has d = 2 and ring 1, while (2, 1) has d =
    // 2.236 and ring 2, so doubling gives 2 and 4. A 90 degree cone reaches 45 degrees to either
    // side: (2, 1) at 26.6 degrees is in, (1, 2) at 63.4 is out. Radius 3 holds 29 cells, which a
    // cone without a direction in the plane takes in full.
    const Case cases[] = {
        {"square flat", KA::SHAPE_SQUARE, KA::ORIENTATION_3D_XZ, KA::DECAY_FLAT, 7, 5, 90, 1, {}, 49,
         {{{0, 0}, 1}, {{1, 1}, 1}, {{2, 0}, 1}, {{3, -3}, 1}}, {{4, 0}}},
        {"square doubling", KA::SHAPE_SQUARE, KA::ORIENTATION_3D_XZ, KA::DECAY_DOUBLING, 7, 5, 90, 1, {}, 49,
         {{{0, 0}, 1}, {{-1, 1}, 1}, {{2, -1}, 2}, {{-2, 2}, 2}, {{3, 0}, 4}, {{-3, -3}, 4}}, {{0, 4}}},
        {"square linear", KA::SHAPE_SQUARE, KA::ORIENTATION_2D, KA::DECAY_LINEAR, 7, 5, 90, 1, {}, 49,
         {{{0, 0}, 1}, {{1, 0}, 1}, {{0, 2}, 2}, {{3, 3}, 3}}, {}},
        {"square base 0", KA::SHAPE_SQUARE, KA::ORIENTATION_3D_XY, KA::DECAY_DOUBLING, 7, 5, 90, 0, {}, 49,
         {{{0, 0}, 0}, {{3, 3}, 0}}, {}},
        {"square default", KA::SHAPE_SQUARE, KA::ORIENTATION_3D_XZ, KA::DECAY_DOUBLING, 5, 5, 90, 1, {}, 25,
         {{{1, 1}, 1}, {{2, 2}, 2}, {{-2, 0}, 2}}, {}},
        {"circle r2 doubling", KA::SHAPE_CIRCLE, KA::ORIENTATION_3D_XZ, KA::DECAY_DOUBLING, 5, 2, 90, 3, {}, 13,
         {{{0, 0}, 3}, {{1, 1}, 3}, {{2, 0}, 6}, {{0, -2}, 6}}, {{2, 1}, {1, 2}, {2, 2}}},
        {"circle r2.5 doubling", KA::SHAPE_CIRCLE, KA::ORIENTATION_3D_XY, KA::DECAY_DOUBLING, 5, 2.5f, 90, 1, {}, 21,
         {{{2, 0}, 2}, {{2, 1}, 4}, {{-1, -2}, 4}}, {{2, 2}}},
        {"circle r2.5 linear", KA::SHAPE_CIRCLE, KA::ORIENTATION_2D, KA::DECAY_LINEAR, 5, 2.5f, 90, 1, {}, 21,
         {{{2, 0}, 2}, {{2, 1}, 3}, {{1, -2}, 3}}, {{2, 2}}},
        {"circle r2.5 flat", KA::SHAPE_CIRCLE, KA::ORIENTATION_3D_XZ, KA::DECAY_FLAT, 5, 2.5f, 90, 2, {}, 21,
         {{{2, 1}, 2}, {{0, 0}, 2}}, {}},
        {"circle r0.5", KA::SHAPE_CIRCLE, KA::ORIENTATION_3D_XZ, KA::DECAY_DOUBLING, 5, 0.5f, 90, 1, {}, 1, {{{0, 0}, 1}}, {{1, 0}}},
        {"cone 2D facing +x", KA::SHAPE_CONE, KA::ORIENTATION_2D, KA::DECAY_DOUBLING, 5, 3, 90, 1, {0, 0, 0}, 0,
         {{{2, 0}, 2}, {{-1, -1}, 1}, {{0, 1}, 1}, {{2, 1}, 4}, {{3, 0}, 4}}, {{0, 2}, {-2, 0}, {0, -2}, {1, 2}}},
        {"cone 2D facing +y", KA::SHAPE_CONE, KA::ORIENTATION_2D, KA::DECAY_LINEAR, 5, 3, 90, 1, {PI / 2, 0, 0}, 0,
         {{{0, 2}, 2}, {{1, -1}, 1}}, {{2, 0}, {-2, 0}, {0, -2}}},
        {"cone XZ facing -z", KA::SHAPE_CONE, KA::ORIENTATION_3D_XZ, KA::DECAY_FLAT, 5, 3, 90, 1, {0, 0, 0}, 0,
         {{{0, -2}, 1}, {{0, -3}, 1}}, {{0, 2}, {0, 3}, {2, 0}, {-2, 0}}},
        {"cone XZ facing -x", KA::SHAPE_CONE, KA::ORIENTATION_3D_XZ, KA::DECAY_DOUBLING, 5, 3, 90, 1, {0, PI / 2, 0}, 0,
         {{{-2, 0}, 2}, {{-3, 0}, 4}}, {{2, 0}, {0, 2}, {0, -2}}},
        {"cone XZ looking down", KA::SHAPE_CONE, KA::ORIENTATION_3D_XZ, KA::DECAY_DOUBLING, 5, 3, 90, 1, {-PI / 2, 0, 0}, 29,
         {{{0, 2}, 2}, {{0, -2}, 2}, {{2, 0}, 2}, {{-2, 0}, 2}}, {}},
        {"cone XY facing +y", KA::SHAPE_CONE, KA::ORIENTATION_3D_XY, KA::DECAY_DOUBLING, 5, 3, 90, 1, {PI / 2, 0, 0}, 0,
         {{{0, 2}, 2}}, {{0, -2}, {2, 0}, {-2, 0}}},
        {"cone XY unrotated", KA::SHAPE_CONE, KA::ORIENTATION_3D_XY, KA::DECAY_FLAT, 5, 3, 90, 1, {0, 0, 0}, 29,
         {{{0, -3}, 1}, {{3, 0}, 1}}, {}},
        {"cone 360 is the circle", KA::SHAPE_CONE, KA::ORIENTATION_2D, KA::DECAY_FLAT, 5, 3, 360, 1, {0, 0, 0}, 29,
         {{{-3, 0}, 1}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node *target = nullptr;
        // The settings are made before the area is placed, so the target's type meets the
        // orientation already chosen. Each row pairs an orientation with a target that leaves it
        // unchanged; the check after placing confirms that.
        auto *area = memnew(KestroInterestArea);
        area->set_orientation(c.orientation);
        area->set_shape(c.shape);
        area->set_decay_mode(c.decay);
        area->set_grid_size(c.grid);
        area->set_radius(c.radius);
        area->set_fov_angle(c.fov);
        area->set_base_send_rate(c.base);
        if (c.orientation == KA::ORIENTATION_2D) {
            auto [flat, placed] = place<Node2D>(area);
            // The global position is set after placing, when the node is in the tree. 120 / 50 =
            // 2.4 rounds down to 2 and -130 / 50 = -2.6 rounds down to -3.
            flat->set_global_position(Vector2(120, -130));
            flat->set_rotation(c.facing.x);
            target = flat;
        } else {
            auto [spatial, placed] = place<Node3D>(area);
            spatial->set_rotation(c.facing);
            // The 7 goes on the axis that the plane leaves out: y for XZ and z for XY. If the area
            // read the wrong axis, that coordinate would be cell 0 instead of -3 and the offsets
            // would no longer fit.
            const Vector3 at = c.orientation == KA::ORIENTATION_3D_XZ ? Vector3(120, 7, -130) : Vector3(120, -130, 7);
            spatial->set_global_position(at);
            target = spatial;
        }
        EXPECT_EQ(area->get_orientation(), c.orientation);
        // The cells are computed during this step, not by the setters, so reading them earlier
        // would show nothing of the new settings.
        host.step(0.0, 1);
        const Cells cells = relative(*area, 2, -3);
        if (c.count != 0) {
            EXPECT_EQ(cells.size(), c.count);
        }
        for (const auto &[offset, value] : c.present) {
            const auto found = cells.find(offset);
            // A fatal check, because the iterator is dereferenced right after it.
            ASSERT_NE(found, cells.end()) << offset.first << "," << offset.second;
            EXPECT_EQ(found->second, value) << offset.first << "," << offset.second;
        }
        for (const auto &offset : c.absent) {
            EXPECT_EQ(cells.count(offset), 0u) << offset.first << "," << offset.second;
        }
        // Every cell within 1.5 of the centre is always taken.
        if (c.shape != KA::SHAPE_SQUARE || c.grid >= 3) {
            // The farthest of these nine offsets is (1, 1) at about 1.414, which is inside 1.5 and
            // so is taken even behind a cone. The circle of radius 0.5 is left out by the
            // condition inside, since the radius still limits the cells there.
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    if (c.radius >= 1.5f || c.shape == KA::SHAPE_SQUARE) {
                        EXPECT_EQ(cells.count({dx, dy}), 1u) << dx << "," << dy;
                    }
                }
            }
        }
        // Freeing the target takes the area with it. The step lets the queued deletion happen, so
        // the next row starts without leftovers from this one.
        target->queue_free();
        host.step(0.0);
    }
}

// Checks a whole large circle against the ring formula computed independently here, where the
// table above samples a few offsets.
TEST_F(InterestArea, DoublingSaturatesAtTheRimOfTheLargestCircle)
{
    // The target stays at the origin, so the centre cell is (0, 0) and keys and offsets are the
    // same.
    auto [target, area] = place<Node3D>();
    area->set_shape(KestroInterestArea::SHAPE_CIRCLE);
    area->set_radius(50.0f);
    host.step(0.0, 1);
    size_t rim = 0;
    for (const auto &[offset, value] : relative(*area, 0, 0)) {
        const float d = std::sqrt(float(offset.first * offset.first + offset.second * offset.second));
        // At d = 8 exactly, k is 7 and the value 128. The next cell out, (8, 1) with d = 8.06,
        // gives k = 8, where 1 << 8 = 256 no longer fits under the cap of 255.
        const int k = d <= 1.5f ? 0 : int(std::ceil(d - 1.0f));
        if (k >= 8) {
            EXPECT_EQ(value, 255) << offset.first << "," << offset.second;
            ++rim;
        } else {
            EXPECT_EQ(value, 1 << k) << offset.first << "," << offset.second;
        }
    }
    // Guards against a loop that passes because there were few cells to look at. The circle has
    // about 3.14 * 50 * 50 = 7854 cells, and roughly 200 of them lie within distance 8, which
    // leaves well over 7000.
    EXPECT_GT(rim, 7000u);
}

// The conditions that leave the area without cells are tried one after another on the same area,
// with a return to a good state in between. That shows the cells are dropped and also come back
// without recreating the area.
TEST_F(InterestArea, NoCellsWithoutATargetOfTheRightKindOrAPosition)
{
    auto [target, area] = place<Node3D>();
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().size(), 25u);

    struct Case {
        const char *name;
        Vector3 position;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The axes are ones the XZ plane uses, so the bad value has to pass through the cell
    // computation. Old cells must not linger when that computation is refused.
    const Case cases[] = {{"NaN x", {nan, 0, 0}}, {"infinite z", {0, 0, inf}}, {"-infinite x", {-inf, 0, 0}}};
    for (const Case &c : cases) {
        target->set_position(c.position);
        host.step(0.0, 1);
        EXPECT_TRUE(area->get_cells().empty()) << c.name;
    }
    target->set_position(Vector3(0, 0, 0));
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().size(), 25u);

    // A 2D orientation asks for a 2D target.
    area->set_orientation(KestroInterestArea::ORIENTATION_2D);
    host.step(0.0, 1);
    EXPECT_TRUE(area->get_cells().empty());
    area->set_orientation(KestroInterestArea::ORIENTATION_3D_XZ);
    area->set_target_path(NodePath("missing"));
    host.step(0.0, 1);
    EXPECT_TRUE(area->get_cells().empty());
    area->set_target_path(NodePath(".."));
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().size(), 25u);

    // Disabling empties at once and stops the computation.
    area->set_enabled(false);
    EXPECT_TRUE(area->get_cells().empty());
    EXPECT_FALSE(area->is_physics_processing());
    host.step(0.0, 1);
    EXPECT_TRUE(area->get_cells().empty());
    area->set_enabled(true);
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().size(), 25u);
    // A missing target, a target of the other kind and a position that is not finite are treated
    // as ordinary states: none of the steps above may have reported an error.
    EXPECT_TRUE(error_texts().empty());
}

// One area goes through a chain of changes, and each expectation builds on the settings left by
// the earlier ones. Inserting or reordering a change shifts the numbers that follow.
TEST_F(InterestArea, CellsFollowTheTargetAndEveryChangedSetting)
{
    auto [target, area] = place<Node3D>();
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().count(kestro_interest::cell_key(0, 0)), 1u);
    target->set_position(Vector3(10, 0, 10)); // same cell
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().size(), 25u);
    EXPECT_EQ(area->get_cells().count(kestro_interest::cell_key(-2, -2)), 1u);
    target->set_position(Vector3(60, 0, -10)); // cell (1, -1)
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().count(kestro_interest::cell_key(-2, -2)), 0u);
    // Around the centre (1, -1) the grid covers x from -1 to 3 and z from -3 to 1. Cell (3, 1) is
    // therefore the corner at offset (2, 2), in ring 1, with 1 * 2 = 2.
    EXPECT_EQ(area->get_cells().at(kestro_interest::cell_key(3, 1)), 2);
    // The target stands still here, so a recomputation tied to movement alone would miss the new
    // rate. The corner goes from 2 to 4 * 2 = 8, and with flat decay in the next change to the
    // bare 4.
    area->set_base_send_rate(4);
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().at(kestro_interest::cell_key(3, 1)), 8);
    area->set_decay_mode(KestroInterestArea::DECAY_FLAT);
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().at(kestro_interest::cell_key(3, 1)), 4);
    area->set_grid_size(3);
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().size(), 9u);

    // A turning cone changes its cells while its centre stays put.
    area->set_shape(KestroInterestArea::SHAPE_CONE);
    // The radius of 3 is needed for cells beyond distance 1.5 that depend on the direction. Cell
    // (1, -3) is offset (0, -2) from the centre; nearer cells would be taken whichever way the
    // cone points.
    area->set_radius(3.0f);
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().count(kestro_interest::cell_key(1, -3)), 1u) << "facing -z";
    // Half a turn about y swings forward from -z to +z, so the cell at offset (0, -2) is exchanged
    // for the one at (0, 2), which is (1, 1).
    target->set_rotation(Vector3(0, PI, 0));
    host.step(0.0, 1);
    EXPECT_EQ(area->get_cells().count(kestro_interest::cell_key(1, -3)), 0u);
    EXPECT_EQ(area->get_cells().count(kestro_interest::cell_key(1, 1)), 1u) << "facing +z";
}

TEST_F(InterestArea, EnteringTheTreeChoosesThePlaneFromTheTarget)
{
    struct Case {
        bool flat_target;
        KestroInterestArea::Orientation before;
        KestroInterestArea::Orientation after;
    };
    using KA = KestroInterestArea;
    // A 3D target replaces the 2D orientation with XZ but leaves either 3D plane as it was, so a
    // choice of XY survives. A 2D target has a single plane that fits and overrides both 3D ones.
    const Case cases[] = {
        {false, KA::ORIENTATION_2D, KA::ORIENTATION_3D_XZ}, {false, KA::ORIENTATION_3D_XY, KA::ORIENTATION_3D_XY},
        {false, KA::ORIENTATION_3D_XZ, KA::ORIENTATION_3D_XZ}, {true, KA::ORIENTATION_3D_XY, KA::ORIENTATION_2D},
        {true, KA::ORIENTATION_3D_XZ, KA::ORIENTATION_2D},
    };
    for (const Case &c : cases) {
        auto *area = memnew(KestroInterestArea);
        area->set_orientation(c.before);
        Node *target = nullptr;
        if (c.flat_target) {
            target = place<Node2D>(area).first;
        } else {
            target = place<Node3D>(area).first;
        }
        // Read without a step in between: the choice is made while the area enters the tree,
        // before any cells are computed.
        EXPECT_EQ(area->get_orientation(), c.after) << c.flat_target << " " << c.before;
        target->queue_free();
        host.step(0.0);
    }
}

TEST_F(InterestArea, ThreeDimensionalDrawingIsAMeshOnThePlane)
{
    auto [target, area] = place<Node3D>();
    // Position (10, 20) in the plane keeps the centre at cell (0, 0). The height of 2 has no
    // effect on the cells but sets the level of the drawing.
    target->set_position(Vector3(10, 2, 20));
    area->set_grid_size(3);
    area->set_debug_draw(true);
    host.step(0.0, 1);
    // The area hands out an object id, not a pointer. Looking it up gives null when the node is
    // gone, so the test cannot touch freed memory.
    auto *node = Object::cast_to<MeshInstance3D>(ObjectDB::get_instance(area->_get_debug_node_id()));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_parent(), area);
    // A top-level node ignores its parent's transform, so the vertices can be given in world
    // coordinates. Otherwise the grid would slide along with the target inside a cell.
    EXPECT_TRUE(node->is_set_as_top_level());
    Ref<StandardMaterial3D> material = node->get_material_override();
    ASSERT_TRUE(material.is_valid());
    // The colours are carried by the vertices, which needs the vertex colour flag, and their alpha
    // needs transparency. Without culling the plane can be seen from below as well.
    EXPECT_EQ(material->get_shading_mode(), BaseMaterial3D::SHADING_MODE_UNSHADED);
    EXPECT_TRUE(material->get_flag(BaseMaterial3D::FLAG_ALBEDO_FROM_VERTEX_COLOR));
    EXPECT_EQ(material->get_transparency(), BaseMaterial3D::TRANSPARENCY_ALPHA);
    EXPECT_EQ(material->get_cull_mode(), BaseMaterial3D::CULL_DISABLED);
    Ref<ImmediateMesh> mesh = node->get_mesh();
    ASSERT_TRUE(mesh.is_valid());
    const auto &surfaces = mesh->_standin_surfaces();
    ASSERT_EQ(surfaces.size(), 2u);
    EXPECT_EQ(surfaces[0].primitive, Mesh::PRIMITIVE_TRIANGLES);
    EXPECT_FALSE(surfaces[0].has_material);
    // Each of the nine cells is filled by two triangles, 6 vertices, and outlined by four separate
    // lines, 8 vertices.
    EXPECT_EQ(surfaces[0].vertices.size(), 9u * 6u);
    EXPECT_EQ(surfaces[1].primitive, Mesh::PRIMITIVE_LINES);
    EXPECT_EQ(surfaces[1].vertices.size(), 9u * 8u);
    for (const auto &vertex : surfaces[1].vertices) {
        EXPECT_EQ(vertex.color, Color(1.0f, 1.0f, 1.0f, 0.6f));
        EXPECT_FLOAT_EQ(vertex.position.y, 2.07f);
    }
    // The centre cell (0, 0) is white, the corners (distance sqrt 2, the largest) dark grey.
    bool centre_seen = false;
    bool corner_seen = false;
    // Steps from cell to cell: the first of six vertices is the corner with the smallest x and z,
    // which identifies the cell.
    for (size_t i = 0; i < surfaces[0].vertices.size(); i += 6) {
        const auto &first = surfaces[0].vertices[i];
        EXPECT_FLOAT_EQ(first.position.y, 2.05f);
        // Comparing floats with == works because corners are whole multiples of 50, which are
        // exact in single precision.
        if (first.position.x == 0.0f && first.position.z == 0.0f) {
            centre_seen = true;
            EXPECT_EQ(first.color, Color(1.0f, 1.0f, 1.0f, 0.35f));
            // (x0, y0), (x1, y0), (x1, y1), (x0, y0), (x1, y1), (x0, y1)
            EXPECT_EQ(surfaces[0].vertices[i + 1].position, Vector3(50, 2.05f, 0));
            EXPECT_EQ(surfaces[0].vertices[i + 2].position, Vector3(50, 2.05f, 50));
            EXPECT_EQ(surfaces[0].vertices[i + 5].position, Vector3(0, 2.05f, 50));
        }
        if (first.position.x == -50.0f && first.position.z == -50.0f) {
            corner_seen = true;
            EXPECT_TRUE(first.color.is_equal_approx(Color(0.25f, 0.25f, 0.25f, 0.35f)));
        }
    }
    EXPECT_TRUE(centre_seen);
    EXPECT_TRUE(corner_seen);

    // Redrawn only when the centre cell changes or a setting forces it.
    const int32_t clears = mesh->_standin_clears();
    // From (10, 20) to (30, 40) the target moves without leaving cell (0, 0), so three steps must
    // add no redraw. At x = 60 it enters cell (1, 0), which adds exactly one.
    target->set_position(Vector3(30, 2, 40));
    host.step(0.0, 3);
    EXPECT_EQ(mesh->_standin_clears(), clears);
    target->set_position(Vector3(60, 2, 40));
    host.step(0.0, 1);
    EXPECT_EQ(mesh->_standin_clears(), clears + 1);
    Ref<Gradient> gradient;
    gradient.instantiate();
    // Point 0 is the colour at distance zero, the centre cell. Its alpha of 1 is expected in the
    // mesh unchanged, so the 0.35 seen earlier belongs to the default colours and is not applied
    // to a gradient of the user's.
    gradient->set_color(0, Color(1, 0, 0, 1));
    area->set_debug_gradient(gradient);
    host.step(0.0, 1);
    EXPECT_EQ(mesh->_standin_clears(), clears + 2);
    bool red_centre = false;
    for (const auto &vertex : mesh->_standin_surfaces()[0].vertices) {
        red_centre = red_centre || vertex.color == Color(1, 0, 0, 1);
    }
    EXPECT_TRUE(red_centre) << "the stored gradient is used";
    // Disabling keeps the drawing; turning drawing off frees the node.
    area->set_enabled(false);
    host.step(0.0, 1);
    EXPECT_EQ(mesh->_standin_surfaces().size(), 2u);
    area->set_debug_draw(false);
    // The id is reset by the setter at once, while the node itself is still waiting for its
    // deletion. The child count is therefore checked after another step.
    EXPECT_EQ(area->_get_debug_node_id(), 0u);
    host.step(0.0);
    EXPECT_EQ(area->get_child_count(), 0);
}

TEST_F(InterestArea, NegativeCellsInTwoDimensionsWithLabels)
{
    // A grid of one cell keeps the list of draw commands short enough to check in full, including
    // its order.
    auto [target, area] = place<Node2D>();
    // -0.1 / 50 rounds down to -1 and 100 / 50 is exactly 2, so one coordinate is negative and the
    // other sits on a border between cells.
    target->set_global_position(Vector2(-0.1f, 100.0f)); // cell (-1, 2)
    area->set_grid_size(1);
    area->set_debug_labels(KestroInterestArea::LABEL_CELL_AND_PRIORITY);
    area->set_debug_draw(true);
    host.step(0.0, 1);
    ASSERT_EQ(area->get_cells().size(), 1u);
    EXPECT_EQ(area->get_cells().begin()->first, 0xFFFFFFFF00000002ull);

    auto *node = Object::cast_to<Node2D>(ObjectDB::get_instance(area->_get_debug_node_id()));
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->is_set_as_top_level());
    const auto &record = RenderingServer::get_singleton()->_standin_canvas_item(node->get_canvas_item());
    EXPECT_EQ(record.clears, 1);
    // Fatal, because the commands are addressed by index below. Fill, borders and label must come
    // in this order for the later ones to lie on top.
    ASSERT_EQ(record.commands.size(), 6u) << "a fill, four borders and a label";
    using Command = RenderingServer::CanvasCommand;
    EXPECT_EQ(record.commands[0].kind, Command::RECT);
    EXPECT_EQ(record.commands[0].rect, Rect2(-50, 100, 50, 50));
    EXPECT_EQ(record.commands[0].color, Color(1.0f, 1.0f, 1.0f, 0.35f)) << "a lone cell is the gradient's start";
    EXPECT_FALSE(record.commands[0].antialiased);
    // Borders are rectangles one unit wide, centred on the edge: the top edge at y = 100 starts at
    // 99.5 and the right edge at x = 0 starts at -0.5.
    const Rect2 borders[] = {Rect2(-50, 99.5f, 50, 1), Rect2(-50.5f, 100, 1, 50), Rect2(-50, 149.5f, 50, 1),
                             Rect2(-0.5f, 100, 1, 50)};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(record.commands[1 + i].rect, borders[i]) << i;
        EXPECT_EQ(record.commands[1 + i].color, Color(1.0f, 1.0f, 1.0f, 0.6f)) << i;
    }
    const Command &label = record.commands[5];
    EXPECT_EQ(label.kind, Command::TEXT);
    // The label shows the key as a signed 64-bit number. 0xFFFFFFFF00000002 is -1 * 2^32 + 2 =
    // -4294967294, followed by the send rate in brackets.
    EXPECT_EQ(String(label.text), String("-4294967294(1)"));
    // The fallback font measures 5 units a character and 10 a line at size 10.
    EXPECT_EQ(label.position, Vector2(-50 + 25 - 35, 100 + 25 + 2.5f));
    EXPECT_EQ(label.font_size, 10);
    EXPECT_EQ(label.alignment, HORIZONTAL_ALIGNMENT_CENTER);
    EXPECT_EQ(label.width, -1.0f);
    EXPECT_EQ(label.justification, 3);
    EXPECT_EQ(label.color, Color(1.0f, 1.0f, 1.0f, 0.8f));

    // Priority labels carry the value alone; without a fallback font there are none.
    area->set_debug_labels(KestroInterestArea::LABEL_PRIORITY);
    host.step(0.0, 1);
    // The record is fetched again after the step instead of reusing the earlier reference. Six
    // commands, not twelve, show that the redraw replaced the old ones.
    const auto &priority = RenderingServer::get_singleton()->_standin_canvas_item(node->get_canvas_item());
    ASSERT_EQ(priority.commands.size(), 6u);
    EXPECT_EQ(String(priority.commands[5].text), String("1"));
    // With the font gone, the label is left out and the fill and four borders remain. The change
    // of label mode after it is what forces the redraw.
    ThemeDB::get_singleton()->_standin_set_fallback_font_available(false);
    area->set_debug_labels(KestroInterestArea::LABEL_CELL_AND_PRIORITY);
    host.step(0.0, 1);
    EXPECT_EQ(RenderingServer::get_singleton()->_standin_canvas_item(node->get_canvas_item()).commands.size(), 5u);

    // A debug node of the wrong kind is not drawn into; a freed one is made again.
    node->queue_free();
    host.step(0.0);
    // Neither the target nor its cell moves, so a setting is changed to bring about the next
    // drawing, and with it the new node.
    area->set_base_send_rate(2);
    host.step(0.0, 1);
    EXPECT_NE(area->_get_debug_node_id(), 0u);
    EXPECT_NE(ObjectDB::get_instance(area->_get_debug_node_id()), nullptr);
}

TEST_F(InterestArea, ThePlayerAnAreaFeeds)
{
    Kestro *kestro = Kestro::get_singleton();
    ASSERT_NE(kestro, nullptr);
    auto [target, area] = place<Node3D>();
    // Outside a room the local player is not known: -1; a server replicator near the target
    // that knows no input authority (0) is skipped.
    auto *replicator = memnew(KestroServerReplicator);
    // The replicator is a sibling of the area under the target, the first place where the search
    // finds one.
    target->add_child(replicator);
    EXPECT_EQ(replicator->get_input_authority(), 0);
    // -1 is the answer for no known player. The authority of 0 must not be passed on as if it were
    // a player's id.
    EXPECT_EQ(area->get_interest_player_id(), -1);
    // In a single-player room the replicator answers 1, from the target or from an ancestor.
    kestro->create_singleplayer_room();
    EXPECT_EQ(area->get_interest_player_id(), 1);
    // Removing a node does not free it; the root takes it over. It is then beside the target
    // instead of under it, so the search has to go on from the target to its ancestor.
    target->remove_child(replicator);
    root()->add_child(replicator);
    EXPECT_EQ(area->get_interest_player_id(), 1);
    // The answer goes back to -1 although the replicator is still in the tree, so the player is
    // worked out at the time of the call and not remembered.
    kestro->leave_room();
    EXPECT_EQ(area->get_interest_player_id(), -1);
    // A target that is missing starts the walk nowhere.
    area->set_target_path(NodePath("missing"));
    EXPECT_EQ(area->get_interest_player_id(), -1);
}

// Everything is checked straight after the removal, without a step, so the clean-up has to be done
// on leaving the tree itself.
TEST_F(InterestArea, LeavingTheTreeUnregistersAndClears)
{
    auto [target, area] = place<Node3D>();
    area->set_debug_draw(true);
    host.step(0.0, 1);
    EXPECT_FALSE(area->get_cells().empty());
    EXPECT_NE(area->_get_debug_node_id(), 0u);
    target->remove_child(area);
    EXPECT_TRUE(area->get_cells().empty());
    EXPECT_EQ(area->_get_debug_node_id(), 0u);
    EXPECT_FALSE(area->is_physics_processing());
    // Once removed, the area is no longer owned by the target and must be deleted by hand. The
    // step after it would run into a dangling pointer if the area were still registered somewhere.
    memdelete(area);
    host.step(0.0, 1);
}
} // namespace
