/*
 * Checks typed dictionaries together with the untyped table beneath them: entries are Objects in a
 * Hashtable, while the codes for key and value types are kept apart as type information. That
 * information decides which type prefixes the text form drops and follows copies, moves and
 * assignments, but equality ignores it. Typed lookups have to treat keys just as the Hashtable
 * does, even when an entry of a foreign type was put in through getHashtable. The later tests
 * therefore plant such entries, NaN and signed zeros, and compare results by pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeinfo>

#include "common/Dictionary.h"
#include "common/DictionaryBase.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "tests/common/ValueTestSupport.h"

using namespace Quarnel::Common;
using ValueTest::w;

namespace
{
    using ByteDict = Dictionary<unsigned char, Object>;
    using StringDict = Dictionary<JString, Object>;

    // Builds an empty base-class dictionary that carries the type information of a byte-to-Object
    // dictionary. The three arrays run in parallel, one element per nesting level. They are
    // locals, so the returned dictionary must not depend on them after this function ends.
    DictionaryBase byteToObject()
    {
        unsigned char keys[] = {TypeCode::BYTE};
        unsigned char values[] = {TypeCode::OBJECT};
        unsigned int dims[] = {0};
        return DictionaryBase(keys, values, dims, 0);
    }
} // namespace

TEST(DictionaryTest, TypedPutAndLookup)
{
    ByteDict d;
    d.put(1, ValueObject<int>(5));
    d.put(2, ValueObject<JString>(JString(L"x")));
    // Key 1 is already there, so its value is replaced and the size stays at 2.
    d.put(1, ValueObject<int>(6));
    EXPECT_EQ(d.getSize(), 2u);
    ASSERT_NE(d.getValue(1), nullptr);
    EXPECT_TRUE(*d.getValue(1) == ValueObject<int>(6));
    EXPECT_EQ(d.getValue(3), nullptr);
    EXPECT_TRUE(d.contains(2));
    // Keys are bytes: an int key 1 is another key.
    EXPECT_FALSE(d.getHashtable().contains(ValueObject<int>(1)));
    d.remove(2);
    EXPECT_FALSE(d.contains(2));
    // The code arrays hold one letter per level: 'b' for unsigned char keys, 'z' for Object
    // values. A dimension of 0 means a single value rather than an array.
    EXPECT_EQ(d.getKeyTypes()[0], 'b');
    EXPECT_EQ(d.getValueTypes()[0], 'z');
    EXPECT_EQ(d.getValueDimensions()[0], 0u);
    EXPECT_EQ(d.getValueCustomType(), 0);

    StringDict s;
    s.put(JString(L"b"), ValueObject<int>(2));
    s.put(JString(L"a"), ValueObject<int>(1));
    JVector<JString> keys = s.getKeys();
    // Keys come out in the order they were inserted, not sorted.
    EXPECT_EQ(w(keys.toString()), L"[\"b\", \"a\"]");
    // A key of another type lists as the empty string.
    Hashtable foreign;
    foreign.put(7, ValueObject<int>(7));
    DictionaryBase other;
    // Going through the Hashtable avoids the typed put, so an int key gets in; putting the whole
    // dictionary into s then carries it over as it is.
    other.getHashtable().put(foreign);
    s.put(other);
    EXPECT_EQ(w(s.getKeys().toString()), L"[\"b\", \"a\", \"\"]");

    Dictionary<Object, Object> any;
    any.put(ValueObject<int>(1), ValueObject<int>(2));
    // With Object as key type, getKeys returns each key with its own type, so nothing is
    // converted.
    EXPECT_EQ(any.getKeyTypes()[0], 'z');
    EXPECT_TRUE(any.getKeys()[0] == ValueObject<int>(1));
}

TEST(DictionaryTest, TextForms)
{
    ByteDict d;
    d.put(1, ValueObject<int>(5));
    EXPECT_EQ(w(d.toString(true)), L"{1=(int)5}");
    EXPECT_EQ(w(d.toString()), L"{1=5}");
    EXPECT_EQ(w(d.typeToString()), L"(Dictionary<uchar,Object>)");

    DictionaryBase base = byteToObject();
    // Only the entries are taken over; base keeps the type information it was built with.
    base.put(d);
    // The base class writes a space after the comma, while the typed class above writes none, so
    // the two texts differ for the same types.
    EXPECT_EQ(w(base.typeToString()), L"(Dictionary<uchar, Object>)");
    // Value type 'z' with 0 dimensions keeps the value prefix; key type 'b' drops the key's.
    EXPECT_EQ(w(base.toString(true)), L"{1=(int)5}");

    unsigned char keys[] = {TypeCode::STRING, TypeCode::INTEGER};
    unsigned char values[] = {TypeCode::DICTIONARY, TypeCode::STRING};
    // Read level by level: level 0 maps a string to a dictionary, which leads to level 1, where an
    // int maps to a string with one dimension. That one dimension becomes the single star in the
    // text.
    unsigned int dims[] = {0, 1};
    DictionaryBase nested(keys, values, dims, 0);
    EXPECT_EQ(w(nested.typeToString()), L"(Dictionary<JString, Dictionary<int, JString*>>)");
    ASSERT_NE(nested.getTypeInfo(), nullptr);
    EXPECT_EQ(nested.getTypeInfo()->getLevels(), 2u);

    // Without type information both prefixes show.
    DictionaryBase plain;
    plain.put(d);
    EXPECT_EQ(w(plain.toString(true)), L"{(uchar)1=(int)5}");
    EXPECT_EQ(w(plain.typeToString()), L"(DictionaryBase)");
    EXPECT_EQ(plain.getKeyTypes(), nullptr);

    // The last row is a letter that is no type code; it must give the fallback name.
    struct
    {
        unsigned char code;
        wchar_t const* name;
    } names[] = {{'*', L"NULL"},  {'D', L"Dictionary"}, {'b', L"uchar"},  {'c', L"CustomType"},  {'d', L"double"},
                 {'f', L"float"}, {'h', L"Hashtable"},  {'i', L"int"},    {'k', L"short"},       {'l', L"longlong"},
                 {'o', L"bool"},  {'s', L"JString"},    {'z', L"Object"}, {'q', L"unknown type"}};
    for (auto const& n : names)
        EXPECT_EQ(w(DictionaryBase::TypeInfo::typeToString(n.code)), n.name) << n.code;
}

TEST(DictionaryTest, EqualityIgnoresTypeInformation)
{
    ByteDict typed;
    typed.put(1, ValueObject<int>(5));
    DictionaryBase base = byteToObject();
    base.put(typed);
    DictionaryBase plain;
    plain.put(typed);
    EXPECT_TRUE(base == plain);
    EXPECT_TRUE(typed == base);
    // Removes the only entry, so the sizes now differ and equality has to fail.
    plain.removeAt(0);
    EXPECT_TRUE(base != plain);
}

TEST(DictionaryTest, AssignmentReplacesTypeInformation)
{
    DictionaryBase base = byteToObject();
    base.put(ByteDict());
    DictionaryBase plain;
    plain = base;
    ASSERT_NE(plain.getKeyTypes(), nullptr);
    EXPECT_EQ(plain.getKeyTypes()[0], 'b');
    // The source has no type information, so the old information must be cleared and not left
    // standing.
    plain = DictionaryBase();
    EXPECT_EQ(plain.getKeyTypes(), nullptr);
    // Assigning through a const reference is self-assignment in a form compilers do not warn
    // about. It would lose the type information if the old one were released before the source is
    // read.
    auto const& selfbase = base;
    base = selfbase;
    EXPECT_EQ(base.getKeyTypes()[0], 'b');
    DictionaryBase copy(base);
    // Different pointers show that the copy has type information of its own, so destroying one
    // dictionary leaves the other's intact.
    EXPECT_NE(copy.getTypeInfo(), base.getTypeInfo());
    EXPECT_EQ(copy.getValueTypes()[0], 'z');

    ByteDict typed;
    typed.put(3, ValueObject<int>(3));
    ByteDict target;
    target = typed;
    EXPECT_TRUE(target == typed);
    auto const& selftarget = target;
    target = selftarget;
    EXPECT_EQ(target.getSize(), 1u);
}

TEST(DictionaryTest, CopyKeepsTheClass)
{
    ByteDict* three = MemoryManagement::allocateArray<ByteDict>(3);
    for (unsigned char i = 0; i < 3; ++i)
        three[i].put(i, ValueObject<int>(i * 10));
    // Called on the first element, copy(3) reads three elements starting there and returns them
    // through a base pointer. Indexing that pointer steps by sizeof(DictionaryBase), so it reaches
    // the right elements only as long as ByteDict is no larger than its base.
    DictionaryBase* copied = three[0].copy(3);
    for (int i = 0; i < 3; ++i)
    {
        // typeid looks at the real class of the element, so a copy cut down to DictionaryBase
        // would fail here.
        EXPECT_EQ(typeid(copied[i]), typeid(ByteDict));
        EXPECT_TRUE(copied[i] == three[i]);
    }
    MemoryManagement::deallocateArray(copied);

    // Dictionary arrays inside Objects copy, compare and free through the same path.
    Object array(three, TypeCode::DICTIONARY, 0, 3, true);
    Object arrayCopy(array);
    EXPECT_TRUE(arrayCopy == array);
    auto const* elements = static_cast<DictionaryBase const*>(arrayCopy.getData());
    EXPECT_EQ(typeid(elements[2]), typeid(ByteDict));
    // The type is named once in front of the array, taken from the typed elements; each int value
    // keeps its own prefix because the value type is Object.
    EXPECT_EQ(w(array.toString(true)), L"(Dictionary<uchar,Object>)[{0=(int)0}, {1=(int)10}, {2=(int)20}]");
    // The Objects hold their own copies, so the source array is released here while they are still
    // alive.
    MemoryManagement::deallocateArray(three);

    Object single = ValueObject<ByteDict>(ByteDict());
    EXPECT_EQ(single.getType(), 'D');
    EXPECT_EQ(w(single.toString(true)), L"(Dictionary<uchar,Object>){}");
    // With no elements there is nothing to take key and value types from, so only the general name
    // is printed.
    EXPECT_EQ(w(Object(nullptr, TypeCode::DICTIONARY, 0, 0, true).toString(true)), L"(Dictionary)[]");
}

TEST(DictionaryTest, NestedDictionariesAndWrappers)
{
    StringDict inner;
    inner.put(JString(L"x"), ValueObject<int>(5));
    ByteDict outer;
    outer.put(1, ValueObject<StringDict>(inner));
    EXPECT_EQ(w(outer.toString(true)), L"{1=(Dictionary<JString,Object>){\"x\"=(int)5}}");
    ByteDict copy(outer);
    EXPECT_TRUE(copy == outer);

    // A codec's DictionaryBase value reads back through a typed wrapper.
    DictionaryBase base = byteToObject();
    base.put(outer);
    // Holds a plain DictionaryBase and not a ByteDict, so the wrapper below has to convert the
    // entries instead of casting the pointer.
    Object holder(&base, TypeCode::DICTIONARY, 0, true);
    ByteDict read = ValueObject<ByteDict>(holder).getValueCopy();
    EXPECT_TRUE(read == outer);
    // An int holds no dictionary; the wrapper then gives an empty one.
    EXPECT_EQ(ValueObject<ByteDict>(ValueObject<int>(1)).getValueCopy().getSize(), 0u);
}

TEST(DictionaryTest, MovesTakeEntriesAndTypeInformation)
{
    DictionaryBase base = byteToObject();
    // The key is stored as an unsigned char Object so that it agrees with the 'b' in the type
    // information.
    base.getHashtable().put(ValueObject<unsigned char>(1), ValueObject<int>(5));
    // The cast selects the move constructor, as std::move would.
    DictionaryBase moved(static_cast<DictionaryBase&&>(base));
    ASSERT_NE(moved.getKeyTypes(), nullptr);
    EXPECT_EQ(moved.getKeyTypes()[0], 'b');
    EXPECT_EQ(moved.getSize(), 1u);
    // The source gives up both its type information and its entries; it must not keep a pointer to
    // what the target now owns.
    EXPECT_EQ(base.getTypeInfo(), nullptr);
    EXPECT_EQ(base.getSize(), 0u);

    ByteDict typed;
    Object payload(ValueObject<int>(9));
    typed.put(2, static_cast<Object&&>(payload));
    // Key 2 exists by now, so this put replaces the value that was moved in.
    typed.put(2, ValueObject<int>(10));
    ASSERT_EQ(typed.getSize(), 1u);
    EXPECT_TRUE(*typed.getValue(2) == ValueObject<int>(10));
    ByteDict movedTyped(static_cast<ByteDict&&>(typed));
    EXPECT_EQ(typed.getSize(), 0u);
    EXPECT_TRUE(*movedTyped.getValue(2) == ValueObject<int>(10));
    EXPECT_EQ(movedTyped.getKeyTypes()[0], 'b');
}

TEST(DictionaryTest, TypedKeysMatchAsObjectKeysDo)
{
    Dictionary<double, Object> d;
    double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is not equal to itself, so the second put does not find the first and appends another
    // entry. Neither can be looked up by key afterwards.
    d.put(nan, ValueObject<int>(1));
    d.put(nan, ValueObject<int>(2));
    EXPECT_EQ(d.getSize(), 2u);
    EXPECT_EQ(d.getValue(nan), nullptr);
    d.put(0.0, ValueObject<int>(3));
    d.put(-0.0, ValueObject<int>(4));
    ASSERT_EQ(d.getSize(), 3u);
    EXPECT_TRUE(*d.getValue(0.0) == ValueObject<int>(4));
    // The two NaN entries take indexes 0 and 1. The third key has the sign of the second zero that
    // was put, which shows that put replaces the stored key along with the value.
    EXPECT_TRUE(std::signbit(ValueObject<double>(d.getHashtable().getKeys()[2]).getValueCopy()));

    // A stored key of another type or shape never matches.
    ByteDict bytes;
    // An int 7 is planted in front of the byte 7, so a lookup that compared only the number would
    // stop at the wrong entry.
    bytes.getHashtable().put(ValueObject<int>(7), ValueObject<int>(70));
    bytes.put(7, ValueObject<int>(77));
    EXPECT_EQ(bytes.getSize(), 2u);
    EXPECT_TRUE(*bytes.getValue(7) == ValueObject<int>(77));
    EXPECT_TRUE(bytes.contains(7));
    bytes.remove(7);
    EXPECT_FALSE(bytes.contains(7));
    // Only the byte key was removed; the int entry is still there.
    EXPECT_EQ(bytes.getSize(), 1u);

    Dictionary<JString, Object> texts;
    texts.put(JString(L"a"), ValueObject<int>(1));
    texts.put(JString(L"b"), ValueObject<int>(2));
    // Values taken from the dictionary itself are copied, by reference or by move.
    texts.put(JString(L"a"), *texts.getValue(JString(L"b")));
    texts.put(JString(L"c"), static_cast<Object&&>(*texts.getValue(JString(L"b"))));
    ASSERT_EQ(texts.getSize(), 3u);
    EXPECT_TRUE(*texts.getValue(JString(L"a")) == ValueObject<int>(2));
    // Had the cast really moved the value, the entry for "b" would have lost its 2.
    EXPECT_TRUE(*texts.getValue(JString(L"b")) == ValueObject<int>(2));
    EXPECT_TRUE(*texts.getValue(JString(L"c")) == ValueObject<int>(2));
}

// A value slot is the stored value of its key: a new key gets a null value at the end, an
// existing key's value is handed out where it stands, and what is written there is the value.
TEST(DictionaryTest, ValueSlotIsTheStoredValueOfItsKey)
{
    Dictionary<unsigned char, Object> d;
    d.put(4, ValueObject<int>(40));
    Object& added = d.valueSlot(9);
    EXPECT_EQ(d.getSize(), 2u);
    EXPECT_TRUE(added == Object());
    // Written before the next call on the dictionary; the test does not count on the reference
    // lasting longer.
    added = ValueObject<short>(90);
    Object& existing = d.valueSlot(4);
    existing = ValueObject<int>(41);
    EXPECT_EQ(d.getSize(), 2u);
    ASSERT_EQ(d.getKeys().getSize(), 2u);
    EXPECT_EQ(d.getKeys()[0], 4);
    EXPECT_EQ(d.getKeys()[1], 9);
    EXPECT_TRUE(*d.getValue(4) == ValueObject<int>(41));
    EXPECT_TRUE(*d.getValue(9) == ValueObject<short>(90));
    // The key is the one put would have stored.
    Dictionary<unsigned char, Object> same;
    same.put(4, ValueObject<int>(41));
    same.put(9, ValueObject<short>(90));
    // Fails if valueSlot stored 9 with another key type than put does, because keys match on type
    // as well.
    EXPECT_TRUE(d == same);

    Dictionary<JString, Object> texts;
    texts.valueSlot(JString(L"k")) = ValueObject<int>(1);
    EXPECT_TRUE(texts.contains(JString(L"k")));
    EXPECT_TRUE(*texts.getValue(JString(L"k")) == ValueObject<int>(1));
}

// Two keys looked up in one pass give what two getValue calls give: present, absent, the same key
// twice, either order, a stored key of another type in front.
TEST(DictionaryTest, GetValuesIsGetValueOfEachKey)
{
    ByteDict d;
    d.getHashtable().put(ValueObject<int>(245), ValueObject<int>(1));
    d.put(254, ValueObject<int>(2));
    d.put(245, ValueObject<int>(3));
    d.put(7, ValueObject<int>(4));
    // 9 is the absent key. The two loops try all 16 ordered pairs, which include each key paired
    // with itself.
    unsigned char const keys[] = {245, 254, 7, 9};
    for (unsigned char first : keys)
        for (unsigned char second : keys)
        {
            // Both pointers start at a real value, so a lookup that leaves its output untouched
            // for an absent key is noticed.
            Object const* a = &d.getHashtable()[0];
            Object const* b = &d.getHashtable()[0];
            d.getValues(first, a, second, b);
            // Compares addresses: getValues has to return the stored Object itself, not an equal
            // one.
            EXPECT_EQ(a, d.getValue(first)) << int(first) << " " << int(second);
            EXPECT_EQ(b, d.getValue(second)) << int(first) << " " << int(second);
        }
    ByteDict empty;
    Object const* a = &d.getHashtable()[0];
    Object const* b = a;
    empty.getValues(1, a, 2, b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);

    Dictionary<JString, Object> texts;
    texts.put(JString(L"a"), ValueObject<int>(1));
    texts.put(JString(L"b"), ValueObject<int>(2));
    texts.getValues(JString(L"b"), a, JString(L"c"), b);
    EXPECT_EQ(a, texts.getValue(JString(L"b")));
    EXPECT_EQ(b, nullptr);

    // Compared as the key type: -0.0 finds 0.0, NaN finds nothing.
    Dictionary<double, Object> numbers;
    numbers.put(std::numeric_limits<double>::quiet_NaN(), ValueObject<int>(1));
    numbers.put(0.0, ValueObject<int>(2));
    // Pointer a still refers to a value in texts at this point, so the null expected for NaN must
    // be written by this call.
    numbers.getValues(std::numeric_limits<double>::quiet_NaN(), a, -0.0, b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, numbers.getValue(0.0));
}
