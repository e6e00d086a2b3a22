// Engine values to session values and back: the two tables, the table conversions and the
// warnings that name what a crossing lost.
#include "src/kestro_project_settings.h"
#include "src/kestro_value_converter.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_int32_array.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace godot;
using namespace SorvicCore::Matchmaking;
namespace Convert = KestroValueConverter;

namespace
{
// Views a plain literal's bytes as char8_t without converting them, so a test can spell UTF-8 with
// \x escapes. It reads a C string and therefore ends at the first zero byte.
std::u8string u8(const char *p_text) { return std::u8string(reinterpret_cast<const char8_t *>(p_text)); }
SorvicKey text_key(const char *p_text) { return SorvicKey(u8(p_text)); }

// Starts each test from the same state: log level info, no losses remembered and nothing captured.
// The warnings a test counts are then the ones it caused itself.
class ValueConverterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.project_settings().set_setting("kestro/debug/log_level", KestroProjectSettings::LOG_LEVEL_INFO);
        // Has to follow set_setting, since this call takes over the level just written. The loss
        // test changes the level later with the same pair of calls.
        KestroProjectSettings::load_settings();
        // The converter remembers reported keys outside the fixture. Without this, a key warned
        // about in one test would stay silent in the next, and the result would depend on test
        // order.
        Convert::forget_reported_losses();
        kestro_standin::clear_capture();
    }
    // Picks the warnings out of everything captured, in the order they came, and leaves the
    // capture as it is. A test that wants only new warnings calls clear_capture first.
    std::vector<std::string> warnings()
    {
        std::vector<std::string> out;
        for (const auto &report : kestro_standin::errors()) {
            if (report.warning) {
                out.push_back(report.error);
            }
        }
        return out;
    }
    kestro_standin::Host host;
};

// The index is the alternative a value must land in: 1 for bool, 4 for int32_t, 5 for int64_t, 6
// for float and 8 for text. An integer takes the narrowest of the two widths that holds it, so
// 2147483647 stays at 4 while -2147483649, one below the 32-bit minimum, goes to 5. A value with
// no session form becomes int32_t 0, and that includes a StringName, although a StringName used as
// a key crosses as text.
TEST_F(ValueConverterTest, EngineToSessionTable)
{
    Dictionary nested;
    nested["a"] = 1;
    const struct {
        Variant value;
        size_t index;
        SorvicValue expected;
    } cases[] = {
        {true, 1, SorvicValue(true)},
        {int64_t(-1), 4, SorvicValue(int32_t(-1))},
        {int64_t(2147483647), 4, SorvicValue(int32_t(2147483647))},
        {int64_t(-2147483648LL), 4, SorvicValue(int32_t(-2147483647 - 1))},
        // Wider integers keep all their bits instead of wrapping (4294967297 would become 1).
        {int64_t(4294967297LL), 5, SorvicValue(int64_t(4294967297LL))},
        {int64_t(-2147483649LL), 5, SorvicValue(int64_t(-2147483649LL))},
        {0.1, 6, SorvicValue(0.1f)},
        {String::utf8("\xc3\xa9t\xc3\xa9"), 8, SorvicValue(u8("\xc3\xa9t\xc3\xa9"))},
        {String(), 8, SorvicValue(std::u8string())},
        {Variant(), 4, SorvicValue(int32_t(0))},
        {StringName("name"), 4, SorvicValue(int32_t(0))},
        {Vector2(1, 2), 4, SorvicValue(int32_t(0))},
        {Vector3(1, 2, 3), 4, SorvicValue(int32_t(0))},
        {Array(), 4, SorvicValue(int32_t(0))},
        {nested, 4, SorvicValue(int32_t(0))},
        {PackedByteArray{1, 2}, 4, SorvicValue(int32_t(0))},
    };
    for (const auto &c : cases) {
        const SorvicValue converted = Convert::variant_to_sorvic_value(c.value);
        EXPECT_EQ(converted.index(), c.index) << c.value.stringify().utf8().get_data();
        EXPECT_TRUE(converted == c.expected) << c.value.stringify().utf8().get_data();
    }
    EXPECT_TRUE(warnings().empty()); // without a key nothing is reported
}

