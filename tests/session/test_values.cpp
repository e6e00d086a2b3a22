/*
 * Checks the value variant and its two keyed containers: which alternative a C++ value selects,
 * which numbers convert to int, how repeated or foreign keys are handled, and what moves and
 * copies leave behind. Each test builds its own data, so their order does not matter. The
 * containers hold keys and values in two parallel vectors, which is why the tests look at
 * positions in Keys and Values as well as at Find.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "session/SorvicValue.h"
#include "tests/session/SessionTestSupport.h"

using namespace SorvicCore::Matchmaking;

TEST(SessionValues, AlternativesKeepTheirIndices)
{
    struct Case
    {
        SorvicValue value;
        std::size_t index;
    } const cases[] = {
        {SorvicValue(), 0},
        {true, 1},
        {std::uint8_t{1}, 2},
        {std::int16_t{1}, 3},
        {std::int32_t{1}, 4},
        {std::int64_t{1}, 5},
        {1.0f, 6},
        {1.0, 7},
        {std::u8string(u8"x"), 8},
        {std::vector<std::uint8_t>{1}, 9},
        {std::vector<std::int16_t>{1}, 10},
        {std::vector<std::int32_t>{1}, 11},
        {std::vector<std::int64_t>{1}, 12},
        {std::vector<float>{1}, 13},
        {std::vector<double>{1}, 14},
        {std::vector<bool>{true}, 15},
        {std::vector<std::u8string>{u8"x"}, 16},
        {std::vector<SorvicValue>{SorvicValue(1)}, 17},
        {SorvicMap(), 18},
        {SorvicDictionary(), 19},
        {SorvicCustom{7, {1}}, 20},
    };
    // The rows stand in index order, so a row's number equals its alternative; the picks of
    // cases[8] and cases[17] below depend on that.
    for (auto const& c : cases)
        EXPECT_EQ(c.value.index(), c.index);
    // Rows 0 to 20 make 21 alternatives. Adding one to the variant stops the build here, a
    // reminder to extend the table.
    static_assert(std::variant_size_v<SorvicValue> == 21);
    static_assert(SorvicIndexOf<SorvicCustom>() == 20);
    EXPECT_TRUE(std::holds_alternative<std::u8string>(cases[8].value));
    EXPECT_EQ(std::get<std::int32_t>(std::get<std::vector<SorvicValue>>(cases[17].value)[0]), 1);
}

TEST(SessionValues, TryGetNumberReadsOnlySmallIntegers)
{
    struct Case
    {
        SorvicValue value;
        std::optional<int> expected;
    } const cases[] = {
        {std::uint8_t{200}, 200},
        {std::int16_t{-5}, -5},
        {std::int32_t{2147483647}, 2147483647},
        {std::int32_t{-2147483647 - 1}, -2147483647 - 1},
        {std::int64_t{5}, std::nullopt},
        {true, std::nullopt},
        {3.0f, std::nullopt},
        {3.0, std::nullopt},
        {std::u8string(u8"7"), std::nullopt},
        {SorvicValue(), std::nullopt},
        {std::vector<std::int32_t>{1}, std::nullopt},
    };
    // The stored type decides, not the size of the number: int64 5 would fit an int and is still
    // refused. The index is printed because the rows carry no names.
    for (auto const& c : cases)
        EXPECT_EQ(c.value.TryGetNumber<int>(), c.expected) << c.value.index();
}

TEST(SessionValues, MapInsertOrAssignKeepsFirstPlace)
{
    SorvicMap map;
    map.Set(std::u8string(u8"a"), std::int32_t{1});
    map.Set(std::int32_t{1}, std::u8string(u8"int"));
    // A repeated key replaces the value at its old position, so "a" stays at 0 and now holds 2.
    map.Set(std::u8string(u8"a"), std::int32_t{2});
    map.Set(std::int64_t{1}, std::u8string(u8"long"));
    ASSERT_EQ(map.Keys.size(), 3u);
    ASSERT_EQ(map.Values.size(), 3u);
    EXPECT_EQ(map.Keys[0], SorvicKey(std::u8string(u8"a")));
    EXPECT_EQ(map.Values[0], SorvicValue(std::int32_t{2}));
    EXPECT_EQ(*map.Find(std::int32_t{1}), SorvicValue(std::u8string(u8"int")));
    EXPECT_EQ(*map.Find(std::int64_t{1}), SorvicValue(std::u8string(u8"long")));
    EXPECT_EQ(map.Find(std::int16_t{1}), nullptr) << "keys of other alternatives never match";
    EXPECT_EQ(map.Find(std::u8string(u8"A")), nullptr);

    // Float keys compare numerically: NaN matches nothing, 0.0 matches -0.0.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    map.Set(nan, 1);
    map.Set(nan, 2);
    map.Set(0.0f, 3);
    map.Set(-0.0f, 4);
    // Three entries from before, two NaN entries that could not match each other, and one zero
    // entry shared by 0.0 and -0.0 make six.
    EXPECT_EQ(map.Keys.size(), 6u);
    EXPECT_EQ(map.Find(nan), nullptr);
    EXPECT_EQ(*map.Find(0.0f), SorvicValue(4));
    EXPECT_EQ(*map.Find(-0.0f), SorvicValue(4));
    EXPECT_EQ(map.Find(0.0), nullptr) << "a double key is not a float key";

    SorvicMap moved;
    moved.Set(std::u8string(u8"old"), 0);
    // Copied before the move, which empties the source. Positions 3 and 4 are NaN keys that equal
    // nothing, so the comparison below uses 0 and 5.
    std::vector<SorvicKey> const keys = map.Keys;
    moved = std::move(map);
    EXPECT_TRUE(map.Keys.empty());
    EXPECT_TRUE(map.Values.empty());
    ASSERT_EQ(moved.Keys.size(), keys.size());
    EXPECT_EQ(moved.Keys[0], keys[0]);
    EXPECT_EQ(moved.Keys[5], keys[5]);
}

TEST(SessionValues, DictionaryTakesOnlyItsKeyType)
{
    SorvicDictionary texts;
    texts.KeyType = 6;
    // A key of the wrong type is refused with false and leaves no entry behind.
    EXPECT_FALSE(texts.Set(std::int32_t{1}, 1));
    EXPECT_TRUE(texts.Keys.empty());
    EXPECT_TRUE(texts.Set(std::u8string(u8"k"), 1));
    EXPECT_TRUE(texts.Set(std::u8string(u8"k"), 2));
    EXPECT_EQ(texts.Keys.size(), 1u);
    EXPECT_EQ(*texts.Find(std::u8string(u8"k")), SorvicValue(2));

    SorvicDictionary none;
    // No key type has the number 9, so each of the seven kinds below is refused.
    none.KeyType = 9;
    for (SorvicKey key : {SorvicKey(std::uint8_t{1}), SorvicKey(std::int16_t{1}), SorvicKey(std::int32_t{1}),
                          SorvicKey(std::int64_t{1}), SorvicKey(1.0f), SorvicKey(1.0), SorvicKey(std::u8string())})
        EXPECT_FALSE(none.Set(key, 1));
    EXPECT_TRUE(none.Keys.empty());

    SorvicDictionary bytes;
    bytes.KeyType = 0;
    EXPECT_TRUE(bytes.Set(std::uint8_t{255}, true));
    SorvicDictionary moved = std::move(bytes);
    EXPECT_EQ(moved.KeyType, 0);
    EXPECT_EQ(moved.Keys.size(), 1u);
    EXPECT_TRUE(bytes.Keys.empty());
}

TEST(SessionValues, CopiesAreDeep)
{
    SorvicMap inner;
    inner.Set(std::u8string(u8"n"), std::vector<SorvicValue>{SorvicValue(1), SorvicValue(std::u8string(u8"t"))});
    SorvicValue original = inner;
    SorvicValue copy = original;
    // Changes an element inside a list inside a map. If copying shared storage at either level,
    // the original would change too.
    std::get<std::vector<SorvicValue>>(std::get<SorvicMap>(copy).Values[0])[0] = SorvicValue(2);
    EXPECT_NE(copy, original);
    EXPECT_EQ(std::get<std::vector<SorvicValue>>(std::get<SorvicMap>(original).Values[0])[0], SorvicValue(1));
}
