/*
 * Exercises JVector through its public calls and compares size, capacity and the text from
 * toString(), which shows contents and order in one check. The cases cover growth, removal, copy
 * and move, construction from arrays, and bad indexes, which are observed through a CapturedLog.
 * Elements range from plain ints to strings, polymorphic objects, pointers and nested vectors,
 * since copying and printing differ between them. The tests share only the strings() builder and
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "common/Containers/JVector.h"
#include "common/Helpers/SharedPointer.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "tests/common/ValueTestSupport.h"

using namespace Quarnel::Common;
using ValueTest::CapturedLog;
using ValueTest::w;

namespace
{
    // Appends to a default vector, so the capacity follows from the default growth; tests that
    // depend on capacity read it or reserve it themselves.
    JVector<JString> strings(std::initializer_list<wchar_t const*> texts)
    {
        JVector<JString> v;
        for (auto t : texts)
            v.addElement(JString(t));
        return v;
    }
} // namespace

TEST(JVectorTest, GrowsByTheIncrement)
{
    // The arguments are initial capacity and increment, so starting from 0 with step 1 the
    // capacity equals the size after each append.
    JVector<int> v(0, 1);
    EXPECT_EQ(v.getCapacity(), 0u);
    for (unsigned int i = 1; i <= 3; ++i)
    {
        v.addElement(static_cast<int>(i));
        EXPECT_EQ(v.getCapacity(), i);
        EXPECT_EQ(v.getSize(), i);
    }
    // The first two elements fill the capacity of 2; the third adds the increment once, giving 2 +
    // 5 = 7.
    JVector<int> stepped(2, 5);
    for (int i = 0; i < 3; ++i)
        stepped.addElement(i);
    EXPECT_EQ(stepped.getCapacity(), 7u);
    EXPECT_EQ(w(stepped.toString()), L"[0, 1, 2]");
}

TEST(JVectorTest, ZeroIncrementStillGrows)
{
    // A full vector with increment 0 would otherwise write past its buffer.
    JVector<JString> v(1, 0);
    v.addElement(JString(L"a"));
    v.addElement(JString(L"b"));
    v.addElement(JString(L"c"));
    EXPECT_EQ(v.getSize(), 3u);
    EXPECT_EQ(w(v.toString()), L"[\"a\", \"b\", \"c\"]");
}

TEST(JVectorTest, AddingOwnElementWhileGrowing)
{
    // Every append of a full vector reallocates; the argument lives in the old buffer.
    JVector<JString> v;
    v.addElement(JString(L"first"));
    for (int i = 0; i < 5; ++i)
        v.addElement(v[static_cast<unsigned int>(i)]);
    EXPECT_EQ(v.getSize(), 6u);
    for (unsigned int i = 0; i < v.getSize(); ++i)
        EXPECT_EQ(w(v[i]), L"first");

    // An Object slot has to keep the int value it was given, also when the copy is made from a
    // slot of the same vector.
    JVector<Object> objects;
    objects.addElement(ValueObject<int>(3));
    objects.addElement(objects[0]);
    EXPECT_TRUE(objects[1] == ValueObject<int>(3));
}

TEST(JVectorTest, RemoveKeepsOrderAndCapacity)
{
    JVector<JString> v = strings({L"a", L"b", L"c"});
    unsigned int capacity = v.getCapacity();
    v.removeElementAt(0);
    EXPECT_EQ(w(v.toString()), L"[\"b\", \"c\"]");
    EXPECT_EQ(v.getCapacity(), capacity);
    // After the first removal "c" has moved from index 2 to 1, so this removes "c" and leaves "b".
    v.removeElementAt(1);
    EXPECT_EQ(w(v.toString()), L"[\"b\"]");
    v.removeAllElements();
    EXPECT_EQ(v.getSize(), 0u);
    EXPECT_EQ(v.getCapacity(), capacity);
    EXPECT_EQ(w(v.toString()), L"[]");
}

TEST(JVectorTest, AssignmentCapacityRules)
{
    JVector<int> source(8, 1);
    for (int i = 0; i < 5; ++i)
        source.addElement(i);

    // An empty target with enough room keeps its own capacity, 10 here, but takes over the
    // source's increment.
    JVector<int> emptyTarget(10, 3);
    emptyTarget = source;
    EXPECT_EQ(emptyTarget.getCapacity(), 10u);
    EXPECT_EQ(emptyTarget.getCapacityIncrement(), 1u);
    EXPECT_EQ(w(emptyTarget.toString()), L"[0, 1, 2, 3, 4]");

    // One stored element changes the outcome: the target now takes the source's capacity of 8,
    // although its own 10 would have sufficed.
    JVector<int> fullTarget(10, 1);
    fullTarget.addElement(9);
    fullTarget = source;
    EXPECT_EQ(fullTarget.getCapacity(), 8u);
    EXPECT_EQ(fullTarget.getSize(), 5u);

    // Empty, but a capacity of 2 cannot hold 5 elements, so the source's capacity of 8 is adopted.
    JVector<int> small(2, 1);
    small = source;
    EXPECT_EQ(small.getCapacity(), 8u);

    JVector<JString> s = strings({L"x", L"y"});
    // The const alias selects copy assignment with source and target being the same object; the
    // elements must survive it.
    auto const& selfs = s;
    s = selfs;
    EXPECT_EQ(w(s.toString()), L"[\"x\", \"y\"]");
    // Assigning through the base reference must still replace the contents of the derived vector.
    SequenceContainer<JVector, JString>& base = s;
    base = strings({L"z"});
    EXPECT_EQ(w(s.toString()), L"[\"z\"]");

    JVector<JString> copy(s);
    copy.setElementAt(JString(L"changed"), 0);
    EXPECT_EQ(w(s[0]), L"z");
}

TEST(JVectorTest, ConstructFromArray)
{
    unsigned char bytes[3] = {1, 2, 3};
    // Without an explicit capacity the element count is used. The bytes print as numbers, not as
    // characters.
    JVector<unsigned char> v(bytes, 3);
    EXPECT_EQ(v.getSize(), 3u);
    EXPECT_EQ(v.getCapacity(), 3u);
    EXPECT_EQ(w(v.toString()), L"[1, 2, 3]");
    int ints[2] = {1, -2};
    JVector<int> larger(ints, 2, 6, 1);
    EXPECT_EQ(larger.getCapacity(), 6u);
    EXPECT_EQ(w(larger.toString()), L"[1, -2]");
}

TEST(JVectorTest, OutOfBoundsIsLoggedAndHarmless)
{
    CapturedLog log;
    JVector<int> v;
    v.addElement(1);
    v.addElement(2);
    v.addElement(3);
    EXPECT_EQ(v.getElementAt(3), 0);
    EXPECT_EQ(log.count(L"Index Out Of Bounds"), 1);
    EXPECT_EQ(log.levels.back(), DebugLevel::ERRORS);
    EXPECT_NE(log.lines.back().find(L"SequenceContainer"), std::wstring::npos);
    EXPECT_NE(log.lines.back().find(L"verifyIndex"), std::wstring::npos);

    // Writes through a bad index reach nothing inside the vector.
    v[7] = 99;
    // The value comes first and the index second: this tries to store 5 at index 3, one past the
    // end.
    v.setElementAt(5, 3);
    v.removeElementAt(3);
    EXPECT_EQ(v[-1], 0);
    EXPECT_EQ(w(v.toString()), L"[1, 2, 3]");
    // The count is cumulative: getElementAt(3), v[7], setElementAt, removeElementAt and v[-1] log
    // once each.
    EXPECT_EQ(log.count(L"Index Out Of Bounds"), 5);

    JVector<JString> empty;
    EXPECT_EQ(w(empty[0u]), L"");
}

TEST(JVectorTest, ElementTexts)
{
    JVector<JVector<int>> nested;
    JVector<int> inner;
    inner.addElement(1);
    inner.addElement(-2);
    nested.addElement(inner);
    nested.addElement(JVector<int>());
    EXPECT_EQ(w(nested.toString()), L"[[1, -2], []]");

    JString a(L"p");
    // Pointers print the text of what they point to, and null prints NULL. The vector must not
    // free them, since one refers to a local.
    JVector<JString*> pointers;
    pointers.addElement(&a);
    pointers.addElement(nullptr);
    EXPECT_EQ(w(pointers.toString()), L"[\"p\", NULL]");

    JVector<Helpers::SharedPointer<JString>> shared;
    shared.addElement(Helpers::SharedPointer<JString>(MemoryManagement::allocate<JString>(L"q")));
    shared.addElement(Helpers::SharedPointer<JString>());
    EXPECT_EQ(w(shared.toString()), L"[\"q\", NULL]");

    JVector<Object> objects;
    objects.addElement(ValueObject<int>(5));
    EXPECT_EQ(w(objects.toString(true)), L"[5]"); // the flag is ignored

    EXPECT_EQ(w(inner.typeToString()), L"(JVector<int>)");
}

TEST(JVectorTest, MovesTakeTheBufferOver)
{
    JVector<JString> source = strings({L"a", L"b"});
    // Reserving must precede reading the buffer address, because growing afterwards could move the
    // elements.
    source.reserve(8);
    JString const* buffer = source.getCArray();
    JVector<JString> moved(static_cast<JVector<JString>&&>(source));
    EXPECT_EQ(moved.getCArray(), buffer);
    EXPECT_EQ(moved.getSize(), 2u);
    EXPECT_EQ(moved.getCapacity(), 8u);
    // The moved-from vector holds no buffer but keeps a nonzero increment, and the append below
    // shows that it can be filled again.
    EXPECT_EQ(source.getSize(), 0u);
    EXPECT_EQ(source.getCapacity(), 0u);
    EXPECT_EQ(source.getCapacityIncrement(), 1u);
    source.addElement(JString(L"c"));
    EXPECT_EQ(source.getSize(), 1u);

    JVector<JString> target = strings({L"x", L"y", L"z"});
    target = static_cast<JVector<JString>&&>(moved);
    EXPECT_EQ(target.getSize(), 2u);
    // The same buffer has now passed from source to moved to target without its elements being
    // copied to a new one.
    EXPECT_EQ(target.getCArray(), buffer);
    EXPECT_TRUE(target[1] == JString(L"b"));
}
