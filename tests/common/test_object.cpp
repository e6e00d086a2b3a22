/*
 * Exercises the Object value container: how it is built from raw memory, copied, compared,
 * assigned, moved and printed as text. The constructors' last argument decides ownership: true
 * copies the caller's data, while false takes over a heap array or string block, or reads a single
 * primitive into the object. Most tests build an Object from local arrays and then check its type
 * code, dimension count, sizes and text form. The later tests turn to aliasing, where the source
 * of an assignment lives inside its own target, and to the typed wrappers, which refuse values of
 * another type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/KeyObject.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "tests/common/ValueTestSupport.h"

using namespace Quarnel::Common;
using ValueTest::CapturedLog;
using ValueTest::w;

namespace
{
    // The heap layout the serializers hand over: count-prefixed blocks, pointer levels for n >= 2.
    std::uint64_t countBefore(void const* first)
    {
        // Reads the element count stored in the 8 bytes directly before the first element. It
        // works only on blocks that carry this prefix; a plain local array has no count there.
        std::uint64_t n;
        std::memcpy(&n, static_cast<unsigned char const*>(first) - 8, 8);
        return n;
    }

    Object shortMatrix()
    {
        // The rows and the pointer table are locals that die on return, so the Object must be
        // built with the copying flag set. Without it the result would refer to dead stack memory.
        short rows[2][2] = {{1, 2}, {3, 4}};
        short const* pointers[2] = {rows[0], rows[1]};
        int sizes[2] = {2, 2};
        return Object(pointers, TypeCode::SHORT, 0, 2u, sizes, true);
    }
} // namespace

TEST(ObjectTest, NullShapes)
{
    Object null;
    EXPECT_EQ(null.getType(), '*');
    EXPECT_EQ(null.getDimensions(), 0u);
    // getSizes() can be indexed even on a null object, and its first entry then reads 0.
    EXPECT_EQ(null.getSizes()[0], 0);
    EXPECT_EQ(null.getData(), nullptr);
    EXPECT_EQ(null.getDataPointer(), nullptr);

    // Null data where data is required gives null, never an error.
    Object fromNullInt(nullptr, TypeCode::INTEGER, 0, true);
    EXPECT_EQ(fromNullInt.getType(), '*');
    Object fromNullArray(nullptr, TypeCode::INTEGER, 0, 3, true);
    EXPECT_EQ(fromNullArray.getType(), '*');
    int sizes[2] = {2, 2};
    Object fromNullMatrix(nullptr, TypeCode::INTEGER, 0, 2u, sizes, true);
    EXPECT_EQ(fromNullMatrix.getType(), '*');
    // Here the data pointer is valid and the sizes pointer is the one that is null. Two dimensions
    // cannot be walked without their lengths, so the result is null as well.
    Object withoutSizes(sizes, TypeCode::INTEGER, 0, 2u, nullptr, true);
    EXPECT_EQ(withoutSizes.getType(), '*');

    // A single-value '*' has size 1, Object() size 0.
    Object starSingle(nullptr, TypeCode::EG_NULL, 0, true);
    EXPECT_EQ(starSingle.getType(), '*');
    EXPECT_EQ(starSingle.getSizes()[0], 1);
}

TEST(ObjectTest, AllSingleNullsAreEqual)
{
    // Nulls made by code (size 1) must match nulls the readers make with setToNULL (size 0),
    // or tables holding them would differ.
    Object a;
    // Built through the single-value constructor, so its size is 1, while a default-constructed
    // Object has size 0. Equality has to ignore that difference.
    Object b(nullptr, TypeCode::EG_NULL, 0, true);
    Object c(ValueObject<int>(3));
    // c held an int before, so this also shows that nothing of the old type takes part in the
    // comparison.
    c.setToNULL();
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b == a);
    EXPECT_TRUE(a == c);
    Hashtable ta, tb;
    ta.put(1, a);
    tb.put(1, b);
    EXPECT_TRUE(ta == tb);
}

TEST(ObjectTest, EmptyArrays)
{
    // A count of 0 makes null data acceptable: the result is a typed array of length 0, not a
    // null. With a count of 3 the same null pointer gives '*'.
    Object emptyInts(nullptr, TypeCode::INTEGER, 0, 0, true);
    EXPECT_EQ(emptyInts.getType(), 'i');
    EXPECT_EQ(emptyInts.getDimensions(), 1u);
    EXPECT_EQ(emptyInts.getSizes()[0], 0);
    EXPECT_EQ(w(emptyInts.toString()), L"[]");
    EXPECT_TRUE(emptyInts == Object(nullptr, TypeCode::INTEGER, 0, 0, true));
    // An empty array with a block equals one without.
    int dummy = 0;
    // The count is 0, so dummy is never an element; its address merely makes the data pointer
    // non-null.
    EXPECT_TRUE(emptyInts == Object(&dummy, TypeCode::INTEGER, 0, 0, true));
    EXPECT_FALSE(emptyInts == Object());
    // Two empty arrays still differ when their element types differ, even though there are no
    // elements to compare.
    EXPECT_FALSE(emptyInts == Object(nullptr, TypeCode::SHORT, 0, 0, true));
    Object copy(emptyInts);
    EXPECT_TRUE(copy == emptyInts);
}

TEST(ObjectTest, NegativeSizesGiveNull)
{
    int data[2] = {1, 2};
    EXPECT_EQ(Object(data, TypeCode::INTEGER, 0, -1, true).getType(), '*');
    // A negative length at an inner level is enough to refuse the whole array; the outer length 2
    // is valid here.
    int sizes[2] = {2, -2};
    EXPECT_EQ(Object(data, TypeCode::INTEGER, 0, 2u, sizes, true).getType(), '*');
}

TEST(ObjectTest, SingleValuesInlineAndReadBack)
{
    int i = -7;
    Object oi(&i, TypeCode::INTEGER, 9, true);
    // Changing the source after construction proves that the value was copied into the object: it
    // still reads -7, not 1.
    i = 1;
    EXPECT_EQ(*static_cast<int const*>(oi.getData()), -7);
    EXPECT_EQ(oi.getCustomType(), 0); // only 'c' keeps its custom code
    // For a single int both calls give the same address, because the value is stored inline. For
    // an array, getDataPointer() gives the place where the block pointer is stored.
    EXPECT_EQ(oi.getDataPointer(), oi.getData());

    long long l = std::numeric_limits<long long>::min();
    // Passing false makes no difference for a single primitive: its value is read from the local
    // variable and nothing is adopted. The temporary Object lives to the end of the full
    // expression, so reading its data here is valid.
    EXPECT_EQ(*static_cast<long long const*>(Object(&l, TypeCode::LONG, 0, false).getData()), l);
    double d = 2.5;
    EXPECT_EQ(*static_cast<double const*>(Object(&d, TypeCode::DOUBLE, 0, true).getData()), 2.5);
    unsigned char b = 200;
    EXPECT_EQ(*static_cast<unsigned char const*>(Object(&b, TypeCode::BYTE, 0, true).getData()), 200);
}

TEST(ObjectTest, EqualityRules)
{
    float nan = std::numeric_limits<float>::quiet_NaN();
    float floats[2] = {1.0f, nan};
    Object nanArray(floats, TypeCode::FLOAT, 0, 2, true);
    Object nanCopy(nanArray);
    EXPECT_FALSE(nanArray == nanCopy);
    // Comparing an object with itself must still look at the elements. A shortcut on equal
    // addresses would return true here, although NaN is unequal to itself.
    EXPECT_FALSE(nanArray == nanArray);

    // 0.0 and -0.0 differ in their sign bit but are equal as numbers, so a comparison of raw bytes
    // would fail this check.
    double pz = 0.0, nz = -0.0;
    EXPECT_TRUE(Object(&pz, TypeCode::DOUBLE, 0, true) == Object(&nz, TypeCode::DOUBLE, 0, true));

    // Equal numbers of different types are not equal objects; no conversion takes place.
    EXPECT_FALSE(ValueObject<int>(5) == ValueObject<short>(5));
    EXPECT_TRUE(ValueObject<int>(5) == ValueObject<int>(5));
    EXPECT_TRUE(ValueObject<int>(5) != ValueObject<int>(6));

    int ints3[3] = {1, 2, 3};
    int ints2[2] = {1, 2};
    EXPECT_FALSE(Object(ints3, TypeCode::INTEGER, 0, 3, true) == Object(ints2, TypeCode::INTEGER, 0, 2, true));
    // An array never equals a single value of the same type, even when its first element matches.
    EXPECT_FALSE(Object(ints2, TypeCode::INTEGER, 0, 2, true) == ValueObject<int>(1));

    // The custom code matters only for 'c'.
    int v = 4;
    EXPECT_TRUE(Object(&v, TypeCode::INTEGER, 1, true) == Object(&v, TypeCode::INTEGER, 2, true));

    // Bools compare as truth values.
    unsigned char raw[2] = {7, 0};
    unsigned char norm[2] = {1, 0};
    EXPECT_TRUE(Object(raw, TypeCode::BOOLEAN, 0, 2, true) == Object(norm, TypeCode::BOOLEAN, 0, 2, true));
}

TEST(ObjectTest, TextForms)
{
    // One value with its two text forms: plain is what toString() gives, typed is what
    // toString(true) gives, with the type prefix in front.
    struct Case
    {
        Object value;
        wchar_t const* plain;
        wchar_t const* typed;
    };
    int five = 5;
    bool yes = true;
    float f = 1.5f;
    long long big = 1234567890123LL;
    unsigned char bytes[3] = {1, 2, 255};
    // Strings are printed in quotes, both alone and inside arrays, so their text forms below
    // contain escaped quote characters.
    JString strings[2] = {JString(L"ab"), JString(L"c")};
    Case cases[] = {
        {Object(&five, TypeCode::INTEGER, 0, true), L"5", L"(int)5"},
        {Object(), L"NULL", L"(NULL)NULL"},
        {shortMatrix(), L"[[1, 2], [3, 4]]", L"(short)[[1, 2], [3, 4]]"},
        {Object(&yes, TypeCode::BOOLEAN, 0, true), L"true", L"(bool)true"},
        {Object(&f, TypeCode::FLOAT, 0, true), L"1.500000", L"(float)1.500000"},
        {Object(&big, TypeCode::LONG, 0, true), L"1234567890123", L"(longlong)1234567890123"},
        {Object(bytes, 3, true), L"[1, 2, 255]", L"(uchar)[1, 2, 255]"},
        {Object(strings, TypeCode::STRING, 0, 2, true), L"[\"ab\", \"c\"]", L"(JString)[\"ab\", \"c\"]"},
        {ValueObject<JString>(JString(L"ab")), L"\"ab\"", L"(JString)\"ab\""},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(w(c.value.toString()), c.plain);
        EXPECT_EQ(w(c.value.toString(true)), c.typed);
    }

    // Nested Objects print their own prefixes.
    Object inner[2] = {ValueObject<int>(1), ValueObject<JString>(JString(L"x"))};
    Object objects(inner, TypeCode::OBJECT, 0, 2, true);
    EXPECT_EQ(w(objects.toString()), L"[1, \"x\"]");
    EXPECT_EQ(w(objects.toString(true)), L"(Object)[(int)1, (JString)\"x\"]");
    EXPECT_EQ(w(objects.typeToString()), L"(Object)");
}

TEST(ObjectTest, UnsupportedTypeIsReported)
{
    CapturedLog log;
    // A single value of an unknown code keeps its code but no data.
    int v = 1;
    Object odd(&v, 'q', 0, true);
    EXPECT_EQ(odd.getType(), 'q');
    // The plain form shows NULL for the missing data and logs nothing. The typed form also has to
    // name the type, and that is what produces the single log entry counted below.
    EXPECT_EQ(w(odd.toString()), L"NULL");
    EXPECT_EQ(w(odd.toString(true)), L"Error: unsupported typeNULL");
    EXPECT_EQ(log.count(L"Error: unsupported type"), 1);
    // With an unknown type code there is no rule for comparing, so the object is not even equal to
    // itself.
    EXPECT_FALSE(odd == odd);
    Object copy(odd);
    // Copying does not carry the unknown code over: the copy is an ordinary null.
    EXPECT_EQ(copy.getType(), '*');

    // An adopted array of an unknown code prints one error per element and is still freed.
    unsigned char* block = MemoryManagement::allocateArray<unsigned char>(2);
    Object oddArray(block, 'q', 0, 2, false);
    EXPECT_EQ(w(oddArray.toString()), L"[Error: unsupported type, Error: unsupported type]");
    // The log now holds 3 entries: 1 from the typed text of the single value and 1 for each of the
    // 2 array elements.
    EXPECT_EQ(log.count(L"Error: unsupported type"), 3);
}

TEST(ObjectTest, ThreeDimensionalStringArrayDeepCopy)
{
    // 2 x 3 x 2 strings.
    JString leaves[2][3][2];
    // A three-dimensional array is reached through two pointer levels: level1 points to rows of
    // level2, and each of those points to a run of 2 strings.
    JString* level2[2][3];
    JString** level1[2];
    for (int a = 0; a < 2; ++a)
    {
        for (int b = 0; b < 3; ++b)
        {
            for (int c = 0; c < 2; ++c)
            {
                JString t;
                // Assigning an int to a JString stores its decimal text, so each leaf names its
                // own position: a=1, b=2, c=1 gives 121.
                t = a * 100 + b * 10 + c;
                leaves[a][b][c] = t;
            }
            level2[a][b] = leaves[a][b];
        }
        level1[a] = level2[a];
    }
    int sizes[3] = {2, 3, 2};
    // Created with new so that it can be destroyed before the copy is read again further down.
    auto* source = new Object(level1, TypeCode::STRING, 0, 3u, sizes, true);
    Object copy(*source);
    EXPECT_TRUE(copy == *source);
    ASSERT_EQ(copy.getDimensions(), 3u);
    EXPECT_EQ(copy.getSizes()[0], 2);
    EXPECT_EQ(copy.getSizes()[1], 3);
    EXPECT_EQ(copy.getSizes()[2], 2);
    // Both the size list and the top pointer block must be separate memory; sharing either would
    // leave the copy dangling once the source is deleted.
    EXPECT_NE(copy.getSizes(), source->getSizes());
    EXPECT_NE(copy.getData(), source->getData());
    auto const* const* const* cells = static_cast<JString const* const* const*>(copy.getData());
    EXPECT_EQ(w(cells[1][2][1]), L"121");
    // The prefixes follow the shape 2 x 3 x 2: 2 pointers at the top, 3 in each middle block and 2
    // strings in each leaf block.
    EXPECT_EQ(countBefore(cells), 2u);
    EXPECT_EQ(countBefore(cells[0]), 3u);
    EXPECT_EQ(countBefore(cells[0][0]), 2u);
    EXPECT_EQ(w(source->toString()),
              L"[[[\"0\", \"1\"], [\"10\", \"11\"], [\"20\", \"21\"]], [[\"100\", \"101\"], [\"110\", \"111\"], "
              L"[\"120\", \"121\"]]]");
    delete source;
    // The copy owns its own strings.
    EXPECT_EQ(w(cells[0][1][0]), L"10");

    // A change deep inside makes them unequal.
    Object other(copy);
    // Overwrites the string at [1][0][0], which was 100, in the second copy. Only a comparison
    // that descends to the leaves can notice it.
    const_cast<JString*>(static_cast<JString const* const* const*>(other.getData())[1][0])[0] = JString(L"z");
    EXPECT_FALSE(other == copy);
}

TEST(ObjectTest, AdoptsSerializerBlocks)
{
    using namespace MemoryManagement;
    // One dimension: a count-prefixed int block.
    int* ints = allocateArray<int>(3);
    ints[0] = 1;
    ints[1] = -2;
    ints[2] = 3;
    Object adopted(ints, TypeCode::INTEGER, 0, 3, false);
    // The same address comes back, so the block was adopted and not copied. From here on the
    // Object frees it, and the test must not.
    EXPECT_EQ(adopted.getData(), ints);
    EXPECT_EQ(*static_cast<void* const*>(adopted.getDataPointer()), ints);
    EXPECT_EQ(w(adopted.toString()), L"[1, -2, 3]");

    // Two dimensions: a pointer block of row blocks.
    unsigned char** rows = allocateArray<unsigned char*>(2);
    for (int r = 0; r < 2; ++r)
    {
        rows[r] = allocateArray<unsigned char>(2);
        rows[r][0] = static_cast<unsigned char>(2 * r + 1);
        rows[r][1] = static_cast<unsigned char>(2 * r + 2);
    }
    Object matrix;
    int sizes[2] = {2, 2};
    matrix.setWithoutCleanup(nullptr, TypeCode::BYTE, 0, 2u, sizes, false);
    // Built the way a reader does: shape first, then the block.
    Object shaped;
    // Type and sizes come before the data because setDataNoCopy receives a bare pointer; the shape
    // is what tells the object that rows is a pointer block with two row blocks below it.
    shaped.setType(TypeCode::BYTE);
    shaped.setSizes(sizes, 2);
    shaped.setDataNoCopy(rows);
    EXPECT_EQ(w(shaped.toString()), L"[[1, 2], [3, 4]]");
    Object copy(shaped);
    EXPECT_TRUE(copy == shaped);

    // A single string: a one-element block.
    JString* s = allocateArray<JString>(1);
    s[0] = JString(L"hi");
    Object str(s, TypeCode::STRING, 0, false);
    EXPECT_EQ(str.getData(), s);
    EXPECT_EQ(w(str.toString()), L"\"hi\"");

    // A single primitive is read, and the caller keeps its buffer.
    int local = 42;
    Object single(&local, TypeCode::INTEGER, 0, false);
    // The object must still read 42 after this, which shows that false did not tie it to the
    // caller's variable.
    local = 0;
    EXPECT_EQ(*static_cast<int const*>(single.getData()), 42);
}

TEST(ObjectTest, AssignmentAndSet)
{
    Object a = shortMatrix();
    // Reaching the same object through a reference makes this a self-assignment that the compiler
    // does not see as one. Releasing the old data before copying would destroy the source.
    auto const& selfa = a;
    a = selfa;
    EXPECT_EQ(w(a.toString()), L"[[1, 2], [3, 4]]");
    Object& self = a;
    a.assign(self);
    EXPECT_TRUE(a == shortMatrix());

    Object b(ValueObject<JString>(JString(L"x")));
    // The target goes from a single string to a matrix and then to an int, so each assignment must
    // drop the old storage and replace type, dimensions and sizes together.
    b = a;
    EXPECT_TRUE(b == a);
    b = ValueObject<int>(3);
    EXPECT_EQ(b.getDimensions(), 0u);
    EXPECT_EQ(w(b.toString(true)), L"(int)3");

    // set() with the object's own sizes keeps them valid across the release.
    Object m = shortMatrix();
    short flat[2][2] = {{5, 6}, {7, 8}};
    short const* p[2] = {flat[0], flat[1]};
    // The sizes argument points into m itself. It has to be read before the old shape is released,
    // or the new array would be built from freed lengths.
    m.set(p, TypeCode::SHORT, 0, m.getDimensions(), m.getSizes(), true);
    EXPECT_EQ(w(m.toString()), L"[[5, 6], [7, 8]]");
}

TEST(ObjectTest, ObjectArraysNest)
{
    Object row[2] = {shortMatrix(), ValueObject<int>(9)};
    Object outer(row, TypeCode::OBJECT, 0, 2, true);
    Object copy(outer);
    EXPECT_TRUE(copy == outer);
    EXPECT_EQ(w(copy.toString(true)), L"(Object)[(short)[[1, 2], [3, 4]], (int)9]");
    // An Object can hold one Object as its single value. The typed text then shows both layers:
    // the outer (Object), then the inner (int)9.
    Object single(&row[1], TypeCode::OBJECT, 0, true);
    EXPECT_EQ(w(single.toString(true)), L"(Object)(int)9");
}

TEST(ObjectTest, TypedWrappers)
{
    // A wrapper built from another type does not convert: the short 3 becomes a null, and
    // getValueCopy() falls back to 0.
    ValueObject<int> fromShort(ValueObject<short>(3));
    EXPECT_EQ(fromShort.getType(), '*');
    EXPECT_EQ(fromShort.getValueCopy(), 0);
    int arr[2] = {1, 2};
    // The element type matches, but the constructor wants a single value, so an int array is
    // refused here. The assignment further down accepts the same array.
    ValueObject<int> fromArray(Object(arr, TypeCode::INTEGER, 0, 2, true));
    EXPECT_EQ(fromArray.getType(), '*');
    EXPECT_EQ(fromArray.getValueCopy(), 0);

    unsigned char bytes[3] = {9, 8, 7};
    ValueObject<unsigned char*> fromBytes(Object(bytes, 3, true));
    EXPECT_EQ(fromBytes.getType(), 'b');
    EXPECT_EQ(fromBytes.getSizes()[0], 3);
    EXPECT_EQ(static_cast<unsigned char const*>(fromBytes.getData())[2], 7);

    // assign copies only a source of the wrapper's code.
    ValueObject<int> wrapper(5);
    wrapper = ValueObject<JString>(JString(L"s"));
    EXPECT_EQ(wrapper.getValueCopy(), 5);
    // After this the wrapper holds an array, so there is no single int to return and
    // getValueCopy() gives 0.
    wrapper = Object(arr, TypeCode::INTEGER, 0, 2, true); // same code: dimensions play no part
    EXPECT_EQ(wrapper.getDimensions(), 1u);
    EXPECT_EQ(wrapper.getValueCopy(), 0);
    // Assigning through the base reference still applies the wrapper's filter: the int 11 is
    // taken, while the double is ignored and 11 stays.
    Object& asObject = wrapper;
    asObject = ValueObject<int>(11);
    EXPECT_EQ(wrapper.getValueCopy(), 11);
    asObject = ValueObject<double>(1.0);
    EXPECT_EQ(wrapper.getValueCopy(), 11);

    EXPECT_EQ(w(ValueObject<JString>(JString(L"t")).getValueCopy()), L"t");
    EXPECT_EQ(w(ValueObject<JString>(ValueObject<int>(1)).getValueCopy()), L"");
    EXPECT_TRUE(ValueObject<bool>(true).getValueCopy());

    KeyObject<JString> key(JString(L"k"));
    EXPECT_EQ(key.getType(), 's');
    EXPECT_EQ(w(key.getValueCopy()), L"k");
    EXPECT_EQ(KeyObject<short>(ValueObject<int>(1)).getType(), '*');
    EXPECT_TRUE(Helpers::makeKeyObject<int>(4) == ValueObject<int>(4));
    Object byteArray = Helpers::makeValueObject<unsigned char const*>(bytes, 2);
    EXPECT_EQ(byteArray.getType(), 'b');
    EXPECT_EQ(byteArray.getDimensions(), 1u);
    EXPECT_EQ(w(byteArray.toString()), L"[9, 8]");

    Hashtable table;
    table.put(L"a", ValueObject<int>(1));
    ValueObject<Hashtable> wrappedTable(table);
    EXPECT_TRUE(wrappedTable.getValueCopy() == table);
    // A refused source also has a usable fallback for tables: an empty Hashtable comes back.
    EXPECT_EQ(ValueObject<Hashtable>(ValueObject<int>(1)).getValueCopy().getSize(), 0u);
}

TEST(ObjectTest, AssignFromInsideItself)
{
    // The source is owned by the target: an element of its Object array.
    Object parts[2] = {ValueObject<JString>(JString(L"kept")), shortMatrix()};
    Object holder(parts, TypeCode::OBJECT, 0, 2, true);
    // The right-hand side lies in the array that this assignment releases. Its content must be
    // secured first, or the matrix would be freed before it is copied.
    holder = static_cast<Object const*>(holder.getData())[1];
    EXPECT_TRUE(holder == shortMatrix());

    // A value inside a table the target holds.
    Hashtable table;
    table.put(L"v", ValueObject<JString>(JString(L"inner")));
    Object wrapped = ValueObject<Hashtable>(table);
    // getValue returns a pointer into the table held by wrapped, so replacing that table would
    // destroy the string while it is still the source.
    wrapped = *static_cast<Hashtable const*>(wrapped.getData())->getValue(L"v");
    EXPECT_EQ(w(wrapped.toString()), L"\"inner\"");

    // set() from the object's own data, inline and on the heap.
    Object number = ValueObject<int>(17);
    // The source pointer is the object's own inline storage, so clearing the object before reading
    // the value would lose 17.
    number.set(number.getData(), TypeCode::INTEGER, 0, true);
    EXPECT_EQ(*static_cast<int const*>(number.getData()), 17);
    Object text = ValueObject<JString>(JString(L"self"));
    text.set(text.getData(), TypeCode::STRING, 0, true);
    EXPECT_EQ(w(text.toString()), L"\"self\"");
    // Adopting its own block again keeps it.
    text.set(const_cast<void*>(text.getData()), TypeCode::STRING, 0, false);
    EXPECT_EQ(w(text.toString()), L"\"self\"");
}

TEST(ObjectTest, MoveAssignmentTakesOverAndWrappersStillFilter)
{
    int values[] = {1, 2, 3};
    Object array(values, TypeCode::INTEGER, 0, 3, true);
    Object copy(array);
    Object target = ValueObject<JString>(JString(L"old"));
    // The cast selects move assignment. The array's block passes to target and the source is left
    // as a null, so the two never own it together.
    target = static_cast<Object&&>(array);
    EXPECT_TRUE(target == copy);
    EXPECT_EQ(array.getType(), TypeCode::EG_NULL);
    EXPECT_EQ(array.getData(), nullptr);

    // Through a base reference a wrapper still accepts only its own type.
    ValueObject<int> wrapper(5);
    Object& base = wrapper;
    // The temporary offers itself for moving, but the wrapper checks the type first and keeps its
    // 5 when a string arrives.
    base = Object(ValueObject<JString>(JString(L"s")));
    EXPECT_EQ(wrapper.getValueCopy(), 5);
    base = Object(ValueObject<int>(7));
    EXPECT_EQ(wrapper.getValueCopy(), 7);

    // The source may be an element of the target.
    Object elements[] = {ValueObject<int>(1), ValueObject<JString>(JString(L"inner"))};
    Object nested(elements, TypeCode::OBJECT, 0, 2, true);
    // Moves from element 1 of the very array that nested owns; the element has to be taken out
    // before the array and its other elements are destroyed.
    nested = static_cast<Object&&>(static_cast<Object*>(const_cast<void*>(nested.getData()))[1]);
    EXPECT_TRUE(nested == ValueObject<JString>(JString(L"inner")));
}

// The byte-array constructor's copying shortcut gives what the general array form gives,
// including its empty and refused inputs, and owns its copy.
TEST(ObjectTest, ByteArrayConstructorMatchesTheGeneralArrayForm)
{
    unsigned char bytes[] = {0, 7, 255};
    struct Case
    {
        unsigned char const* data;
        int size;
    };
    // Covers a normal copy, a count of 0 with and without data, missing data for 3 bytes, and a
    // negative count. In the last two cases both forms must give a null.
    Case const cases[] = {{bytes, 3}, {bytes, 0}, {nullptr, 0}, {nullptr, 3}, {bytes, -1}};
    for (Case const& c : cases)
    {
        Object shortcut(c.data, c.size, true);
        Object general(c.data, TypeCode::BYTE, 0, c.size, true);
        EXPECT_EQ(shortcut.getType(), general.getType()) << c.size;
        EXPECT_EQ(shortcut.getDimensions(), general.getDimensions()) << c.size;
        EXPECT_EQ(shortcut.getSizes()[0], general.getSizes()[0]) << c.size;
        // Compares only whether data is present, since each object holds its own copy and the
        // addresses differ.
        EXPECT_EQ(shortcut.getData() == nullptr, general.getData() == nullptr) << c.size;
        EXPECT_TRUE(shortcut == general) << c.size;
        EXPECT_EQ(shortcut.toString(true), general.toString(true)) << c.size;
    }
    Object copied(bytes, 3, true);
    EXPECT_NE(copied.getData(), static_cast<void const*>(bytes));
    // Changing the source afterwards must not reach the object, which still reads 7 at index 1.
    bytes[1] = 8;
    EXPECT_EQ(static_cast<unsigned char const*>(copied.getData())[1], 7);
}
