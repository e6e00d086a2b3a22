// The room service's own codecs against vectors written by hand from the protocol tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomservice/Crypto.h"
#include "roomservice/Message.h"
#include "roomservice/Values.h"
#include "roomservice/Wire.h"
#include "tests/testkit/Hex.h"

using namespace Kestro::RoomService;

namespace
{
    using Kestro::Testkit::hex;

    // Appends each part in the order given, so a test can glue a datagram header, commands and
    // stray bytes into one buffer.
    Bytes concat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (auto const& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Reads a single command from the start of b. When used is given it receives what readCommand
    // returns: the number of bytes consumed, or 0 for a refused command. The returned command
    // carries no sign of failure itself, so the tests of bad input look at used.
    Wire::Command readOne(Bytes const& b, std::size_t* used = nullptr)
    {
        Wire::Command c;
        std::size_t const n = Wire::readCommand(b.data(), b.size(), c, nullptr);
        if (used)
            *used = n;
        return c;
    }

    // A 12-byte header (type 02, channel FF, flags 01, reserved 04, length, reliable sequence 1)
    // and a 32-byte block. The length counts the header too: 0x2C is 44, which is 12 + 32. Change
    // the block's size and this length must follow, along with the 44 and 32 expected below.
    Bytes const CONNECT_COMMAND = hex("02 FF 01 04 00 00 00 2C 00 00 00 01"
                                      "00 00 04 B0 00 00 80 00 00 00 00 14 00 00 00 00"
                                      "00 00 00 00 00 00 88 13 00 00 00 02 00 00 00 02");
} // namespace

// JAMCRC is the ordinary CRC-32 without its final inversion, so the expected value is the
// complement of the well-known CRC-32 check value 0xCBF43926 for the same nine digits.
TEST(RsWire, JamCrcOfCheckString)
{
    std::string const s = "123456789";
    EXPECT_EQ(Wire::jamcrc(reinterpret_cast<std::uint8_t const*>(s.data()), s.size()), 0x340BC6D9u);
}

TEST(RsWire, ConnectCommandIsReadWithItsBlock)
{
    std::size_t used = 0;
    Wire::Command c = readOne(CONNECT_COMMAND, &used);
    // The consumed size is the length field of the command, 44, and not just the 12 header bytes.
    EXPECT_EQ(used, 44u);
    EXPECT_EQ(c.type, Wire::CONNECT);
    EXPECT_EQ(c.channel, 255);
    EXPECT_EQ(c.flags, 1);
    EXPECT_EQ(c.reliableSeq, 1u);
    // This must be an ASSERT: the next line reads four bytes at payload offset 8 and would run
    // outside a shorter payload.
    ASSERT_EQ(c.payload.size(), 32u);
    // Multi-byte fields are big-endian. Bytes 8 to 11 of the block are 00 00 00 14, hence 20.
    EXPECT_EQ(Wire::getU32(c.payload.data() + 8), 20u);
}

// Checks the writer byte for byte and then feeds its output to the reader. The length field is
// never set in the commands below; the writer has to work it out from the type and the payload.
TEST(RsWire, WrittenCommandsMatchHandVectors)
{
    struct Case
    {
        char const* name;
        Wire::Command command;
        Bytes expected;
    };
    // An acknowledgement is 20 bytes: the header, then the acknowledged sequence 7 and the sent
    // time 1000 (0x3E8). The reserved byte is left at its default, which comes out as 04 in the
    // expected bytes.
    Wire::Command ack;
    ack.type = Wire::ACK;
    ack.channel = 3;
    ack.ackSeq = 7;
    ack.ackSentTime = 1000;
    // The unreliable sequence sits between header and payload, so the length is 12 + 4 + 10 = 26,
    // written as 0x1A.
    Wire::Command unreliable;
    unreliable.type = Wire::SEND_UNRELIABLE;
    unreliable.channel = 0;
    unreliable.reliableSeq = 2;
    unreliable.unreliableSeq = 5;
    unreliable.payload = Bytes(10, 0xAB);
    Wire::Command verify;
    verify.type = Wire::VERIFY_CONNECT;
    verify.channel = 255;
    verify.flags = 1;
    verify.reliableSeq = 1;
    verify.payload = {0x00, 0x07};
    // The fragment fields have to agree with each other or the reader refuses the command: number
    // 1 is reliable sequence 11 minus start sequence 10, it is below the count of 3, and offset
    // 1156 plus 2 payload bytes stays within the total of 2500. Five 4-byte fields follow the
    // header, so the length is 12 + 20 + 2 = 34 (0x22).
    Wire::Command frag;
    frag.type = Wire::SEND_FRAGMENT;
    frag.channel = 1;
    frag.flags = 1;
    frag.reliableSeq = 11;
    frag.startSeq = 10;
    frag.fragmentCount = 3;
    frag.fragmentNumber = 1;
    frag.totalLength = 2500;
    frag.fragmentOffset = 1156;
    frag.payload = {0x01, 0x02};
    Wire::Command disconnect;
    disconnect.type = Wire::DISCONNECT;
    disconnect.channel = 255;
    disconnect.flags = 1;
    // Differs from the default 4, which shows that the writer takes the reserved byte from the
    // command instead of writing a constant.
    disconnect.reserved = 3;
    disconnect.reliableSeq = 2;

    Case const cases[] = {
        {"ack", ack, hex("01 03 00 04 00 00 00 14 00 00 00 00 00 00 00 07 00 00 03 E8")},
        {"unreliable", unreliable, concat({hex("07 00 00 04 00 00 00 1A 00 00 00 02 00 00 00 05"), Bytes(10, 0xAB)})},
        {"verify", verify, hex("03 FF 01 04 00 00 00 0E 00 00 00 01 00 07")},
        {"fragment", frag,
         hex("08 01 01 04 00 00 00 22 00 00 00 0B 00 00 00 0A 00 00 00 03 00 00 00 01 00 00 09 C4 00 00 04 84 01 02")},
        {"disconnect", disconnect, hex("04 FF 01 03 00 00 00 0C 00 00 00 02")},
    };
    for (auto const& c : cases)
    {
        Bytes out;
        Wire::writeCommand(out, c.command);
        EXPECT_EQ(out, c.expected) << c.name;
        std::size_t used = 0;
        // The round trip compares size and type; the other fields are covered by the exact bytes
        // above. A consumed size equal to out.size() means that the length written is one the
        // reader accepts.
        Wire::Command back = readOne(out, &used);
        EXPECT_EQ(used, out.size()) << c.name;
        EXPECT_EQ(back.type, c.command.type) << c.name;
    }
}

// Each vector breaks a rule of the command layout, and the reader must answer with a consumed size
// of 0.
TEST(RsWire, InvalidCommandsAreRefused)
{
    struct Case
    {
        char const* name;
        Bytes bytes;
    };
    // The fragment vectors are otherwise consistent, so that the named rule is what refuses them.
    // With number equal to count, for example, sequence 3 minus start 1 still gives number 2. In
    // the last one the offset is 0xFFFFFFFF: added to the one payload byte in unsigned 32-bit
    // arithmetic it wraps to 0, which would pass a plain comparison with the total of 2.
    Case const cases[] = {
        {"header cut", hex("06 00 01 04 00 00 00 0C 00 00 00")},
        {"length beyond datagram", hex("06 00 01 04 00 00 00 20 00 00 00 01 F3 02")},
        {"ack of 16 bytes", hex("01 00 00 04 00 00 00 10 00 00 00 00 00 00 00 07")},
        {"unreliable of 12 bytes", hex("07 00 00 04 00 00 00 0C 00 00 00 00")},
        {"fragment with flags 0",
         hex("08 00 00 04 00 00 00 21 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 AA")},
        {"fragment number equals count",
         hex("08 00 01 04 00 00 00 21 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 00 AA")},
        {"fragment beyond total",
         hex("08 00 01 04 00 00 00 22 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 01 AA BB")},
        {"fragment number not seq - start",
         hex("08 00 01 04 00 00 00 21 00 00 00 05 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 01 AA")},
        {"fragment offset negative",
         hex("08 00 01 04 00 00 00 21 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 02 FF FF FF FF AA")},
    };
    for (auto const& c : cases)
    {
        // Starts at a value that is neither 0 nor a real size here, so the check passes only if
        // the reader's result was stored.
        std::size_t used = 99;
        readOne(c.bytes, &used);
        EXPECT_EQ(used, 0u) << c.name;
    }
}

// The eight bytes behind the header are dropped, yet they count as consumed (12 + 8 = 20).
// Otherwise the next command in a datagram would be read from the middle of this one.
TEST(RsWire, UnsequencedCommandKeepsNoPayload)
{
    Bytes const b = hex("0B 00 00 04 00 00 00 14 00 00 00 00 01 02 03 04 05 06 07 08");
    std::size_t used = 0;
    Wire::Command c = readOne(b, &used);
    EXPECT_EQ(used, 20u);
    EXPECT_TRUE(c.payload.empty());
}

// A datagram is accepted when its header is whole, the announced number of commands can be read,
// and nothing is left over. One bad command refuses the whole datagram, even if the commands
// before it were good.
TEST(RsWire, DatagramsAreReadAllOrNothing)
{
    // The 12-byte header holds the peer ID FFFF, the flags 00, the command count 01, the sent time
    // 0x64 = 100 and the challenge, in that order.
    Bytes const header = hex("FF FF 00 01 00 00 00 64 12 34 56 78");
    Bytes const ping = hex("05 FF 01 04 00 00 00 0C 00 00 00 02");
    struct Case
    {
        char const* name;
        Bytes datagram;
        bool ok;
    };
    // The same header with a command count of 2. It serves both for a missing second command and
    // for a second command that is itself invalid, here an ack of 16 bytes where 20 are needed.
    Bytes twoBad = hex("FF FF 00 02 00 00 00 64 12 34 56 78");
    // A count of 0 with no commands is valid, so twelve bytes are enough. Flag CC adds a 4-byte
    // CRC to the header, which is why 14 bytes are too few there although they exceed 12.
    Case const cases[] = {
        {"connect", concat({header, CONNECT_COMMAND}), true},
        {"eleven bytes", hex("FF FF 00 00 00 00 00 00 00 00 00"), false},
        {"twelve bytes, no commands", hex("FF FF 00 00 00 00 00 00 00 00 00 00"), true},
        {"trailing byte", concat({header, CONNECT_COMMAND, hex("00")}), false},
        {"count says two, one present", concat({twoBad, ping}), false},
        {"second command invalid", concat({twoBad, ping, hex("01 FF 00 04 00 00 00 10 00 00 00 00 00 00 00 01")}),
         false},
        {"encrypted flag", hex("00 01 01 00 00 00 00 00 00 00 00 00"), false},
        {"crc header cut", hex("FF FF CC 00 00 00 00 00 00 00 00 00 00 00"), false},
    };
    for (auto const& c : cases)
    {
        Wire::Datagram d;
        std::string why;
        EXPECT_EQ(Wire::parseDatagram(c.datagram.data(), c.datagram.size(), d, &why), c.ok) << c.name << ": " << why;
    }
    // The table checks acceptance alone; this second parse of the good datagram checks the header
    // fields that come out of it.
    Wire::Datagram d;
    Bytes const dg = concat({header, CONNECT_COMMAND});
    ASSERT_TRUE(Wire::parseDatagram(dg.data(), dg.size(), d, nullptr));
    EXPECT_EQ(d.peerID, 0xFFFF);
    EXPECT_EQ(d.sentTime, 100u);
    EXPECT_EQ(d.challenge, 0x12345678u);
    ASSERT_EQ(d.commands.size(), 1u);
}

TEST(RsWire, CrcDatagramIsSealedAndChecked)
{
    // A CRC datagram with one ping: the CRC is JAMCRC over the datagram with the field zeroed.
    Bytes dg = hex("00 05 CC 01 00 00 00 64 12 34 56 78 00 00 00 00 05 FF 01 04 00 00 00 0C 00 00 00 02");
    // The four bytes at offset 12 are still zero in the vector, so the sum can be taken over the
    // whole buffer before it is stored there, high byte first. Computing it after any of these
    // stores would give a different value.
    std::uint32_t const crc = Wire::jamcrc(dg.data(), dg.size());
    dg[12] = static_cast<std::uint8_t>(crc >> 24);
    dg[13] = static_cast<std::uint8_t>(crc >> 16);
    dg[14] = static_cast<std::uint8_t>(crc >> 8);
    dg[15] = static_cast<std::uint8_t>(crc);
    Wire::Datagram d;
    EXPECT_TRUE(Wire::parseDatagram(dg.data(), dg.size(), d, nullptr));

    // Building from the same field values must reproduce the hand-sealed buffer, CRC included, so
    // builder and parser agree on where the field lies and that it counts as zero.
    Wire::Command ping;
    ping.type = Wire::PING;
    ping.channel = 255;
    ping.flags = 1;
    ping.reliableSeq = 2;
    EXPECT_EQ(Wire::buildDatagram(5, Wire::FLAG_CRC, 100, 0x12345678, {ping}), dg);

    // Commands start at offset 16, so offset 20 is the high byte of the ping's length, which
    // becomes 0x0100000C. The reason must still be the CRC and not the impossible length: the
    // checksum verdict comes before any complaint about the commands.
    dg[20] ^= 1;
    std::string why;
    EXPECT_FALSE(Wire::parseDatagram(dg.data(), dg.size(), d, &why));
    EXPECT_EQ(why, "wrong CRC");
}

// Protocol 16 writes a type code and then fixed-width big-endian data: 258 becomes 69 00 00 01 02.
// String lengths take two bytes and byte array lengths four. The explicit integer types in the
// table matter, since the type of the value decides the code.
TEST(RsValues, Protocol16Encodings)
{
    struct Case
    {
        Value value;
        Bytes expected;
    };
    Case const cases[] = {
        {Null{}, hex("2A")},
        {true, hex("6F 01")},
        {std::uint8_t{7}, hex("62 07")},
        {std::int16_t{-2}, hex("6B FF FE")},
        {std::int32_t{258}, hex("69 00 00 01 02")},
        {std::int64_t{-1}, hex("6C FF FF FF FF FF FF FF FF")},
        {std::string("ab"), hex("73 00 02 61 62")},
        {Bytes{1, 2, 3}, hex("78 00 00 00 03 01 02 03")},
    };
    for (auto const& c : cases)
    {
        Bytes out;
        writeValue(out, Protocol::P16, c.value);
        EXPECT_EQ(out, c.expected);
        std::size_t pos = 0;
        auto back = readValue(out, pos, Protocol::P16);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.value);
        // The reader must advance past exactly what was written, or the next value in a parameter
        // list would be read from the wrong place.
        EXPECT_EQ(pos, out.size());
    }
}