// This table is not the mirror of the one above. Integers of each width widen to the engine's
// 64-bit integer, so uint8_t 255 stays 255, and float and double both become the engine's float.
// Vectors have an engine form only for the element types with a matching packed array: bytes,
// int32_t, float and text. The other vectors, maps, dictionaries and custom values arrive as null,
// even when a map is empty.
TEST_F(ValueConverterTest, SessionToEngineTable)
{
    const struct {
        SorvicValue value;
        Variant expected;
    } cases[] = {
        {SorvicValue(), Variant()},
        {SorvicValue(true), Variant(true)},
        {SorvicValue(uint8_t(255)), Variant(int64_t(255))},
        {SorvicValue(int16_t(-2)), Variant(int64_t(-2))},
        {SorvicValue(int32_t(-1)), Variant(int64_t(-1))},
        {SorvicValue(int64_t(1) << 40), Variant(int64_t(1) << 40)},
        {SorvicValue(0.1f), Variant(0.10000000149011612)},
        {SorvicValue(2.5), Variant(2.5)},
        {SorvicValue(u8("\xe2\x82\xac")), Variant(String::utf8("\xe2\x82\xac"))},
        {SorvicValue(std::vector<uint8_t>{0, 255}), Variant(PackedByteArray{0, 255})},
        {SorvicValue(std::vector<uint8_t>{}), Variant(PackedByteArray())},
        {SorvicValue(std::vector<int16_t>{1}), Variant()},
        {SorvicValue(std::vector<int32_t>{-5, 6}), Variant(PackedInt32Array{-5, 6})},
        {SorvicValue(std::vector<int64_t>{1}), Variant()},
        {SorvicValue(std::vector<float>{0.5f}), Variant(PackedFloat32Array{0.5f})},
        {SorvicValue(std::vector<double>{1.0}), Variant()},
        {SorvicValue(std::vector<bool>{true}), Variant()},
        {SorvicValue(std::vector<std::u8string>{u8"a", u8""}), Variant(PackedStringArray{"a", ""})},
        {SorvicValue(std::vector<SorvicValue>{SorvicValue(true)}), Variant()},
        {SorvicValue(SorvicMap()), Variant()},
        {SorvicValue(SorvicDictionary()), Variant()},
        {SorvicValue(SorvicCustom{7, {1}}), Variant()},
    };
    for (const auto &c : cases) {
        const Variant converted = Convert::sorvic_value_to_variant(c.value);
        // Checked apart from the value, because the engine treats an integer and a float of the
        // same size as equal, and a wrong type could pass the comparison below.
        EXPECT_EQ(converted.get_type(), c.expected.get_type()) << "alternative " << c.value.index();
        EXPECT_TRUE(converted == c.expected) << "alternative " << c.value.index() << ": "
                                             << converted.stringify().utf8().get_data();
    }
    // The float is widened as it is, not rounded back to the 0.1 it was written as, so the digits
    // of the 32-bit value show up in the double.
    EXPECT_EQ(double(Convert::sorvic_value_to_variant(SorvicValue(0.1f))), 0.10000000149011612);
}

// The four entries go in as 1, "b", 255, "a". The two numeric keys are dropped, and "b" stays
// before "a" because the order of insertion counts, not the alphabet.
TEST_F(ValueConverterTest, MapsKeepOnlyTheirStringKeysInOrder)
{
    SorvicMap map;
    map.Set(SorvicKey(int32_t(1)), SorvicValue(int32_t(10)));
    map.Set(text_key("b"), SorvicValue(int32_t(2)));
    map.Set(SorvicKey(uint8_t(255)), SorvicValue(true));
    map.Set(text_key("a"), SorvicValue(u8("x")));
    const Dictionary dictionary = Convert::map_to_dictionary(map);
    ASSERT_EQ(dictionary.size(), 2);
    EXPECT_EQ(String(dictionary.keys()[0]), "b");
    EXPECT_EQ(String(dictionary.keys()[1]), "a");
    EXPECT_EQ(int64_t(dictionary["b"]), 2);

    // A map whose keys are all numbers gives an empty dictionary, not a failure.
    SorvicMap only_numbers;
    only_numbers.Set(SorvicKey(int16_t(3)), SorvicValue(int32_t(1)));
    EXPECT_TRUE(Convert::map_to_dictionary(only_numbers).is_empty());

    // The test is made on each key, not on the dictionary's key type.
    SorvicDictionary odd;
    // A string-keyed dictionary made by the converter carries key type 6. The 2 here disagrees
    // with the text key "s", which must still come through.
    odd.KeyType = 2;
    odd.Keys = {SorvicKey(int32_t(1)), text_key("s")};
    odd.Values = {SorvicValue(true), SorvicValue(int32_t(4))};
    const Dictionary from_odd = Convert::dictionary_to_variant(odd);
    ASSERT_EQ(from_odd.size(), 1);
    EXPECT_EQ(int64_t(from_odd["s"]), 4);

    // Mismatched parallel vectors are read as far as both go.
    SorvicMap ragged;
    // Filled directly instead of through Set, to get two keys with only one value. Key "l" has no
    // partner and is left out.
    ragged.Keys = {text_key("k"), text_key("l")};
    ragged.Values = {SorvicValue(int32_t(1))};
    EXPECT_EQ(Convert::map_to_dictionary(ragged).size(), 1);
}

