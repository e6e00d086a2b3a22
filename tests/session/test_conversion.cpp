/*
 * Checks the conversions between the foundation's Object and Hashtable and the session layer's
 * SorvicValue, SorvicMap and SorvicDictionary, in both directions. Small helpers build Objects
 * from a value and its type code, nest values to a given depth, or send an Object through the
 * serializer and back. Most tests walk a table of cases and compare the result with a value built
 * independently, by hand, by the foundation's text converter or by inserting entries one at a
 * time. Refused conversions are tried on outputs that already hold something, to show that a
 * failure changes nothing. The refusals test switches off the static logger's output and does not
 * switch it back on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/Base.h"
#include "common/Deserializer.h"
#include "common/Dictionary.h"
#include "common/DictionaryBase.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "common/Serializer.h"
#include "common/UTF8String.h"
#include "session/ToStringType.h"
#include "session/ValueConversion.h"
#include "tests/session/SessionTestSupport.h"

using namespace SorvicCore::Matchmaking;
using Quarnel::Common::DictionaryBase;
using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Common::Object;

namespace
{
    // The code is not checked against T, so the caller must pair them correctly: 'i' with an int,
    // 'k' with a short, 'l' with a long long. The Object outlives the parameter it is built from,
    // so it must not depend on that address afterwards.
    template <typename T> Object scalar(T value, unsigned char code)
    {
        return Object(&value, code, 0, true);
    }
    Object text(wchar_t const* s)
    {
        JString const value(s);
        return Object(&value, 's', 0, true);
    }
    Object table(Hashtable const& t)
    {
        return Object(&t, 'h', 0, true);
    }
    // Makes a one-dimensional 'z' array. An empty vector is passed as a null pointer with size 0,
    // since its data() may or may not be null.
    Object objects(std::vector<Object> const& elements)
    {
        return Object(elements.empty() ? nullptr : elements.data(), 'z', 0, static_cast<int>(elements.size()), true);
    }
    // A two-dimensional int array (2 x 2).
    Object twoDimensional()
    {
        // Static, so the rows, the pointers to them and the sizes stay valid for as long as any
        // returned Object might refer to them.
        static int const row0[] = {1, 2}, row1[] = {3, 4};
        static int const* rows[] = {row0, row1};
        static int const sizes[] = {2, 2};
        return Object(rows, 'i', 0, 2, sizes, true);
    }

    SorvicMap map(std::initializer_list<std::pair<SorvicKey, SorvicValue>> entries)
    {
        SorvicMap m;
        for (auto const& [k, v] : entries)
            m.Set(k, v);
        return m;
    }

    // Writer and reader must use the same protocol, and the writer has to outlive the reader,
    // which works on its buffer. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value; after a failure the caller gets whatever back holds.
    Object throughWire(Object const& object, unsigned char protocol)
    {
        Quarnel::Common::Serializer writer(protocol);
        EXPECT_TRUE(writer.push(object));
        Quarnel::Common::Deserializer reader(writer.getData(), static_cast<unsigned int>(writer.getSize()), protocol);
        Object back;
        EXPECT_TRUE(reader.pop(back));
        return back;
    }

    // levels counts the arrays around the innermost 1: nested(0) is 1 and nested(2) is [[1]].
    // nestedObject builds the same shape from Objects, so the two can be compared after a
    // conversion.
    SorvicValue nested(int levels)
    {
        SorvicValue value = std::int32_t{1};
        for (int i = 0; i < levels; ++i)
            value = std::vector<SorvicValue>{std::move(value)};
        return value;
    }
    Object nestedObject(int levels)
    {
        Object value = scalar(1, 'i');
        for (int i = 0; i < levels; ++i)
            value = objects({value});
        return value;
    }
} // namespace

TEST(SessionConversion, EveryAlternativeSurvivesConversionAndBothWireProtocols)
{
    SorvicDictionary byText;
    // KeyType fixes the one key type of the dictionary and has to agree with the keys added: 6
    // goes with text here, 3 with 64-bit integers below.
    byText.KeyType = 6;
    byText.Set(std::u8string(u8"hp"), std::int32_t{90});
    byText.Set(std::u8string(u8"name"), std::u8string(u8"\u00e9lan"));
    SorvicDictionary byLong;
    byLong.KeyType = 3;
    // The key is -1099511627776, which needs more than 32 bits, so a conversion that passed
    // through int would change it.
    byLong.Set(std::int64_t{-1} << 40, std::vector<double>{0.5});

    // Each row gives a value with the type code and number of dimensions its Object must have.
    // Plain arrays have one dimension, while maps, dictionaries and custom values count as single
    // values with none. Empty arrays are listed too, because their element type has to survive
    // without any element to show it.
    struct Case
    {
        SorvicValue value;
        unsigned char type;
        unsigned int dimensions;
    } const cases[] = {
        {SorvicValue(), '*', 0},
        {true, 'o', 0},
        {false, 'o', 0},
        {std::uint8_t{255}, 'b', 0},
        {std::int16_t{-32768}, 'k', 0},
        {std::int32_t{-2147483647 - 1}, 'i', 0},
        {std::numeric_limits<std::int64_t>::max(), 'l', 0},
        {-1.5f, 'f', 0},
        {1e300, 'd', 0},
        {std::u8string(u8"h\u00e9 \U0001F600 \u4e2d"), 's', 0},
        {std::u8string(), 's', 0},
        {std::vector<std::uint8_t>{0, 1, 255}, 'b', 1},
        {std::vector<std::uint8_t>{}, 'b', 1},
        {std::vector<std::int16_t>{-1, 2}, 'k', 1},
        {std::vector<std::int32_t>{}, 'i', 1},
        {std::vector<std::int32_t>{7, -7}, 'i', 1},
        {std::vector<std::int64_t>{1ll << 50}, 'l', 1},
        {std::vector<float>{0.25f, -0.0f}, 'f', 1},
        {std::vector<double>{3.5}, 'd', 1},
        {std::vector<bool>{true, false, true}, 'o', 1},
        {std::vector<std::u8string>{u8"a", u8"", u8"\u00fc"}, 's', 1},
        {std::vector<SorvicValue>{}, 'z', 1},
        {std::vector<SorvicValue>{SorvicValue(), true, std::u8string(u8"x"), map({{std::uint8_t{1}, 2}})}, 'z', 1},
        {map({}), 'h', 0},
        {map({{std::u8string(u8"k"), std::int32_t{1}},
              {std::uint8_t{255}, std::vector<SorvicValue>{SorvicCustom{7, {1, 2, 3}}}},
              {std::int16_t{-2}, SorvicValue()},
              {std::int32_t{3}, map({{std::int64_t{4}, 4.0}})},
              {std::int64_t{5}, byText},
              {2.5f, false},
              {-3.25, std::vector<bool>{}}}),
         'h', 0},
        {byText, 'D', 0},
        {byLong, 'D', 0},
        {SorvicCustom{7, {1, 2, 3}}, 'c', 0},
        {SorvicCustom{254, {}}, 'c', 0},
    };
    for (Case const& c : cases)
    {
        Object object;
        ASSERT_TRUE(ValueToObject(c.value, object)) << c.value.index();
        EXPECT_EQ(object.getType(), c.type) << c.value.index();
        EXPECT_EQ(object.getDimensions(), c.dimensions) << c.value.index();

        // The direct way back is tried before the wire, so a failure here points at the
        // conversion, while one that shows up only below involves the serialized form.
        SorvicValue back;
        ASSERT_TRUE(ObjectToValue(object, back));
        EXPECT_EQ(back, c.value) << "direct, alternative " << c.value.index();
        for (unsigned char protocol : {0, 1})
        {
            SorvicValue received;
            ASSERT_TRUE(ObjectToValue(throughWire(object, protocol), received));
            EXPECT_EQ(received, c.value) << "protocol " << int(protocol) << ", alternative " << c.value.index();
        }
    }
}

TEST(SessionConversion, FoundationShapesMapToTheirAlternatives)
{
    // Read once as bools and once as bytes. The 2 tells the two apart: as a byte it stays 2, as a
    // bool it becomes false.
    unsigned char const bytes[] = {1, 0, 2};
    Hashtable one;
    one.put(L"a", scalar(1, 'i'));
    Hashtable two;
    two.put(static_cast<unsigned char>(2), text(L"b"));
    Hashtable const pair[] = {one, two};

    // These inputs are built by the foundation's own constructors, not by ValueToObject, so an
    // error made alike in both directions cannot cancel itself out.
    struct Case
    {
        Object object;
        SorvicValue expected;
    } const cases[] = {
        {Object(), SorvicValue()},
        {scalar(true, 'o'), true},
        {scalar(static_cast<unsigned char>(7), 'b'), std::uint8_t{7}},
        {scalar(static_cast<short>(-7), 'k'), std::int16_t{-7}},
        {scalar(-7, 'i'), std::int32_t{-7}},
        {scalar(-7ll, 'l'), std::int64_t{-7}},
        {scalar(0.5f, 'f'), 0.5f},
        {scalar(0.25, 'd'), 0.25},
        {text(L"\u00e9"), std::u8string(u8"\u00e9")},
        // Bools in an array: only the byte 1 is true.
        {Object(bytes, 'o', 0, 3, true), std::vector<bool>{true, false, false}},
        {Object(bytes, 'b', 0, 3, true), std::vector<std::uint8_t>{1, 0, 2}},
        {objects({}), std::vector<SorvicValue>{}},
        // Tables and custom values in arrays come back as arrays of values.
        {Object(pair, 'h', 0, 2, true),
         std::vector<SorvicValue>{map({{std::u8string(u8"a"), std::int32_t{1}}}),
                                  map({{std::uint8_t{2}, std::u8string(u8"b")}})}},
        // Key order is the table's.
        {table(one), map({{std::u8string(u8"a"), std::int32_t{1}}})},
    };
    for (Case const& c : cases)
    {
        SorvicValue value;
        ASSERT_TRUE(ObjectToValue(c.object, value)) << c.object.getType();
        EXPECT_EQ(value, c.expected) << c.object.getType();
    }

    // A text key followed by the byte key 255 keeps both, in that order.
    Hashtable mixed;
    mixed.put(L"name", scalar(1, 'i'));
    mixed.put(static_cast<unsigned char>(255), scalar(2, 'i'));
    SorvicMap converted;
    ASSERT_TRUE(HashtableToMap(mixed, converted));
    // ASSERT rather than EXPECT, because the next lines index Keys and would read past its end if
    // an entry were missing.
    ASSERT_EQ(converted.Keys.size(), 2u);
    EXPECT_EQ(converted.Keys[0], SorvicKey(std::u8string(u8"name")));
    EXPECT_EQ(converted.Keys[1], SorvicKey(std::uint8_t{255}));
}

TEST(SessionConversion, DocumentedRoundTripExceptions)
{
    // An array of tables, and of custom values, come back as arrays of objects holding them.
    Hashtable t;
    t.put(L"k", scalar(1, 'i'));
    Hashtable const tables[] = {t, t};
    Object tableArray(tables, 'h', 0, 2, true);
    SorvicValue value;
    // The value knows only a general array of values, so the fact that every element was a table
    // is lost. The way back therefore gives 'z', with the tables as its elements.
    ASSERT_TRUE(ObjectToValue(tableArray, value));
    Object back;
    ASSERT_TRUE(ValueToObject(value, back));
    EXPECT_EQ(back.getType(), 'z');
    ASSERT_EQ(back.getSizes()[0], 2);
    // The cast relies on the type and size asserted above: a 'z' array stores Objects, and index 1
    // exists only if the size is 2.
    EXPECT_TRUE(static_cast<Object const*>(back.getData())[1] == table(t));

    Object customs;
    ASSERT_TRUE(ValueToObject(std::vector<SorvicValue>{SorvicCustom{9, {1}}, SorvicCustom{9, {2}}}, customs));
    EXPECT_EQ(customs.getType(), 'z');
    EXPECT_EQ(static_cast<Object const*>(customs.getData())[0].getCustomType(), 9);

    // A dictionary with typed values ("s" keys, "i" values) comes back with Object values.
    unsigned char const keyTypes[] = {'s'}, valueTypes[] = {'i'};
    unsigned int const valueDimensions[] = {0};
    // The dictionary declares int values, but SorvicDictionary records only the type of its keys.
    // The declared value type therefore becomes 'z' on the way back, although the entries
    // themselves stay equal.
    DictionaryBase typed(keyTypes, valueTypes, valueDimensions, 0);
    typed.getHashtable().put(L"hp", scalar(5, 'i'));
    Object dictionary(&typed, 'D', 0, true);
    SorvicValue converted;
    ASSERT_TRUE(ObjectToValue(dictionary, converted));
    SorvicDictionary expected;
    expected.KeyType = 6;
    expected.Set(std::u8string(u8"hp"), std::int32_t{5});
    EXPECT_EQ(converted, SorvicValue(expected));
    Object again;
    ASSERT_TRUE(ValueToObject(converted, again));
    ASSERT_EQ(again.getType(), 'D');
    auto const* made = static_cast<DictionaryBase const*>(again.getData());
    EXPECT_EQ(made->getKeyTypes()[0], 's');
    EXPECT_EQ(made->getValueTypes()[0], 'z');
    EXPECT_TRUE(made->getHashtable() == typed.getHashtable());

    // The null code 0 comes back as '*'.
    Object zero;
    zero.setType(0);
    ASSERT_TRUE(ObjectToValue(zero, value));
    EXPECT_EQ(value, SorvicValue());
    // back still holds the 'z' array from above, so the check also shows that a success replaces
    // the old type.
    ASSERT_TRUE(ValueToObject(value, back));
    EXPECT_EQ(back.getType(), '*');
}

TEST(SessionConversion, RefusalsLeaveTheOutputUntouched)
{
    // The logger is a static member, so the level stays off for the tests that run later in the
    // same process.
    Quarnel::Common::Base::mLogger.setDebugOutputLevel(Quarnel::Common::DebugLevel::OFF);
    Hashtable boolKey;
    // SorvicKey has no bool alternative, so a table with such a key cannot be represented. The
    // same table is used below against HashtableToMap directly.
    boolKey.put(scalar(true, 'o'), scalar(1, 'i'));
    Hashtable deepValue;
    deepValue.put(L"grid", twoDimensional());
    unsigned char const boolKeys[] = {'o'}, anyValues[] = {'z'};
    unsigned int const dims[] = {0};
    DictionaryBase boolDictionary(boolKeys, anyValues, dims, 0);
    unsigned char const textKeys[] = {'s'};
    DictionaryBase wrongKey(textKeys, anyValues, dims, 0);
    // The dictionary declares text keys, but the int key 3 is put straight into its table, so the
    // declaration and the contents disagree.
    wrongKey.getHashtable().put(scalar(3, 'i'), scalar(1, 'i'));
    Object dictionaryArray(&wrongKey, 'D', 0, 1, true);
    // Claims to be a one-dimensional int array with -1 elements. Used unchecked as a length, that
    // would turn into a huge unsigned number.
    Object negative;
    negative.setType('i');
    negative.setDimensions(1);
    int const minusOne = -1;
    negative.setSizes(&minusOne, 1);
    // Claims three bytes but never gets a data pointer, so the conversion has to look at the
    // pointer before reading the elements.
    Object missing;
    missing.setType('b');
    missing.setDimensions(1);
    int const three = 3;
    missing.setSizes(&three, 1);
    Object noString;
    noString.setType('s');

    struct Case
    {
        char const* name;
        Object object;
    } const cases[] = {
        {"two dimensions", twoDimensional()},
        {"two dimensions inside an object array", objects({scalar(1, 'i'), twoDimensional()})},
        {"two dimensions as a table value", table(deepValue)},
        {"a bool key", table(boolKey)},
        {"a bool-keyed dictionary", Object(&boolDictionary, 'D', 0, true)},
        {"a key of another type than the dictionary's", Object(&wrongKey, 'D', 0, true)},
        {"an array of dictionaries", dictionaryArray},
        {"a string without data", noString},
        {"nesting past the limit", nestedObject(MaxValueNesting + 1)},
    };
    // Set again before each case, so a conversion that writes part of its result before finding
    // the problem is caught by the second check.
    SorvicValue const sentinel = std::u8string(u8"unchanged");
    for (Case const& c : cases)
    {
        SorvicValue value = sentinel;
        EXPECT_FALSE(ObjectToValue(c.object, value)) << c.name;
        EXPECT_EQ(value, sentinel) << c.name;
    }
    // Shapes that copies of an Object do not keep, so they are tried on the originals.
    for (Object const* broken : {&negative, &missing})
    {
        SorvicValue value = sentinel;
        EXPECT_FALSE(ObjectToValue(*broken, value));
        EXPECT_EQ(value, sentinel);
    }
    // The map conversion makes the same promise as the one for values: after a refusal the earlier
    // entry is still there.
    SorvicMap kept = map({{std::u8string(u8"kept"), true}});
    EXPECT_FALSE(HashtableToMap(boolKey, kept));
    EXPECT_EQ(kept, map({{std::u8string(u8"kept"), true}}));

    SorvicDictionary noKeyType;
    noKeyType.KeyType = 9;
    SorvicDictionary strayKey;
    strayKey.KeyType = 2;
    // Keys and Values are parallel vectors and are filled directly here, without Set. The key is
    // text although KeyType 2 stands for int.
    strayKey.Keys.push_back(std::u8string(u8"not an int"));
    strayKey.Values.push_back(1);
    // The codes 0 and 255 and the payload of 32768 bytes each lie just outside what is accepted;
    // 254 and an empty payload pass in the first test. The deep case puts the bad value inside an
    // array, in a map, in an array, after a good element, so the failure has to travel up through
    // every level.
    struct OutCase
    {
        char const* name;
        SorvicValue value;
    } const outCases[] = {
        {"custom code 0", SorvicCustom{0, {1}}},
        {"custom code 255", SorvicCustom{255, {1}}},
        {"a payload over 32767 bytes", SorvicCustom{1, std::vector<std::uint8_t>(32768)}},
        {"a dictionary key type above 6", noKeyType},
        {"a key the dictionary's type does not hold", strayKey},
        {"a bad custom value deep inside",
         std::vector<SorvicValue>{1, map({{std::int32_t{1}, std::vector<SorvicValue>{SorvicCustom{0, {}}}}})}},
        {"nesting past the limit", nested(MaxValueNesting + 1)},
    };
    Object const objectSentinel = text(L"unchanged");
    for (OutCase const& c : outCases)
    {
        Object object = objectSentinel;
        EXPECT_FALSE(ValueToObject(c.value, object)) << c.name;
        EXPECT_TRUE(object == objectSentinel) << c.name;
    }
    Hashtable previous;
    previous.put(L"before", scalar(1, 'i'));
    Hashtable target = previous;
    // The entry "a" can be converted and "b" cannot. The target must still equal its earlier
    // contents, so the new entries may not be put into it one by one as they succeed.
    EXPECT_FALSE(MapToHashtable(map({{std::u8string(u8"a"), 1}, {std::u8string(u8"b"), SorvicCustom{0, {}}}}), target));
    EXPECT_TRUE(target == previous);
    EXPECT_TRUE(MapToHashtable(map({{std::u8string(u8"a"), 1}}), target));
    EXPECT_EQ(target.getSize(), 1u) << "a successful conversion replaces the earlier entries";
}

TEST(SessionConversion, NestingUpToTheCodecsLimitConverts)
{
    SorvicValue value;
    // Exactly the limit is accepted, while the refusals test shows that one level more is not. The
    // two together fix the boundary in both directions.
    ASSERT_TRUE(ObjectToValue(nestedObject(MaxValueNesting), value));
    EXPECT_EQ(value, nested(MaxValueNesting));
    Object object;
    ASSERT_TRUE(ValueToObject(nested(MaxValueNesting), object));
    // The deepest value the codecs write and read converts, in both protocols.
    for (unsigned char protocol : {0, 1})
    {
        SorvicValue received;
        ASSERT_TRUE(ObjectToValue(throughWire(object, protocol), received));
        EXPECT_EQ(received, nested(MaxValueNesting));
    }
    // Tables count as levels too.
    SorvicValue tables = std::int32_t{1};
    // The loop runs MaxValueNesting + 1 times because of the <=, so there is one map more than the
    // limit allows.
    for (unsigned i = 0; i <= MaxValueNesting; ++i)
        tables = map({{std::int32_t{1}, std::move(tables)}});
    EXPECT_FALSE(ValueToObject(tables, object));
}

TEST(SessionConversion, LargeTablesMatchEntryByEntryInsertion)
{
    // Past the first few entries keys are found through an index; the result must be what
    // SorvicMap::Set gives one entry at a time, including keys that only collide once converted
    // (lone surrogates all become U+FFFD), NaN keys (never equal) and 0.0 / -0.0.
    Hashtable big;
    // Enough distinct keys first that the colliding ones arrive after the linear scan ends.
    for (int i = 0; i < 40; ++i)
        big.put(scalar(static_cast<short>(i), 'k'), scalar(i, 'i'));
    float const nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 2000; ++i)
    {
        Object key;
        // Five kinds of key, 400 turns each. The int and text keys are all distinct. The long keys
        // are i / 10, so turns 4 and 9 both write key 0 and the later one replaces the value.
        switch (i % 5)
        {
        case 0:
            key = scalar(i, 'i');
            break;
        case 1:
            key = text((L"key" + std::to_wstring(i)).c_str());
            break;
        case 2:
        {
            // i % 3 gives three different lone surrogates, hence three keys in the table. All of
            // them convert to an x followed by U+FFFD and so become a single key in the map.
            wchar_t const lone[] = {L'x', static_cast<wchar_t>(0xD800 + i % 3), 0};
            key = text(lone);
            break;
        }
        case 3:
            key = scalar(nan, 'f');
            break;
        default:
            key = scalar(static_cast<long long>(i / 10), 'l');
            break;
        }
        big.put(key, scalar(i, 'i'));
    }
    // What inserting the table's entries one at a time, in its order, gives.
    SorvicMap reference;
    // Built without the conversion under test: the key is read by its type code and added through
    // Set. The codes are those put into the table above, with text as the default.
    for (unsigned i = 0; i < big.getSize(); ++i)
    {
        Object const& key = big.getKeys()[i];
        SorvicKey sorvicKey;
        switch (key.getType())
        {
        case 'i':
            sorvicKey = *static_cast<std::int32_t const*>(key.getData());
            break;
        case 'k':
            sorvicKey = std::int16_t{*static_cast<short const*>(key.getData())};
            break;
        case 'l':
            sorvicKey = std::int64_t{*static_cast<long long const*>(key.getData())};
            break;
        case 'f':
            sorvicKey = *static_cast<float const*>(key.getData());
            break;
        default:
            sorvicKey = Quarnel::Common::ToStringType(*static_cast<JString const*>(key.getData()));
            break;
        }
        reference.Set(sorvicKey, *static_cast<std::int32_t const*>(big[i].getData()));
    }
    ASSERT_LT(reference.Keys.size(), big.getSize()) << "some keys collide once converted";
    SorvicMap converted;
    ASSERT_TRUE(HashtableToMap(big, converted));
    ASSERT_EQ(converted.Keys.size(), reference.Keys.size());
    for (std::size_t i = 0; i < reference.Keys.size(); ++i)
    {
        // NaN is unequal even to itself, so == would fail for a correct result. Two NaN keys at
        // the same position count as a match.
        bool const bothNaN = std::holds_alternative<float>(reference.Keys[i]) &&
                             std::isnan(std::get<float>(reference.Keys[i])) &&
                             std::holds_alternative<float>(converted.Keys[i]) &&
                             std::isnan(std::get<float>(converted.Keys[i]));
        ASSERT_TRUE(bothNaN || converted.Keys[i] == reference.Keys[i]) << i;
        ASSERT_EQ(converted.Values[i], reference.Values[i]) << i;
    }

    // A dictionary from the network the same way.
    unsigned char const textKeys[] = {'s'}, anyValues[] = {'z'};
    unsigned int const dims[] = {0};
    DictionaryBase dictionary(textKeys, anyValues, dims, 0);
    SorvicDictionary expected;
    expected.KeyType = 6;
    for (int i = 0; i < 40; ++i)
        dictionary.getHashtable().put(text((L"first" + std::to_wstring(i)).c_str()), scalar(i, 'i'));
    for (int i = 0; i < 3000; ++i)
    {
        // Odd turns give seven different lone surrogates that all convert to the same text; even
        // turns give ten letters from a to s. With the 40 first keys the table has 57 entries, and
        // the converted dictionary has 51.
        wchar_t const lone[] = {L'k', static_cast<wchar_t>(i % 2 ? 0xDC00 + i % 7 : L'a' + i % 20), 0};
        dictionary.getHashtable().put(text(lone), scalar(i, 'i'));
    }
    Hashtable const& entries = dictionary.getHashtable();
    for (unsigned i = 0; i < entries.getSize(); ++i)
        expected.Set(Quarnel::Common::ToStringType(*static_cast<JString const*>(entries.getKeys()[i].getData())),
                     *static_cast<std::int32_t const*>(entries[i].getData()));
    ASSERT_LT(expected.Keys.size(), entries.getSize());
    SorvicValue value;
    ASSERT_TRUE(ObjectToValue(Object(&dictionary, 'D', 0, true), value));
    EXPECT_EQ(value, SorvicValue(expected));
}

TEST(SessionConversion, RoomTableBothWays)
{
    // The shape of a room's custom properties: twenty text keys with mixed values.
    Hashtable room;
    // The four kinds of value alternate. Keys 2, 6, 10, 14 and 18 hold bools, true only for 6 and
    // 18, so both values occur.
    for (int i = 0; i < 20; ++i)
    {
        JString const key((L"prop" + std::to_wstring(i)).c_str());
        switch (i % 4)
        {
        case 0:
            room.put(key, scalar(i, 'i'));
            break;
        case 1:
            room.put(key, text(L"value"));
            break;
        case 2:
            room.put(key, scalar(i % 3 == 0, 'o'));
            break;
        default:
            room.put(key, scalar(i * 0.5, 'd'));
            break;
        }
    }
    SorvicMap map;
    ASSERT_TRUE(HashtableToMap(room, map));
    ASSERT_EQ(map.Keys.size(), 20u);
    EXPECT_EQ(map.Keys[3], SorvicKey(std::u8string(u8"prop3")));
    Hashtable back;
    ASSERT_TRUE(MapToHashtable(map, back));
    EXPECT_TRUE(back == room);
    // Order is checked position by position in addition to the equality of the tables, so a
    // reordered result is reported with its index.
    for (unsigned i = 0; i < 20; ++i)
        EXPECT_TRUE(back.getKeys()[i] == room.getKeys()[i]) << "order kept at " << i;
}

TEST(SessionConversion, TextCrossesAsTheFoundationsOwnUtf8)
{
    // The conversions encode and decode without the platform converter; the bytes must be the
    // converter's, also for units that are no scalar value.
    wchar_t const lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0x110000), 0};
    // The last string holds a lone surrogate and 0x110000, one past the highest code point, and
    // neither can be encoded as it stands. The letters between them show that the text around a
    // bad unit is kept.
    for (JString const& wide : {JString(L"plain"), JString(L""), JString(L"\u00e9t\u00e9 \u4e2d\U0001F600"), JString(lone)})
    {
        Quarnel::Common::UTF8String const reference = wide.UTF8Representation();
        // Built from pointer and length, so the comparison covers the number of bytes the
        // converter reports and does not depend on a terminator.
        std::u8string const expected(reinterpret_cast<char8_t const*>(reference.cstr()), reference.size());
        EXPECT_EQ(Quarnel::Common::ToStringType(wide), expected);
        SorvicValue value;
        ASSERT_TRUE(ObjectToValue(Object(&wide, 's', 0, true), value));
        EXPECT_EQ(value, SorvicValue(expected));
    }
    // The bad inputs differ in kind: 0xff can never occur in UTF-8, 0xc3 lacks its second byte,
    // and the last string stops after two bytes of a three-byte character.
    for (std::u8string const& bytes : {std::u8string(u8"plain"), std::u8string(u8"\u00e9\U0001F600"),
                                       std::u8string(u8"bad \xff\xc3 end"), std::u8string(u8"\xe4\xb8")})
    {
        JString reference;
        reference.setFromUTF8Characters(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
        Object object;
        ASSERT_TRUE(ValueToObject(bytes, object));
        EXPECT_TRUE(*static_cast<JString const*>(object.getData()) == reference);
        JString decoded;
        // SetFromUTF8 is called directly as well, so it must agree with the converter on its own
        // and not only through ValueToObject.
        Quarnel::Common::SetFromUTF8(decoded, bytes);
        EXPECT_TRUE(decoded == reference);
    }
}

TEST(SessionConversion, OutgoingKeysMergeAsPutOneByOne)
{
    // Keys written by hand may repeat, and different keys may meet once converted (a NUL ends a
    // JString comparison, bytes that are no UTF-8 become U+FFFD, -0.0 equals 0.0); distinct plain
    // ASCII and number keys skip the search. Each way the table is what put gives in order.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::u8string> manyTexts;
    // The number of x's is i % 10 and the digit is i / 10, so the 70 keys are distinct: 0 gives
    // "key_0" and 23 gives "key_xxx2". Their lengths run from 5 to 14 bytes.
    for (int i = 0; i < 70; ++i)
        manyTexts.push_back(u8"key_" + std::u8string(i % 10, u8'x') + static_cast<char8_t>(u8'0' + i / 10));
    // The length 3 keeps the NUL inside the second row's keys. In the row of ones the number types
    // are kept apart, so only the last key repeats an earlier one, the third. The text lengths lie
    // below, at and above 8 bytes.
    std::vector<std::vector<SorvicKey>> const cases = {
        {std::u8string(u8"a"), std::u8string(u8"b"), std::u8string(u8"a")},
        {std::u8string(u8"a\0b", 3), std::u8string(u8"a\0c", 3), std::u8string(u8"a")},
        {std::u8string(u8"\xff"), std::u8string(u8"\xfe"), std::u8string(u8"ok")},
        {0.0f, -0.0f, nan, nan, 1.5f},
        {std::uint8_t{1}, std::int16_t{1}, std::int32_t{1}, std::int64_t{1}, 1.0, std::int32_t{1}},
        {std::u8string(u8"short"), std::u8string(u8"exactly8"), std::u8string(u8"more than eight"),
         std::u8string(), std::int64_t{-1}},
        {std::u8string(u8"\u00e9t\u00e9"), std::u8string(u8"\u00e9t\u00e9")},
        {std::u8string(u8"nine_byte"), std::u8string(u8"nine_byte")},
    };
    // Text goes through the foundation's converter and not through ValueToObject, so the expected
    // table does not inherit an error from the conversion being tested.
    auto keyObject = [](SorvicKey const& key)
    {
        if (auto const* bytes = std::get_if<std::u8string>(&key))
        {
            JString converted;
            converted.setFromUTF8Characters(reinterpret_cast<char const*>(bytes->data()),
                                            static_cast<unsigned int>(bytes->size()));
            return Object(&converted, 's', 0, true);
        }
        Object made;
        EXPECT_TRUE(ValueToObject(std::visit([](auto k) { return SorvicValue(k); }, key), made));
        return made;
    };
    auto check = [&](std::vector<SorvicKey> const& keys)
    {
        SorvicMap source;
        Hashtable expected;
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            // Pushed straight into the vectors so that repeated keys remain in the source. The
            // value is the position, which shows which write won: for a, b, a the entry a ends up
            // with 2.
            source.Keys.push_back(keys[i]);
            source.Values.push_back(static_cast<std::int32_t>(i));
            expected.put(keyObject(keys[i]), scalar(static_cast<int>(i), 'i'));
        }
        Hashtable actual;
        ASSERT_TRUE(MapToHashtable(source, actual));
        // ASSERT leaves only this lambda, so the later cases still run, and it keeps the loop
        // below from indexing entries that actual does not have.
        ASSERT_EQ(actual.getSize(), expected.getSize());
        for (unsigned int i = 0; i < expected.getSize(); ++i)
        {
            Object const& a = actual.getKeys()[i];
            Object const& e = expected.getKeys()[i];
            // The type is compared separately, because the textual form checked next need not tell
            // number types apart.
            EXPECT_EQ(a.getType(), e.getType()) << "entry " << i;
            // NaN keys are unequal to themselves: compare them by their text.
            EXPECT_EQ(Quarnel::Common::ToStringType(a.toString(true)), Quarnel::Common::ToStringType(e.toString(true)))
                << "entry " << i;
            EXPECT_TRUE(actual[i] == expected[i]) << "entry " << i;
        }
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        SCOPED_TRACE(c);
        check(cases[c]);
    }
    // Past the stack's slots, distinct and with one repeat at the end.
    std::vector<SorvicKey> many(manyTexts.begin(), manyTexts.end());
    check(many);
    // Key 33 is "key_xxx3". Its repeat comes at position 70, so the table keeps 70 entries and
    // that key's value becomes 70 instead of 33.
    many.push_back(manyTexts[33]);
    check(many);

    // A dictionary with a repeated key written by hand merges the same way.
    SorvicDictionary dictionary;
    dictionary.KeyType = 6;
    // Assigned directly so that x stands in Keys twice. Expected are two entries: x with the later
    // value 3 and still in first place, then y with 2.
    dictionary.Keys = {std::u8string(u8"x"), std::u8string(u8"y"), std::u8string(u8"x")};
    dictionary.Values = {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}};
    Object made;
    ASSERT_TRUE(ValueToObject(dictionary, made));
    SorvicValue back;
    ASSERT_TRUE(ObjectToValue(made, back));
    SorvicDictionary expected;
    expected.KeyType = 6;
    expected.Set(std::u8string(u8"x"), std::int32_t{3});
    expected.Set(std::u8string(u8"y"), std::int32_t{2});
    EXPECT_EQ(back, SorvicValue(expected));
}
