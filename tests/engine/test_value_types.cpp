// Vector, quaternion, colour and rectangle values and the packed arrays, inside and outside Variant.
#include "standin_fixture.hpp"

#include <godot_cpp/variant/color.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_int32_array.hpp>
#include <godot_cpp/variant/packed_string_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/rect2.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector2i.hpp>
#include <godot_cpp/variant/vector3.hpp>
#include <godot_cpp/variant/vector3i.hpp>
#include <godot_cpp/variant/vector4.hpp>

#include <cmath>
#include <functional>
#include <type_traits>

using namespace godot;

namespace
{
static_assert(std::is_same_v<real_t, float>, "single-precision build of the engine");
// The components are packed floats without padding: 3 * 4 = 12 bytes for Vector3 and 4 * 4 = 16
// for the other three. A double component or an extra member stops the build here.
static_assert(sizeof(Vector3) == 12 && sizeof(Quaternion) == 16 && sizeof(Color) == 16 && sizeof(Rect2) == 16);

// Each table row is boxed in a Variant and run through one loop. A new row must hold a value that
// counts as true, because the loop expects booleanize() to succeed; the quaternion row therefore
// cannot be the identity.
TEST(ValueTypesTest, EachTypeTravelsInVariantUnderItsNumber)
{
    // Whole floats are expected with a trailing ".0" and integer types without it, which keeps
    // Vector3 and Vector3i apart in text. An array counts as true by having elements: the colour
    // array holds one all-zero colour and still passes.
    const struct {
        Variant value;
        Variant::Type type;
        const char *text;
    } cases[] = {
        {Vector2(1.5f, -2), Variant::VECTOR2, "(1.5, -2.0)"},
        {Vector2i(3, -4), Variant::VECTOR2I, "(3, -4)"},
        {Rect2(1, 2, 3, 4), Variant::RECT2, "[P: (1.0, 2.0), S: (3.0, 4.0)]"},
        {Vector3(1, 2, 3), Variant::VECTOR3, "(1.0, 2.0, 3.0)"},
        {Vector3i(1, 2, 3), Variant::VECTOR3I, "(1, 2, 3)"},
        {Vector4(1, 2, 3, 4), Variant::VECTOR4, "(1.0, 2.0, 3.0, 4.0)"},
        {Quaternion(0, 0, 1, 0), Variant::QUATERNION, "(0.0, 0.0, 1.0, 0.0)"},
        {Color(1, 0.5f, 0), Variant::COLOR, "(1.0, 0.5, 0.0, 1.0)"},
        {PackedByteArray{1, 255}, Variant::PACKED_BYTE_ARRAY, "[1, 255]"},
        {PackedInt32Array{-1, 7}, Variant::PACKED_INT32_ARRAY, "[-1, 7]"},
        {PackedInt64Array{int64_t(1) << 40}, Variant::PACKED_INT64_ARRAY, "[1099511627776]"},
        {PackedFloat32Array{0.5f}, Variant::PACKED_FLOAT32_ARRAY, "[0.5]"},
        {PackedFloat64Array{2.0}, Variant::PACKED_FLOAT64_ARRAY, "[2.0]"},
        {PackedStringArray{"a", "b"}, Variant::PACKED_STRING_ARRAY, "[\"a\", \"b\"]"},
        {PackedVector2Array{Vector2(1, 2)}, Variant::PACKED_VECTOR2_ARRAY, "[(1.0, 2.0)]"},
        {PackedVector3Array{Vector3(1, 2, 3)}, Variant::PACKED_VECTOR3_ARRAY, "[(1.0, 2.0, 3.0)]"},
        {PackedColorArray{Color(0, 0, 0, 0)}, Variant::PACKED_COLOR_ARRAY, "[(0.0, 0.0, 0.0, 0.0)]"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.value.get_type(), c.type) << c.text;
        EXPECT_EQ(c.value.stringify(), String(c.text));
        // The copy must compare equal by value, for packed arrays as well as for the plain math
        // types.
        const Variant copy = c.value;
        EXPECT_TRUE(copy == c.value) << c.text;
        EXPECT_TRUE(c.value.booleanize()) << c.text;
    }
    EXPECT_FALSE(Variant(Vector3()).booleanize());
    EXPECT_FALSE(Variant(Quaternion()).booleanize()); // the identity counts as the empty value
    EXPECT_FALSE(Variant(PackedByteArray()).booleanize());
    EXPECT_FALSE(Variant(Vector3(1, 2, 3)) == Variant(Vector3i(1, 2, 3))); // different types
}

// Covers three outcomes: the same type comes back unchanged, a related type is converted by
// component or element, and an unrelated type gives the default value instead of failing.
TEST(ValueTypesTest, ConversionsOutOfVariant)
{
    EXPECT_EQ(Vector3(Variant(Vector3(1, 2, 3))), Vector3(1, 2, 3));
    EXPECT_EQ(Vector3i(Variant(Vector3(1.9f, -1.9f, 0))), Vector3i(1, -1, 0)); // truncated towards zero
    EXPECT_EQ(Vector2(Variant(Vector2i(2, 3))), Vector2(2, 3));
    EXPECT_EQ(Vector3(Variant(5)), Vector3()); // another type gives the zero value
    EXPECT_EQ(Quaternion(Variant("x")), Quaternion());
    // 0.75 has an exact float form, so plain equality is enough here.
    EXPECT_EQ(Color(Variant(Color(0.25f, 0.5f, 0.75f, 0))).b, 0.75f);
    EXPECT_EQ(Rect2(Variant(Rect2(1, 2, 3, 4))).get_area(), 12.0f);

    // Initialising with "=" also proves that the conversion out of Variant is implicit.
    const PackedByteArray bytes = Variant(PackedByteArray{9, 8});
    // ASSERT rather than EXPECT: a wrong size ends the test before the elements are indexed.
    ASSERT_EQ(bytes.size(), 2);
    EXPECT_EQ(bytes[1], 8);
    EXPECT_TRUE(PackedInt32Array(Variant("no")).is_empty());

    // Arrays and packed arrays convert into each other element by element.
    Array mixed;
    // Each element is narrowed to a byte: 300 keeps its low eight bits, 300 - 256 = 44, and 2.7
    // loses its fraction and becomes 2.
    mixed.push_back(300);
    mixed.push_back(2.7);
    const PackedByteArray narrowed = Variant(mixed);
    ASSERT_EQ(narrowed.size(), 2);
    EXPECT_EQ(narrowed[0], 44);
    EXPECT_EQ(narrowed[1], 2);
    const Array back = Variant(PackedStringArray{"x", "y"});
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1].get_type(), Variant::STRING);
    EXPECT_EQ(String(back[1]), "y");
}

