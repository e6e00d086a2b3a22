// Engine values as state words, against words worked out by hand from the format's tables.
#include "simulation/Objects.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_property_codec.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/script.hpp>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace godot;
namespace codec = KestroPropertyCodec;

namespace
{
using Words = std::vector<uint32_t>;

// Stands in for the registry that links engine instances with network object ids. A test fills the
// map directly and hands the codec a pointer to it. Entries stay after their node is freed, which
// lets a test look up an id whose node no longer exists.
class FakeReferences : public codec::ObjectReferences
{
public:
    std::map<uint64_t, KestroCore::ObjectId> ids;
    // On a miss r_id is left as it was, so a caller has to look at the result before using it.
    bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const override
    {
        const auto found = ids.find(p_instance_id);
        if (found == ids.end()) {
            return false;
        }
        r_id = found->second;
        return true;
    }
    // The map is keyed by instance id, so the way back is a scan that compares whole object ids.
    // Zero means that no instance is known.
    uint64_t find_instance_id(const KestroCore::ObjectId &p_id) const override
    {
        for (const auto &entry : ids) {
            if (entry.second == p_id) {
                return entry.first;
            }
        }
        return 0;
    }
};

// Calls the codec directly, without loading the extension. The host member is there for the engine
// singletons, and the float level is put back to the default before each test, because the tests
// change it through shared state.
class PropertyCodec : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        project_level(2); // the default setting: level 3
    }
    // The codec keeps the raw pointer it was given, and the tests pass the address of a local
    // variable. Without this reset the next test would start with a pointer to a destroyed object.
    // TearDown also runs when an ASSERT ends a test early.
    void TearDown() override { codec::set_object_references(nullptr); }
    // Storing the setting is not enough: the level is taken from the copy that load_settings()
    // makes, so both steps belong together.
    void project_level(int p_setting)
    {
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", p_setting);
        KestroProjectSettings::load_settings();
    }
    // Sizes the buffer to exactly the words of the type and fills it with a pattern first. A word
    // that encode_value leaves unwritten then shows up in the comparison, which matters where
    // zeros are expected, as in the unused words of a quaternion.
    Words encode(int32_t p_type, const Variant &p_value, int32_t p_compression)
    {
        Words words(static_cast<size_t>(codec::get_type_word_count(p_type)), 0xAAAAAAAAu);
        codec::encode_value(p_type, p_value, words.data(), p_compression);
        return words;
    }
    kestro_standin::Host host;
};

TEST_F(PropertyCodec, WordCountsPerType)
{
    // Types 0..38 in the engine's numbering.
    const int32_t single[39] = {0, 1, 2, 1, 2, 2, 2, 4, 4, 3, 3, 6, 4, 4, 4, 4, 6, 9, 12, 0,
                                4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Words for one element of each packed array type; zero marks a type that is not carried as a
    // packed array. Bytes (29) and strings (34) are packed arrays in the engine but have a zero
    // here.
    const int32_t element[39] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2, 0, 2, 3, 4, 4};
    for (int32_t type = 0; type < 39; ++type) {
        EXPECT_EQ(codec::get_type_word_count(type), single[type]) << type;
        EXPECT_EQ(codec::is_packed_array_type(type), element[type] != 0) << type;
        // One word for the count and then three elements: a packed Vector2 array takes 1 + 3 * 2 =
        // 7 words.
        EXPECT_EQ(codec::get_packed_array_word_count(type, 3), element[type] ? 1 + 3 * element[type] : 0) << type;
    }
    EXPECT_EQ(codec::get_type_word_count(-1), 0);
    EXPECT_EQ(codec::get_type_word_count(39), 0);
    EXPECT_FALSE(codec::is_packed_array_type(64));
    // The largest capacity accepted: 1 + 256 * 4 = 1025 words.
    EXPECT_EQ(codec::get_packed_array_word_count(Variant::PACKED_VECTOR4_ARRAY, 256), 1025);
    EXPECT_EQ(codec::get_packed_array_word_count(Variant::PACKED_VECTOR2_ARRAY, 0), 0);
    EXPECT_EQ(codec::get_packed_array_word_count(Variant::PACKED_VECTOR2_ARRAY, -3), 0);
    EXPECT_EQ(codec::get_packed_array_word_count(Variant::PACKED_VECTOR2_ARRAY, 257), 0); // never sized past 256
    // Typed arrays use the same form, one count word and then the elements: 1 + 4 * 3 = 13.
    EXPECT_EQ(codec::get_array_word_count(Variant::VECTOR3, "", 4), 13);
    EXPECT_EQ(codec::get_array_word_count(Variant::VECTOR3, "", 0), 0);
    // A node path has no fixed number of words, so an array of them cannot be laid out.
    EXPECT_EQ(codec::get_array_word_count(Variant::NODE_PATH, "", 4), 0);
    // A single object reference takes four words, but an array of objects needs a class name to
    // find its fields.
    EXPECT_EQ(codec::get_array_word_count(Variant::OBJECT, "", 4), 0);
    EXPECT_EQ(codec::get_array_word_count(Variant::INT, "", 300), 0);
}