// Protocol 18 picks a short form by value. Booleans and zeros are a type code alone; small ints
// use one or two little-endian bytes, with separate codes for negative values that store the
// magnitude, so -300 is 0E 2C 01. Larger ints are zigzag varints: 140000 splits into 7-bit groups,
// lowest first, as E0 C5 08.
TEST(RsValues, Protocol18Encodings)
{
    struct Case
    {
        Value value;
        Bytes expected;
    };
    Case const cases[] = {
        {Null{}, hex("08")},
        {true, hex("1C")},
        {false, hex("1B")},
        {std::uint8_t{0}, hex("22")},
        {std::uint8_t{9}, hex("03 09")},
        {std::int16_t{0x0102}, hex("04 02 01")},
        {std::int32_t{0}, hex("1E")},
        {std::int32_t{5}, hex("0B 05")},
        {std::int32_t{-5}, hex("0C 05")},
        {std::int32_t{0x1234}, hex("0D 34 12")},
        {std::int32_t{-300}, hex("0E 2C 01")},
        {std::int32_t{70000}, hex("09 E0 C5 08")}, // zigzag 140000
        {std::int64_t{-2}, hex("0A 03")},
        {std::string("ab"), hex("07 02 61 62")},
        {Bytes{1, 2}, hex("43 02 01 02")},
    };
    for (auto const& c : cases)
    {
        Bytes out;
        writeValue(out, Protocol::P18, c.value);
        EXPECT_EQ(out, c.expected);
        std::size_t pos = 0;
        auto back = readValue(out, pos, Protocol::P18);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.value);
    }
}