// The order matters: errors are counted right after the two bad accesses, before the negative
// resize, so the expected count of 2 belongs to set() and operator[] alone.
TEST(ValueTypesTest, PackedArraysAreValuesWithCheckedIndices)
{
    kestro_standin::Host host;
    kestro_standin::clear_capture();
    PackedFloat32Array floats;
    // 0 means success here, and the added elements read as zero, which the check of floats[1]
    // further down relies on.
    EXPECT_EQ(floats.resize(3), 0);
    floats.set(0, 0.1); // stored at single precision
    EXPECT_EQ(floats[0], 0.1f);
    // get() is compared as a double. The stored float widened again is not the double 0.1, so the
    // expected value takes the same detour through 0.1f.
    EXPECT_DOUBLE_EQ(floats.get(0), static_cast<double>(0.1f));
    EXPECT_FALSE(floats.push_back(4)); // false: appended
    EXPECT_EQ(floats.size(), 4);

    PackedFloat32Array copy = floats;
    copy.set(1, 9);
    EXPECT_EQ(floats[1], 0.0f); // a copy never writes through to the original

    floats.set(10, 1);         // out of range: an error, nothing written
    EXPECT_EQ(floats[10], 0.0f); // out of range: an error and the zero value, never a read past the end
    EXPECT_EQ(kestro_standin::errors().size(), 2u);
    // A negative size is refused with a non-zero result and the four elements stay.
    EXPECT_NE(floats.resize(-1), 0);
    EXPECT_EQ(floats.size(), 4);

    PackedStringArray names{"a", "b", "c"};
    EXPECT_EQ(names.find("c"), 2);
    EXPECT_TRUE(names.has("b"));
    // With no end given, the slice runs from index 1 to the end: "b" and "c".
    EXPECT_EQ(names.slice(1).size(), 2);
    // Removal closes the gap, so "b" moves from index 1 to 0.
    names.remove_at(0);
    EXPECT_EQ(names[0], "b");
    PackedByteArray bytes{1, 2};
    bytes.append_array(PackedByteArray{3});
    EXPECT_EQ(bytes.size(), 3);
    EXPECT_EQ(bytes.ptr()[2], 3);
}