// Levels 1, 2 and 3 store a float as a whole number after multiplying by 10, 100 or 1000, with
// halves rounded away from zero: -1.25 * 10 = -12.5 becomes -13, or 0xFFFFFFF3. Uncompressed
// values keep their IEEE bits, so 0.1f is 0x3DCCCCCD. The project setting counts only when the
// property asks for the project default.
TEST_F(PropertyCodec, FloatLevelsFromCompressionAndProject)
{
    // The row with 1.005f depends on precision. That float lies slightly below 1.005, so its
    // product with 100 is just under 100.5 and gives 100. Rounding the product to a float first
    // would make it 100.5 and give 101.
    struct Case {
        int setting;
        int32_t compression;
        float value;
        uint32_t word;
    } const cases[] = {
        {2, COMPRESSION_MEDIUM, 1.005f, 100u},       {2, COMPRESSION_LOW, 0.0005f, 1u},
        {2, COMPRESSION_LOW, -0.0004f, 0u},          {2, COMPRESSION_HIGH, -1.25f, 0xFFFFFFF3u},
        {2, COMPRESSION_HIGH, 0.25f, 3u},            {2, COMPRESSION_UNCOMPRESSED, 0.1f, 0x3DCCCCCDu},
        {2, COMPRESSION_PROJECT_DEFAULT, 1.5f, 1500u}, // default setting 2 is level 3
        {0, COMPRESSION_PROJECT_DEFAULT, 1.5f, 15u},   {1, COMPRESSION_PROJECT_DEFAULT, 1.5f, 150u},
        {3, COMPRESSION_PROJECT_DEFAULT, 0.1f, 0x3DCCCCCDu}, // "Uncompressed"
        {7, COMPRESSION_PROJECT_DEFAULT, 1.5f, 1500u}, {-1, COMPRESSION_PROJECT_DEFAULT, 1.5f, 1500u},
        {0, COMPRESSION_LOW, 1.5f, 1500u},             // the property's own level wins
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << c.setting << " compression " << c.compression);
        project_level(c.setting);
        EXPECT_EQ(encode(Variant::FLOAT, double(c.value), c.compression), Words{c.word});
        // The separate float function has to agree with the general one, which gets the same
        // number as a double inside a variant.
        EXPECT_EQ(codec::encode_float(c.compression, c.value), c.word);
    }
    project_level(2);
    EXPECT_EQ(double(codec::decode_value(Variant::FLOAT, Words{100u}.data(), COMPRESSION_MEDIUM)), double(1.0f));
    // The stored -13 comes back as -1.3 and not as the -1.25 it was made from. The result is the
    // nearest float, widened to a double.
    EXPECT_EQ(double(codec::decode_value(Variant::FLOAT, Words{0xFFFFFFF3u}.data(), COMPRESSION_HIGH)), double(-1.3f));
    // Raw floats resolve to -1 instead of a positive level.
    EXPECT_EQ(codec::resolve_float_level(COMPRESSION_UNCOMPRESSED), -1);
    EXPECT_EQ(codec::resolve_float_level(COMPRESSION_PROJECT_DEFAULT), 3);
}

