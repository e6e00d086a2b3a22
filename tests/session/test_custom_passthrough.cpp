/*
 * Checks that application values tagged with a one-byte code survive the trip from SorvicCustom to
 * the library's Object, through the wire format and back, with code and bytes intact. The helpers
 * at the top build payloads and the expected wire bytes by hand, so the serializer is compared
 * with an independent encoding and not just with its own reader. The tests share the library's
 * static type registry and logger, which makes their order matter: the first test expects an empty
 * registry, and the last one hands code 42 to a foreign type without giving it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Base.h"
#include "common/CustomType.h"
#include "common/CustomTypeBase.h"
#include "common/Deserializer.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "common/Serializer.h"
#include "common/TypeCode.h"
#include "session/CustomPassThrough.h"
#include "session/ValueConversion.h"
#include "tests/session/SessionTestSupport.h"

using namespace SorvicCore::Matchmaking;
using Quarnel::Common::CustomTypeBase;
using Quarnel::Common::Object;

namespace
{
    // Fills the payload with a pattern that depends on the code, so bytes delivered under a wrong
    // code show up. The cast keeps the sum modulo 256: code 9 starts at 279 - 256 = 23 and goes on
    // with 30 and 37.
    std::vector<std::uint8_t> payloadOf(unsigned code, std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(code * 31 + i * 7);
        return bytes;
    }

    // Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot be used in a
    // function that returns an Object. After a failed conversion the test goes on with whatever
    // the object holds.
    Object customObject(unsigned char code, std::vector<std::uint8_t> const& bytes)
    {
        Object object;
        EXPECT_TRUE(MakeCustomObject(SorvicCustom{code, bytes}, object));
        return object;
    }

    std::wstring text(Object const& object)
    {
        Quarnel::Common::JString out;
        object.toString(out);
        return std::wstring(out.cstr(), out.length());
    }

    // Protocol 16: 'c', the code, a 16-bit big-endian length, the payload.
    std::vector<std::uint8_t> protocol16(unsigned char code, std::vector<std::uint8_t> const& payload)
    {
        // The high length byte goes first: 300 is 0x012C, so the bytes are 0x01 and 0x2C. Callers
        // here pass at most 300 bytes, well within the two-byte length.
        std::vector<std::uint8_t> bytes = {'c', code, static_cast<std::uint8_t>(payload.size() >> 8),
                                           static_cast<std::uint8_t>(payload.size() & 0xFF)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }

    // Protocol 18: 0x80 + code below 100, else 0x13 and the code; a varint length; the payload.
    std::vector<std::uint8_t> protocol18(unsigned char code, std::vector<std::uint8_t> const& payload)
    {
        std::vector<std::uint8_t> bytes;
        // Code 99 becomes the single byte 0xE3, while 100 takes two bytes, 0x13 and 0x64.
        if (code < 100)
            bytes.push_back(static_cast<std::uint8_t>(0x80 + code));
        else
            bytes.insert(bytes.end(), {0x13, code});
        // Emits seven bits at a time, lowest first, with the top bit set while more follow: 300
        // gives 0xAC (0x80 | 44) and then 0x02. The header has no end condition, so an empty
        // payload still writes its one length byte, 0.
        for (std::size_t n = payload.size();; n >>= 7)
        {
            if (n < 0x80)
            {
                bytes.push_back(static_cast<std::uint8_t>(n));
                break;
            }
            bytes.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7F)));
        }
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }
} // namespace

TEST(SessionCustomTypes, RegistrationCoversCodes1To254Once)
{
    Quarnel::Common::Base::mLogger.setDebugOutputLevel(Quarnel::Common::DebugLevel::OFF);
    // Holds only while nothing in the process has registered the types yet, so this test has to
    // run before the others that do.
    EXPECT_FALSE(CustomTypeBase::checkType(7)) << "nothing is registered before the first call";
    EnsureGenericCustomTypesRegistered();
    for (unsigned code = 1; code <= 254; ++code)
        EXPECT_TRUE(CustomTypeBase::checkType(static_cast<unsigned char>(code))) << code;
    EXPECT_FALSE(CustomTypeBase::checkType(0));
    EXPECT_FALSE(CustomTypeBase::checkType(255));
    // A second call registers nothing again (the registry would warn about a taken code).
    struct Warnings : Quarnel::Common::BaseListener
    {
        int lines = 0;
        void debugReturn(int, Quarnel::Common::JString const&) override { ++lines; }
    } warnings;
    // The listener goes in after the first registration, and the level rises from OFF to WARNINGS,
    // so a warning from the second call would be counted.
    Quarnel::Common::Base::mLogger.setListener(warnings);
    Quarnel::Common::Base::mLogger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS);
    EnsureGenericCustomTypesRegistered();
    // The logger is static and outlives this test, so the local listener has to be detached before
    // it goes out of scope.
    Quarnel::Common::Base::mLogger.setListener(nullptr);
    EXPECT_EQ(warnings.lines, 0);
}

TEST(SessionCustomTypes, MakeAndReadKeepCodeAndBytes)
{
    std::vector<std::uint8_t> const three = {1, 2, 3};
    Object seven = customObject(7, three);
    EXPECT_EQ(seven.getType(), 'c');
    EXPECT_EQ(seven.getCustomType(), 7);
    EXPECT_EQ(seven.getDimensions(), 0u);
    EXPECT_EQ(text(seven), L"GenericCustomType<7>(3 bytes)");
    EXPECT_EQ(text(customObject(200, {})), L"GenericCustomType<200>(0 bytes)");

    SorvicCustom read;
    ASSERT_TRUE(ReadCustomObject(seven, read));
    EXPECT_EQ(read, (SorvicCustom{7, three}));

    // Copies and comparisons go through the registered type.
    Object copy = seven;
    EXPECT_TRUE(copy == seven);
    // The three unequal cases differ in the code, in the last byte, and in length with an equal
    // prefix.
    EXPECT_FALSE(customObject(8, three) == seven);
    EXPECT_FALSE(customObject(7, {1, 2, 4}) == seven);
    EXPECT_FALSE(customObject(7, {1, 2}) == seven);

    // Limits: the largest 16-bit length converts; a byte more, or the codes 0 and 255, do not.
    Object untouched(seven);
    EXPECT_TRUE(MakeCustomObject(SorvicCustom{254, std::vector<std::uint8_t>(32767, 9)}, untouched));
    // The successful call above replaced the value, so it is put back before the loop checks that
    // refusals change nothing.
    untouched = seven;
    for (SorvicCustom const& refused :
         {SorvicCustom{254, std::vector<std::uint8_t>(32768, 9)}, SorvicCustom{0, three}, SorvicCustom{255, three}})
    {
        EXPECT_FALSE(MakeCustomObject(refused, untouched));
        EXPECT_TRUE(untouched == seven);
    }

    // Refused shapes leave the output alone.
    SorvicCustom kept{1, {5}};
    std::vector<SorvicValue> keptArray{SorvicValue(1)};
    // A byte array has the wrong type for a custom read, and the single custom value tried after
    // it has the wrong shape for an array read.
    Object array(three.data(), 'b', 0, 3, true);
    EXPECT_FALSE(ReadCustomObject(array, kept));
    EXPECT_FALSE(ReadCustomArray(seven, keptArray));
    Object null;
    EXPECT_FALSE(ReadCustomObject(null, kept));
    // Type and code announce a custom value, but no data was attached, so a reader going by the
    // tag alone would have nothing to read from.
    Object noData;
    noData.setType('c');
    noData.setCustomType(7);
    EXPECT_FALSE(ReadCustomObject(noData, kept));
    EXPECT_EQ(kept, (SorvicCustom{1, {5}}));
    EXPECT_EQ(keptArray.size(), 1u);
}

TEST(SessionCustomTypes, PayloadOperationsFollowTheRegistry)
{
    EnsureGenericCustomTypesRegistered();
    // The element count comes first and the code second. The same code goes with the block into
    // each later call, since it selects the registered type that handles the memory.
    void* block = CustomTypeBase::allocObject(1, 7);
    ASSERT_NE(block, nullptr);
    std::uint8_t const bytes[] = {4, 5, 6};
    CustomTypeBase::deserialize(bytes, 3, block, 7);
    EXPECT_EQ(CustomTypeBase::serialize(block, nullptr, 7), 3) << "a null buffer asks for the length";
    std::uint8_t out[3] = {};
    EXPECT_EQ(CustomTypeBase::serialize(block, out, 7), 3);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), std::vector<std::uint8_t>(bytes, bytes + 3));
    // A null source with a nonzero length counts as an empty payload: the three stored bytes are
    // dropped and the length becomes 0.
    CustomTypeBase::deserialize(nullptr, 3, block, 7);
    EXPECT_EQ(CustomTypeBase::serialize(block, nullptr, 7), 0);
    CustomTypeBase::deserialize(bytes, 0, block, 7);
    EXPECT_EQ(CustomTypeBase::serialize(block, nullptr, 7), 0);
    CustomTypeBase::freeObject(block, 7);

    // An array of three values of code 9 reads as three SorvicCustom of code 9, in order.
    void* three = CustomTypeBase::allocObject(3, 9);
    for (unsigned i = 0; i < 3; ++i)
    {
        std::uint8_t const payload[] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(10 + i)};
        // The payloads {0, 10}, {1, 11} and {2, 12} all differ, so a wrong element position or
        // order shows up in the final comparison.
        CustomTypeBase::deserialize(payload, 2, CustomTypeBase::element(three, i, 9), 9);
    }
    Object array;
    array.setWithoutCleanup(three, 'c', 9, 3, false);
    std::vector<SorvicValue> values;
    ASSERT_TRUE(ReadCustomArray(array, values));
    // Stops the test on a wrong size, because the loop below indexes values without a check.
    ASSERT_EQ(values.size(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<SorvicCustom>(values[i]),
                  (SorvicCustom{9, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(10 + i)}}));
}

TEST(SessionCustomTypes, EveryCodeTravelsByteForByteInBothProtocols)
{
    for (unsigned code = 1; code <= 254; ++code)
    {
        // Lengths around the one-byte varint limit, and an empty payload.
        for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{127}, std::size_t{300}})
        {
            auto const c = static_cast<unsigned char>(code);
            SorvicValue const value = SorvicCustom{c, payloadOf(code, size)};
            Object object;
            ASSERT_TRUE(ValueToObject(value, object)) << code;
            // 0 selects the protocol 16 layout and 1 the protocol 18 layout.
            for (unsigned char protocol : {0, 1})
            {
                Quarnel::Common::Serializer writer(protocol);
                ASSERT_TRUE(writer.push(object)) << code;
                // Copied out so that the reader works on exactly the bytes that were compared with
                // the hand-built encoding.
                std::vector<std::uint8_t> const wire(writer.getData(), writer.getData() + writer.getSize());
                auto const payload = payloadOf(code, size);
                ASSERT_EQ(wire, protocol == 1 ? protocol18(c, payload) : protocol16(c, payload))
                    << "code " << code << " size " << size << " protocol " << int(protocol);

                Quarnel::Common::Deserializer reader(wire.data(), static_cast<unsigned int>(wire.size()), protocol);
                Object back;
                ASSERT_TRUE(reader.pop(back)) << code;
                SorvicValue received;
                ASSERT_TRUE(ObjectToValue(back, received)) << code;
                ASSERT_EQ(received, value) << code;
            }
        }
    }
}

namespace
{
    // Another application type that takes a code over after the pass-through registration.
    class Foreign : public Quarnel::Common::CustomType<Foreign, 42>
    {
    public:
        using Quarnel::Common::ToString::toString;
        // The overrides do as little as possible, since the test needs a type that owns code 42,
        // not one that carries data.
        Quarnel::Common::JString& toString(Quarnel::Common::JString& s, bool = false) const override { return s; }
        bool compare(CustomTypeBase const& other) const override { return other.getTypeCode() == 42; }
        void duplicate(CustomTypeBase*) const override {}
        void deserialize(unsigned char const*, short) override {}
        short serialize(unsigned char*) const override { return 0; }
        long long padding[4] = {};
    };
} // namespace

TEST(SessionCustomTypes, ACodeTakenOverByAnotherTypeIsRefusedNotMisread)
{
    EnsureGenericCustomTypesRegistered();
    Quarnel::Common::Base::mLogger.setDebugOutputLevel(Quarnel::Common::DebugLevel::OFF);
    // Has to follow the pass-through registration, so that code 42 is taken over from it. Logging
    // is off because a taken code draws a warning.
    Foreign::constructClass();
    Foreign value;
    Object foreign(&value, 'c', 42, true);
    SorvicCustom read{1, {1}};
    // Type 'c' and code 42 both look right here, so the refusal has to rest on more than the
    // object's tag.
    EXPECT_FALSE(ReadCustomObject(foreign, read));
    EXPECT_EQ(read, (SorvicCustom{1, {1}}));
    Object out;
    int five = 5;
    // A known integer in the output shows that the refused conversion leaves it as it was.
    Object const sentinel(&five, 'i', 0, true);
    out = sentinel;
    EXPECT_FALSE(MakeCustomObject(SorvicCustom{42, {1, 2}}, out));
    EXPECT_TRUE(out == sentinel);
}
