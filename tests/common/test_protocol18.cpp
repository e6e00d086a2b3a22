// The compact dialect against byte vectors written by hand from its format tables: every vector
// is checked in both directions (the writer must produce it, the reader must give the value back).

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "test_protocol18_support.h"

using namespace P18Test;
using ValueTest::CapturedLog;

namespace
{
    // Checks the compact writer and reader against one shared table of values and hex strings. The
    // table is built on first use; the writer test encodes each value and compares bytes, the
    // reader test decodes the bytes and compares values, and the size and cut tests walk the same
    // rows. Further tests hold what the table cannot: bare output without a code, forms the reader
    // accepts though the writer picks another, varint limits and dictionary headers. Custom types
    // are registered in the suite setup, because a payload of an unregistered type reads back as
    // null.
    class Protocol18 : public ::testing::Test
    {
    protected:
        // gtest runs this once for the suite and before its first test, so each test can count on
        // the registrations. Custom type 200 has to stay unregistered, since
        // UnregisteredCustomTypeReadsAsNull depends on it.
        static void SetUpTestSuite() { registerBlobs(); }
    };

    Object byteArray(Bytes const& v)
    {
        return Object(v.data(), static_cast<int>(v.size()), true);
    }

    // Both rows must have the same length: only a's size goes into the shape, and b is read with
    // that same count.
    Object bytes2d(Bytes const& a, Bytes const& b)
    {
        unsigned char const* rows[2] = {a.data(), b.data()};
        int const sizes[2] = {2, static_cast<int>(a.size())};
        return Object(rows, TypeCode::BYTE, 0, 2, sizes, true);
    }

    // The bits come as unsigned char because std::vector<bool> packs its elements and has no
    // data() pointer to hand to Object.
    Object boolArray(std::vector<unsigned char> const& bits)
    {
        return Object(bits.data(), TypeCode::BOOLEAN, 0, static_cast<int>(bits.size()), true);
    }

    Object objects(std::vector<Object> const& elements)
    {
        return Object(elements.data(), TypeCode::OBJECT, 0, static_cast<int>(elements.size()), true);
    }

    struct Vector
    {
        char const* name;
        Object value;
        char const* bytes;
    };

