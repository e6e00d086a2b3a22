// The serializer frame: the output buffer, the push templates of both dialects, the facades and
// the reader primitives.

#include <gtest/gtest.h>

#include "common/Deserializer.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/SerializerImplementationProtocol16.h"
#include "common/Serializer.h"
#include "test_protocol18_support.h"

using namespace P18Test;
using ValueTest::CapturedLog;

namespace
{
    // The data offset counts the bytes pushed so far, while the capacity also takes in reserved
    // room, so the text stops at the last byte written.
    std::string written(Helpers::SerializerImplementation const& s)
    {
        return toHex(s.getData(), static_cast<std::size_t>(s.getDataOffset()));
    }

    std::string written(Serializer const& s)
    {
        return toHex(s.getData(), static_cast<std::size_t>(s.getSize()));
    }
} // namespace

TEST(SerializerFrame, NewSerializerIsEmpty)
{
    // 1 selects the compact dialect, 0 and 2 the big-endian one. In both, the buffer is first
    // allocated by a push, so the data pointer is still null here.
    for (unsigned char protocol : {0, 1, 2})
    {
        Serializer s(protocol);
        EXPECT_EQ(s.getSize(), 0);
        EXPECT_EQ(s.getData(), nullptr);
    }
}

TEST(SerializerFrame, FirstGrowthIsThePowerOfTwoAboveTheValue)
{
    Helpers::SerializerImplementationProtocol18 s;
    // float 1.0 is five bytes; push reserves one more and rounds up to 8.
    ASSERT_TRUE(s.push(f32(1.0f), true));
    EXPECT_EQ(s.getCapacity(), 8);
    EXPECT_EQ(s.getDataOffset(), 5);
    // The room past the offset is expected to read as zero, not as leftover memory.
    for (int i = 5; i < 8; ++i)
        EXPECT_EQ(s.getData()[i], 0);

    // A push that fits keeps the buffer.
    unsigned char* before = s.getData();
    // Two more bytes make 7, and with the reserved one 8, which is just the capacity, so nothing
    // has to grow.
    ASSERT_TRUE(s.push(b(7), true));
    EXPECT_EQ(s.getData(), before);
    // 05 is the float's type code, followed by 1.0 in little-endian order. 03 07 is the typed
    // byte.
    EXPECT_EQ(written(s), "050000803f0307");

    Helpers::SerializerImplementationProtocol18 n;
    ASSERT_TRUE(n.push(Object(), true));
    // A null is one byte, and the reserved one makes 2. The capacity of 4 shows that a need that
    // is already a power of two still goes to the next one.
    EXPECT_EQ(n.getCapacity(), 4);
    EXPECT_EQ(n.getObjectSize(Object(), true), 1u);
    // 65536 is one more than two bytes can hold. It costs the type byte and three value bytes, one
    // less than a fixed four-byte integer with its type.
    EXPECT_EQ(n.getObjectSize(i32(65536), true), 4u);
    // A zero byte has a type code of its own that already carries the value. Without the type, the
    // one byte is the value itself.
    EXPECT_EQ(n.getObjectSize(b(0), true), 1u);
    EXPECT_EQ(n.getObjectSize(b(0), false), 1u);
}

TEST(SerializerFrame, ManySmallPushesGrowGeometrically)
{
    Helpers::SerializerImplementationProtocol18 s;
    int moves = 0;
    unsigned char* last = nullptr;
    for (int i = 0; i < 20000; ++i)
    {
        ASSERT_TRUE(s.push(static_cast<unsigned char>(1), false));
        // A changed address stands for a reallocation. The first allocation counts too, because
        // last starts as null.
        if (s.getData() != last)
        {
            ++moves;
            last = s.getData();
        }
    }
    EXPECT_EQ(s.getDataOffset(), 20000);
    // By the power-of-two rule the capacities run 4, 8, 16 and so on to 32768, which makes 14
    // buffers. Growing by a small fixed step could move the data far more often than the limit of
    // 20.
    EXPECT_LE(moves, 20);
}

