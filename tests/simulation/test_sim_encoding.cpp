// Buffers, variable-length integers, zigzag, quantised time, CRC-64, identifiers and the small
// payloads of room events, against vectors written by hand.
#include <gtest/gtest.h>

#include <limits>

#include "SimTestSupport.h"
#include "simulation/Client.h"
#include "simulation/Inputs.h"
#include "simulation/Interest.h"
#include "tests/vectors/SimWireVectors.h"

using namespace KestroCore;
using Bytes = std::vector<std::uint8_t>;

// Checks each vector in both directions. AtEnd shows that the reader took the whole encoding and
// not just enough bytes to reach the right value.
TEST(SimEncoding, ULongVarVectors) {
    for (auto const& c : simvectors::Varints) {
        WriteBuffer w;
        w.ULongVar(c.value);
        EXPECT_EQ(simtest::Bytes(w), c.wire) << c.value;
        ReadBuffer r(ByteView(c.wire.data(), c.wire.size()));
        EXPECT_EQ(r.ULongVar(), c.value);
        EXPECT_FALSE(r.Failed());
        EXPECT_TRUE(r.AtEnd());
    }
}

TEST(SimEncoding, ULongVarReadEdges) {
    // Truncated: the failed flag sticks and the value is what was gathered (0 here).
    Bytes cut = {0x80, 0x80};
    // Both bytes have the continuation bit set and seven zero value bits, so the input ends while
    // more is expected and the value gathered is 0.
    ReadBuffer r(ByteView(cut.data(), cut.size()));
    EXPECT_EQ(r.ULongVar(), 0u);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(r.ULongVar(), 0u);
    // Starts at 7 so that the reset to 0 is visible. After a failure even a request for zero bytes
    // is refused.
    std::uint64_t off = 7;
    EXPECT_FALSE(r.Use(0, off));
    EXPECT_EQ(off, 0u);
    EXPECT_TRUE(r.ReadView(1).Empty());

    // The tenth byte gives only bit 63 and ends the value whatever its high bit says.
    Bytes ten = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05};
    // Nine bytes of seven bits fill bits 0 to 62, which leaves one bit for the tenth. Reading
    // stops there, at position 10, and the 0x05 is left for the next read.
    ReadBuffer r2(ByteView(ten.data(), ten.size()));
    EXPECT_EQ(r2.ULongVar(), UINT64_MAX);
    EXPECT_EQ(r2.Position(), 10u);
    EXPECT_EQ(r2.Byte(), 0x05);
    EXPECT_FALSE(r2.Failed());
}

TEST(SimEncoding, ZigZagAndQuantisedTime) {
    struct Z {
        std::int64_t v;
        std::uint64_t u;
    } zz[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT32_MIN, 4294967295u},
              {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
    // Small magnitudes of either sign get small codes. The 64-bit extremes are included because
    // doubling them would overflow in plain signed arithmetic.
    for (auto& z : zz) {
        EXPECT_EQ(ZigZagEncode(z.v), z.u) << z.v;
        EXPECT_EQ(ZigZagDecode(z.u), z.v);
    }
    // The unit is 1/10000 s, and the conversion adds a half and then truncates towards zero.
    // 12345.6 becomes 12346, but -5000 becomes -4999.5 and then -4999, so negative times are not
    // rounded symmetrically.
    EXPECT_EQ(ClockQuantizeEncode(1.23456), 12346);
    EXPECT_EQ(ClockQuantizeEncode(-0.00004), 0);
    EXPECT_EQ(ClockQuantizeEncode(-0.5), -4999);
    EXPECT_DOUBLE_EQ(ClockQuantizeDecode(12346), 1.2346);
    // Out of range and NaN saturate instead of converting undefinedly.
    EXPECT_EQ(ClockQuantizeEncode(1e300), INT64_MAX);
    EXPECT_EQ(ClockQuantizeEncode(-1e300), INT64_MIN);
    EXPECT_EQ(ClockQuantizeEncode(std::numeric_limits<double>::quiet_NaN()), 0);

    WriteBuffer w;
    // Times after this are stored as differences from the base. 1.5 s is 15000 units, zigzag
    // 30000, which gives the bytes B0 EA 01.
    w.TimeBase(1.5);
    w.Time(1.25);  // -0.25 s: -2499.5 truncates to -2499 units, zigzag 4997
    w.Versions(-1, 0, 70);
    EXPECT_EQ(simtest::Bytes(w), (Bytes{0xB0, 0xEA, 0x01, 0x85, 0x27, 0x01, 0x00, 0x8C, 0x01}));
    ReadBuffer r(w.View());
    EXPECT_DOUBLE_EQ(r.TimeBase(), 1.5);
    // 15000 - 2499 = 12501 units, so 1.25 comes back as 1.2501.
    EXPECT_DOUBLE_EQ(r.Time(), 1.2501);
    std::int32_t a = 9, b = 9;
    r.Versions(a, b);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 0);

    // A time cannot be written without a base to subtract, so Time throws when TimeBase has not
    // been called.
    WriteBuffer none;
    EXPECT_THROW(none.Time(1.0), std::bad_optional_access);
}

