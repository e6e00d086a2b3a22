// The room service's own value codec against bytes written by hand from the wire tables of both
// protocols: each vector is checked both ways (the writer gives the bytes, the reader gives the
// value back), then what only the reader sees, then malformed input, which is refused. This suite
// links the room service alone.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "roomservice/MatchCodec.h"

using namespace Kestro::RoomService;
using V = MatchValue;

namespace
{
    // Turns pairs of hex digits into bytes, with spaces between pairs skipped: "0B FF" gives 0x0B,
    // 0xFF. A pair must not be split by a space, and text that is not hex makes std::stoi throw,
    // which fails the test.
    Bytes hex(std::string const& text)
    {
        Bytes out;
        // The condition amounts to i < text.size(). Nothing is advanced in the header because the
        // body moves i by the spaces it skips and by the two digits it reads.
        for (std::size_t i = 0; i + 1 < text.size() + 1;)
        {
            while (i < text.size() && text[i] == ' ')
                ++i;
            // Trailing spaces move i to the end after the loop condition has passed, so the end is
            // tested again before a pair is taken.
            if (i >= text.size())
                break;
            out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
        return out;
    }

    // Takes the left side by value, so the result is a new buffer and both operands stay as they
    // were. Vectors use it to join a hand-written header to a long run of payload bytes.
    Bytes operator+(Bytes a, Bytes const& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Puts the entries one by one in the order given, through the same put that any caller would
    // use.
    V table(std::vector<std::pair<V, V>> entries)
    {
        V t = V::table();
        for (auto& [k, v] : entries)
            t.put(k, v);
        return t;
    }

    // The first level gives the key and value kinds of this dictionary; further levels describe
    // the dictionaries nested in it as values. custom is the custom type's code and matters when
    // the value kind is CUSTOM, as in the rows for types 7, 9 and 120.
    V dict(std::vector<DictLevel> levels, std::vector<std::pair<V, V>> entries, std::uint8_t custom = 0)
    {
        V d = V::dictionary(std::move(levels), custom);
        for (auto& [k, v] : entries)
            d.put(k, v);
        return d;
    }

    // Fills the fields directly for arrays whose elements are whole values held in items. Nothing
    // checks that the elements match kind, so the caller must pass items that do.
    V array(std::uint8_t kind, std::vector<V> items, std::uint8_t custom = 0)
    {
        V a;
        a.type = kind;
        a.dims = 1;
        a.custom = custom;
        a.items = std::move(items);
        return a;
    }

    // Like array(), but for numeric kinds, whose elements are kept as plain 64-bit integers in
    // nums instead of as values in items.
    V numbers(std::uint8_t kind, std::vector<std::int64_t> n)
    {
        V a;
        a.type = kind;
        a.dims = 1;
        a.nums = std::move(n);
        return a;
    }

    // Wraps rows in one more dimension: two rows of shorts with dims 1 give an array of shorts
    // with dims 2. The element kind comes from the first row, so rows must not be empty, as
    // front() on an empty vector is undefined.
    V nested(std::vector<V> rows)
    {
        V a;
        a.type = rows.front().type;
        a.dims = static_cast<std::uint8_t>(rows.front().dims + 1);
        a.items = std::move(rows);
        return a;
    }

    struct Vector
    {
        char const* name;
        V value;
        Bytes bytes;
    };

    // Checks writer and reader separately against the same bytes, so an error that both share
    // cannot cancel out as it would in a plain round trip. An ASSERT here leaves this function at
    // once, so rows after a failed one are not run.
    void bothWays(Protocol p, std::vector<Vector> const& table)
    {
        for (auto const& t : table)
        {
            Bytes written;
            ASSERT_TRUE(writeMatchValue(written, p, t.value)) << t.name;
            EXPECT_EQ(written, t.bytes) << t.name;
            V read;
            std::string why;
            ASSERT_TRUE(readMatchValue(t.bytes, p, read, &why)) << t.name << ": " << why;
            EXPECT_TRUE(read == t.value) << t.name;
        }
    }

    // Each row must fail on the first read, give a reason, and leave the position within the data.
    // Only the refusal is checked and not which reason was given, so a row should hold a single
    // fault, or it may pass for the wrong one.
    void refused(Protocol p, std::vector<std::pair<char const*, Bytes>> const& table)
    {
        for (auto const& [name, bytes] : table)
        {
            // An exactly sized heap copy: a read past the end trips the sanitizer.
            std::vector<std::uint8_t> copy(bytes);
            MatchReader r(copy.data(), copy.size(), p);
            V v;
            EXPECT_FALSE(r.read(v)) << name;
            EXPECT_FALSE(r.error().empty()) << name;
            EXPECT_LE(r.position(), copy.size()) << name;
        }
    }

    // Builds deep nesting from a short piece: "17 01" repeated 100 times is 100 arrays of one
    // element, each inside the one before. A count of 0 gives no bytes.
    Bytes repeat(Bytes const& piece, int n)
    {
        Bytes out;
        for (int i = 0; i < n; ++i)
            out = out + piece;
        return out;
    }

    // dims counts the array dimensions around the value, not the key: 0 is a plain value, while
    // level(BYTE, BYTE, 1) is a byte key with a byte array as value.
    DictLevel level(std::uint8_t k, std::uint8_t v, std::uint8_t dims = 0)
    {
        return DictLevel{k, v, dims};
    }
} // namespace

// The rows sit on the edges where the writer changes form, so a shifted limit shows up at once:
// 255 takes one byte, 256 two, and 65536 a varint.
TEST(RoomServiceCodec, Protocol18VectorsBothWays)
{
    Bytes const ab = hex("AA BB");
    V const dictB = V::dictionary({level(Kind::BYTE, Kind::STRING)});
    // Codes 0B to 0E carry a magnitude, with the sign in the code, low byte first: -256 is 0E 00
    // 01. Larger integers are zigzag varints: 65536 becomes 131072, which is 80 80 08. Custom
    // types up to 99 fold into the code, 0x80 + 99 = E3, and from 100 on take a byte after 13.
    // Bools are packed from the lowest bit: true, false, true, true sets bits 0, 2 and 3, so the
    // first byte is 0D.
    std::vector<Vector> const t = {
        {"int 0", V::int32(0), hex("1E")},
        {"int 255", V::int32(255), hex("0B FF")},
        {"int 256", V::int32(256), hex("0D 00 01")},
        {"int 65535", V::int32(65535), hex("0D FF FF")},
        {"int 65536", V::int32(65536), hex("09 80 80 08")},
        {"int -1", V::int32(-1), hex("0C 01")},
        {"int -255", V::int32(-255), hex("0C FF")},
        {"int -256", V::int32(-256), hex("0E 00 01")},
        {"int -65535", V::int32(-65535), hex("0E FF FF")},
        {"int -65536", V::int32(-65536), hex("09 FF FF 07")},
        {"int min", V::int32(INT_MIN), hex("09 FF FF FF FF 0F")},
        {"long 0", V::int64(0), hex("1F")},
        {"long 300", V::int64(300), hex("11 2C 01")},
        {"long -1", V::int64(-1), hex("10 01")},
        {"long max", V::int64(LLONG_MAX), hex("0A FE FF FF FF FF FF FF FF FF 01")},
        {"byte 0", V::byte(0), hex("22")},
        {"byte 7", V::byte(7), hex("03 07")},
        {"true", V::boolean(true), hex("1C")},
        {"false", V::boolean(false), hex("1B")},
        {"short 0", V::int16(0), hex("1D")},
        {"short -2", V::int16(-2), hex("04 FE FF")},
        {"float 0", V::float32(0.0f), hex("20")},
        {"double 1", V::float64(1.0), hex("06 00 00 00 00 00 00 F0 3F")},
        {"null", V::null(), hex("08")},
        {"abc", V::string("abc"), hex("07 03 61 62 63")},
        {"empty string", V::string(""), hex("07 00")},
        {"200 characters", V::string(std::string(200, 'a')), hex("07 C8 01") + Bytes(200, 'a')},
        {"custom 5", V::customValue(5, ab), hex("85 02 AA BB")},
        {"custom 150", V::customValue(150, ab), hex("13 96 02 AA BB")},
        {"custom 99", V::customValue(99, ab), hex("E3 02 AA BB")},
        {"custom 100", V::customValue(100, ab), hex("13 64 02 AA BB")},
        {"nine bools", V::boolArray({true, false, true, true, false, false, false, false, true}), hex("42 09 0D 01")},
        {"no bools", V::boolArray({}), hex("42 00")},
        {"ints", V::intArray({1, -1}), hex("49 02 02 01")},
        {"bytes", V::byteArray({1, 2}), hex("43 02 01 02")},
        {"shorts", numbers(Kind::SHORT, {1, -2}), hex("44 02 01 00 FE FF")},
        {"strings", V::stringArray({"a", ""}), hex("47 02 01 61 00")},
        {"2-D bytes", nested({V::byteArray({1, 2}), V::byteArray({3, 4})}), hex("40 02 43 02 01 02 43 02 03 04")},
        {"values", array(Kind::ANY, {V::int32(1), V::null()}), hex("17 02 0B 01 08")},
        {"2-D values", nested({array(Kind::ANY, {V::null()})}), hex("40 01 17 01 08")},
        {"customs", array(Kind::CUSTOM, {V::customValue(5, ab)}, 5), hex("53 01 05 02 AA BB")},
        {"tables", array(Kind::TABLE, {V::table()}), hex("55 01 00")},
        {"hashtable", table({{V::byte(1), V::boolean(true)}}), hex("15 01 03 01 1C")},
        {"dictionary b:s", dict({level(Kind::BYTE, Kind::STRING)}, {{V::byte(1), V::string("a")}}),
         hex("14 03 07 01 01 01 61")},
        {"dictionary z:z", dict({level(Kind::ANY, Kind::ANY)}, {{V::byte(1), V::int32(2)}}), hex("14 00 00 01 03 01 0B 02")},
        {"dictionary of dictionaries",
         dict({level(Kind::BYTE, Kind::DICT), level(Kind::STRING, Kind::INT)},
              {{V::byte(1), dict({level(Kind::STRING, Kind::INT)}, {{V::string("x"), V::int32(5)}})}}),
         hex("14 03 14 07 09 01 01 07 09 01 01 78 0A")},
        {"dictionary of byte arrays", dict({level(Kind::BYTE, Kind::BYTE, 1)}, {{V::byte(1), V::byteArray({9})}}),
         hex("14 03 43 01 01 01 09")},
        {"dictionary of 2-D byte arrays",
         dict({level(Kind::BYTE, Kind::BYTE, 2)}, {{V::byte(1), nested({V::byteArray({9})})}}),
         hex("14 03 40 43 01 01 40 01 43 01 09")},
        {"dictionary of custom 7", dict({level(Kind::BYTE, Kind::CUSTOM)}, {{V::byte(1), V::customValue(7, ab)}}, 7),
         hex("14 03 87 01 01 02 AA BB")},
        {"dictionary of custom 120",
         dict({level(Kind::BYTE, Kind::CUSTOM)}, {{V::byte(1), V::customValue(120, ab)}}, 120),
         hex("14 03 13 78 01 01 02 AA BB")},
        {"two dictionaries",
         [&]
         {
             // Built in a lambda because the array needs its own levels as well as its elements.
             // The second dictionary is empty, which shows that an element is then just its count,
             // 00.
             V a = array(Kind::DICT, {dict({level(Kind::BYTE, Kind::STRING)}, {{V::byte(1), V::string("a")}}), dictB});
             // The key and value kinds, 03 07, stand once ahead of the count for the whole array,
             // so they belong to the array and not only to its elements.
             a.levels = dictB.levels;
             return a;
         }(),
         hex("54 03 07 02 01 01 01 61 00")},
    };
    bothWays(Protocol::P18, t);
}

// The same two-way check for the older format, where numbers have a fixed width with the high byte
// first and have no short forms: the int 1 takes four bytes after its code.
TEST(RoomServiceCodec, Protocol16VectorsBothWays)
{
    Bytes const ab = hex("AA BB");
    // String lengths and most counts take two bytes, so 300 is 01 2C, but a byte array's count
    // takes four. In the 2x3 shorts the inner 79 is written once, and each row then repeats its
    // own count and element code. A dictionary nested as a value repeats its kinds before its
    // count: 69 00, then 00 01.
    std::vector<Vector> const t = {
        {"int 1", V::int32(1), hex("69 00 00 00 01")},
        {"short -2", V::int16(-2), hex("6B FF FE")},
        {"long -1", V::int64(-1), hex("6C FF FF FF FF FF FF FF FF")},
        {"double 1", V::float64(1.0), hex("64 3F F0 00 00 00 00 00 00")},
        {"float 1", V::float32(1.0f), hex("66 3F 80 00 00")},
        {"true", V::boolean(true), hex("6F 01")},
        {"byte", V::byte(7), hex("62 07")},
        {"null", V::null(), hex("2A")},
        {"300 characters", V::string(std::string(300, 'a')), hex("73 01 2C") + Bytes(300, 'a')},
        {"empty string", V::string(""), hex("73 00 00")},
        {"three bytes", V::byteArray({1, 2, 3}), hex("78 00 00 00 03 01 02 03")},
        {"custom 5", V::customValue(5, ab), hex("63 05 00 02 AA BB")},
        {"ints", V::intArray({1, 2}), hex("79 00 02 69 00 00 00 01 00 00 00 02")},
        {"bools", V::boolArray({true, false}), hex("79 00 02 6F 01 00")},
        {"2x3 shorts", nested({numbers(Kind::SHORT, {1, 2, 3}), numbers(Kind::SHORT, {4, 5, 6})}),
         hex("79 00 02 79 00 03 6B 00 01 00 02 00 03 00 03 6B 00 04 00 05 00 06")},
        {"values", array(Kind::ANY, {V::int32(7), V::null()}), hex("7A 00 02 69 00 00 00 07 2A")},
        {"strings", V::stringArray({"ab"}), hex("79 00 01 73 00 02 61 62")},
        {"no strings", V::stringArray({}), hex("79 00 00 73")},
        {"tables", array(Kind::TABLE, {V::table()}), hex("79 00 01 68 00 00")},
        {"custom array", array(Kind::CUSTOM, {V::customValue(5, hex("01 02 03")), V::customValue(5, hex("04 05 06"))}, 5),
         hex("79 00 02 63 05 00 03 01 02 03 00 03 04 05 06")},
        {"empty hashtable", V::table(), hex("68 00 00")},
        {"hashtable", table({{V::string("a"), V::int32(1)}}), hex("68 00 01 73 00 01 61 69 00 00 00 01")},
        {"dictionary s:i", dict({level(Kind::STRING, Kind::INT)}, {{V::string("a"), V::int32(1)}}),
         hex("44 73 69 00 01 00 01 61 00 00 00 01")},
        {"dictionary z:z", dict({level(Kind::ANY, Kind::ANY)}, {{V::byte(1), V::int32(2)}}),
         hex("44 00 00 00 01 62 01 69 00 00 00 02")},
        {"dictionary of int arrays", dict({level(Kind::STRING, Kind::INT, 1)}, {{V::string("a"), V::intArray({5})}}),
         hex("44 73 79 69 00 01 00 01 61 00 01 69 00 00 00 05")},
        {"dictionary of value arrays", dict({level(Kind::STRING, Kind::ANY, 1)}, {{V::string("a"), array(Kind::ANY, {V::null()})}}),
         hex("44 73 7A 00 01 00 01 61 00 01 2A")},
        {"dictionary of custom 9", dict({level(Kind::STRING, Kind::CUSTOM)}, {{V::string("a"), V::customValue(9, hex("AA"))}}, 9),
         hex("44 73 63 09 00 01 00 01 61 00 01 AA")},
        {"dictionary of dictionaries",
         dict({level(Kind::STRING, Kind::DICT), level(Kind::INT, Kind::ANY)},
              {{V::string("a"), dict({level(Kind::INT, Kind::ANY)}, {{V::int32(1), V::null()}})}}),
         hex("44 73 44 69 00 00 01 00 01 61 69 00 00 01 00 00 00 01 2A")},
        {"two dictionaries",
         [&]
         {
             // Unlike dictionaries nested as values, the elements of this array do not repeat
             // their kinds: 44 73 69 comes once, then each element is a count and its entries. The
             // empty one is 00 00.
             V a = array(Kind::DICT, {dict({level(Kind::STRING, Kind::INT)}, {{V::string("a"), V::int32(1)}}),
                                      V::dictionary({level(Kind::STRING, Kind::INT)})});
             // These levels must agree with those of both elements, since the wire has room for
             // only one set of kinds.
             a.levels = {level(Kind::STRING, Kind::INT)};
             return a;
         }(),
         hex("79 00 02 44 73 69 00 01 00 01 61 00 00 00 01 00 00")},
    };
    bothWays(Protocol::P16, t);
}

// Covers input that is accepted although the writer gives other bytes for the same value: true is
// written as 1C, yet 02 07 also reads as true. These rows therefore cannot go through bothWays.
TEST(RoomServiceCodec, WhatOnlyTheReaderSees)
{
    struct Case
    {
        char const* name;
        Protocol p;
        Bytes bytes;
        V value;
    };
    // In the repeated-key row, key 1 is set to true, key 2 to false, then key 1 to false, leaving
    // two entries. In the float row the second key is -0.0, which equals 0.0, so its value true
    // replaces the earlier false under one key.
    std::vector<Case> const t = {
        {"zero bytes before a code", Protocol::P18, hex("00 00 0B 02"), V::int32(2)},
        {"long -65535", Protocol::P18, hex("12 FF FF"), V::int64(-65535)},
        {"long 1-byte", Protocol::P18, hex("0F 05"), V::int64(5)},
        {"bool of byte 7", Protocol::P18, hex("02 07"), V::boolean(true)},
        {"bool array byte 7", Protocol::P16, hex("79 00 01 6F 07"), V::boolArray({true})},
        {"no arrays: a null", Protocol::P18, hex("40 00"), V::null()},
        {"no sub-arrays: a null", Protocol::P16, hex("79 00 00 79"), V::null()},
        {"custom 100 compact", Protocol::P18, hex("E4 01 AA"), V::customValue(100, hex("AA"))},
        {"unregistered custom kept", Protocol::P18, hex("13 C8 02 AA BB"), V::customValue(200, hex("AA BB"))},
        {"zero bytes in protocol 16", Protocol::P16, hex("00 00 62 07"), V::byte(7)},
        {"repeated key: the later value, the first place", Protocol::P18, hex("15 03 03 01 1C 03 02 1B 03 01 1B"),
         table({{V::byte(1), V::boolean(false)}, {V::byte(2), V::boolean(false)}})},
        {"null key dropped", Protocol::P18, hex("15 01 08 1C"), V::table()},
        {"float zeros are one key", Protocol::P18, hex("15 02 20 1B 05 00 00 00 80 1C"), table({{V::float32(0.0f), V::boolean(true)}})},
    };
    for (auto const& c : t)
    {
        V v;
        std::string why;
        ASSERT_TRUE(readMatchValue(c.bytes, c.p, v, &why)) << c.name << ": " << why;
        EXPECT_TRUE(v == c.value) << c.name;
    }
    // Looks at the key order directly instead of relying on what == compares: key 1 arrives first
    // and again last, and must keep its first place.
    Bytes const order = hex("15 03 03 01 1C 03 02 1B 03 01 1B");
    V t2;
    ASSERT_TRUE(readMatchValue(order, Protocol::P18, t2));
    // Must be an ASSERT, since the next line indexes keys.
    ASSERT_EQ(t2.keys.size(), 2u);
    EXPECT_EQ(t2.keys[0].asByte(), std::optional<std::uint8_t>(1));

    // Only five bytes belong to a 32-bit varint: the sixth is the next code.
    Bytes const overrun = hex("09 FF FF FF FF FF 01");
    // Five FF bytes fill all 32 bits, and undoing the zigzag of 0xFFFFFFFF gives INT_MIN. The
    // position is then 6, one code and five varint bytes, so the next read starts at 01.
    MatchReader r(overrun.data(), overrun.size(), Protocol::P18);
    V v;
    ASSERT_TRUE(r.read(v));
    EXPECT_EQ(v.asInt(), std::optional<std::int32_t>(INT_MIN));
    EXPECT_EQ(r.position(), 6u);
    EXPECT_FALSE(r.read(v)) << "01 is no type code";
}

// Counts are the main danger: they come from the input and may promise far more than follows, so
// they must be refused before anything is sized by them or read past the end.
TEST(RoomServiceCodec, MalformedInputIsRefused)
{
    // Worked counts: 80 80 80 80 08 is 2^31, 80 80 02 is 32768, and FF 01 is 255 bools, which
    // would need 32 bytes. The row 14 1B 1B 05 has keys and values that take no bytes at all, so
    // its count of 5 has to be held against the data left, or a huge count would cost the sender
    // nothing.
    refused(Protocol::P18,
            {{"unsupported element in values", hex("17 02 01 0B 01")},
             {"code E5", hex("E5")},
             {"code 41", hex("41")},
             {"string runs past the end", hex("07 05 61 62")},
             {"a lone zero", hex("00")},
             {"int cut", hex("0D 01")},
             {"jagged arrays", hex("40 02 43 02 01 02 43 01 03")},
             {"unlike arrays", hex("40 02 43 01 01 49 01 02")},
             {"an array of a scalar", hex("40 01 0B 05")},
             {"byte count beyond the data", hex("43 FF FF FF FF 0F")},
             {"count beyond 2^31", hex("47 80 80 80 80 08")},
             {"bools beyond the data", hex("42 FF 01 00")},
             {"custom payload over 32767", hex("85 80 80 02") + Bytes(32768, 0)},
             {"custom payload cut", hex("85 03 01")},
             {"dictionary of nulls", hex("14 03 08 00")},
             {"dictionary with custom keys", hex("14 13 05 07 00")},
             {"entries of no bytes beyond the data", hex("14 1B 1B 05")},
             {"table count beyond the data", hex("15 05 08 08")},
             {"nesting beyond 64", repeat(hex("17 01"), 100) + hex("08")},
             {"dictionary levels beyond 64", hex("14") + repeat(hex("03 14"), 100) + hex("03 07 00")}});
    // Lengths are signed here, so FF FF is -1 and must be refused before it is turned into a size.
    // The nesting row ends in a proper null, which leaves its depth of 100 as the only fault.
    refused(Protocol::P16,
            {{"code 01", hex("01")},
             {"int cut", hex("69 00 00")},
             {"negative string length", hex("73 FF FF")},
             {"unsupported array element", hex("79 00 01 61")},
             {"arrays of byte arrays", hex("79 00 01 78 00 00 00 00")},
             {"bad element in values", hex("7A 00 02 69 00 00 00 07 01")},
             {"negative byte count", hex("78 FF FF FF FF")},
             {"byte count beyond the data", hex("78 7F FF FF FF")},
             {"negative table count", hex("68 FF FF")},
             {"table count beyond the data", hex("68 00 09 2A 2A")},
             {"jagged arrays", hex("79 00 02 79 00 01 62 01 00 02 62 01 02")},
             {"dictionary of nulls", hex("44 62 2A 00 00")},
             {"nesting beyond 64", repeat(hex("7A 00 01"), 100) + hex("2A")}});

    // Up to the limit, nesting is read.
    V deep;
    // Sixty arrays around a null stay under the limit of 64, which shows that the nesting rows
    // above fail by depth and not by their form.
    EXPECT_TRUE(readMatchValue(repeat(hex("17 01"), 60) + hex("08"), Protocol::P18, deep));
    // readMatchValue wants the whole input used up by one value. MatchReader::read stops after a
    // value and leaves the rest for the next call, as the varint test above relies on.
    EXPECT_FALSE(readMatchValue(hex("08 08"), Protocol::P18, deep)) << "a lone value has nothing behind it";
}

// A failed write must leave the output as it was, so a caller can go on using a buffer that
// already holds earlier data.
TEST(RoomServiceCodec, ValuesWithoutAFormAreRefusedAndLeaveNoBytes)
{
    V twoDimValues = nested({array(Kind::ANY, {V::null()})});
    // One more than 32767, the largest count that fits in protocol 16's signed two bytes.
    V manyValues = array(Kind::ANY, std::vector<V>(32768));
    // The level promises int values but the entry holds a string. Values of a fixed kind carry no
    // code of their own on the wire, so a reader would take the string's bytes for an int.
    V mismatched = dict({level(Kind::STRING, Kind::INT)}, {{V::string("a"), V::string("not an int")}});
    // Refused in protocol 18 too, although its varint length could express 32768.
    V longText = V::string(std::string(32768, 'x'));
    struct Case
    {
        char const* name;
        Protocol p;
        V value;
    };
    std::vector<Case> const t = {
        {"2-D values in 16", Protocol::P16, twoDimValues},
        {"32768 values in 16", Protocol::P16, manyValues},
        {"dictionary value of another kind (16)", Protocol::P16, mismatched},
        {"dictionary value of another kind (18)", Protocol::P18, mismatched},
        {"string over 32767 (16)", Protocol::P16, longText},
        {"string over 32767 (18)", Protocol::P18, longText},
        {"custom payload over 32767 (18)", Protocol::P18, V::customValue(1, Bytes(32768, 0))},
    };
    for (auto const& c : t)
    {
        // Starts with two bytes in place so that both faults show: a writer that leaves half a
        // value behind, and one that clears the whole buffer on failure.
        Bytes out = hex("01 02");
        EXPECT_FALSE(writeMatchValue(out, c.p, c.value)) << c.name;
        EXPECT_EQ(out, hex("01 02")) << c.name;
    }
    // What protocol 16 has no form for, protocol 18 has.
    Bytes out;
    // Only the result is checked here; the bytes for this same value are in the protocol 18
    // vectors as "2-D values".
    EXPECT_TRUE(writeMatchValue(out, Protocol::P18, twoDimValues));
    EXPECT_TRUE(writeMatchValue(out, Protocol::P18, manyValues));
}
