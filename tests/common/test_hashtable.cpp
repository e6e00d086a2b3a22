/*
 * Tests the untyped table, which holds keys and values as Objects in insertion order and matches a
 * key on type and content together. It covers replacing and appending, null and NaN keys, removal,
 * equality, copies, moves and text. Several tests feed the table its own keys, values or nested
 * tables, because put and assignment then read from storage that they are about to change.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/Hashtable.h"
#include "common/KeyObject.h"
#include "common/ValueObject.h"
#include "tests/common/ValueTestSupport.h"

using namespace Quarnel::Common;
using ValueTest::CapturedLog;
using ValueTest::w;

namespace
{
    Object str(wchar_t const* s)
    {
        return ValueObject<JString>(JString(s));
    }
} // namespace

TEST(HashtableTest, KeysMatchByTypeAndContent)
{
    Hashtable t;
    t.put(1, str(L"a"));
    // The same number as a short is a different key, so this appends.
    t.put(static_cast<short>(1), str(L"b"));
    EXPECT_EQ(t.getSize(), 2u);
    t.put(1, str(L"c"));
    EXPECT_EQ(t.getSize(), 2u);
    // Index i of getKeys and index i of the table belong to the same entry; replacing a value
    // keeps its index.
    EXPECT_TRUE(t.getKeys()[0] == ValueObject<int>(1));
    EXPECT_TRUE(t[0] == str(L"c"));
    EXPECT_TRUE(*t.getValue(static_cast<short>(1)) == str(L"b"));
    EXPECT_EQ(t.getValue(2), nullptr);
    EXPECT_TRUE(t.contains(1));
    EXPECT_FALSE(t.contains(1LL));

    // A NaN key is never found, so each put appends.
    float nan = std::numeric_limits<float>::quiet_NaN();
    t.put(nan, str(L"n"));
    t.put(nan, str(L"n"));
    EXPECT_EQ(t.getSize(), 4u);
}

TEST(HashtableTest, NullKeysAreIgnored)
{
    Hashtable t;
    t.put(L"k", ValueObject<int>(1));
    // A default Object and an explicit null Object both count as null keys.
    t.putImplementation(Object(), ValueObject<int>(2));
    t.put(Object(nullptr, TypeCode::EG_NULL, 0, true), ValueObject<int>(3));
    EXPECT_EQ(t.getSize(), 1u);
    // Null values are kept.
    t.put(L"n", Object());
    EXPECT_EQ(t.getSize(), 2u);
    // A stored null value gives a pointer to an Object of type '*', unlike the nullptr for an
    // absent key.
    EXPECT_EQ(t.getValue(L"n")->getType(), '*');
}

TEST(HashtableTest, EqualityIgnoresOrder)
{
    Hashtable a, b;
    a.put(L"x", ValueObject<int>(5));
    a.put(2, ValueObject<double>(1.5));
    b.put(2, ValueObject<double>(1.5));
    b.put(L"x", ValueObject<int>(5));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    Hashtable c;
    c.put(2, ValueObject<double>(1.5));
    // The numbers are equal, but short 5 is not int 5: value types count in equality too.
    c.put(L"x", ValueObject<short>(5));
    EXPECT_FALSE(a == c);
    c.remove(L"x");
    // All that is left in c is also in a, so only the size tells them apart.
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(Hashtable() == Hashtable());
}

TEST(HashtableTest, RemoveAndIndexes)
{
    CapturedLog log;
    Hashtable t;
    t.put(L"a", ValueObject<int>(1));
    t.put(L"b", ValueObject<int>(2));
    t.put(L"c", ValueObject<int>(3));
    t.removeAt(3); // index equal to the size: nothing
    EXPECT_EQ(t.getSize(), 3u);
    t.remove(L"missing");
    t.remove(L"b");
    EXPECT_EQ(w(t.toString()), L"{\"a\"=1, \"c\"=3}");
    t.removeAt(0);
    EXPECT_EQ(w(t.toString()), L"{\"c\"=3}");
    // Neither removeAt past the end nor removing a missing key logs; only the read access below
    // does.
    EXPECT_EQ(log.count(L"Index Out Of Bounds"), 0);
    // A bad index gives a null Object instead of reaching outside the table.
    EXPECT_EQ(t[5].getType(), '*');
    EXPECT_EQ(log.count(L"Index Out Of Bounds"), 1);
    t.removeAllElements();
    EXPECT_EQ(t.getSize(), 0u);
    EXPECT_EQ(w(t.toString()), L"{}");
}

TEST(HashtableTest, PutTableAndAliasing)
{
    Hashtable a;
    a.put(L"x", ValueObject<int>(1));
    a.put(L"y", ValueObject<int>(2));
    Hashtable b;
    b.put(L"y", ValueObject<int>(20));
    b.put(L"z", ValueObject<int>(30));
    // "y" exists, so its value changes in place, while "z" goes to the end.
    a.put(b);
    EXPECT_EQ(w(a.toString()), L"{\"x\"=1, \"y\"=20, \"z\"=30}");

    // Putting a table into itself changes nothing.
    a.put(a);
    EXPECT_EQ(a.getSize(), 3u);
    EXPECT_EQ(w(a.toString()), L"{\"x\"=1, \"y\"=20, \"z\"=30}");

    // Keys and values taken from the table itself, while it grows.
    Hashtable t;
    t.put(1, str(L"one"));
    // The new key is the first value and the new value is the first key, both references into the
    // table. They must be copied before growth can move or free what they refer to.
    t.putImplementation(t[0], t.getKeys()[0]);
    EXPECT_EQ(t.getSize(), 2u);
    EXPECT_EQ(w(t.toString(true)), L"{(int)1=(JString)\"one\", (JString)\"one\"=(int)1}");
    // Here the key exists, so the value at index 1 is replaced by the one at index 0, and the key
    // argument refers to the entry being rewritten.
    t.putImplementation(t.getKeys()[1], t[0]);
    EXPECT_EQ(w(t.toString()), L"{1=\"one\", \"one\"=\"one\"}");
}

TEST(HashtableTest, CopiesAreDeep)
{
    Hashtable inner;
    inner.put(L"deep", ValueObject<int>(1));
    Hashtable outer;
    outer.put(L"inner", ValueObject<Hashtable>(inner));
    Hashtable copy(outer);
    EXPECT_TRUE(copy == outer);
    // Reaches into the table nested in the copy; a change there must not show in outer.
    Hashtable* nested = static_cast<Hashtable*>(const_cast<void*>(copy.getValue(L"inner")->getData()));
    nested->put(L"deep", ValueObject<int>(2));
    EXPECT_FALSE(copy == outer);
    copy = outer;
    EXPECT_TRUE(copy == outer);
    auto const& selfcopy = copy;
    copy = selfcopy;
    EXPECT_TRUE(copy == outer);
    EXPECT_EQ(w(outer.toString(true)), L"{(JString)\"inner\"=(Hashtable){(JString)\"deep\"=(int)1}}");
}

TEST(HashtableTest, TextForms)
{
    Hashtable t;
    t.put(static_cast<unsigned char>(1), ValueObject<int>(5));
    EXPECT_EQ(w(t.toString(true)), L"{(uchar)1=(int)5}");
    EXPECT_EQ(w(t.toString()), L"{1=5}");
    EXPECT_EQ(w(t.typeToString()), L"(Hashtable)");
    // Wrapped in an Object, the table gets a type prefix that its own toString leaves out.
    Object asValue = ValueObject<Hashtable>(t);
    EXPECT_EQ(w(asValue.toString(true)), L"(Hashtable){(uchar)1=(int)5}");
}

TEST(HashtableTest, AssignFromANestedTable)
{
    Hashtable inner;
    inner.put(L"leaf", ValueObject<int>(1));
    Hashtable outer;
    outer.put(L"inner", ValueObject<Hashtable>(inner));
    outer.put(L"other", ValueObject<int>(2));
    // The source lives inside a value that this assignment destroys, so it has to be copied before
    // the old entries go.
    outer = *static_cast<Hashtable const*>(outer.getValue(L"inner")->getData());
    EXPECT_TRUE(outer == inner);

    // A vector assigned from a key vector that lives inside one of its own elements.
    JVector<Object> values;
    values.addElement(ValueObject<Hashtable>(inner));
    // This reference belongs to the table in values[0] and is no longer valid once values has been
    // assigned.
    JVector<Object> const& nestedKeys = static_cast<Hashtable const*>(values[0].getData())->getKeys();
    values = nestedKeys;
    ASSERT_EQ(values.getSize(), 1u);
    EXPECT_EQ(w(values[0].toString()), L"\"leaf\"");
}

TEST(HashtableTest, MovingPutsFollowTheCopyingRules)
{
    Hashtable t;
    t.put(ValueObject<int>(1), str(L"a"));
    t.put(ValueObject<short>(1), str(L"b"));
    // Another int 1, so it replaces the value at index 0; the null key after it is ignored, as
    // with the copying put.
    t.put(Object(ValueObject<int>(1)), str(L"c"));
    t.put(Object(), str(L"ignored"));
    ASSERT_EQ(t.getSize(), 2u);
    EXPECT_TRUE(t[0] == str(L"c"));
    EXPECT_TRUE(t.getKeys()[1] == ValueObject<short>(1));

    // A value moved out of the table itself is copied; the table keeps it.
    t.put(ValueObject<int>(2), static_cast<Object&&>(t[1]));
    ASSERT_EQ(t.getSize(), 3u);
    EXPECT_TRUE(t[1] == str(L"b"));
    EXPECT_TRUE(t[2] == str(L"b"));

    // Taken before the move, because t is empty afterwards.
    Hashtable expected(t);
    Hashtable moved(static_cast<Hashtable&&>(t));
    EXPECT_TRUE(moved == expected);
    EXPECT_EQ(t.getSize(), 0u);
    // A moved-from table must still accept entries; the move assignment below then drops this one.
    t.put(3, str(L"again"));
    EXPECT_EQ(t.getSize(), 1u);
    t = static_cast<Hashtable&&>(moved);
    EXPECT_TRUE(t == expected);
}