    // Values and the exact bytes the writer gives them with their code.
    std::vector<Vector> const& vectors()
    {
        // A function-local static is built on the first call, which comes from a test and so after
        // SetUpTestSuite. A table at namespace scope would build its custom values before the
        // types are registered.
        static std::vector<Vector> const table = []
        {
            std::vector<Vector> t;
            // The writer picks the shortest int form by range: zero is a code alone, magnitudes up
            // to 255 take one byte and up to 65535 two, low byte first. The sign sits in the code,
            // so -255 is 0C FF with the magnitude stored.
            t.push_back({"int 0", i32(0), "1E"});
            t.push_back({"int 255", i32(255), "0B FF"});
            t.push_back({"int 256", i32(256), "0D 00 01"});
            t.push_back({"int 65535", i32(65535), "0D FF FF"});
            // From 65536 on the value is a zigzag varint: n >= 0 becomes 2n and n < 0 becomes -2n
            // - 1, then seven bits a byte from the low end. 65536 gives 131072, hence 80 80 08;
            // -65536 gives 131071, hence FF FF 07.
            t.push_back({"int 65536", i32(65536), "09 80 80 08"});
            t.push_back({"int -1", i32(-1), "0C 01"});
            t.push_back({"int -255", i32(-255), "0C FF"});
            t.push_back({"int -256", i32(-256), "0E 00 01"});
            t.push_back({"int -65535", i32(-65535), "0E FF FF"});
            t.push_back({"int -65536", i32(-65536), "09 FF FF 07"});
            t.push_back({"int min", i32(INT_MIN), "09 FF FF FF FF 0F"});
            t.push_back({"int max", i32(INT_MAX), "09 FE FF FF FF 0F"});
            t.push_back({"long 0", i64(0), "1F"});
            t.push_back({"long 300", i64(300), "11 2C 01"});
            t.push_back({"long -1", i64(-1), "10 01"});
            t.push_back({"long -65535", i64(-65535), "12 FF FF"});
            t.push_back({"long 65536", i64(65536), "0A 80 80 08"});
            // The largest long zigzags to 2^64 - 2 and the smallest to 2^64 - 1. Ten groups of
            // seven bits hold 70 bits, so the last byte carries bit 63 alone and is 01 in both.
            t.push_back({"long max", i64(LLONG_MAX), "0A FE FF FF FF FF FF FF FF FF 01"});
            t.push_back({"long min", i64(LLONG_MIN), "0A FF FF FF FF FF FF FF FF FF 01"});
            t.push_back({"byte 0", b(0), "22"});
            t.push_back({"byte 7", b(7), "03 07"});
            t.push_back({"bool true", o(true), "1C"});
            t.push_back({"bool false", o(false), "1B"});
            t.push_back({"short 0", k(0), "1D"});
            t.push_back({"short -2", k(-2), "04 FE FF"});
            t.push_back({"float 0", f32(0.0f), "20"});
            t.push_back({"float 1", f32(1.0f), "05 00 00 80 3F"});
            t.push_back({"double 0", f64(0.0), "21"});
            t.push_back({"double 1", f64(1.0), "06 00 00 00 00 00 00 F0 3F"});
            t.push_back({"null", Object(), "08"});
            t.push_back({"string abc", s(L"abc"), "07 03 61 62 63"});
            t.push_back({"empty string", s(L""), "07 00"});
            // The length counts UTF-8 bytes, not characters: two bytes for the first and three for
            // the second make 05.
            t.push_back({"string e-acute euro", s(L"\u00e9\u20ac"), "07 05 C3 A9 E2 82 AC"});
            t.push_back({"custom 5", custom<5>({0xAA, 0xBB}), "85 02 AA BB"});
            t.push_back({"custom 0", custom<0>({0x01}), "80 01 01"});
            // Custom types up to 99 fold into the code as 0x80 plus the type, and 0x80 + 99 is E3.
            // From 100 on the writer uses 13 followed by the type byte.
            t.push_back({"custom 99", custom<99>({0xAA, 0xBB}), "E3 02 AA BB"});
            t.push_back({"custom 100", custom<100>({0xAA, 0xBB}), "13 64 02 AA BB"});
            t.push_back({"custom 150", custom<150>({0xAA, 0xBB}), "13 96 02 AA BB"});
            t.push_back({"custom empty payload", custom<5>({}), "85 00"});
            // Bits are packed from the lowest up: elements 0, 2 and 3 give 1 + 4 + 8 = 0D, and the
            // ninth element opens a second byte. The count is needed because it is not always a
            // multiple of eight.
            t.push_back({"bool array 9", boolArray({1, 0, 1, 1, 0, 0, 0, 0, 1}), "42 09 0D 01"});
            t.push_back({"bool array 8", boolArray({0, 0, 0, 0, 0, 0, 0, 1}), "42 08 80"});
            t.push_back({"bool array empty", boolArray({}), "42 00"});
            {
                int const v[2] = {1, -1};
                t.push_back({"int array", Object(v, TypeCode::INTEGER, 0, 2, true), "49 02 02 01"});
            }
            {
                long long const v[2] = {300, LLONG_MIN};
                // Array elements are always varints, without the short forms a single long would
                // take: 300 zigzags to 600, which is D8 04.
                t.push_back(
                    {"long array", Object(v, TypeCode::LONG, 0, 2, true), "4A 02 D8 04 FF FF FF FF FF FF FF FF FF 01"});
            }
            {
                short const v[2] = {1, -2};
                t.push_back({"short array", Object(v, TypeCode::SHORT, 0, 2, true), "44 02 01 00 FE FF"});
            }
            {
                float const v[1] = {1.0f};
                t.push_back({"float array", Object(v, TypeCode::FLOAT, 0, 1, true), "45 01 00 00 80 3F"});
            }
            {
                double const v[1] = {-2.0};
                t.push_back({"double array", Object(v, TypeCode::DOUBLE, 0, 1, true), "46 01 00 00 00 00 00 00 00 C0"});
            }
            {
                JString const v[3] = {JString(L"a"), JString(L""), JString(L"bc")};
                t.push_back({"string array", Object(v, TypeCode::STRING, 0, 3, true), "47 03 01 61 00 02 62 63"});
            }
            t.push_back({"byte array", byteArray({1, 2}), "43 02 01 02"});
            t.push_back({"byte array empty", byteArray({}), "43 00"});
            // An outer dimension is 40 and a count, and each row behind it repeats its own code
            // and count.
            t.push_back({"byte array 2d", bytes2d({1, 2}, {3, 4}), "40 02 43 02 01 02 43 02 03 04"});
            t.push_back({"object array", objects({i32(1), Object()}), "17 02 0B 01 08"});
            {
                // Two dimensions of Objects: each level carries its code, the innermost 23.
                Object const row[1] = {b(1)};
                Object const* rows[2] = {row, row};
                int const sizes[2] = {2, 1};
                t.push_back({"object array 2d", Object(rows, TypeCode::OBJECT, 0, 2, sizes, true),
                             "40 02 17 01 03 01 17 01 03 01"});
            }
            {
                Blob<7> const v[2] = {Blob<7>({0xAA}), Blob<7>(Bytes{})};
                // The custom type stands once after the count, so each element holds only its
                // length and payload. The second element is empty and leaves just 00.
                t.push_back({"custom array", Object(v, TypeCode::CUSTOM, 7, 2, true), "53 02 07 01 AA 00"});
            }
            t.push_back({"hashtable", hashtable({{b(1), o(true)}}), "15 01 03 01 1C"});
            t.push_back({"hashtable empty", hashtable({}), "15 00"});
            {
                Hashtable h[2];
                h[0].putImplementation(b(1), i32(2));
                // Each table of the array starts at its count, without another 15; the second one
                // is empty and is a single 00.
                t.push_back({"hashtable array", Object(h, TypeCode::HASHTABLE, 0, 2, true), "55 02 01 03 01 0B 02 00"});
            }
            // A typed dictionary names its key and value codes once, then a count, then the pairs
            // without codes. Here 03 07 01 is followed by key 01 and the string 01 61.
            t.push_back({"dictionary b->s", dict({{'b', 's', 0}}, 0, {{b(1), s(L"a")}}), "14 03 07 01 01 01 61"});
            // The header code 00 means Object, so nothing is fixed in advance and each key and
            // value brings its own code, as 03 01 and 0B 02 do here.
            t.push_back({"dictionary z->z", dict({{'z', 'z', 0}}, 0, {{b(1), i32(2)}}), "14 00 00 01 03 01 0B 02"});
            t.push_back({"dictionary empty", dict({{'z', 'z', 0}}, 0, {}), "14 00 00 00"});
            // The outer header spells out the value dictionary's types as 14 07 09. The inner
            // dictionary still repeats 07 09 before its count, so after outer count 01 and key 01
            // come 07 09 01, then 01 78 and 0A for 5.
            t.push_back(
                {"dictionary of dictionaries",
                 dict({{'b', 'D', 0}, {'s', 'i', 0}}, 0, {{b(1), dict({{'s', 'i', 0}}, 0, {{s(L"x"), i32(5)}})}}),
                 "14 03 14 07 09 01 01 07 09 01 01 78 0A"});
            t.push_back({"dictionary of byte arrays", dict({{'b', 'b', 1}}, 0, {{b(1), byteArray({9})}}),
                         "14 03 43 01 01 01 09"});
            // With two dimensions the header holds 40 43, yet the value itself still starts with
            // 40 and each row with 43. A one-dimensional array, as in the case before, drops its
            // code.
            t.push_back({"dictionary of 2d byte arrays", dict({{'b', 'b', 2}}, 0, {{b(1), bytes2d({1}, {2})}}),
                         "14 03 40 43 01 01 40 02 43 01 01 43 01 02"});
            t.push_back({"dictionary of custom 7", dict({{'b', 'c', 0}}, 7, {{b(1), custom<7>({0xAA})}}),
                         "14 03 87 01 01 01 AA"});
            t.push_back({"dictionary of custom 150", dict({{'b', 'c', 0}}, 150, {{b(1), custom<150>({0xAA})}}),
                         "14 03 13 96 01 01 01 AA"});
            // Type 0 must be folded in as 80. The long form 13 00 in a value header means that
            // each value carries its own type byte, as the reader-only case with that header
            // shows.
            t.push_back({"dictionary of custom 0", dict({{'b', 'c', 0}}, 0, {{b(1), custom<0>({0xAA})}}),
                         "14 03 80 01 01 01 AA"});
            t.push_back({"dictionary of object arrays", dict({{'i', 'z', 1}}, 0, {{i32(-1), objects({b(0)})}}),
                         "14 09 17 01 01 01 22"});
            t.push_back({"dictionary of ints", dict({{'s', 'i', 0}}, 0, {{s(L"n"), i32(-2)}}), "14 07 09 01 01 6E 03"});
            // The null value adds no byte after key 04, unlike a bare null pushed by itself, which
            // still writes 08.
            t.push_back({"dictionary of nulls", dict({{'b', '*', 0}}, 0, {{b(4), Object()}}), "14 03 08 01 04"});
            {
                DictionaryBase d[2] = {dictionary({{'b', 's', 0}}, 0, {{b(1), s(L"a")}}),
                                       dictionary({{'b', 's', 0}}, 0, {})};
                // The key and value codes 03 07 come before the count 02 and hold for all
                // elements. Each element is then a count with its pairs, and the empty one is 00.
                t.push_back(
                    {"dictionary array", Object(d, TypeCode::DICTIONARY, 0, 2, true), "54 03 07 02 01 01 01 61 00"});
            }
            // With no element to take types from, both type codes are 00. The cast gives the null
            // pointer its element type.
            t.push_back({"dictionary array empty",
                         Object(static_cast<DictionaryBase const*>(nullptr), TypeCode::DICTIONARY, 0, 0, true),
                         "54 00 00 00"});
            return t;
        }();
        return table;
    }
} // namespace