// A value that cannot be read gives an empty result instead of a partial one.
TEST(RsValues, TruncatedOrUnknownValuesAreNotRead)
{
    // Two of the byte array lengths test the bounds check itself: 7F FF FF FF is far more than the
    // one byte present, and 80 00 00 00 is negative as a signed 32-bit number. The last entry is
    // empty input, without even a type code.
    Bytes const cases16[] = {hex("69 00 00"),       hex("73 00 05 61"), hex("78 7F FF FF FF 00"),
                             hex("78 80 00 00 00"), hex("44"),          {}};
    for (auto const& b : cases16)
    {
        std::size_t pos = 0;
        EXPECT_FALSE(readValue(b, pos, Protocol::P16).has_value());
        // The position must stay where it was, so a caller can still tell where the unread value
        // starts.
        EXPECT_EQ(pos, 0u);
    }
    // FF FF FF FF FF and 80 80 are varints whose last byte still has the continuation bit set, so
    // the number never ends. 0D needs two bytes and gets one.
    Bytes const cases18[] = {hex("07 05 61"), hex("43 FF FF FF FF FF"), hex("09 80 80"), hex("E5"), hex("0D 01")};
    for (auto const& b : cases18)
    {
        std::size_t pos = 0;
        EXPECT_FALSE(readValue(b, pos, Protocol::P18).has_value());
    }
}