// Exact equality is used where the result is exact in floats, and approximate equality where
// sines, cosines or roots bring rounding.
TEST(ValueTypesTest, VectorAndQuaternionMath)
{
    kestro_standin::Host host;
    kestro_standin::clear_capture();
    EXPECT_EQ(Vector3(1, 0, 0).cross(Vector3(0, 1, 0)), Vector3(0, 0, 1));
    EXPECT_FLOAT_EQ(Vector3(3, 4, 0).length(), 5.0f);
    EXPECT_TRUE(Vector3(3, 4, 0).normalized().is_normalized());
    EXPECT_EQ(Vector3().normalized(), Vector3()); // no division by zero
    EXPECT_EQ(Vector2(1, 2) * 2.0f, Vector2(2, 4));
    EXPECT_TRUE(Vector2(0, 0).lerp(Vector2(10, 20), 0.5f).is_equal_approx(Vector2(5, 10)));

    // A quarter turn about z carries the x axis onto the y axis. Halfway from the identity to it
    // is an eighth turn about the same axis, which the slerp below must give.
    const Quaternion quarter(Vector3(0, 0, 1), static_cast<real_t>(Math_PI / 2));
    EXPECT_TRUE(quarter.is_normalized());
    EXPECT_TRUE(quarter.xform(Vector3(1, 0, 0)).is_equal_approx(Vector3(0, 1, 0)));
    const Quaternion eighth = Quaternion().slerp(quarter, 0.5f);
    EXPECT_TRUE(eighth.is_equal_approx(Quaternion(Vector3(0, 0, 1), static_cast<real_t>(Math_PI / 4))));
    EXPECT_TRUE(quarter.slerp(quarter, 0.3f).is_equal_approx(quarter)); // same rotation: no division by ~0
    EXPECT_TRUE((quarter * quarter.inverse()).is_equal_approx(Quaternion()));
    // Checked before the deliberate error below, so that the single report counted afterwards can
    // only come from the bad slerp.
    EXPECT_TRUE(kestro_standin::errors().empty());

    // An end that is not normalized is the engine's error, and the identity comes back.
    EXPECT_EQ(Quaternion().slerp(Quaternion(0, 0, 0, 2), 0.5f), Quaternion());
    // ASSERT protects the index on the next line, which would read an empty vector if nothing was
    // reported. Only part of the message is matched.
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_NE(kestro_standin::errors()[0].message.find("must be normalized"), std::string::npos);
}
} // namespace

