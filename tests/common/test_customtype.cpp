/*
 * Exercises the registry that maps a one-byte code to the callbacks of a custom value type, and
 * the value classes that hold such values. The fixture registers Vec3 before each test, and the
 * tests reach it under code 7. The first tests cover unregistered, unusable and re-registered
 * codes; the later ones follow a Vec3 through the dispatch calls and then through Object,
 * ValueObject, Hashtable and the factory. The registry is static and outlives a test, so codes
 * that a test adds or replaces are put back before it ends.
 */
#include <gtest/gtest.h>

#include "common/CustomType.h"
#include "common/Hashtable.h"
#include "common/Object.h"
#include "common/ValueObject.h"
#include "tests/common/ValueTestSupport.h"

using namespace Quarnel::Common;
using ValueTest::CapturedLog;
using ValueTest::Vec3;
using ValueTest::w;

namespace
{
    // Lives for the whole run, so a test that reads it has to reset it first.
    int gAllocCalls = 0;
    // Pairs with countingFree: both go through the array functions of MemoryManagement with
    // element type Vec3, so an array from one can be released by the other.
    void* countingAlloc(int count, unsigned char)
    {
        ++gAllocCalls;
        return MemoryManagement::allocateArray<Vec3>(static_cast<unsigned int>(count));
    }
    void countingFree(void const* array, unsigned char)
    {
        MemoryManagement::deallocateArray(static_cast<Vec3 const*>(array));
    }
    unsigned int vec3Size(unsigned char)
    {
        return sizeof(Vec3);
    }

    class CustomTypeTest : public ::testing::Test
    {
    protected:
        void SetUp() override { ValueTest::registerVec3(); }
    };
} // namespace

TEST_F(CustomTypeTest, UnregisteredCodeAnswersNeutrally)
{
    CapturedLog log;
    EXPECT_FALSE(CustomTypeBase::checkType(200));
    EXPECT_EQ(CustomTypeBase::getSizeof(200), 0u);
    EXPECT_EQ(CustomTypeBase::allocObject(2, 200), nullptr);
    EXPECT_EQ(CustomTypeBase::serialize(nullptr, nullptr, 200), 0);
    EXPECT_FALSE(CustomTypeBase::duplicate(nullptr, nullptr, 200));
    CustomTypeBase::freeObject(nullptr, 200);
    // One line for each of the six calls above, freeObject with a null pointer included.
    EXPECT_EQ(log.count(L"Custom type 200 is not registered!"), 6);
    EXPECT_EQ(log.levels.front(), DebugLevel::ERRORS);

    // An Object of that code holds no data.
    Vec3 v(1, 2, 3);
    // With no callbacks to copy v, the Object keeps the custom type letter but gets no data, which
    // the text form shows as NULL.
    Object o(&v, TypeCode::CUSTOM, 200, true);
    EXPECT_EQ(o.getType(), 'c');
    EXPECT_EQ(o.getData(), nullptr);
    EXPECT_EQ(w(o.toString(true)), L"(CustomType)NULL");
}

TEST_F(CustomTypeTest, CodeWithoutSlotIsRefused)
{
    // 255 has no registry slot: registration and lookup refuse it without touching memory
    // outside the registry.
    CapturedLog log;
    CustomTypeBase::constructClass(255, &countingAlloc, &countingFree, &vec3Size);
    EXPECT_EQ(log.count(L"CustomType 255 cannot be registered"), 1);
    EXPECT_FALSE(CustomTypeBase::checkType(255));
    EXPECT_EQ(CustomTypeBase::allocObject(1, 255), nullptr);
    // checkType and allocObject log one line each; the refused registration used a different
    // message.
    EXPECT_EQ(log.count(L"Custom type 255 is not registered!"), 2);
    CustomTypeBase::destructClass(255);
    // 254 is the last usable code.
    CustomTypeBase::constructClass(254, &countingAlloc, &countingFree, &vec3Size);
    EXPECT_TRUE(CustomTypeBase::checkType(254));
    // Frees the slot again, so later tests do not find 254 occupied.
    CustomTypeBase::destructClass(254);
}

TEST_F(CustomTypeTest, ReRegistrationWarnsAndReplaces)
{
    CapturedLog log;
    gAllocCalls = 0;
    CustomTypeBase::constructClass(7, &countingAlloc, &countingFree, &vec3Size);
    // The fixture has already registered code 7, so this one call is the second registration.
    EXPECT_EQ(log.count(L"CustomType 7 is already registered"), 1);
    EXPECT_EQ(log.levels.back(), DebugLevel::WARNINGS);
    void* a = CustomTypeBase::allocObject(3, 7);
    // The counter shows that the new callbacks are really in use, not just that a warning was
    // logged.
    EXPECT_EQ(gAllocCalls, 1);
    CustomTypeBase::freeObject(a, 7);
    // The wrapper form replaces without a warning.
    CustomTypeBase::constructClass(7, Helpers::CustomTypeCallbackWrapper(&countingAlloc, &countingFree, &vec3Size));
    EXPECT_EQ(log.count(L"CustomType 7 is already registered"), 1);
    // Puts Vec3's own callbacks back; the counting set was given only allocate, free and size
    // functions.
    Vec3::constructClass();

    // destructClass of a code never registered logs nothing.
    std::size_t before = log.lines.size();
    CustomTypeBase::destructClass(133);
    EXPECT_EQ(log.lines.size(), before);
    EXPECT_FALSE(CustomTypeBase::checkType(133));
}

