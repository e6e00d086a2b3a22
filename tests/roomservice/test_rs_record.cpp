// The room service's own reader of recorded parameters, against bytes written by hand from the
// format tables of both dialects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomservice/OperationRecord.h"

using Kestro::RoomService::Bytes;
using Kestro::RoomService::Protocol;
using Kestro::RoomService::RecordedValue;
using Kestro::RoomService::readRecordedValue;

namespace
{
    // One table row: the encoded bytes of a single value, type code first, and the text that
    // toText() must give for it.
    struct Vector
    {
        Bytes bytes;
        std::string text;
    };

    // Keeps three outcomes apart: a refused value gives "ERROR", a value that ends before the
    // input does gives "TRAILING", and anything else gives its text. A row therefore passes only
    // when the reader consumes exactly its bytes.
    std::string decode(Bytes const& bytes, Protocol protocol)
    {
        std::size_t pos = 0;
        RecordedValue v;
        if (!readRecordedValue(bytes, pos, protocol, v))
            return "ERROR";
        if (pos != bytes.size())
            return "TRAILING";
        return v.toText();
    }
} // namespace

TEST(RecordReader, CompactDialect)
{
    // Some codes carry part of the value: 0B 03 is 3, while 0C 01 is -1. 0D takes two
    // little-endian bytes, 88 13 = 0x1388 = 5000. 09 is a zigzag varint, so 5A = 90 reads as 45.
    // Booleans under 42 are packed from the lowest bit: 05 is 101, giving true, false, true.
    std::vector<Vector> const vectors = {
        {{0x08}, "*"},
        {{0x1C}, "o:true"},
        {{0x1B}, "o:false"},
        {{0x02, 0x01}, "o:true"},
        {{0x03, 0xFA}, "b:250"},
        {{0x22}, "b:0"},
        {{0x0B, 0x03}, "i:3"},
        {{0x0C, 0x01}, "i:-1"},
        {{0x0D, 0x88, 0x13}, "i:5000"},
        {{0x1E}, "i:0"},
        {{0x09, 0x5A}, "i:45"},
        {{0x07, 0x02, 0xC3, 0xA9}, "s:\"\xC3\xA9\""},
        {{0x47, 0x00}, "s[]:[]"},
        {{0x47, 0x02, 0x01, 'a', 0x00}, "s[]:[\"a\", \"\"]"},
        {{0x49, 0x02, 0x06, 0x0E}, "i[]:[3, 7]"},
        {{0x42, 0x03, 0x05}, "o[]:[true, false, true]"},
        {{0x43, 0x02, 0x01, 0x02}, "b[]:[1, 2]"},
        {{0x17, 0x02, 0x08, 0x03, 0x05}, "z[]:[*, b:5]"},
        {{0x85, 0x02, 0xAA, 0xBB}, "c5:aabb"},
        {{0x15, 0x02, 0x03, 0xFA, 0x47, 0x00, 0x07, 0x03, 'l', 'v', 'l', 0x0B, 0x03}, "h{b:250=s[]:[], s:\"lvl\"=i:3}"},
        {{0x14, 0x00, 0x00, 0x01, 0x03, 0xD3, 0x1C}, "D<z,z>{b:211=o:true}"},
        {{0x14, 0x07, 0x00, 0x01, 0x01, 'k', 0x07, 0x01, 'v'}, "D<s,z>{s:\"k\"=s:\"v\"}"},
    };
    for (Vector const& v : vectors)
        EXPECT_EQ(decode(v.bytes, Protocol::P18), v.text) << v.text;
}

TEST(RecordReader, BigEndianDialect)
{
    // Counts here have a fixed width: four bytes after 'x', two after 'y', 'z' and 'h'. A 'y'
    // array names its element type once after the count, so the elements follow bare, while each
    // element of a 'z' array brings its own type code.
    std::vector<Vector> const vectors = {
        {{'*'}, "*"},
        {{'o', 0x01}, "o:true"},
        {{'b', 0x02}, "b:2"},
        {{'k', 0xFF, 0xFE}, "k:-2"},
        {{'i', 0xFF, 0xFF, 0xFF, 0xFF}, "i:-1"},
        {{'i', 0x00, 0x00, 0x00, 0x2D}, "i:45"},
        {{'s', 0x00, 0x02, 'h', 'i'}, "s:\"hi\""},
        {{'x', 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}, "b[]:[1, 2]"},
        {{'y', 0x00, 0x00, 's'}, "s[]:[]"},
        {{'y', 0x00, 0x02, 'i', 0, 0, 0, 3, 0, 0, 0, 7}, "i[]:[3, 7]"},
        {{'y', 0x00, 0x01, 's', 0x00, 0x01, 'a'}, "s[]:[\"a\"]"},
        {{'z', 0x00, 0x02, '*', 'b', 0x05}, "z[]:[*, b:5]"},
        {{'c', 0x05, 0x00, 0x01, 0xAB}, "c5:ab"},
        {{'h', 0x00, 0x02, 'b', 0xFA, 'y', 0x00, 0x00, 's', 's', 0x00, 0x03, 'l', 'v', 'l', 'i', 0, 0, 0, 3},
         "h{b:250=s[]:[], s:\"lvl\"=i:3}"},
        {{'D', 0x00, 0x00, 0x00, 0x01, 'b', 0xD3, 'o', 0x01}, "D<z,z>{b:211=o:true}"},
        {{'D', 's', 0x00, 0x00, 0x01, 0x00, 0x03, 'k', 'e', 'y', 'i', 0, 0, 0, 1}, "D<s,z>{s:\"key\"=i:1}"},
    };
    for (Vector const& v : vectors)
        EXPECT_EQ(decode(v.bytes, Protocol::P16), v.text) << v.text;
}

TEST(RecordReader, MalformedInputIsRefused)
{
    // Counts past the data, cut values, unknown codes and runaway nesting.
    for (Bytes const& b : {Bytes{0x47, 0x05, 0x01, 'a'}, Bytes{0x07, 0x05, 'a'}, Bytes{0x15, 0x7F}, Bytes{0x01},
                           Bytes{0x09, 0x80, 0x80}, Bytes{}})
        EXPECT_EQ(decode(b, Protocol::P18), "ERROR");
    // The claimed sizes exceed what follows: 'x' announces 0x7F000000 bytes and has none, and 'h'
    // announces 65535 entries with no data.
    for (Bytes const& b : {Bytes{'s', 0x00, 0x05, 'a'}, Bytes{'x', 0x7F, 0, 0, 0}, Bytes{'y', 0x00, 0x03, 'i', 0},
                           Bytes{'?'}, Bytes{'h', 0xFF, 0xFF}})
        EXPECT_EQ(decode(b, Protocol::P16), "ERROR");
    Bytes deep;
    // Each pair opens an array of one element, so the null sits 100 levels down. Counts and codes
    // are all valid, which leaves the depth as the reason for the refusal.
    for (int i = 0; i < 100; ++i)
        deep.insert(deep.end(), {0x17, 0x01});
    deep.push_back(0x08);
    EXPECT_EQ(decode(deep, Protocol::P18), "ERROR");
}