// Copies share their elements until one of them is written: every way of writing leaves the other
// copies as they were, also a Variant's copy and an array appended to itself.
TEST(ValueTypesTest, PackedArrayCopiesNeverSeeEachOthersWrites)
{
    kestro_standin::Host host;
    kestro_standin::clear_capture();
    // Each write must change {1, 2, 3}, since the loop expects the result to differ: reverse gives
    // {3, 2, 1}, resize(1) gives {1}, and appending to itself gives {1, 2, 3, 1, 2, 3}. A new
    // entry that leaves the contents equal would fail.
    const std::vector<std::pair<const char *, std::function<void(PackedByteArray &)>>> writes = {
        {"set", [](PackedByteArray &a) { a.set(0, 9); }},
        {"operator[]", [](PackedByteArray &a) { a[1] = 9; }},
        {"ptrw", [](PackedByteArray &a) { a.ptrw()[2] = 9; }},
        {"begin", [](PackedByteArray &a) { *a.begin() = 9; }},
        {"push_back", [](PackedByteArray &a) { a.push_back(9); }},
        {"resize", [](PackedByteArray &a) { a.resize(1); }},
        {"clear", [](PackedByteArray &a) { a.clear(); }},
        {"insert", [](PackedByteArray &a) { a.insert(0, 9); }},
        {"remove_at", [](PackedByteArray &a) { a.remove_at(0); }},
        {"fill", [](PackedByteArray &a) { a.fill(9); }},
        {"reverse", [](PackedByteArray &a) { a.reverse(); }},
        {"append_array self", [](PackedByteArray &a) { a.append_array(a); }},
    };
    const PackedByteArray original{1, 2, 3};
    for (const auto &[name, write] : writes) {
        SCOPED_TRACE(name);
        PackedByteArray written = original;
        // Both the plain copy and the boxed one have to exist before the write; taken afterwards
        // they would hold the new contents and prove nothing.
        const PackedByteArray kept = written;
        const Variant boxed = written;
        write(written);
        EXPECT_NE(written, original);
        EXPECT_EQ(kept, original);
        EXPECT_EQ(PackedByteArray(boxed), original);
        // An array taken out of a Variant shares its buffer: its writes leave the Variant alone.
        PackedByteArray unboxed = boxed;
        write(unboxed);
        EXPECT_EQ(PackedByteArray(boxed), original);
        EXPECT_EQ(Variant(boxed), Variant(original));
        // And the other way round: a write to the copy leaves the one it came from alone.
        PackedByteArray source = original;
        PackedByteArray copy = source;
        write(copy);
        EXPECT_EQ(source, original);
        // The same write gives the same contents whether or not a Variant also held the buffer.
        EXPECT_EQ(copy, written);
    }
    PackedByteArray twice{1, 2};
    // Source and target are one object, so the two old elements must be read correctly while the
    // array grows.
    twice.append_array(twice);
    EXPECT_EQ(twice, (PackedByteArray{1, 2, 1, 2}));
    PackedByteArray empty;
    // Equal ends mean that a loop over an empty array does not run.
    EXPECT_EQ(empty.begin(), empty.end());
    // An empty array keeps its type through boxing and copying: it is false, but it does not turn
    // into NIL.
    const Variant empty_boxed = empty;
    const Variant empty_copy = empty_boxed;
    EXPECT_EQ(empty_copy.get_type(), Variant::PACKED_BYTE_ARRAY);
    EXPECT_TRUE(PackedByteArray(empty_copy).is_empty());
    EXPECT_FALSE(empty_copy.booleanize());
    EXPECT_EQ(empty_copy, Variant(PackedByteArray()));
    EXPECT_TRUE(kestro_standin::errors().empty());
}

// Texts and names compare equal by their code points whatever buffer holds them.
TEST(ValueTypesTest, TextsCompareByTheirCodePoints)
{
    kestro_standin::Host host;
    struct Case {
        String a;
        String b;
        bool equal;
    };
    // The rows cover a difference in the last character only, a text that is a prefix of the
    // other, two ways of making the empty text, five UTF-8 bytes against three code points, and
    // code points above 16 bits.
    const Case cases[] = {
        {String("on_process_input"), String::utf8("on_process_input"), true},
        {String("on_process_input"), String("on_process_inpuT"), false},
        {String("abc"), String("abcd"), false},
        {String(), String(""), true},
        {String(), String("a"), false},
        {String::utf8("\xc3\xa9t\xc3\xa9"), String(U"\u00e9t\u00e9"), true},
        {String(U"\U0001F600"), String(U"\U0001F601"), false},
    };
    for (const Case &c : cases) {
        // The trace copies the bytes while the temporary returned by utf8() is still alive.
        SCOPED_TRACE(c.a.utf8().get_data());
        // Equality is tried from both sides, and names made from the two texts must agree with it.
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(StringName(c.a) == StringName(c.b), c.equal);
    }
}