TEST_F(CustomTypeTest, DispatchForwardsToTheObject)
{
    // 0x0102 has two different bytes, so the byte order shows: low byte 0x02 first, then 0x01.
    Vec3 v(0x0102, 5, 6);
    EXPECT_EQ(CustomTypeBase::getSizeof(7), sizeof(Vec3));
    EXPECT_GT(sizeof(Vec3), 8u);
    unsigned char buffer[4] = {0, 0, 0, 0};
    // A null buffer only asks for the size, so buffer must still be zero afterwards.
    EXPECT_EQ(CustomTypeBase::serialize(&v, nullptr, 7), 2);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(CustomTypeBase::serialize(&v, buffer, 7), 2);
    EXPECT_EQ(buffer[0], 0x02);
    EXPECT_EQ(buffer[1], 0x01);

    Vec3 target;
    unsigned char in[4] = {0x34, 0x12, 0, 0};
    CustomTypeBase::deserialize(in, 4, &target, 7);
    EXPECT_EQ(target.x, 0x1234);
    CustomTypeBase::deserialize(in, 4, nullptr, 7);

    EXPECT_TRUE(CustomTypeBase::duplicate(&v, &target, 7));
    EXPECT_TRUE(CustomTypeBase::compare(&v, &target, 7));
    // Changes y alone, so compare has to look beyond the first member.
    target.y = 9;
    EXPECT_FALSE(CustomTypeBase::compare(&v, &target, 7));

    EXPECT_EQ(CustomTypeBase::toString(&v, nullptr, 7), 9u); // "(258,5,6)"
    // Zero-filled, so the text ends correctly even if the nine counted units do not include a
    // terminator.
    wchar_t text[16] = {};
    EXPECT_EQ(CustomTypeBase::toString(&v, text, 7), 9u);
    EXPECT_EQ(std::wstring(text), L"(258,5,6)");
}

TEST_F(CustomTypeTest, CustomValuesInObjects)
{
    Vec3 values[3] = {Vec3(1, 2, 3), Vec3(4, 5, 6), Vec3(7, 8, 9)};
    Object array(values, TypeCode::CUSTOM, 7, 3, true);
    EXPECT_EQ(array.getCustomType(), 7);
    Object copy(array);
    EXPECT_TRUE(copy == array);
    // The last element sits 2 x sizeof(Vec3) from the start.
    Vec3 const* elements = static_cast<Vec3 const*>(copy.getData());
    EXPECT_EQ(elements[2].z, 9);
    EXPECT_NE(static_cast<void const*>(elements), static_cast<void const*>(values));

    Object changed(copy);
    // Only the last of three elements changes, so equality has to compare all of them to notice.
    const_cast<Vec3*>(static_cast<Vec3 const*>(changed.getData()))[2].y = 0;
    EXPECT_FALSE(changed == array);

    EXPECT_EQ(w(array.toString()), L"[(1,2,3), (4,5,6), (7,8,9)]");
    EXPECT_EQ(w(array.toString(true)), L"(Vec3)[<v>(1,2,3), <v>(4,5,6), <v>(7,8,9)]");

    // Wrappers take the custom code into account.
    ValueObject<Vec3> single(Vec3(3, 2, 1));
    EXPECT_EQ(single.getType(), 'c');
    EXPECT_EQ(single.getCustomType(), 7);
    EXPECT_EQ(single.getValueCopy().x, 3);
    Object other(&values[0], TypeCode::CUSTOM, 9, true); // code 9 is not Vec3's
    EXPECT_EQ(ValueObject<Vec3>(other).getType(), '*');
    // Same type and code, but (3,2,1) against (1,2,3): the content decides.
    EXPECT_FALSE(single == Object(&values[0], TypeCode::CUSTOM, 7, true));
    EXPECT_TRUE(ValueObject<Vec3>(Vec3(3, 2, 1)) == single);

    // Custom arrays of two dimensions.
    Vec3 row0[2] = {Vec3(1, 1, 1), Vec3(2, 2, 2)};
    Vec3 row1[2] = {Vec3(3, 3, 3), Vec3(4, 4, 4)};
    // A two-dimensional array is handed over as one pointer per row, with the length of each
    // dimension in sizes.
    Vec3 const* rows[2] = {row0, row1};
    int sizes[2] = {2, 2};
    Object matrix(rows, TypeCode::CUSTOM, 7, 2u, sizes, true);
    EXPECT_EQ(w(matrix.toString()), L"[[(1,1,1), (2,2,2)], [(3,3,3), (4,4,4)]]");
    EXPECT_TRUE(Object(matrix) == matrix);

    Hashtable table;
    table.put(1, single);
    EXPECT_EQ(w(table.toString(true)), L"{(int)1=(Vec3)<v>(3,2,1)}");
}

TEST_F(CustomTypeTest, FactoryMakesCountPrefixedArrays)
{
    Helpers::CustomTypeFactory<Vec3, 7> factory;
    Vec3* made = factory.create(4);
    ASSERT_NE(made, nullptr);
    // The count is stored with the array, which is why free below needs no length.
    EXPECT_EQ(MemoryManagement::getArrayCount(made), 4u);
    made[1].x = 11;
    Vec3* copied = factory.copy(made, 4);
    EXPECT_EQ(copied[1].x, 11);
    EXPECT_EQ(factory.sizeOf(), sizeof(Vec3));
    // A negative count gives null instead of an allocation.
    EXPECT_EQ(factory.create(-1), nullptr);
    // copy made a second array, so both have to be freed; null is accepted too.
    factory.free(made);
    factory.free(copied);
    factory.free(nullptr);
    EXPECT_EQ(w(factory.toString()).front(), L'{');
    EXPECT_EQ(w(factory.toString()).back(), L'}');
}