TEST_F(Protocol18, WriterProducesEachVector)
{
    for (auto const& v : vectors())
    {
        bool ok = false;
        // Both sides pass through toHex, so spacing and letter case in the table do not matter. ok
        // starts as false, so the encoder has to report success itself.
        EXPECT_EQ(toHex(encode(v.value, true, &ok)), toHex(hex(v.bytes))) << v.name;
        EXPECT_TRUE(ok) << v.name;
    }
}

TEST_F(Protocol18, ReaderGivesEachValueBack)
{
    for (auto const& v : vectors())
    {
        Decoded d = decode(hex(v.bytes));
        ASSERT_TRUE(d.ok) << v.name;
        EXPECT_EQ(d.position, d.size) << v.name;
        EXPECT_TRUE(d.value == v.value) << v.name << ": " << ValueTest::w(d.value.toString(true)).size();
        // The declared key and value types are compared as a separate step, for single
        // dictionaries only, since dictOf reads the value as one dictionary and not as an array.
        if (v.value.getType() == TypeCode::DICTIONARY && v.value.getDimensions() == 0)
        {
            EXPECT_TRUE(sameTypes(dictOf(d.value), dictOf(v.value))) << v.name;
        }
    }
}

TEST_F(Protocol18, SizeEstimateCoversEveryVector)
{
    Helpers::SerializerImplementationProtocol18 writer;
    for (auto const& v : vectors())
    {
        // One writer takes the whole table without a reset, so the bytes of one value are the
        // difference between two offsets. The estimate may fall short by one byte at most.
        int const before = writer.getDataOffset();
        unsigned int const estimate = writer.getObjectSize(v.value, true);
        ASSERT_TRUE(writer.push(v.value, true)) << v.name;
        EXPECT_LE(static_cast<unsigned int>(writer.getDataOffset() - before), estimate + 1) << v.name;
    }
}

