// Tables filled by moving read pairs in (Hashtable::takePairs) or by building entries in place
// (Hashtable::buildEntries) against the same pairs put one after the other with putImplementation;
// element moves in JVector and Object.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "common/Containers/JVector.h"
#include "common/Hashtable.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/ValueObject.h"
#include "tests/common/ValueTestSupport.h"

using namespace Quarnel::Common;
using ValueTest::w;

namespace
{
    Object str(wchar_t const* s, unsigned int length = 0)
    {
        return ValueObject<JString>(JString(s, length));
    }

    template <typename T> Object val(T v)
    {
        return ValueObject<T>(v);
    }

    Object intArray(std::vector<int> const& v)
    {
        return Object(v.data(), TypeCode::INTEGER, 0, static_cast<int>(v.size()), true);
    }

    // The same table both ways, entry by entry: keys and values in order, with their types.
    void expectSameFill(std::vector<Object> const& keys, Hashtable const& start = Hashtable())
    {
        Hashtable expected(start);
        std::vector<Object> pairs;
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            Object const value = val(static_cast<int>(i));
            expected.putImplementation(keys[i], value);
            pairs.push_back(keys[i]);
            pairs.push_back(value);
        }
        auto expectSame = [&expected](Hashtable const& actual)
        {
            ASSERT_EQ(actual.getSize(), expected.getSize());
            for (unsigned int i = 0; i < expected.getSize(); ++i)
            {
                Object const& a = actual.getKeys()[i];
                Object const& e = expected.getKeys()[i];
                EXPECT_EQ(a.getType(), e.getType()) << "entry " << i;
                // NaN keys are unequal to themselves: compare them by their text.
                EXPECT_EQ(w(a.toString(true)), w(e.toString(true))) << "entry " << i;
                EXPECT_TRUE(actual[i] == expected[i]) << "entry " << i;
            }
        };
        Hashtable taken(start);
        taken.takePairs(pairs.data(), static_cast<unsigned int>(keys.size()));
        expectSame(taken);

        // Built in place and merged afterwards: the same table.
        Hashtable built(start);
        EXPECT_TRUE(built.buildEntries(static_cast<unsigned int>(keys.size()),
                                       [&](unsigned int i, Object& key, Object& value)
                                       {
                                           EXPECT_EQ(key.getType(), TypeCode::EG_NULL);
                                           EXPECT_EQ(value.getType(), TypeCode::EG_NULL);
                                           key = keys[i];
                                           value = val(static_cast<int>(i));
                                           return true;
                                       }));
        expectSame(built);

        // A refused or throwing build leaves the table as it was.
        for (bool const throws : {false, true})
        {
            Hashtable refused(start);
            auto make = [&](unsigned int i, Object& key, Object& value)
            {
                if (i + 1 == keys.size())
                {
                    if (throws)
                        throw std::runtime_error("make");
                    return false;
                }
                key = keys[i];
                value = val(static_cast<int>(i));
                return true;
            };
            if (throws && !keys.empty())
                EXPECT_THROW(refused.buildEntries(static_cast<unsigned int>(keys.size()), make), std::runtime_error);
            else
                EXPECT_EQ(refused.buildEntries(static_cast<unsigned int>(keys.size()), make), keys.empty());
            EXPECT_TRUE(refused == start);
            EXPECT_EQ(refused.getSize(), start.getSize());
        }
    }
} // namespace

TEST(TableFillTest, MovedPairsGiveWhatPutInOrderGives)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<Object>> const cases = {
        {},
        {val(1), val(2), val(1), val(3), val(2)},
        {val(1), val(static_cast<short>(1)), val(1LL), val(static_cast<unsigned char>(1)), val(1)},
        {str(L"a"), str(L"b"), str(L""), str(L"a"), str(L"")},
        // Strings compare by length and by text up to the first terminator.
        {str(L"a\0b", 3), str(L"a\0c", 3), str(L"a\0", 2), str(L"a")},
        {val(0.0), val(-0.0), val(0.0f), val(-0.0f), val(nan), val(nan), val(1.5), val(1.5)},
        {val(true), val(false), val(true)},
        {Object(), val(7), Object(nullptr, TypeCode::EG_NULL, 0, true), val(7), Object()},
        // Keys without a hash here are compared one by one, with the same result.
        {intArray({1, 2}), val(1), intArray({1, 2}), intArray({1}), val(1)},
        {ValueObject<Hashtable>(Hashtable()), val(1), ValueObject<Hashtable>(Hashtable())},
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        SCOPED_TRACE(c);
        expectSameFill(cases[c]);
    }

    // Into a table that already holds entries.
    Hashtable start;
    start.put(1, val(100));
    start.put(L"x", val(101));
    expectSameFill({val(2), val(1), str(L"x"), val(2)}, start);
}