TEST(SimEncoding, DataBlocksFlagsAndRewind) {
    WriteBuffer w;
    w.WriteDataAll({});
    EXPECT_EQ(simtest::Bytes(w), Bytes{0x00});
    ReadBuffer r(w.View());
    EXPECT_TRUE(r.ReadDataAll().Empty());
    EXPECT_FALSE(r.Failed());

    WriteBuffer w2;
    // Reserves the flag byte ahead of the data, so that flags found later can be merged into it:
    // 0x01 and 0x04 give 0x05 although the block is already written.
    WriteFlags flags = WriteFlags::Reserve(w2);
    std::uint8_t abc[] = {'a', 'b', 'c'};
    w2.WriteDataAll(ByteView(abc, 3));
    flags.AddFlags(0x01);
    flags.AddFlags(0x04);
    w2.Bool(true);
    EXPECT_EQ(simtest::Bytes(w2), (Bytes{0x05, 0x03, 'a', 'b', 'c', 0x01}));

    // A count larger than the bytes left fails and copies nothing.
    Bytes bad = {0x05, 'a', 'b'};
    ReadBuffer rb(ByteView(bad.data(), bad.size()));
    EXPECT_TRUE(rb.ReadDataAll().Empty());
    EXPECT_TRUE(rb.Failed());
    std::uint8_t dest[2] = {7, 7};
    // The reader has already failed, so the destination keeps its 7s; callers must check Failed
    // and not rely on the output.
    rb.ReadData(MutableByteView(dest, 2));
    EXPECT_EQ(dest[0], 7);

    WriteBuffer w3;
    w3.ULongVar(1);
    w3.MarkBoundary();
    // Remembers length 1 and one boundary. Use drops the two values and two boundaries added
    // afterwards, so no boundary is left pointing past the end.
    ResetPoint rp(w3);
    w3.ULongVar(2);
    w3.MarkBoundary();
    w3.ULongVar(3);
    w3.MarkBoundary();
    rp.Use();
    EXPECT_TRUE(rp.Used());
    EXPECT_EQ(w3.Length(), 1u);
    EXPECT_EQ(w3.Boundaries(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(w3.Data()[1], 2);  // rewound bytes stay in storage

    // Growth doubles and keeps what was written; Clear keeps the storage.
    WriteBuffer g;
    for (int i = 0; i < 1000; ++i) g.Byte(static_cast<std::uint8_t>(i));
    EXPECT_GE(g.Capacity(), 1000u);
    EXPECT_EQ(g.Data()[999], static_cast<std::uint8_t>(999));
    auto cap = g.Capacity();
    g.Clear();
    EXPECT_EQ(g.Length(), 0u);
    EXPECT_EQ(g.Capacity(), cap);
    // Clear also zeroes the storage it keeps, so the old 231 (999 modulo 256) is gone. Rewind,
    // tested further down, leaves old bytes in place.
    EXPECT_EQ(g.Data()[999], 0);

    // TakeBuffer hands the written bytes on (moved when they fill half the storage, else copied)
    // and leaves the writer empty with its capacity.
    for (int i = 0; i < 1000; ++i) g.Byte(static_cast<std::uint8_t>(i));
    g.MarkBoundary();
    ByteBuffer taken = g.TakeBuffer();
    ASSERT_EQ(taken.Length(), 1000u);
    EXPECT_EQ(taken.Data()[0], 0);
    EXPECT_EQ(taken.Data()[999], static_cast<std::uint8_t>(999));
    EXPECT_EQ(g.Length(), 0u);
    EXPECT_EQ(g.Capacity(), cap);
    EXPECT_TRUE(g.Boundaries().empty());
    // Two bytes are far less than half of a storage of at least 1000, so this takes the copying
    // path where the 1000 bytes before took the other.
    g.Byte(7);
    g.Byte(8);
    ByteBuffer small = g.TakeBuffer();
    ASSERT_EQ(small.Length(), 2u);
    EXPECT_EQ(small.Data()[1], 8);
    EXPECT_EQ(g.Length(), 0u);
    EXPECT_EQ(g.Capacity(), cap);
    EXPECT_TRUE(WriteBuffer().TakeBuffer().Empty());

    // Rewind empties the writer without touching its storage.
    g.Byte(9);
    g.MarkBoundary();
    g.Rewind();
    EXPECT_EQ(g.Length(), 0u);
    EXPECT_EQ(g.Capacity(), cap);
    EXPECT_TRUE(g.Boundaries().empty());
    EXPECT_EQ(g.Data()[0], 9);

    // A truncated buffer keeps its storage and can take back any length within it.
    ByteBuffer b = ByteBuffer::Uninitialized(8);
    // Marks a byte beyond the coming length of 3; finding it again after Resize(8) proves that the
    // storage was neither replaced nor zeroed.
    b.Data()[6] = 0x66;
    b.Truncate(3);
    EXPECT_EQ(b.Length(), 3u);
    EXPECT_EQ(b.Capacity(), 8u);
    // 9 is more than the capacity of 8, and 0 is refused as well. A refused Resize leaves the
    // length as it was.
    EXPECT_FALSE(b.Resize(9));
    EXPECT_FALSE(b.Resize(0));
    EXPECT_EQ(b.Length(), 3u);
    EXPECT_TRUE(b.Resize(8));
    EXPECT_EQ(b.Data()[6], 0x66);
    ByteBuffer moved = std::move(b);
    EXPECT_EQ(moved.Capacity(), 8u);
    // Moving takes the storage along, so the source has no capacity and even Resize(1) fails.
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_FALSE(b.Resize(1));
    moved.Truncate(0);  // 0 frees the storage
    EXPECT_EQ(moved.Capacity(), 0u);
    EXPECT_EQ(moved.Data(), nullptr);
}

TEST(SimEncoding, Crc64) {
    std::string check = "123456789";
    auto* p = reinterpret_cast<std::uint8_t const*>(check.data());
    EXPECT_EQ(Crc64(p, check.size()), 0xE9C6D914C4B8D9CAull);
    EXPECT_EQ(Crc64(p, 0), 0u);
    // An earlier result can be passed in as the starting value: 4 bytes and then 5 give the same
    // sum as the 9 in one go, so data can be summed in pieces.
    EXPECT_EQ(Crc64(Crc64(p, 4), p + 4, 5), 0xE9C6D914C4B8D9CAull);
}

TEST(SimEncoding, IdentifierText) {
    struct Case {
        ObjectId id;
        char const* text;
    } cases[] = {
        {{-1, 5, 42}, "[MasterClient:42]"}, {{7, 0, 3}, "[7:3]"},        {{0, 1, 1}, "[None:1]"},
        {{-2, 0, 0}, "[Plugin:0]"},         {{-3, 0, 9}, "[ObjectOwner:9]"}, {{-4, 0, UINT64_MAX}, "[-4:18446744073709551615]"},
    };
    // The text leaves out the map number: {-1, 5, 42} prints as [MasterClient:42]. An owner number
    // without a name, such as -4, is printed as it is.
    for (auto& c : cases) {
        EXPECT_EQ(ToString(c.id), c.text);
        EXPECT_TRUE(static_cast<std::u8string>(c.id) == std::u8string(reinterpret_cast<char8_t const*>(c.text))) << c.text;
    }
    simtest::LogCapture log;
    GlobalLogger().Log(LogLevel::Info, "id ", ObjectId{7, 0, 3}, " ok=", true, " rate=", 30.0, " b=",
                       std::uint8_t{200}, " n=", -5);
    // The values are formatted by type: booleans as True, doubles with six decimals, and the uint8
    // as the number 200 and not as a character.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "id [7:3] ok=True rate=30.000000 b=200 n=-5");
    // Backslashes are doubled as well, so an escape made here cannot be confused with the same
    // characters in the original text.
    EXPECT_EQ(EscapeRemoteText("a\nb\\c\x01", 256), "a\\x0Ab\\\\c\\x01");
    EXPECT_EQ(EscapeRemoteText(std::string(300, 'x'), 4), "xxxx...");
}

TEST(SimEncoding, RoomEventPayloads) {
    EXPECT_EQ(Client::GetSdkVersion().Bytes(),
              (std::array<std::uint8_t, 20>{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x0E, 0, 0, 0x0A, 0, 0, 0}));

    // The text runs up to the first zero and the next byte is the reason; bytes after that are
    // ignored. Without a zero the text is dropped, and a missing reason reads as 0.
    struct FD {
        Bytes payload;
        std::string text;
        std::uint8_t reason;
    } fds[] = {
        {{'k', 'i', 'c', 'k', 'e', 'd', 0, 7}, "kicked", 7},
        {{'k', 'i', 'c', 'k', 'e', 'd'}, "", 0},
        {{'k', 'i', 'c', 'k', 'e', 'd', 0}, "kicked", 0},
        {{0, 9, 9}, "", 9},
        {{}, "", 0},
    };
    for (auto& c : fds) {
        auto r = ParseForcedDisconnectPayload(c.payload.data(), c.payload.size());
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.reason, c.reason);
    }
    // A null pointer gives the empty result even with a length of 4, so it is not read.
    EXPECT_EQ(ParseForcedDisconnectPayload(nullptr, 4).text, "");

    // {2,5,1} and {-1,0,300}, then the terminator; then a list cut inside its second identifier.
    Bytes list = {0x04, 0x05, 0x01, 0x01, 0x00, 0xAC, 0x02, 0x00, 0x00, 0x00, 0x02, 0x02, 0x02};
    // 04 is zigzag for 2, 01 is zigzag for -1, and AC 02 is 44 + 2 * 128 = 300. The three zeros
    // end the list, so the 02 02 02 after them is not a third entry.
    auto ids = ReadObjectIdList(ByteView(list.data(), list.size()));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], (ObjectId{2, 5, 1}));
    EXPECT_EQ(ids[1], (ObjectId{-1, 0, 300}));
    Bytes cut = {0x04, 0x05, 0x01, 0x06, 0x80};
    // The input ends inside the second identifier. The complete first one is kept and the partial
    // one dropped.
    ids = ReadObjectIdList(ByteView(cut.data(), cut.size()));
    ASSERT_EQ(ids.size(), 1u);
    // Map sequences keep their low 16 bits.
    Bytes wide = {0x02, 0x81, 0x80, 0x04, 0x01};
    ids = ReadObjectIdList(ByteView(wide.data(), wide.size()));
    ASSERT_EQ(ids.size(), 1u);
    // 81 80 04 is 1 + 4 * 16384 = 65537, whose low 16 bits are 1.
    EXPECT_EQ(ids[0].map, 1);
}