TEST_F(Protocol18, EveryCutVectorFailsWithOneLine)
{
    for (auto const& v : vectors())
    {
        Bytes const full = hex(v.bytes);
        // Cuts start at one byte, so empty input is not covered, and one-byte vectors such as 1E
        // run no cut at all. The reader must end at n, having used up the shortened data.
        for (std::size_t n = 1; n < full.size(); ++n)
        {
            CapturedLog log;
            Decoded d = decode(Bytes(full.begin(), full.begin() + static_cast<long>(n)));
            EXPECT_FALSE(d.ok) << v.name << " cut to " << n;
            EXPECT_EQ(d.position, n) << v.name << " cut to " << n;
            EXPECT_EQ(log.lines.size(), 1u) << v.name << " cut to " << n;
        }
    }
}

// The second argument of encode leaves out the leading code. With no code to hold a sign or a
// zero, ints become plain varints: 300 is D8 04, not a two-byte form, and float zero needs its
// four bytes. Null, and arrays of arrays, keep their codes.
TEST_F(Protocol18, BareForms)
{
    struct Bare
    {
        char const* name;
        Object value;
        char const* bytes;
    };
    std::vector<Bare> const table = {
        {"int 0", i32(0), "00"},
        {"int -1", i32(-1), "01"},
        {"int 300", i32(300), "D8 04"},
        {"long -2", i64(-2), "03"},
        {"bool true", o(true), "01"},
        {"byte 0", b(0), "00"},
        {"short 1", k(1), "01 00"},
        {"float 0 keeps its bytes", f32(0.0f), "00 00 00 00"},
        {"null", Object(), "08"},
        {"string", s(L"ab"), "02 61 62"},
        {"custom", custom<150>({0xAA}), "01 AA"},
        {"byte array", byteArray({1, 2}), "02 01 02"},
        {"byte array 2d keeps its codes", bytes2d({1, 2}, {3, 4}), "40 02 43 02 01 02 43 02 03 04"},
        {"hashtable", hashtable({{b(1), o(true)}}), "01 03 01 1C"},
        {"dictionary", dict({{'b', 's', 0}}, 0, {{b(1), s(L"a")}}), "01 01 01 61"},
    };
    for (auto const& v : table)
        EXPECT_EQ(toHex(encode(v.value, false)), toHex(hex(v.bytes))) << v.name;
}