// Each key is turned into its text, whatever its type. The engine holds 5 and "5" as two entries,
// so its four entries become three, and the session map must not end up with the same key twice.
TEST_F(ValueConverterTest, DictionariesBecomeStringKeyedMaps)
{
    Dictionary dictionary;
    dictionary["z"] = 1;
    dictionary[5] = "five";
    dictionary[StringName("n")] = true;
    dictionary["5"] = "text five"; // the same text as the key 5: its value wins, the first place stays
    const SorvicMap map = Convert::dictionary_to_map(dictionary);
    ASSERT_EQ(map.Keys.size(), 3u);
    EXPECT_TRUE(map.Keys[0] == text_key("z"));
    EXPECT_TRUE(map.Keys[1] == text_key("5"));
    EXPECT_TRUE(map.Keys[2] == text_key("n"));
    EXPECT_TRUE(map.Values[1] == SorvicValue(u8("text five")));
    EXPECT_TRUE(map.Values[2] == SorvicValue(true));

    Dictionary numbers;
    numbers[7] = "seven"; // read under its own key, not under "7"
    // A lookup by the text would find no entry, and the resulting null would cross as int32_t 0
    // instead of the text.
    EXPECT_TRUE(Convert::dictionary_to_map(numbers).Values[0] == SorvicValue(u8("seven")));

    // The same four entries merge to three on this path too, and the result is marked as
    // string-keyed.
    const SorvicDictionary converted = Convert::dictionary_to_sorvic_dictionary(dictionary);
    EXPECT_EQ(converted.KeyType, 6);
    EXPECT_EQ(converted.Keys.size(), 3u);
    EXPECT_TRUE(Convert::dictionary_to_map(Dictionary()).Keys.empty());
}

TEST_F(ValueConverterTest, TextsCrossByteForByte)
{
    const std::string bytes = "r\xc3\xa4um";
    EXPECT_TRUE(Convert::to_u8string(bytes) == u8("r\xc3\xa4um"));
    // The equal data pointers prove that the view borrows the string's bytes. It is valid only
    // while that string lives and is not changed.
    const std::u8string_view view = Convert::to_u8string_view(bytes);
    EXPECT_EQ(static_cast<const void *>(view.data()), static_cast<const void *>(bytes.data()));
    EXPECT_EQ(view.size(), bytes.size());
    // The length decides how much is read, not a terminator: three of six characters here, and a
    // null pointer is accepted together with length 0.
    EXPECT_TRUE(Convert::u8string_from_view(u8"abcdef", 3) == u8"abc");
    EXPECT_TRUE(Convert::u8string_from_view(nullptr, 0).empty());
    EXPECT_EQ(Convert::to_godot_string(u8("r\xc3\xa4um")), String::utf8("r\xc3\xa4um"));
    // Five UTF-8 bytes but four characters, since the two bytes of the umlaut decode to one.
    EXPECT_EQ(Convert::to_godot_string(u8("r\xc3\xa4um")).length(), 4);
    EXPECT_TRUE(Convert::godot_string_to_u8(String::utf8("\xf0\x9f\x99\x82")) == u8("\xf0\x9f\x99\x82"));
    EXPECT_TRUE(Convert::godot_string_to_u8(String()).empty());
    EXPECT_EQ(Convert::cstr_to_godot_string(nullptr), String());
    EXPECT_EQ(Convert::cstr_to_godot_string("\xc2\xb5s"), String::utf8("\xc2\xb5s")); // UTF-8, not Latin-1

    EXPECT_TRUE(Convert::packed_strings_to_vector(PackedStringArray()).empty());
    EXPECT_EQ(Convert::vector_to_packed_strings({}).size(), 0);
    // The engine's String reads a plain literal as Latin-1, so "\xe9" is one accented character.
    // It becomes two UTF-8 bytes on the way out and must return as the same character, with the
    // empty text in the middle keeping its place.
    const PackedStringArray back = Convert::vector_to_packed_strings(Convert::packed_strings_to_vector({"a", "", "\xe9"}));
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[2], String("\xe9"));
}