// Uses the reader as the reference for the two functions that measure a value. The two protocols,
// 256 codes and 13 tails make 6656 inputs, so a type added to the reader but not to the skipping
// code shows up here if one of the tails fits it.
TEST(RsValues, SkippingAgreesWithReading)
{
    // Every type code, each with tails that end early, fit exactly or run on: the size taken
    // without building is what the reader consumes, and 0 where it reads nothing.
    std::vector<Bytes> const tails = {{},
                                      hex("00"),
                                      hex("05"),
                                      hex("01 02"),
                                      hex("00 02 61 62"),
                                      hex("00 00 00 02 61 62 63"),
                                      hex("FF FF"),
                                      hex("02 61 62 63"),
                                      hex("80 01"),
                                      hex("FF FF FF FF 0F 00"),
                                      hex("FF FF FF FF FF 01"),
                                      hex("81 80 80 80 80 80 80 80 80 00"),
                                      Bytes(12, 0x7F)};
    for (Protocol const p : {Protocol::P16, Protocol::P18})
        for (int code = 0; code < 256; ++code)
            for (auto const& tail : tails)
            {
                Bytes b{static_cast<std::uint8_t>(code)};
                b.insert(b.end(), tail.begin(), tail.end());
                std::size_t pos = 0;
                bool const read = readValue(b, pos, p).has_value();
                EXPECT_EQ(typedValueSize(b.data(), b.size(), p), read ? pos : 0u)
                    << "protocol " << (p == Protocol::P18 ? 18 : 16) << ", code " << code << ", " << b.size()
                    << " bytes";
                // skipValue must move the position by the same amount as the reader, and leave it
                // at 0 when it reports failure.
                std::size_t skipped = 0;
                EXPECT_EQ(skipValue(b, skipped, p), read);
                EXPECT_EQ(skipped, read ? pos : 0u);
            }
}