// These inputs are decoded only, and many have a shorter or different form on the writer's side,
// such as 09 0A for 5, which is written as 0B 05. Zeros in front of a code are skipped, also in
// front of a key inside a hashtable.
TEST_F(Protocol18, ReaderOnlyForms)
{
    struct Case
    {
        char const* name;
        char const* bytes;
        Object expected;
    };
    std::vector<Case> const table = {
        {"leading zeros", "00 00 0B 02", i32(2)},
        {"int 0 as varint", "09 00", i32(0)},
        {"int 5 as varint", "09 0A", i32(5)},
        {"long 0 as 2 bytes", "11 00 00", i64(0)},
        {"long -1 as varint", "0A 01", i64(-1)},
        {"long -65535 compact", "12 FF FF", i64(-65535)},
        {"int min in six varint bytes", "09 FF FF FF FF FF", i32(INT_MIN)},
        {"byte 0 in full", "03 00", b(0)},
        {"bool from any non-zero byte", "02 07", o(true)},
        {"bool from zero byte", "02 00", o(false)},
        {"short 0 in full", "04 00 00", k(0)},
        {"custom 100 compact", "E4 02 AA BB", custom<100>({0xAA, 0xBB})},
        {"custom 5 long form", "13 05 02 AA BB", custom<5>({0xAA, 0xBB})},
        {"custom 0 long form", "13 00 01 AA", custom<0>({0xAA})},
        {"hashtable with coded zero", "15 01 00 03 01 1C", hashtable({{b(1), o(true)}})},
        {"dictionary with custom type per value", "14 03 13 00 01 01 05 02 AA BB",
         dict({{'b', 'c', 0}}, 0, {{b(1), custom<5>({0xAA, 0xBB})}})},
        {"string with invalid UTF-8", "07 02 61 FF", s(L"a\uFFFD")},
    };
    for (auto const& c : table)
    {
        Decoded d = decode(hex(c.bytes));
        ASSERT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.position, d.size) << c.name;
        EXPECT_TRUE(d.value == c.expected) << c.name;
    }
    // The stored bool byte is 1, not the 7 that came in.
    Decoded d = decode(hex("02 07"));
    // The comparison above could hold for a true value of any non-zero byte, so the raw byte is
    // looked at as well.
    EXPECT_EQ(*static_cast<unsigned char const*>(d.value.getData()), 1);
}