TEST(TableFillTest, ManyKeysWithRepeats)
{
    std::vector<Object> keys;
    for (int i = 0; i < 400; ++i)
    {
        keys.push_back(val(i % 257));
        keys.push_back(str(i % 3 ? L"same" : L"other"));
        keys.push_back(val(static_cast<long long>(i) * 1000003LL));
    }
    expectSameFill(keys);
}

TEST(TableFillTest, ReaderKeepsTheLastValueOfARepeatedKeyAndDropsNullKeys)
{
    // Hashtable of 4 entries: "a" -> 1, 5 -> "", "a" -> 2, null -> 3.
    unsigned char const bytes[] = {0x15, 0x04, 0x07, 0x01, 0x61, 0x0B, 0x01, 0x0B, 0x05, 0x07,
                                   0x00, 0x07, 0x01, 0x61, 0x0B, 0x02, 0x08, 0x0B, 0x03};
    Helpers::DeserializerImplementationProtocol18 reader(bytes, sizeof bytes);
    Object out;
    ASSERT_TRUE(reader.pop(out));
    ASSERT_EQ(out.getType(), TypeCode::HASHTABLE);
    Hashtable const& table = *static_cast<Hashtable const*>(out.getData());
    ASSERT_EQ(table.getSize(), 2u);
    EXPECT_TRUE(table.getKeys()[0] == str(L"a"));
    EXPECT_TRUE(table[0] == val(2));
    EXPECT_TRUE(table.getKeys()[1] == val(5));
    EXPECT_TRUE(table[1] == str(L""));
}

TEST(TableFillTest, ReserveLeavesTheGrowthRuleAlone)
{
    JVector<Object> v;
    v.addElement(str(L"kept"));
    v.reserve(4);
    EXPECT_EQ(v.getCapacity(), 4u);
    v.reserve(2);
    EXPECT_EQ(v.getCapacity(), 4u);
    for (int i = 0; i < 4; ++i)
        v.addElement(val(i));
    // Past the reserved room the increment of 1 applies again.
    EXPECT_EQ(v.getSize(), 5u);
    EXPECT_EQ(v.getCapacity(), 5u);
    EXPECT_TRUE(v[0] == str(L"kept"));
    EXPECT_TRUE(v[4] == val(3));
}

TEST(TableFillTest, MovesTakeTheDataOver)
{
    Object source = intArray({4, 5, 6});
    void const* data = source.getData();
    Object moved(static_cast<Object&&>(source));
    EXPECT_EQ(moved.getData(), data);
    EXPECT_EQ(source.getType(), TypeCode::EG_NULL);
    EXPECT_EQ(source.getData(), nullptr);

    // Growing moves the elements: their blocks stay where they were.
    JVector<Object> v;
    v.addElement(static_cast<Object&&>(moved));
    for (int i = 0; i < 5; ++i)
        v.addElement(v[0]);
    EXPECT_EQ(v[0].getData(), data);
    EXPECT_TRUE(v[5] == intArray({4, 5, 6}));
    // Moving an element of the vector into itself while it grows.
    v.addElement(static_cast<Object&&>(v[1]));
    EXPECT_TRUE(v[6] == intArray({4, 5, 6}));
    EXPECT_EQ(v[1].getType(), TypeCode::EG_NULL);
    v.removeElementAt(0);
    EXPECT_EQ(v[0].getType(), TypeCode::EG_NULL);
    EXPECT_TRUE(v[5] == intArray({4, 5, 6}));
}