// A body is the operation code, a parameter count and then pairs of a key byte and a typed value.
// The same req is reused throughout, so the exact comparisons also show that a new parse replaces
// the earlier parameters.
TEST(RsMessage, OperationBodiesParse)
{
    // Protocol 18: op 10, two parameters {1: int 5, 2: "ab"}.
    OperationRequest req;
    std::string why;
    ASSERT_TRUE(parseOperationBody(hex("0A 02 01 0B 05 02 07 02 61 62"), Protocol::P18, req, &why)) << why;
    EXPECT_EQ(req.code, 10);
    ASSERT_EQ(req.params.list.size(), 2u);
    EXPECT_EQ(*req.params.list[0].value, Value(std::int32_t{5}));
    EXPECT_EQ(*req.params.list[1].value, Value(std::string("ab")));
    // raw holds the parameters as received, starting after the count.
    EXPECT_EQ(req.params.raw, hex("01 0B 05 02 07 02 61 62"));

    // Protocol 16 count is two bytes.
    ASSERT_TRUE(parseOperationBody(hex("0A 00 01 01 69 00 00 00 05"), Protocol::P16, req, &why)) << why;
    EXPECT_EQ(*req.params.find(1)->value, Value(std::int32_t{5}));

    // A hashtable the small codec does not read is kept raw.
    ASSERT_TRUE(parseOperationBody(hex("0A 02 01 15 00 02 0B 01"), Protocol::P18, req, &why));
    // Without knowing the size of the value behind code 15, the parser cannot find where the
    // second parameter starts. It still succeeds, clears complete and keeps the remaining bytes,
    // so callers have to check complete before relying on list.
    EXPECT_FALSE(req.params.complete);
    EXPECT_EQ(req.params.raw, hex("01 15 00 02 0B 01"));

    // Refused in turn: no count, a count of 2 with one parameter, a byte left after the last
    // parameter, and an empty body.
    EXPECT_FALSE(parseOperationBody(hex("0A"), Protocol::P16, req, &why));
    EXPECT_FALSE(parseOperationBody(hex("0A 02 01 0B 05"), Protocol::P18, req, &why));
    EXPECT_FALSE(parseOperationBody(hex("0A 01 01 0B 05 FF"), Protocol::P18, req, &why));
    EXPECT_FALSE(parseOperationBody({}, Protocol::P18, req, &why));
}