// A lossy value never stops the rest of its table. The value is replaced or rounded, one warning
// names its key, and the entries after it still cross.
TEST_F(ValueConverterTest, LossesAreWarnedOncePerKeyAndTheRestArrives)
{
    Dictionary outgoing;
    outgoing["pos"] = Vector3(1, 2, 3);
    outgoing["ratio"] = 0.1;
    outgoing["half"] = 0.5; // exact at 32 bits: nothing to say
    outgoing["n"] = 7;
    const SorvicMap map = Convert::dictionary_to_map(outgoing);
    // Values follow the order of insertion, so index 0 is 'pos' and index 3 is 'n', which comes
    // after the lossy entries.
    EXPECT_TRUE(map.Values[0] == SorvicValue(int32_t(0)));
    EXPECT_TRUE(map.Values[3] == SorvicValue(int32_t(7)));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "[Kestro Godot] Value of key 'pos' (Vector3) has no session form and is sent as 0.",
                              "[Kestro Godot] Value of key 'ratio' is sent as a 32-bit float and loses precision."}));
    kestro_standin::clear_capture();
    Convert::dictionary_to_map(outgoing); // the same keys again: already reported
    EXPECT_TRUE(warnings().empty());

    // The last two keys test how a key is printed: a line break shows as '?', so that one warning
    // stays on one line, and a key of 100 characters is cut to 64 with "..." behind it.
    SorvicMap incoming;
    incoming.Set(text_key("ids"), SorvicValue(std::vector<int64_t>{1, 2}));
    incoming.Set(text_key("ok"), SorvicValue(int32_t(1)));
    incoming.Set(text_key("line\nbreak"), SorvicValue(SorvicMap()));
    incoming.Set(text_key(std::string(100, 'k').c_str()), SorvicValue(SorvicCustom{3, {}}));
    const Dictionary dictionary = Convert::map_to_dictionary(incoming);
    ASSERT_EQ(dictionary.size(), 4);
    EXPECT_EQ(dictionary["ids"].get_type(), Variant::NIL);
    EXPECT_EQ(int64_t(dictionary["ok"]), 1);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "[Kestro Godot] Value of key 'ids' (a vector of 64-bit integers) has no engine form and is read as null.",
                  "[Kestro Godot] Value of key 'line?break' (a map) has no engine form and is read as null.",
                  "[Kestro Godot] Value of key '" + std::string(64, 'k') +
                      "...' (a custom value) has no engine form and is read as null."}));

    // Keys chosen by others are remembered up to a bound, then reporting stops with one line.
    kestro_standin::clear_capture();
    // The record is not emptied before this, so keys reported earlier in the test may count
    // towards the bound. The checks therefore ask only for fewer than 400 warnings and for the
    // closing line at the end.
    SorvicMap many;
    for (int i = 0; i < 400; ++i) {
        many.Set(SorvicKey(u8(("k" + std::to_string(i)).c_str())), SorvicValue(SorvicMap()));
    }
    Convert::map_to_dictionary(many);
    const std::vector<std::string> reported = warnings();
    ASSERT_LT(reported.size(), 400u);
    EXPECT_EQ(reported.back(), "[Kestro Godot] Further values lost in conversion are not reported.");

    // Below the warning level nothing is said.
    Convert::forget_reported_losses();
    // The record has just been emptied, so 'pos' and 'ratio' would be reported again. The silence
    // can then come only from the level, not from keys already known.
    host.project_settings().set_setting("kestro/debug/log_level", 1);
    KestroProjectSettings::load_settings();
    kestro_standin::clear_capture();
    Convert::dictionary_to_map(outgoing);
    EXPECT_TRUE(warnings().empty());
}

// Five values each of bool, integer, float and text go out and back. The integers grow in steps of
// 1000000000 times i: only i = 1 fits 32 bits, while 5000000000 and the rest need the wide form.
TEST_F(ValueConverterTest, TwentyPropertiesRoundTrip)
{
    Dictionary table;
    for (int i = 0; i < 20; ++i) {
        const String key = "p" + String::num_int64(i);
        switch (i % 4) {
        case 0:
            table[key] = i % 8 == 0;
            break;
        case 1:
            table[key] = int64_t(i) * 1000000000LL; // some beyond 32 bits
            break;
        case 2:
            // Multiples of a quarter, 0.5 to 4.5, are exact in a 32-bit float, so narrowing
            // changes nothing. A value such as 0.1 would come back different and break the
            // comparison at the end.
            table[key] = 0.25 * i;
            break;
        default:
            table[key] = "value " + key;
        }
    }
    const Dictionary back = Convert::map_to_dictionary(Convert::dictionary_to_map(table));
    EXPECT_TRUE(back == table);
    // The comparison above is about contents. The last key shows that the order survived as well.
    EXPECT_EQ(String(back.keys()[19]), "p19");
}
} // namespace
