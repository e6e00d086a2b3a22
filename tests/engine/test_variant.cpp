// Builtin values: the engine's type numbers, conversions, strings, ordered dictionaries.
#include "standin_fixture.hpp"

#include <godot_cpp/variant/variant.hpp>

#include <cmath>
#include <limits>

using namespace godot;

namespace
{
TEST(VariantTest, TypeNumbersAreTheEngines)
{
    // These numbers travel on the wire.
    const std::pair<Variant::Type, int> numbers[] = {
        {Variant::NIL, 0},        {Variant::BOOL, 1},         {Variant::INT, 2},
        {Variant::FLOAT, 3},      {Variant::STRING, 4},       {Variant::VECTOR2, 5},
        {Variant::VECTOR2I, 6},   {Variant::RECT2, 7},        {Variant::VECTOR3, 9},
        {Variant::VECTOR3I, 10},  {Variant::VECTOR4, 12},     {Variant::VECTOR4I, 13},
        {Variant::QUATERNION, 15}, {Variant::COLOR, 20},      {Variant::STRING_NAME, 21},
        {Variant::NODE_PATH, 22}, {Variant::OBJECT, 24},      {Variant::CALLABLE, 25},
        {Variant::DICTIONARY, 27}, {Variant::ARRAY, 28},      {Variant::PACKED_BYTE_ARRAY, 29},
        {Variant::PACKED_STRING_ARRAY, 34}, {Variant::PACKED_VECTOR4_ARRAY, 38}, {Variant::VARIANT_MAX, 39},
    };
    // VARIANT_MAX is in the table too: it is one past the last type, 38 + 1 = 39. The name after
    // "<<" is only built when a check fails.
    for (const auto &[type, number] : numbers) {
        EXPECT_EQ(static_cast<int>(type), number) << Variant::get_type_name(type).utf8().get_data();
    }
    EXPECT_EQ(Variant().get_type(), Variant::NIL);
    EXPECT_EQ(Variant(true).get_type(), Variant::BOOL);
    // The constructor chooses the tag: small integers widen to INT and a float becomes FLOAT. A
    // literal must reach a text constructor, because C++ would otherwise readily turn its pointer
    // into a bool.
    EXPECT_EQ(Variant(uint8_t(3)).get_type(), Variant::INT);
    EXPECT_EQ(Variant(2.5f).get_type(), Variant::FLOAT);
    EXPECT_EQ(Variant("x").get_type(), Variant::STRING);
    EXPECT_EQ(Variant(StringName("x")).get_type(), Variant::STRING_NAME);
    EXPECT_EQ(Variant(Dictionary()).get_type(), Variant::DICTIONARY);
    EXPECT_EQ(Variant(Array()).get_type(), Variant::ARRAY);
}

// No conversion here fails outright: input that cannot be converted gives zero or an empty
// container, and numbers too large for 64 bits stop at the limit.
TEST(VariantTest, ConversionsAsTheEngineConverts)
{
    EXPECT_EQ(int64_t(Variant(true)), 1);
    EXPECT_EQ(int64_t(Variant(-2.9)), -2);
    // Letters are skipped and the digits around them joined, so "12abc3" reads as 123. A decimal
    // point ends the number instead: "-4.7" gives -4.
    EXPECT_EQ(int64_t(Variant("12abc3")), 123);
    EXPECT_EQ(int64_t(Variant("-4.7")), -4);
    EXPECT_EQ(int64_t(Variant("words")), 0);
    // NaN and 1e300 need handling of their own, since a plain C++ cast of either to int64_t is
    // undefined.
    EXPECT_EQ(int64_t(Variant(std::nan(""))), 0);
    EXPECT_EQ(int64_t(Variant(1e300)), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(int64_t(Variant("99999999999999999999")), std::numeric_limits<int64_t>::max());
    // 4294967297 is 2^32 + 1, so the low 32 bits hold 1.
    EXPECT_EQ(int32_t(Variant(int64_t(4294967297))), 1); // narrowed as the engine narrows
    EXPECT_EQ(int64_t(Variant(Array())), 0);
    EXPECT_DOUBLE_EQ(double(Variant("12.5")), 12.5);
    EXPECT_DOUBLE_EQ(double(Variant(3)), 3.0);
    EXPECT_DOUBLE_EQ(double(Variant("x")), 0.0);
    EXPECT_EQ(String(Variant(42)), "42");
    // A whole float keeps its ".0", which tells it apart from the integer 50 in text.
    EXPECT_EQ(String(Variant(50.0)), "50.0");
    EXPECT_EQ(String(Variant(0.25)), "0.25");
    EXPECT_EQ(String(Variant(false)), "false");
    EXPECT_EQ(String(Variant()), "<null>");
    EXPECT_EQ(Array(Variant(5)).size(), 0); // a non-array gives an empty array
    EXPECT_EQ(Dictionary(Variant("x")).size(), 0);
    // Equality crosses INT and FLOAT, and text and name, but never turns a text into a number.
    EXPECT_TRUE(Variant(1) == Variant(1.0));
    EXPECT_TRUE(Variant("a") == Variant(StringName("a")));
    EXPECT_FALSE(Variant(1) == Variant("1"));
}

TEST(VariantTest, StringsLatin1NarrowUtf8Explicit)
{
    EXPECT_EQ(String("\xb5s").length(), 2); // a narrow literal is Latin-1: one code point per byte
    EXPECT_EQ(String("\xb5s")[0], U'\u00b5');
    const String micro = String::utf8("\xc2\xb5s");
    EXPECT_EQ(micro.length(), 2);
    EXPECT_EQ(micro[0], U'\u00b5');
    EXPECT_EQ(std::string(micro.utf8().get_data()), "\xc2\xb5s");
    // The length argument counts bytes, not characters: three bytes make one code point here, and
    // two bytes of "abc" give "ab".
    EXPECT_EQ(String::utf8("\xe2\x80\x94", 3).length(), 1);
    EXPECT_EQ(String::utf8("abc", 2), "ab");
    EXPECT_EQ(String::utf8(nullptr), "");

    kestro_standin::Host host; // error reports are recorded by the running stand-in
    kestro_standin::clear_capture();
    // 0xff can never start a UTF-8 sequence and 0xc3 lacks its second byte, so each becomes one
    // U+FFFD: 1 + 2 = 3 code points. The two bad bytes together give a single error report.
    const String broken = String::utf8("a\xff\xc3");
    EXPECT_EQ(broken.length(), 3);
    EXPECT_EQ(broken[1], U'\ufffd');
    EXPECT_EQ(broken[2], U'\ufffd');
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
}

// The hash starts at 5381 and takes h * 33 + c for each code point. The accented letter is one
// step, 5381 * 33 + 233 = 177806; hashing its two UTF-8 bytes would give another number. A name
// hashes as its text does.
TEST(VariantTest, StringHashIsDjb2OverCodePoints)
{
    EXPECT_EQ(String("").hash(), 5381u);
    EXPECT_EQ(String("abc").hash(), 193485963u);
    EXPECT_EQ(String::utf8("\xc3\xa9").hash(), 177806u);
    EXPECT_EQ(StringName("abc").hash(), 193485963u);
}

TEST(VariantTest, StringOperations)
{
    const String text("kestro/connection/app_id");
    EXPECT_TRUE(text.begins_with("kestro/"));
    // A prefix longer than the text must give false, not a read past the end.
    EXPECT_FALSE(text.begins_with("kestro/connection/app_id/x"));
    EXPECT_TRUE(text.ends_with("app_id"));
    EXPECT_EQ(text.find("/"), 6);
    EXPECT_EQ(text.substr(7, 10), "connection");
    EXPECT_EQ(text.replace("/", "."), "kestro.connection.app_id");
    // The sign stands before the hexadecimal magnitude, with no two's complement form.
    EXPECT_EQ(String::num_int64(-255, 16), "-ff");
    EXPECT_EQ(vformat("%s scored %d (%f)%%", "ann", 7, 0.5), "ann scored 7 (0.500000)%");
}

TEST(VariantTest, DictionaryKeepsInsertionOrder)
{
    Dictionary dictionary;
    dictionary["b"] = 1;
    dictionary["a"] = 2;
    dictionary[3] = "three";
    dictionary["b"] = 10; // keeps its first place
    const Array keys = dictionary.keys();
    ASSERT_EQ(keys.size(), 3);
    EXPECT_EQ(String(keys[0]), "b");
    EXPECT_EQ(String(keys[1]), "a");
    EXPECT_EQ(int64_t(keys[2]), 3);
    EXPECT_EQ(int64_t(dictionary["b"]), 10);
    EXPECT_TRUE(dictionary.has(StringName("a"))); // one key for a text and a name
    EXPECT_FALSE(dictionary.has(3.5));
    // The result tells whether the key was there, so the second erase gives false.
    EXPECT_TRUE(dictionary.erase("b"));
    EXPECT_FALSE(dictionary.erase("b"));
    EXPECT_EQ(String(dictionary.keys()[0]), "a");
    EXPECT_EQ(int64_t(dictionary.get("missing", -1)), -1);
    // The const reference selects the reading operator[]. On the non-const dictionary the same
    // expression is the one that inserts keys above.
    const Dictionary &read_only = dictionary;
    EXPECT_EQ(read_only["missing"].get_type(), Variant::NIL);
    EXPECT_EQ(dictionary.size(), 2); // a read does not insert

    Dictionary shared = dictionary; // shared, as in the engine
    shared["new"] = true;
    EXPECT_TRUE(dictionary.has("new"));
    Dictionary copy = dictionary.duplicate();
    copy["only_copy"] = 1;
    EXPECT_FALSE(dictionary.has("only_copy"));
    // Order and quoting both show: "b" is gone, "new" came in through the shared copy and stands
    // last, and the integer key 3 has no quotes.
    EXPECT_EQ(Variant(dictionary).stringify(), "{ \"a\": 2, 3: \"three\", \"new\": true }");
}

// Copies of a text share it until one of them changes: the change never reaches the others.
TEST(VariantTest, StringCopiesStayIndependent)
{
    String a = "shared text";
    String b = a;
    const Variant held = a;
    b += "!";
    EXPECT_EQ(a, "shared text");
    EXPECT_EQ(b, "shared text!");
    EXPECT_EQ(String(held), "shared text");
    // The text being read is also the one that grows, so its old contents must survive until they
    // are copied.
    a += a; // appending itself
    EXPECT_EQ(a, "shared textshared text");
    String built;
    for (int i = 0; i < 100; ++i) {
        built += String::num_int64(i % 10);
    }
    EXPECT_EQ(built.length(), 100);
    // The last five rounds, i = 95 to 99, append the digits 5 to 9.
    EXPECT_EQ(built.substr(95), "56789");
    String moved = std::move(b);
    EXPECT_EQ(moved, "shared text!");
    EXPECT_TRUE(b.is_empty()); // NOLINT(bugprone-use-after-move): a moved-from text is empty
    EXPECT_EQ(String("") + String(""), String());
    // Even an empty text must give a pointer that can be read and that leads to a terminator.
    EXPECT_EQ(*String().ptr(), U'\0');
}

// Many keys, erased and inserted again: every key is still found under its own value, in order.
TEST(VariantTest, DictionaryFindsEveryKeyAfterGrowthAndErasure)
{
    Dictionary dictionary;
    for (int i = 0; i < 200; ++i) {
        // Even numbers become text keys and odd ones integer keys, so both kinds share one table.
        // Both branches are wrapped in Variant to give the conditional a single type.
        dictionary[i % 2 ? Variant(i) : Variant(String::num_int64(i))] = i;
    }
    // Steps of three hit both kinds of key: "0", 3, "6", 9 and so on, 67 of the 200.
    for (int i = 0; i < 200; i += 3) {
        EXPECT_TRUE(dictionary.erase(i % 2 ? Variant(i) : Variant(String::num_int64(i))));
    }
    dictionary["0"] = -1; // erased before: goes to the end
    for (int i = 0; i < 200; ++i) {
        const Variant key = i % 2 ? Variant(i) : Variant(String::num_int64(i));
        // Key 3 was erased and must be missing, 4 was not, and "0" is back although 0 is a
        // multiple of 3.
        EXPECT_EQ(dictionary.has(key), i % 3 != 0 || i == 0) << i;
        // Erased keys are not read, because operator[] on this non-const dictionary could insert
        // them again and spoil the order checked below. "0" is passed over as well, since it now
        // holds -1.
        if (i % 3 != 0) {
            EXPECT_EQ(int64_t(dictionary[key]), i);
        }
    }
    EXPECT_FALSE(dictionary.has(String("1"))) << "the integer 1 and the text \"1\" are two keys";
    const Array keys = dictionary.keys();
    EXPECT_EQ(String(keys[keys.size() - 1]), "0");
    // With "0" erased from the front, the integer 1 is the oldest key left.
    EXPECT_EQ(int64_t(keys[0]), 1);
}

TEST(VariantTest, ArraysShareAndCheckIndices)
{
    kestro_standin::Host host;
    kestro_standin::clear_capture();
    Array array;
    array.push_back(1);
    // Unlike a packed array, this copy is a second handle on the same elements, so the push
    // through it shows in the first.
    Array alias = array;
    alias.push_back("two");
    EXPECT_EQ(array.size(), 2);
    EXPECT_EQ(array[5].get_type(), Variant::NIL); // out of range: an error, never a read past the end
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(Variant(array).stringify(), "[1, \"two\"]");
}
} // namespace