TEST_F(PropertyCodec, ComponentOrderOfEveryCarriedType)
{
    // -2.0 * 10 = -20, as a two's complement word.
    const uint32_t m20 = 0xFFFFFFECu; // -2.0 at level 1
    // The float components have at most one decimal, so they survive level 1 unchanged and the
    // decoded value can be compared for equality. Most components within a value differ, so that
    // two swapped ones are noticed. Integers ignore the level; a 64-bit one is written low word
    // first, so 0x123456789 becomes 0x23456789 and then 1.
    struct Case {
        const char *name;
        Variant value;
        Words words;
    } const cases[] = {
        {"bool", true, {1}},
        {"int", int64_t(-2), {0xFFFFFFFEu, 0xFFFFFFFFu}},
        {"int big", int64_t(0x123456789), {0x23456789u, 1}},
        {"vector2", Vector2(1.5f, -2), {15, m20}},
        {"vector2i", Vector2i(-1, 7), {0xFFFFFFFFu, 7}},
        {"rect2", Rect2(1, 2, 3, 4), {10, 20, 30, 40}},
        {"rect2i", Rect2i(1, -2, 3, 4), {1, 0xFFFFFFFEu, 3, 4}},
        {"vector3", Vector3(1, 2, 3), {10, 20, 30}},
        {"vector3i", Vector3i(1, 2, -3), {1, 2, 0xFFFFFFFDu}},
        {"transform2d", Transform2D(1, 2, 3, 4, 5, 6), {10, 20, 30, 40, 50, 60}},
        {"vector4", Vector4(1, 2, 3, 4), {10, 20, 30, 40}},
        {"vector4i", Vector4i(1, 2, 3, 4), {1, 2, 3, 4}},
        {"plane", Plane(0, 1, 0, -2), {0, 10, 0, m20}},
        {"quaternion", Quaternion(), {0xE0080200u, 0, 0, 0}},
        {"aabb", ::godot::AABB(Vector3(1, 2, 3), Vector3(4, 5, 6)), {10, 20, 30, 40, 50, 60}},
        {"basis by rows", Basis(1, 2, 3, 4, 5, 6, 7, 8, 9), {10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"transform3d", Transform3D(Basis(1, 2, 3, 4, 5, 6, 7, 8, 9), Vector3(-2, 0, 1)),
         {10, 20, 30, 40, 50, 60, 70, 80, 90, m20, 0, 10}},
        {"color", Color(0.1f, 0.2f, 0.3f, 1), {1, 2, 3, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The type number comes from the value itself, so a row cannot name the wrong type.
        const int32_t type = c.value.get_type();
        EXPECT_EQ(encode(type, c.value, COMPRESSION_HIGH), c.words);
        EXPECT_EQ(codec::decode_value(type, c.words.data(), COMPRESSION_HIGH), c.value);
    }
    // Any non-zero word reads as true.
    EXPECT_EQ(codec::decode_value(Variant::BOOL, Words{0x80000000u}.data(), 0), Variant(true));
    // Quaternions are raw without a level.
    EXPECT_EQ(encode(Variant::QUATERNION, Quaternion(0.1f, 0, 0, 1), COMPRESSION_UNCOMPRESSED),
              (Words{0x3DCCCCCDu, 0, 0, 0x3F800000u}));
    // With a level set, a quaternion is packed into its first word and the other three are written
    // as zero. The level itself makes no difference to that form: high, low and the project
    // default are used in this test.
    const Quaternion half(0.70710677f, 0, 0, 0.70710677f);
    EXPECT_EQ(encode(Variant::QUATERNION, half, COMPRESSION_LOW), (Words{0xE00803FFu, 0, 0, 0}));
    // A quaternion and its negative describe the same rotation, so (0, 0, 0, -1) gives the same
    // word as the identity above.
    EXPECT_EQ(encode(Variant::QUATERNION, Quaternion(0, 0, 0, -1), COMPRESSION_PROJECT_DEFAULT), (Words{0xE0080200u, 0, 0, 0}));
}

// A reference takes four words: origin, map, and the counter with its low word first. Four zeros
// mean no object. Unregistered nodes and null are both written that way, so the reader cannot tell
// them apart.
TEST_F(PropertyCodec, NodeReferencesAsObjectIds)
{
    // Nodes are not reference counted, so both have to be freed by hand below.
    Node *networked = memnew(Node);
    Node *plain = memnew(Node);
    FakeReferences references;
    KestroCore::ObjectId id;
    id.origin = 3;
    id.map = 5;
    // The counter is larger than 32 bits on purpose: it splits into the words 2 and 1, so a lost
    // or swapped half fails the test.
    id.counter = 0x100000002ull;
    references.ids[networked->get_instance_id()] = id;

    // No registry: none is written and nothing is found.
    EXPECT_EQ(encode(Variant::OBJECT, networked, 0), (Words{0, 0, 0, 0}));
    // The words name a valid id, but without a registry nothing can be looked up.
    EXPECT_EQ(codec::decode_value(Variant::OBJECT, Words{3, 5, 2, 1}.data(), 0).get_type(), Variant::NIL);

    codec::set_object_references(&references);
    EXPECT_EQ(encode(Variant::OBJECT, networked, 0), (Words{3, 5, 2, 1}));
    EXPECT_EQ(encode(Variant::OBJECT, plain, 0), (Words{0, 0, 0, 0}));
    EXPECT_EQ(encode(Variant::OBJECT, Variant(), 0), (Words{0, 0, 0, 0}));
    EXPECT_EQ(codec::decode_value(Variant::OBJECT, Words{3, 5, 2, 1}.data(), 0), Variant(networked));
    // The high half of the map word is not part of the id.
    EXPECT_EQ(codec::decode_value(Variant::OBJECT, Words{3, 0xFFFF0005u, 2, 1}.data(), 0), Variant(networked));
    EXPECT_EQ(codec::decode_value(Variant::OBJECT, Words{0, 0, 0, 0}.data(), 0).get_type(), Variant::NIL);
    // Only the origin differs from the registered id, which is enough for it to be unknown.
    EXPECT_EQ(codec::decode_value(Variant::OBJECT, Words{4, 5, 2, 1}.data(), 0).get_type(), Variant::NIL);
    // A node freed since it was registered reads as null.
    memdelete(networked);
    // The registry still returns the old instance id here, so the null comes from the engine no
    // longer having an object with that id.
    EXPECT_EQ(codec::decode_value(Variant::OBJECT, Words{3, 5, 2, 1}.data(), 0).get_type(), Variant::NIL);
    memdelete(plain);
}

// Both functions return the number of words they used, and zero for a refusal. A refused write
// leaves the buffer as it was, and a refused read leaves the output variant as it was.
TEST_F(PropertyCodec, WriteAndReadRefuseWhatDoesNotFitOrIsNotCarried)
{
    Words words(4, 7);
    // The fourth argument is the end of the buffer counted from its start, not the room that
    // remains. Three words from offset 1 end at 4, so a size of 3 is refused and 4 fits exactly.
    EXPECT_EQ(codec::write_value(Vector3(1, 2, 3), words.data(), 1, 3, 0), 0);
    EXPECT_EQ(words, (Words{7, 7, 7, 7}));
    EXPECT_EQ(codec::write_value(Vector3(1, 2, 3), words.data(), 1, 4, COMPRESSION_HIGH), 3);
    EXPECT_EQ(words, (Words{7, 10, 20, 30}));
    // A negative offset is refused before it can reach memory in front of the buffer.
    EXPECT_EQ(codec::write_value(Vector2(), words.data(), -1, 4, 0), 0);
    EXPECT_EQ(codec::write_value(StringName("a"), words.data(), 0, 4, 0), 0);
    EXPECT_EQ(codec::write_value(NodePath("a"), words.data(), 0, 4, 0), 0);
    EXPECT_EQ(codec::write_value(Dictionary(), words.data(), 0, 4, 0), 0);
    EXPECT_EQ(codec::write_value(Variant(), words.data(), 0, 4, 0), 0);
    EXPECT_EQ(codec::write_value(PackedInt32Array(), words.data(), 0, 4, 0), 0);
    // Four words would be enough room for a reference, so it is the object type that is refused.
    // encode_value, in contrast, writes a null under the object type as four zeros.
    EXPECT_EQ(codec::write_value(Variant(static_cast<Object *>(nullptr)), words.data(), 0, 4, 0), 0);
    // This form takes no object whose heap could hold the text, so the words become the null
    // handle. Two words still count as used, which keeps the offsets of later values right.
    EXPECT_EQ(codec::write_value(String("text"), words.data(), 2, 4, 0), 2);
    EXPECT_EQ(words, (Words{7, 10, 0, 0}));

    // A marker value: it must still be 99 after the whole series of refused reads.
    Variant out = 99;
    for (int32_t type : {0, 19, 21, 22, 23, 25, 27, 28, 29, 30, 38, 39, -1}) {
        EXPECT_EQ(codec::read_value(type, words.data(), 0, 4, 0, out), 0) << type;
    }
    EXPECT_EQ(codec::read_value(Variant::OBJECT, words.data(), 0, 4, 0, out), 0);
    EXPECT_EQ(int64_t(out), 99);
    EXPECT_EQ(codec::read_value(Variant::VECTOR3, words.data(), 2, 4, 0, out), 0);
    // Reads the words 10, 0, 0 left by the earlier writes, which at level 1 is (1, 0, 0).
    EXPECT_EQ(codec::read_value(Variant::VECTOR3, words.data(), 1, 4, COMPRESSION_HIGH, out), 3);
    EXPECT_EQ(out, Variant(Vector3(1, 0, 0)));
    EXPECT_EQ(codec::read_value(Variant::STRING, words.data(), 2, 4, 0, out), 2);
    EXPECT_EQ(out, Variant(String()));
}

// The words carry a two-word handle, while the text itself stays in the heap of the object passed
// along. Whoever reads the words needs that same object to get the text back.
TEST_F(PropertyCodec, StringsTravelAsHeapHandles)
{
    KestroCore::ObjectRoot object(nullptr, KestroCore::TypeRef{1, 4}, 4);
    Words words(4, 9);
    EXPECT_EQ(codec::write_string(String::utf8("héllo"), words.data(), 0, 4, 0, &object), 2);
    EXPECT_NE(words[0], 0u);
    Variant out;
    EXPECT_EQ(codec::read_string(Variant::STRING, words.data(), 0, 4, 0, &object, out), 2);
    EXPECT_EQ(out, Variant(String::utf8("héllo")));

    // Empty text and no object give the null handle; stale and unknown handles read as empty.
    EXPECT_EQ(codec::write_string(String(), words.data(), 2, 4, 0, &object), 2);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(codec::write_string(String("x"), words.data(), 2, 4, 0, nullptr), 2);
    EXPECT_EQ(words[2], 0u);
    // The first probe keeps the first word of the live handle and raises the second by one, so a
    // reader that looked only at the first word would wrongly return the old text.
    const Words stale{words[0], words[1] + 1, 77, 0};
    for (const Words &probe : {stale, Words{77, 0, 0, 0}, Words{0xFFFFFFFFu, 0, 0, 0}}) {
        // Reset each time, so that the empty string has to be written by this read and cannot be
        // left over from the previous one.
        out = 5;
        EXPECT_EQ(codec::read_string(Variant::STRING, probe.data(), 0, 4, 0, &object, out), 2);
        EXPECT_EQ(out, Variant(String()));
    }
    // The handle in these words is still valid, but without its object it reads as empty text.
    EXPECT_EQ(codec::read_string(Variant::STRING, words.data(), 0, 4, 0, nullptr, out), 2);
    EXPECT_EQ(out, Variant(String()));
    // Too little room, and other types pass to the single-value forms.
    EXPECT_EQ(codec::write_string(String("x"), words.data(), 3, 4, 0, &object), 0);
    EXPECT_EQ(codec::read_string(Variant::STRING, words.data(), 3, 4, 0, &object, out), 0);
    // A 64-bit integer also takes two words, so offset 2 fits here, with the low word first.
    EXPECT_EQ(codec::write_string(int64_t(5), words.data(), 2, 4, 0, &object), 2);
    EXPECT_EQ(words[2], 5u);
    EXPECT_EQ(codec::read_string(Variant::INT, words.data(), 2, 4, 0, &object, out), 2);
    EXPECT_EQ(int64_t(out), 5);
}

// The array takes the space of its full capacity, however many elements it holds, so the values
// behind it keep their offsets. Unused element words are cleared, which keeps old contents out of
// the state.
TEST_F(PropertyCodec, PackedArraysCountThenElementsThenZeros)
{
    PackedVector2Array three;
    three.push_back(Vector2(1, 2));
    three.push_back(Vector2(3, 4));
    three.push_back(Vector2(5, 6));
    Words words(12, 0xEEEEEEEEu);
    // Capacity 2 cuts the third element off and writes the count as 2: 1 + 2 * 2 = 5 words.
    EXPECT_EQ(codec::write_packed_array(three, Variant::PACKED_VECTOR2_ARRAY, 2, words.data(), 0, 12, COMPRESSION_HIGH), 5);
    EXPECT_EQ(Words(words.begin(), words.begin() + 5), (Words{2, 10, 20, 30, 40}));
    // With capacity 4 the array takes 1 + 4 * 2 = 9 words: the count 3, six component words and
    // two zeros.
    EXPECT_EQ(codec::write_packed_array(three, Variant::PACKED_VECTOR2_ARRAY, 4, words.data(), 1, 12, COMPRESSION_HIGH), 9);
    EXPECT_EQ(Words(words.begin() + 1, words.begin() + 10), (Words{3, 10, 20, 30, 40, 50, 60, 0, 0}));
    // The array ends at 1 + 9 = 10, so the word at index 10 must keep its fill pattern.
    EXPECT_EQ(words[10], 0xEEEEEEEEu);

    Variant out;
    EXPECT_EQ(codec::read_packed_array(out, Variant::PACKED_VECTOR2_ARRAY, 4, words.data(), 1, 12, COMPRESSION_HIGH), 9);
    EXPECT_EQ(out, Variant(three));
    // A negative count reads as empty, one past the capacity as the capacity.
    Words counts{0xFFFFFFFBu, 1, 2, 3, 4};
    // 0xFFFFFFFB is -5 as a signed number. The full five words still count as read, so a bad count
    // does not shift what follows.
    EXPECT_EQ(codec::read_packed_array(out, Variant::PACKED_INT32_ARRAY, 4, counts.data(), 0, 5, 0), 5);
    EXPECT_EQ(PackedInt32Array(out).size(), 0);
    counts[0] = 10;
    EXPECT_EQ(codec::read_packed_array(out, Variant::PACKED_INT32_ARRAY, 4, counts.data(), 0, 5, 0), 5);
    // The count says 10, but only four elements belong to this array, and reading stops there.
    EXPECT_EQ(PackedInt32Array(out).size(), 4);
    EXPECT_EQ(PackedInt32Array(out)[3], 4);

    // Raw 64-bit elements at every level.
    PackedFloat64Array doubles;
    doubles.push_back(0.1);
    PackedInt64Array longs;
    longs.push_back(-2);
    // The level is passed but has no effect on doubles: 0.1 keeps its 64 IEEE bits, low word
    // first.
    EXPECT_EQ(codec::write_packed_array(doubles, Variant::PACKED_FLOAT64_ARRAY, 1, words.data(), 0, 12, COMPRESSION_HIGH), 3);
    EXPECT_EQ(Words(words.begin(), words.begin() + 3), (Words{1, 0x9999999Au, 0x3FB99999u}));
    EXPECT_EQ(codec::read_packed_array(out, Variant::PACKED_FLOAT64_ARRAY, 1, words.data(), 0, 12, COMPRESSION_HIGH), 3);
    EXPECT_EQ(PackedFloat64Array(out)[0], 0.1);
    EXPECT_EQ(codec::write_packed_array(longs, Variant::PACKED_INT64_ARRAY, 1, words.data(), 0, 12, 0), 3);
    EXPECT_EQ(Words(words.begin(), words.begin() + 3), (Words{1, 0xFFFFFFFEu, 0xFFFFFFFFu}));
    // An Array converts to the packed type.
    Array mixed;
    mixed.push_back(Color(1, 0, 0, 1));
    EXPECT_EQ(codec::write_packed_array(mixed, Variant::PACKED_COLOR_ARRAY, 1, words.data(), 0, 12, COMPRESSION_HIGH), 5);
    EXPECT_EQ(Words(words.begin(), words.begin() + 5), (Words{1, 10, 0, 0, 10}));

    // Refusals: room, type and capacity.
    EXPECT_EQ(codec::write_packed_array(three, Variant::PACKED_VECTOR2_ARRAY, 4, words.data(), 4, 12, 0), 0);
    // Nine words from offset 4 would end at 13, one past the buffer of 12.
    EXPECT_EQ(codec::read_packed_array(out, Variant::PACKED_VECTOR2_ARRAY, 4, words.data(), 4, 12, 0), 0);
    // Fails because bytes are not carried as a packed array, although there is room.
    EXPECT_EQ(codec::write_packed_array(three, Variant::PACKED_BYTE_ARRAY, 4, words.data(), 0, 12, 0), 0);
    EXPECT_EQ(codec::write_packed_array(three, Variant::PACKED_VECTOR2_ARRAY, 0, words.data(), 0, 12, 0), 0);
    EXPECT_EQ(codec::read_packed_array(out, Variant::PACKED_STRING_ARRAY, 1, words.data(), 0, 12, 0), 0);
}

// An array of script objects is stored as the values of their fixed-size fields, in the order of
// the script's property list. The layout is found by class name, through the global class list and
// the script resource at the path given there. Reading makes new objects from that script, so the
// result holds copies and not the original instances.
TEST_F(PropertyCodec, TypedArraysOfScriptClassesCarryTheirFixedFields)
{
    Ref<Script> unit;
    unit.instantiate();
    TypedArray<Dictionary> members;
    // Builds entries in the form of a script property list: name, type and usage flags. The flags
    // decide whether an entry counts as a script variable at all.
    const auto member = [&](const char *p_name, Variant::Type p_type, int64_t p_usage) {
        Dictionary entry;
        entry["name"] = p_name;
        entry["type"] = static_cast<int64_t>(p_type);
        entry["usage"] = p_usage;
        members.push_back(entry);
    };
    // Of these six entries only hp and pos make it into the layout. The category line and hidden
    // lack the script variable flag, while name and target have it but are of types that are not
    // carried inside an element.
    member("unit.gd", Variant::NIL, PROPERTY_USAGE_CATEGORY);
    member("hp", Variant::INT, PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
    member("pos", Variant::VECTOR2, PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
    member("name", Variant::STRING, PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
    member("hidden", Variant::FLOAT, PROPERTY_USAGE_STORAGE);
    member("target", Variant::OBJECT, PROPERTY_USAGE_SCRIPT_VARIABLE);
    unit->_standin_set_script_property_list(members);
    ResourceLoader::get_singleton()->_standin_place("res://unit.gd", unit);
    Dictionary entry;
    entry["class"] = "Unit";
    entry["path"] = "res://unit.gd";
    TypedArray<Dictionary> classes;
    // An entry without a class or path comes first, so the search has to get past it to find Unit.
    classes.push_back(Dictionary());
    classes.push_back(entry);
    ProjectSettings::get_singleton()->_standin_set_global_class_list(classes);

    const codec::ElementLayout layout = codec::get_element_layout(Variant::OBJECT, "Unit");
    // Two words for the integer hp and two for the Vector2 pos.
    EXPECT_EQ(layout.words_per_element, 4);
    ASSERT_EQ(layout.field_names.size(), 2u);
    EXPECT_EQ(layout.field_names[0], StringName("hp"));
    EXPECT_EQ(layout.field_names[1], StringName("pos"));
    EXPECT_EQ(layout.field_types[1], Variant::VECTOR2);
    EXPECT_TRUE(layout.script == unit.ptr());
    EXPECT_EQ(codec::get_array_word_count(Variant::OBJECT, "Unit", 3), 13);
    EXPECT_EQ(codec::get_array_word_count(Variant::OBJECT, "Nobody", 3), 0);
    EXPECT_EQ(codec::get_element_layout(Variant::OBJECT, "").words_per_element, 0);

    Array units;
    Variant first = unit->call("new");
    Object::cast_to<Object>(static_cast<Object *>(first))->set("hp", 5);
    Object::cast_to<Object>(static_cast<Object *>(first))->set("pos", Vector2(1.5f, -2));
    Object::cast_to<Object>(static_cast<Object *>(first))->set("name", "lost");
    units.push_back(first);
    // A null element keeps its place: it counts towards the two elements and is written as zeros.
    units.push_back(Variant());
    Words words(13, 0xEEEEEEEEu);
    // 1 + 3 * 4 = 13 words, the full capacity, although only two elements are present.
    EXPECT_EQ(codec::write_typed_array(units, layout, 3, words.data(), 0, 13, COMPRESSION_HIGH), 13);
    // The count 2, then hp as 5 and 0, then pos as 15 and -20. The next four zeros are the null
    // element and the last four the unused slot.
    EXPECT_EQ(words, (Words{2, 5, 0, 15, 0xFFFFFFECu, 0, 0, 0, 0, 0, 0, 0, 0}));

    Array back;
    EXPECT_EQ(codec::read_typed_array(back, layout, 3, words.data(), 0, 13, COMPRESSION_HIGH), 13);
    ASSERT_EQ(back.size(), 2);
    const Object *made = back[0];
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(int64_t(made->get("hp")), 5);
    EXPECT_EQ(Vector2(made->get("pos")), Vector2(1.5f, -2));
    EXPECT_EQ(made->get("name").get_type(), Variant::NIL); // not carried
    // A null element does not come back as null: its zero words produce a new object with hp set
    // to 0.
    EXPECT_EQ(int64_t(Object::cast_to<Object>(static_cast<Object *>(back[1]))->get("hp")), 0);

    // Plain elements, and refusals.
    const codec::ElementLayout ints = codec::get_element_layout(Variant::INT, "");
    Array numbers;
    numbers.push_back(-2);
    Words plain(5, 1);
    EXPECT_EQ(codec::write_typed_array(numbers, ints, 2, plain.data(), 0, 5, 0), 5);
    // Count 1, then -2 as a low and a high word, then two zeros for the free slot.
    EXPECT_EQ(plain, (Words{1, 0xFFFFFFFEu, 0xFFFFFFFFu, 0, 0}));
    // The five words would start at offset 1 and end past the buffer.
    EXPECT_EQ(codec::write_typed_array(numbers, ints, 2, plain.data(), 1, 5, 0), 0);
    // The layout of a node path has no words per element, and that is refused on reading too.
    EXPECT_EQ(codec::read_typed_array(back, codec::get_element_layout(Variant::NODE_PATH, ""), 2, plain.data(), 0, 5, 0), 0);
    // The class list and the placed script sit in engine singletons, so they are taken out again
    // for the tests that follow.
    ProjectSettings::get_singleton()->_standin_set_global_class_list(TypedArray<Dictionary>());
    ResourceLoader::get_singleton()->_standin_clear();
}
} // namespace