TEST_F(Protocol18, VarintLimits)
{
    // A fifth varint byte ends an int whatever its bit 7; the byte after it is a new code.
    Bytes const data = hex("09 FF FF FF FF FF 01");
    // The reader is used directly rather than through decode, because the test needs a second pop
    // on the same data and the position after each one.
    Helpers::DeserializerImplementationProtocol18 reader(data.data(), static_cast<unsigned int>(data.size()));
    Object value;
    ASSERT_TRUE(reader.pop(value));
    EXPECT_TRUE(value == i32(INT_MIN));
    EXPECT_EQ(reader.getReadPosition(), 6u);
    CapturedLog log;
    EXPECT_FALSE(reader.pop(value));
    EXPECT_EQ(log.count(L"unsupported type code 1"), 1);
    EXPECT_EQ(reader.getReadPosition(), 7u);
    EXPECT_TRUE(value == i32(INT_MIN));

    // A tenth byte contributes only its lowest bit, as bit 63.
    EXPECT_TRUE(decode(hex("0A FE FF FF FF FF FF FF FF FF 01")).value == i64(LLONG_MAX));
    // The last byte 7F has seven bits set, but bits 64 and up do not fit and are dropped, which
    // leaves all 64 bits set: the zigzag form of the smallest long.
    EXPECT_TRUE(decode(hex("0A FF FF FF FF FF FF FF FF FF 7F")).value == i64(LLONG_MIN));

    // Every length of varint, at the very end of the data and with more data behind it (where the
    // reader takes the bytes without checking each one): the same value and the same position.
    struct Case
    {
        char const* bytes;
        Object value;
    };
    // Expected values follow from zigzag: FF FF FF 7F is 28 set bits, odd, so it gives -(2^28 / 2)
    // = -134217728. FF FF FF FF 1F is 33 set bits and gives -2^32.
    std::vector<Case> const table = {
        {"09 02", i32(1)},
        {"09 80 02", i32(128)},
        {"09 80 80 08", i32(65536)},
        {"09 FF FF FF 7F", i32(-134217728)},
        {"09 FE FF FF FF 0F", i32(INT_MAX)},
        {"09 FF FF FF FF 8F", i32(INT_MIN)},
        {"0A 80 02", i64(128)},
        {"0A FF FF FF FF 1F", i64(-4294967296LL)},
        {"0A FE FF FF FF FF FF FF FF 7F", i64(4611686018427387903LL)},
        {"0A FE FF FF FF FF FF FF FF FF 01", i64(LLONG_MAX)},
        {"0A FF FF FF FF FF FF FF FF FF FF", i64(LLONG_MIN)},
    };
    for (auto const& c : table)
        for (char const* tail : {"", " 08 08 08 08 08 08 08 08 08 08"})
        {
            Bytes const data = hex((std::string(c.bytes) + tail).c_str());
            Helpers::DeserializerImplementationProtocol18 r(data.data(), static_cast<unsigned int>(data.size()));
            Object v;
            ASSERT_TRUE(r.pop(v)) << c.bytes << tail;
            EXPECT_TRUE(v == c.value) << c.bytes << tail;
            // The position must stop at the end of the varint even with a tail, so none of the
            // trailing null codes may be consumed.
            EXPECT_EQ(r.getReadPosition(), hex(c.bytes).size()) << c.bytes << tail;
        }
    // Cut short inside the varint, with or without the fast reader's five bytes.
    for (char const* cut : {"09 80", "09 80 80 80 80", "0A 80 80 80 80 80 80 80 80 80"})
        EXPECT_FALSE(decode(hex(cut)).ok) << cut;
}

TEST_F(Protocol18, NegativeZeroAndNaN)
{
    // -0.0 takes the zero code and reads back as +0.0; NaN is written in full.
    EXPECT_EQ(toHex(encode(f32(-0.0f))), "20");
    EXPECT_EQ(toHex(encode(f64(-0.0))), "21");
    Decoded z = decode(hex("21"));
    EXPECT_FALSE(std::signbit(*static_cast<double const*>(z.value.getData())));
    Bytes nan = encode(f32(std::numeric_limits<float>::quiet_NaN()));
    ASSERT_EQ(nan.size(), 5u);
    // NaN compares unequal to zero, so it takes the full form: code 05 and four bytes. The value
    // is tested with isnan, because NaN is not equal to itself.
    EXPECT_EQ(nan[0], 0x05);
    EXPECT_TRUE(std::isnan(*static_cast<float const*>(decode(nan).value.getData())));
}