TEST(RsMessage, ServerBodiesMatchHandVectors)
{
    // Each writer is bound to one protocol because the values are encoded as they are added; the
    // body functions must then be given the same protocol.
    ParameterWriter w18(Protocol::P18);
    w18.add(1, std::int32_t{5});
    Parameters const p18 = w18.take();
    // Response, protocol 18: op, rc -3 little-endian, debug "x", count 1, {1: 5}.
    EXPECT_EQ(responseBody(Protocol::P18, 7, -3, std::string("x"), p18), hex("07 FD FF 07 01 78 01 01 0B 05"));
    EXPECT_EQ(eventBody(Protocol::P18, 100, p18), hex("64 01 01 0B 05"));

    ParameterWriter w16(Protocol::P16);
    w16.add(1, std::int32_t{5});
    Parameters const p16 = w16.take();
    // An absent debug message still takes its place as a null value, 2A. The return code -3 is
    // big-endian here (FF FD) and little-endian in protocol 18 (FD FF), and the count grows to two
    // bytes.
    EXPECT_EQ(responseBody(Protocol::P16, 7, -3, std::nullopt, p16), hex("07 FF FD 2A 00 01 01 69 00 00 00 05"));
    // A disconnect body has no leading code: it starts with the reason 2 as two bytes, followed by
    // the message and a parameter count of 0.
    EXPECT_EQ(disconnectBody(Protocol::P16, 2, std::string("bye"), {}), hex("00 02 73 00 03 62 79 65 00 00"));
}