TEST(SerializerFrame, ReleaseHandsOverTheBytes)
{
    Helpers::SerializerImplementationProtocol18 s;
    ASSERT_TRUE(s.push(P18Test::s(L"abc"), true));
    // The buffer now belongs to data. The serializer falls back to its initial state with null
    // data and no capacity, so the push further down has to allocate afresh and starts at offset
    // 0.
    Helpers::Data data = s.release();
    ASSERT_EQ(data.getSize(), 5);
    EXPECT_EQ(toHex(data.getBuffer(), 5), "0703616263");
    EXPECT_EQ(s.getDataOffset(), 0);
    EXPECT_EQ(s.getData(), nullptr);
    EXPECT_EQ(s.getCapacity(), 0);
    ASSERT_TRUE(s.push(i32(1), true));
    EXPECT_EQ(written(s), "0b01");
}

TEST(SerializerFrame, ToStringShowsTheBytesWritten)
{
    Helpers::SerializerImplementationProtocol18 s;
    ASSERT_TRUE(s.push(i32(2), true));
    // These are the two bytes the push above writes: type code 0B and the value 2. The
    // serializer's text must equal that of a byte array object holding them.
    unsigned char const bytes[2] = {0x0B, 0x02};
    EXPECT_EQ(ValueTest::w(s.toString(true)), ValueTest::w(Object(bytes, 2, true).toString(true)));
}

TEST(SerializerFrame, PushTemplatesOfTheCompactDialect)
{
    Helpers::SerializerImplementationProtocol18 s;
    unsigned char const bytes[2] = {1, 2};
    EXPECT_TRUE(s.push(static_cast<unsigned char>(0), true));
    EXPECT_TRUE(s.push(static_cast<short>(-2), true));
    EXPECT_TRUE(s.push(bytes, 2, true));
    EXPECT_TRUE(s.push(bytes, 2, false));
    EXPECT_TRUE(s.push(static_cast<short>(0x0102), false));
    EXPECT_TRUE(s.push(300, true));
    // In order: 22 is the zero byte, 04 feff the short -2, 43 02 0102 the typed array, 02 0102 the
    // same array without its type but still with its count, 0201 the bare short in little-endian
    // order, and 0d 2c01 the integer 300 (0x012C) in two bytes.
    EXPECT_EQ(written(s), "2204feff4302010202010202010d2c01");
}

TEST(SerializerFrame, PushTemplatesOfTheBigEndianDialect)
{
    Helpers::SerializerImplementationProtocol16 s;
    unsigned char const bytes[2] = {1, 2};
    short const shorts[2] = {1, -2};
    EXPECT_TRUE(s.push(static_cast<unsigned char>(7), true));
    EXPECT_TRUE(s.push(static_cast<short>(-2), true));
    EXPECT_TRUE(s.push(bytes, 2, true));
    EXPECT_TRUE(s.push(shorts, 2, false));
    EXPECT_TRUE(s.push(1, true));
    // The untyped short array drops only the leading array code 79. Its two-byte count and the
    // element type 6B stay, so it begins 00 02 6B. The integer 1 takes its full four bytes here,
    // unlike in the compact dialect.
    EXPECT_EQ(written(s), toHex(hex("62 07  6B FF FE  79 00 02 62 01 02  00 02 6B 00 01 FF FE  69 00 00 00 01")));
}

TEST(SerializerFrame, BigEndianArraysRefuseCountsOver32767)
{
    Helpers::SerializerImplementationProtocol16 s;
    // The count is written as a two-byte signed number, so 32768 is the first one that does not
    // fit.
    std::vector<unsigned char> big(32768, 1);
    CapturedLog log;
    EXPECT_FALSE(s.push(big.data(), 32768, true));
    // A refused push leaves no partial header behind, and the same serializer accepts the next
    // array.
    EXPECT_EQ(s.getDataOffset(), 0);
    EXPECT_TRUE(s.push(big.data(), 32767, true));
}