// With no element behind 40 there is no code to name a type. The reader reports a null type but
// keeps the one dimension and its size 0.
TEST_F(Protocol18, NullTypedEmptyArrayOfArrays)
{
    Decoded d = decode(hex("40 00"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value.getType(), TypeCode::EG_NULL);
    EXPECT_EQ(d.value.getDimensions(), 1u);
    EXPECT_EQ(d.value.getSizes()[0], 0);
}

TEST_F(Protocol18, UnregisteredCustomTypeReadsAsNull)
{
    CapturedLog log;
    // An unknown type is no failure: the length byte 02 tells the reader how much to skip, so it
    // uses all five bytes, logs once and yields null.
    Decoded d = decode(hex("13 C8 02 AA BB"));
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.value.getType(), TypeCode::EG_NULL);
    EXPECT_EQ(d.position, 5u);
    EXPECT_EQ(log.count(L"Custom type 200 is not registered!"), 1);
    EXPECT_EQ(log.lines.size(), 1u);

    CapturedLog arrayLog;
    Decoded a = decode(hex("53 02 C8 01 AA 00 08"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value.getType(), TypeCode::EG_NULL);
    // The trailing 08 belongs to the next value. Stopping at 6 shows that both payloads, one byte
    // and none, were skipped and nothing more.
    EXPECT_EQ(a.position, 6u);
    EXPECT_EQ(arrayLog.lines.size(), 1u);
}

TEST_F(Protocol18, CustomPayloadGetsItsExactLength)
{
    Decoded d = decode(hex("85 03 01 02 03"));
    ASSERT_TRUE(d.ok);
    auto const* blob = static_cast<Blob<5> const*>(d.value.getData());
    EXPECT_EQ(blob->received, 3);
    EXPECT_EQ(blob->payload(), Bytes({1, 2, 3}));
}

// Calls the header reader directly, so the bytes start at the key code, behind the 14. Each 40
// adds a dimension and an array code adds the last: 40 43 is two. C5 is 0x80 + 69, which gives
// custom type 69.
TEST_F(Protocol18, DictionaryHeaderLevels)
{
    struct Case
    {
        char const* bytes;
        unsigned char valueType;
        unsigned int dimensions;
        unsigned char customType;
    };
    std::vector<Case> const table = {
        {"03 C5", 'c', 0, 69},   {"03 40 43", 'b', 2, 0},   {"03 17", 'z', 1, 0},
        {"03 40 17", 'z', 2, 0}, {"03 13 96", 'c', 0, 150}, {"00 00", 'z', 0, 0},
    };
    for (auto const& c : table)
    {
        Bytes const data = hex(c.bytes);
        Helpers::DeserializerImplementationProtocol18 reader(data.data(), static_cast<unsigned int>(data.size()));
        unsigned char* keys = nullptr;
        unsigned char* values = nullptr;
        unsigned int* dims = nullptr;
        // Starts at a value no case expects, so a result of 0 shows that the reader really set it.
        unsigned char customType = 0xFF;
        ASSERT_TRUE(reader.readDictionaryTypes(&keys, &values, &dims, &customType)) << c.bytes;
        EXPECT_EQ(Helpers::DeserializerImplementationProtocol18::getObjectTypeCodeForCode(values[0]), c.valueType)
            << c.bytes;
        EXPECT_EQ(dims[0], c.dimensions) << c.bytes;
        EXPECT_EQ(customType, c.customType) << c.bytes;
        EXPECT_EQ(reader.getReadPosition(), data.size()) << c.bytes;
        // The three arrays are allocated by the reader and handed over, so the caller has to
        // release them.
        MemoryManagement::deallocateArray(keys);
        MemoryManagement::deallocateArray(values);
        MemoryManagement::deallocateArray(dims);
    }
}

TEST_F(Protocol18, CodeToTypeTable)
{
    using R = Helpers::DeserializerImplementationProtocol18;
    using W = Helpers::SerializerImplementationProtocol18;
    std::string const letters = "obkildfshDcz";
    // Each type's own codes map back to it.
    for (char t : letters)
    {
        unsigned char const type = static_cast<unsigned char>(t);
        EXPECT_EQ(R::getObjectTypeCodeForCode(W::getTypeCode18ForTypeCode(type, 1)), type) << t;
        // For 'z' only the array form is checked here; DictionaryHeaderLevels covers its plain
        // header code 00.
        if (type != 'z')
        {
            EXPECT_EQ(R::getObjectTypeCodeForCode(W::getTypeCode18ForTypeCode(type, 0)), type) << t;
        }
    }
    // 40 is a prefix for a dimension and names no type, so it maps to 0xFF like an unknown code.
    // E4, custom type 100, is the last folded custom code and E5 is already outside.
    EXPECT_EQ(R::getObjectTypeCodeForCode(0x40), 0xFF);
    EXPECT_EQ(R::getObjectTypeCodeForCode(0xE4), 'c');
    EXPECT_EQ(R::getObjectTypeCodeForCode(0xE5), 0xFF);
    EXPECT_EQ(R::getObjectTypeCodeForCode(1), 0xFF);
    EXPECT_EQ(W::getTypeCode18ForTypeCode('b', 3), 0x40);
}