// The binary init request is exactly 41 bytes: 9 fixed ones and a 32-byte application ID padded
// with zeros, which must not show up in the parsed ID.
TEST(RsMessage, BinaryInitBlock)
{
    Bytes block = hex("F3 00 01 08 15 60 04 00 00");
    std::string const app = "abc";
    block.insert(block.end(), app.begin(), app.end());
    block.resize(41, 0);
    InitRequest init;
    std::string why;
    ASSERT_TRUE(parseInit(block, init, &why)) << why;
    EXPECT_EQ(init.protocol, Protocol::P18);
    EXPECT_EQ(init.appID, "abc");
    EXPECT_EQ(init.clientLibrary, 21);
    EXPECT_FALSE(init.ipv6);
    EXPECT_EQ(init.clientVersion, "6.0.4.0");

    // Byte 3 selects the protocol, 8 for protocol 18 and 6 for protocol 16. 0xE0 is the earlier
    // 0x60 with the top bit set, and that bit is the IPv6 mark.
    block[3] = 6;
    block[5] = 0xE0;
    ASSERT_TRUE(parseInit(block, init, &why));
    EXPECT_EQ(init.protocol, Protocol::P16);
    EXPECT_TRUE(init.ipv6);

    Bytes shortBlock(block.begin(), block.begin() + 40);
    EXPECT_FALSE(parseInit(shortBlock, init, &why));
    // The block has its full length again, so the unknown protocol number 7 is what refuses it.
    block[3] = 7;
    EXPECT_FALSE(parseInit(block, init, &why));
}