TEST(SerializerFrame, FacadesPickTheDialect)
{
    unsigned char const bytes[2] = {1, 2};
    Serializer compact(1);
    ASSERT_TRUE(compact.push(bytes, 2));
    EXPECT_EQ(written(compact), "43020102");
    // Every protocol byte but 1 selects the big-endian dialect.
    for (unsigned char protocol : {0, 2, 7})
    {
        Serializer other(protocol);
        ASSERT_TRUE(other.push(bytes, 2));
        EXPECT_EQ(written(other), "790002620102");
        ASSERT_TRUE(other.push(static_cast<short>(-2)));
    }
    Bytes const data = hex("FF FE");
    // The reader facade takes protocol 7 as well. The bytes FF FE are expected to give an empty
    // text.
    Deserializer reader(data.data(), 2, 7);
    JString text;
    reader.toString(text);
    EXPECT_EQ(ValueTest::w(text), L"");
}

TEST(SerializerFrame, DirectMessageRoundTrip)
{
    registerBlobs();
    unsigned char const payload[3] = {9, 8, 7};
    Serializer s(1);
    ASSERT_TRUE(s.push(payload, 3));
    Deserializer d(s.getData(), static_cast<unsigned int>(s.getSize()), 1);
    Object value;
    ASSERT_TRUE(d.pop(value));
    EXPECT_TRUE(value == Object(payload, 3, true));
    // The message holds a single value, which the first pop consumed.
    EXPECT_FALSE(d.pop(value));

    // No data: the value stays null.
    Deserializer empty(nullptr, 0, 1);
    Object none;
    EXPECT_FALSE(empty.pop(none));
    EXPECT_EQ(none.getType(), TypeCode::EG_NULL);
}

TEST(SerializerFrame, ReadShortAndReadByte)
{
    Bytes const data = hex("FF FE 05");
    Helpers::DeserializerImplementationProtocol16 big(data.data(), 3);
    EXPECT_EQ(big.readShort(), -2);
    // Only one byte is left at position 2. A short that does not fit reads as 0 and leaves the
    // position alone, so the byte can still be read afterwards. The position, not the result,
    // tells this 0 from a stored one.
    EXPECT_EQ(big.readShort(), 0);
    EXPECT_EQ(big.getReadPosition(), 2u);
    EXPECT_EQ(big.readByte(), 5);
    EXPECT_EQ(big.readByte(), 0);
    EXPECT_EQ(big.getReadPosition(), 3u);

    // The same value as above with its two bytes swapped, since the compact dialect reads the low
    // byte first.
    Bytes const little = hex("FE FF 05");
    Helpers::DeserializerImplementationProtocol18 compact(little.data(), 3);
    EXPECT_EQ(compact.readShort(), -2);
    EXPECT_EQ(compact.readShort(), 0);
    EXPECT_EQ(compact.getReadPosition(), 2u);
    Object byte;
    EXPECT_TRUE(compact.popByte(byte));
    EXPECT_TRUE(byte == b(5));
    EXPECT_FALSE(compact.popByte(byte));
    // The failed pop did not touch the object, which still holds the 5 read before.
    EXPECT_TRUE(byte == b(5));
}

TEST(SerializerFrame, ReaderText)
{
    Helpers::DeserializerImplementationProtocol18 empty(nullptr, 0);
    Object value;
    EXPECT_FALSE(empty.pop(value));
    JString untouched(L"x");
    // With nothing to read, toString leaves the caller's text as it was instead of clearing it.
    empty.toString(untouched);
    EXPECT_EQ(ValueTest::w(untouched), L"x");

    Bytes const data = hex("0B 01 07 02 61 62");
    Helpers::DeserializerImplementationProtocol18 reader(data.data(), static_cast<unsigned int>(data.size()));
    ASSERT_TRUE(reader.pop(value));
    JString text;
    // The integer has been popped already, yet the text starts with it: toString goes over the
    // whole buffer from the beginning. It then puts the read position back to 2, behind the
    // integer's two bytes.
    reader.toString(text, true);
    EXPECT_EQ(ValueTest::w(text), ValueTest::w(i32(1).toString(true)) + L", " + ValueTest::w(s(L"ab").toString(true)));
    EXPECT_EQ(reader.getReadPosition(), 2u);
}