TEST(SimEncoding, LenientBase64) {
    struct Case {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"AAA=", {0x00, 0x00}},
        {"", {}},
        {"BQEFDHJlczovL2EudHNjbg==", {0x05, 0x01, 0x05, 0x0C, 'r', 'e', 's', ':', '/', '/', 'a', '.', 't', 's', 'c', 'n'}},
        {"B Q\nE*F", {0x05, 0x01, 0x05}},  // other characters are skipped
        {"QUJD=QUJD", {'A', 'B', 'C'}},  // "=" ends decoding
        {"QQ", {'A'}},  // leftover bits dropped
        {"Q", {}},
    };
    // A byte needs eight bits: a lone "Q" has six and gives nothing, while "QQ" has twelve, gives
    // one byte and drops four bits.
    for (auto& c : cases) EXPECT_EQ(DecodeBase64Lenient(c.text), c.bytes) << c.text;
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // The lengths cover remainders 0, 1 and 2 modulo 3, so the round trip meets each form of
    // padding, and 256 includes each byte value.
    for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(n));
        EXPECT_EQ(DecodeBase64Lenient(EncodeBase64(part)), part);
    }
    EXPECT_EQ(EncodeBase64(Bytes{0, 0}), "AAA=");
}

TEST(SimEncoding, InterestKeyPayloadAndInputRecordVectors) {
    std::int32_t player = 0;
    std::map<std::uint64_t, std::uint8_t> keys;
    Bytes const& p = simvectors::InterestKeysPayload;
    ASSERT_TRUE(ReadInterestKeyPayload(ByteView(p.data(), p.size()), player, keys));
    EXPECT_EQ(player, 2);
    EXPECT_EQ(keys, (std::map<std::uint64_t, std::uint8_t>{{3, 30}, {8, 10}}));

    Bytes const& rec = simvectors::InputRecord;
    ReadBuffer r(ByteView(rec.data(), rec.size()));
    InputRecordHeader h;
    // Skipping must fill in the header and also pass over the inputs that follow it, which AtEnd
    // confirms; otherwise a next record would be read from the wrong place.
    ASSERT_TRUE(SkipInputRecord(r, &h));
    EXPECT_EQ(h.root, (ObjectId{2, 0, 7}));
    EXPECT_EQ(h.epoch, 1u);
    EXPECT_EQ(h.count, 2u);
    EXPECT_TRUE(r.AtEnd());
}