// The text form carries the settings in the query of a POST request, and its body becomes the
// custom data byte for byte, still in its encoded form.
TEST(RsMessage, TextInitRequest)
{
    std::string const head = "POST /?init=&app=abc&clientversion=6.0.4.0&protocol=GpBinaryV18&sid=21 HTTP/1.1\r\n"
                             "Host: 127.0.0.1:5055\r\nContent-Length: 4\r\n\r\n";
    Bytes msg(head.begin(), head.end());
    Bytes const token = hex("07 02 74 6B"); // "tk" in protocol 18
    msg.insert(msg.end(), token.begin(), token.end());
    InitRequest init;
    std::string why;
    ASSERT_TRUE(parseInit(msg, init, &why)) << why;
    EXPECT_TRUE(init.textForm);
    EXPECT_EQ(init.protocol, Protocol::P18);
    EXPECT_EQ(init.appID, "abc");
    EXPECT_EQ(init.host, "127.0.0.1:5055");
    EXPECT_EQ(init.customData, token);
    EXPECT_FALSE(init.ipv6);

    struct Case
    {
        char const* name;
        std::string text;
    };
    // Each request fails a separate check. The first announces 9 body bytes and brings 2; the one
    // without a head end lacks the blank line that closes the headers.
    Case const bad[] = {
        {"length mismatch", "POST /?init=&app=a&protocol=GpBinaryV18&sid=21 HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"},
        {"no length", "POST /?init=&app=a&protocol=GpBinaryV18&sid=21 HTTP/1.1\r\n\r\n"},
        {"unknown protocol", "POST /?init=&app=a&protocol=Foo&sid=21 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"no head end", "POST /?init=&app=a&protocol=GpBinaryV18&sid=21 HTTP/1.1\r\nContent-Length: 0\r\n"},
        {"bad sid", "POST /?init=&app=a&protocol=GpBinaryV18&sid=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"not init", "GET / HTTP/1.1\r\n\r\n"},
    };
    for (auto const& c : bad)
    {
        Bytes m(c.text.begin(), c.text.end());
        EXPECT_FALSE(parseInit(m, init, &why)) << c.name;
    }
    // IPv6 is a bare key without a value, and its presence is enough. The empty application ID is
    // accepted by the parser.
    std::string const v6 = "POST /?init=&app=&clientversion=6.0.4.0&protocol=GpBinaryV16&sid=21&IPv6 "
                           "HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(parseInit(Bytes(v6.begin(), v6.end()), init, &why)) << why;
    EXPECT_TRUE(init.ipv6);
    EXPECT_EQ(init.protocol, Protocol::P16);
}

TEST(RsCrypto, GroupAndKeyVectors)
{
    Bytes const prime = hex("FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74"
                            "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437"
                            "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A63A3620 FFFFFFFF FFFFFFFF");
    EXPECT_EQ(Crypto::oakleyPrime768(), prime);
    // With private key 1 the public key is the generator itself, 22 (0x16); with 2 it is 22 * 22 =
    // 484 = 0x01E4. Results carry no leading zero bytes, which matters because the key is a hash
    // over the secret's bytes.
    EXPECT_EQ(Crypto::publicKeyFor({0x01}), hex("16"));
    EXPECT_EQ(Crypto::publicKeyFor({0x02}), hex("01 E4"));

    // Peer public 22 with private 1: secret 22, key = SHA-256 of the single byte 0x16.
    auto key = Crypto::deriveKey({0x01}, {0x16});
    ASSERT_TRUE(key.has_value());
    Bytes const expected = hex("7cb7c4547cf2653590d7a9ace60cc623d25148adfbc88a89aeb0ef88da7839ba");
    EXPECT_EQ(Bytes(key->begin(), key->end()), expected);

    // Degenerate public values give a secret anyone knows.
    Bytes pMinus1 = prime;
    // The prime ends in FF, so subtracting from the last byte needs no borrow.
    pMinus1.back() -= 1;
    // Raised to any power, 0 and 1 stay themselves and the prime minus 1 gives 1 or itself; the
    // prime is 0 modulo itself. An empty value is refused as well.
    for (Bytes const& y : {hex("00"), hex("01"), pMinus1, prime, Bytes{}})
        EXPECT_FALSE(Crypto::deriveKey({0x05}, y).has_value());

    auto a = Crypto::generateKeyPair();
    auto b = Crypto::generateKeyPair();
    ASSERT_TRUE(a && b);
    EXPECT_LE(a->privateKey.size(), 20u);
    // Both sides must reach the same key from their own private and the other's public value, as
    // the exponents can be applied in either order.
    EXPECT_EQ(Crypto::deriveKey(a->privateKey, b->publicKey), Crypto::deriveKey(b->privateKey, a->publicKey));
}

TEST(RsCrypto, CbcWithZeroIvAndPadding)
{
    // NIST SP 800-38A ECB-AES256 block 1 is also the first CBC block under a zero IV.
    Bytes const k = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Crypto::Key key{};
    std::copy(k.begin(), k.end(), key.begin());
    Bytes const cipher = Crypto::encrypt(key, hex("6bc1bee22e409f96e93d7e117393172a"));
    // A plaintext that fills its block still gets a whole block of padding, so 16 bytes become 32.
    // The published vector covers the first block.
    ASSERT_EQ(cipher.size(), 32u);
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 16), hex("f3eed1bdb5d2a03c064b5a7e3db181f8"));

    // Sizes around the block boundary: 0 and 15 bytes give 16, 16 gives 32 and 33 gives 48.
    for (std::size_t n : {0u, 15u, 16u, 33u})
    {
        Bytes const plain(n, 0x5A);
        Bytes const c = Crypto::encrypt(key, plain);
        EXPECT_EQ(c.size(), (n / 16 + 1) * 16);
        EXPECT_EQ(Crypto::decrypt(key, c), plain);
    }
    // Ciphertext has to be a non-zero multiple of 16 bytes, since even an empty plaintext encrypts
    // to one block.
    EXPECT_FALSE(Crypto::decrypt(key, {}).has_value());
    EXPECT_FALSE(Crypto::decrypt(key, Bytes(15, 1)).has_value());
    // A block whose last byte decrypts to 0 is not valid padding: encrypt 16 zero bytes without a
    // padding block by taking the first block of a 32-byte ciphertext.
    Bytes const c = Crypto::encrypt(key, Bytes(16, 0));
    // The first block can be decrypted on its own because in CBC a block depends on the ones
    // before it and not on those after it.
    EXPECT_FALSE(Crypto::decrypt(key, Bytes(c.begin(), c.begin() + 16)).has_value());
}
