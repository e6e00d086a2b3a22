// Reliable-UDP command codec and datagram helpers, checked against bytes written out by hand
// from the protocol tables.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/RudpCommand.h"
#include "transport/Internal/RudpDatagram.h"

using namespace Quarnel::Tarvex::Internal;
using Bytes = std::vector<unsigned char>;

namespace
{
    // Returns the wire bytes of a command as a vector, so that tests can compare them whole.
    Bytes serialized(RudpCommand const& command)
    {
        unsigned char* out = nullptr;
        int size = 0;
        command.serialize(&out, &size);
        Bytes bytes(out, out + size);
        // serialize hands over a buffer it allocated; the bytes are copied out first, and the
        // buffer goes back through the library's own deallocator.
        Quarnel::Common::MemoryManagement::deallocateArray(out);
        return bytes;
    }

    // Parses one command. length receives the number of bytes consumed, or 0 when the command is
    // rejected; sentTime does not come from these bytes but is handed in by the caller.
    RudpCommand read(Bytes const& bytes, int* length, int sentTime = 0)
    {
        return RudpCommand(bytes.data(), static_cast<int>(bytes.size()), length, sentTime);
    }
} // namespace

TEST(RudpCommandWrite, ConnectCommandMatchesTheWireTable)
{
    RudpCommand connect;
    // No payload is passed, yet the command grows to 44 bytes: 12 of common header and 32 that
    // init builds itself. Among them bytes 12 to 15 hold 0x4B0, the 1200 of getMTUSize, and byte
    // 23 holds 0x14, the 20 passed here.
    connect.init(RudpCommandType::CONNECT, nullptr, 0, 20, 1);
    connect.reliableSequenceNumber = 1;
    Bytes expected = {0x02, 0xFF, 0x01, 0x04, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04,
                      0xB0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(serialized(connect), expected);
    EXPECT_EQ(connect.commandLength, 44);

    // Without a peer the channel count byte is 0.
    RudpCommand bare;
    bare.init(RudpCommandType::CONNECT, nullptr, 0, 20, -1);
    EXPECT_EQ(serialized(bare)[23], 0x00);
}

TEST(RudpCommandWrite, UnreliableCarriesItsSequenceNumberAtTwelve)
{
    unsigned char payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    RudpCommand command;
    command.init(RudpCommandType::SENDUNRELIABLE, payload, 10, 20, 3);
    // init sets channel 0 for this type, so the channel has to be assigned after it.
    command.commandChannelID = 3;
    // Four different byte values in each number make a swapped byte order or a swap of the two
    // fields visible in the expected bytes.
    command.reliableSequenceNumber = 0x01020304;
    command.unreliableSequenceNumber = 0x0A0B0C0D;
    Bytes expected = {0x07, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x1A, 0x01, 0x02, 0x03, 0x04, 0x0A,
                      0x0B, 0x0C, 0x0D, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10};
    EXPECT_EQ(serialized(command), expected);
    // 12 bytes of common header, 4 for the unreliable number and 10 of payload.
    EXPECT_EQ(command.commandLength, 26);
}

TEST(RudpCommandWrite, FragmentHeaderHoldsTheFiveSeriesFields)
{
    unsigned char piece[3] = {0xAA, 0xBB, 0xCC};
    RudpCommand fragment;
    fragment.init(RudpCommandType::SENDFRAGMENT, piece, 3, 20, 3);
    fragment.commandChannelID = 1;
    // The numbers describe the second and last piece of a series: sequence 6 is start 5 plus
    // fragment number 1, and offset 1156 plus 3 bytes reaches the total of 1159. The length byte
    // is 0x23, which is 32 + 3 = 35.
    fragment.reliableSequenceNumber = 6;
    fragment.startSequenceNumber = 5;
    fragment.fragmentCount = 2;
    fragment.fragmentNumber = 1;
    fragment.totalLength = 1159;
    fragment.fragmentOffset = 1156;
    Bytes expected = {0x08, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00, 0x06,
                      0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                      0x00, 0x00, 0x04, 0x87, 0x00, 0x00, 0x04, 0x84, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(serialized(fragment), expected);
}

TEST(RudpCommandWrite, InitSetsTypeDefaults)
{
    // One row per type and state with the values init must choose. The length is the type's fixed
    // part plus the payload: 12 + 5 = 17 for reliable, 16 + 5 = 21 for unreliable and 32 + 5 = 37
    // for a fragment. DISCONNECT is the type whose flags and reserved byte depend on the state.
    struct Case
    {
        unsigned char type;
        int state;
        int payloadLength;
        unsigned char flags;
        unsigned char channel;
        int length;
        unsigned char reserved;
    } cases[] = {
        {RudpCommandType::ACK, 3, 0, 0, 255, 20, 4},        {RudpCommandType::DISCONNECT, 3, 0, 1, 255, 12, 4},
        {RudpCommandType::DISCONNECT, 1, 0, 2, 255, 12, 4}, {RudpCommandType::DISCONNECT, 6, 0, 2, 255, 12, 2},
        {RudpCommandType::PING, 3, 0, 1, 255, 12, 4},       {RudpCommandType::SERVERTIME, 3, 0, 1, 255, 12, 4},
        {RudpCommandType::SENDRELIABLE, 3, 5, 1, 0, 17, 4}, {RudpCommandType::SENDUNRELIABLE, 3, 5, 0, 0, 21, 4},
        {RudpCommandType::SENDFRAGMENT, 3, 5, 1, 0, 37, 4},
    };
    unsigned char payload[5] = {};
    for (Case const& c : cases)
    {
        // The type is converted to int because a stream would print an unsigned char as a
        // character.
        SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " state " << c.state);
        RudpCommand command;
        command.init(c.type, payload, c.payloadLength, 20, c.state);
        EXPECT_EQ(command.commandFlags, c.flags);
        EXPECT_EQ(command.commandChannelID, c.channel);
        EXPECT_EQ(command.commandLength, c.length);
        EXPECT_EQ(command.reservedByte, c.reserved);
        // An acknowledgement gets its 8 payload bytes from createAck, not from init.
        if (c.type != RudpCommandType::ACK)
        {
            EXPECT_EQ(command.getSerializedSize(), c.length);
        }
    }
}

TEST(RudpCommandAck, AcknowledgesSequenceAndSentTimeOnTheSameChannel)
{
    Bytes reliable = {0x06, 0x02, 0x01, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x07, 0xF3, 0x02};
    int length = 0;
    // The 1000 is not part of the received bytes; it is the sent time given to the reader, and the
    // acknowledgement has to send it back as 0x3E8.
    RudpCommand received = read(reliable, &length, 1000);
    ASSERT_EQ(length, 14);
    // The answer takes over channel 2 and carries two words behind the header: the received
    // sequence number 7 in bytes 12 to 15 and the sent time in bytes 16 to 19.
    RudpCommand ack = received.makeAck();
    // The acknowledgement's own sequence number stays 0.
    Bytes expected = {0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x03, 0xE8};
    EXPECT_EQ(serialized(ack), expected);

    // This variant returns a heap object that the caller owns and has to deallocate.
    RudpCommand* heapAck = received.createAck();
    EXPECT_EQ(serialized(*heapAck), expected);
    Quarnel::Common::MemoryManagement::deallocate(heapAck);

    // The peer's own acknowledgements keep the two words without a payload: the same bytes,
    // also after a copy and a move.
    RudpCommand compact = received.makeCompactAck();
    // The size must count the two words even though they are held outside a payload, or the 20
    // bytes would not fit.
    EXPECT_EQ(compact.getSerializedSize(), 20);
    // The copy comes first because the move on the next line may empty the source.
    RudpCommand copied(compact);
    RudpCommand moved(std::move(compact));
    EXPECT_EQ(serialized(copied), expected);
    EXPECT_EQ(serialized(moved), expected);

    // And the reader takes both words back out of an acknowledgement.
    RudpCommand parsed = read(expected, &length);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(parsed.ackReceivedReliableSequenceNumber, 7);
    EXPECT_EQ(parsed.ackReceivedSentTime, 1000);
    // The two words end up in their own fields and are not offered a second time as payload.
    EXPECT_EQ(parsed.getPayload(), nullptr);
}

TEST(RudpCommandRead, ReadsFieldsAndPayloads)
{
    Bytes unreliable = {0x07, 0x05, 0x00, 0x04, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00,
                        0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0xF3, 0x04, 0x01};
    int length = 0;
    RudpCommand c = read(unreliable, &length, 77);
    // 16 bytes of header with the unreliable number, then 3 bytes of payload.
    ASSERT_EQ(length, 19);
    EXPECT_EQ(c.commandType, 7);
    EXPECT_EQ(c.commandChannelID, 5);
    EXPECT_EQ(c.reliableSequenceNumber, 2);
    EXPECT_EQ(c.unreliableSequenceNumber, 9);
    EXPECT_EQ(c.sentTime, 77);
    ASSERT_EQ(c.getPayloadLength(), 3);
    EXPECT_EQ(0, std::memcmp(c.getPayload(), "\xF3\x04\x01", 3));

    Bytes verify = {0x03, 0xFF, 0x01, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x2A};
    // Assigning over c replaces the payload it held from the previous command.
    c = read(verify, &length);
    ASSERT_EQ(length, 14);
    ASSERT_EQ(c.getPayloadLength(), 2);
    // The payload is the 2 bytes after the common header, read in network order: 0x00 0x2A is 42.
    EXPECT_EQ(Wire::getU16(c.getPayload()), 42);

    // Type 11 is header-only whatever its length says.
    Bytes unsequenced(20, 0);
    unsequenced[0] = 11;
    // Writes the low byte of the big-endian length. The 8 bytes behind the header are consumed
    // with the command but do not become a payload.
    unsequenced[7] = 20;
    c = read(unsequenced, &length);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(c.getPayload(), nullptr);
}

TEST(RudpCommandRead, RejectsMalformedCommands)
{
    // Builds a fragment command whose header length always matches its real size, so a rejection
    // comes from the series fields or the flags and not from the length check.
    auto fragment =
        [](unsigned char flags, int reliable, int start, int count, int number, int total, int offset, int pieceLength)
    {
        Bytes b(32 + static_cast<std::size_t>(pieceLength), 0x55);
        b[0] = 8;
        b[1] = 0;
        b[2] = flags;
        b[3] = 4;
        Wire::putU32(b.data() + 4, static_cast<std::uint32_t>(b.size()));
        Wire::putU32(b.data() + 8, static_cast<std::uint32_t>(reliable));
        Wire::putU32(b.data() + 12, static_cast<std::uint32_t>(start));
        Wire::putU32(b.data() + 16, static_cast<std::uint32_t>(count));
        Wire::putU32(b.data() + 20, static_cast<std::uint32_t>(number));
        Wire::putU32(b.data() + 24, static_cast<std::uint32_t>(total));
        Wire::putU32(b.data() + 28, static_cast<std::uint32_t>(offset));
        return b;
    };
    // Claims and has 16 bytes, but an acknowledgement needs 20 for its two words.
    Bytes ack16 = {0x01, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 1, 0, 0, 0, 1};
    // Claims 0x20 = 32 bytes where only 14 are present.
    Bytes longerThanData = {0x06, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x20, 0, 0, 0, 1, 0xF3, 0x02};
    // Read as a signed int this length is -16, so a check that it does not exceed the data would
    // accept it; a lower bound is needed as well.
    Bytes hugeLength = {0x06, 0x00, 0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 1, 0xF3, 0x02};
    Bytes verify12 = {0x03, 0xFF, 0x01, 0x04, 0x00, 0x00, 0x00, 0x0C, 0, 0, 0, 1};
    Bytes unreliable12 = {0x07, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0C, 0, 0, 0, 1};
    // One byte less than the common header, so not even the length field may be trusted to be
    // followed by a sequence number.
    Bytes elevenBytes(11, 0);
    struct Case
    {
        // Most fragment rows keep the other fields consistent. In the overflow row, 0x7FFFFFFE + 5
        // does not fit an int, so the sum must not be formed in that type. In the wrap row,
        // 0x80000000 minus 0x7FFFFFFF is 1 in wrapping arithmetic and would seem to match fragment
        // number 1.
        char const* name;
        Bytes bytes;
    } cases[] = {
        {"ack below its minimum", ack16},
        {"length beyond the data", longerThanData},
        {"length near 2^32", hugeLength},
        {"verify without peer id", verify12},
        {"unreliable without its number", unreliable12},
        {"eleven bytes", elevenBytes},
        {"fragment with flags 0", fragment(0, 5, 5, 2, 0, 10, 0, 5)},
        {"fragment number equals count", fragment(1, 7, 5, 2, 2, 10, 0, 5)},
        {"fragment count zero", fragment(1, 5, 5, 0, 0, 10, 0, 5)},
        {"fragment number negative", fragment(1, 4, 5, 2, -1, 10, 0, 5)},
        {"sequence does not match number", fragment(1, 9, 5, 2, 1, 10, 5, 5)},
        {"piece beyond total", fragment(1, 6, 5, 2, 1, 10, 6, 5)},
        {"negative offset", fragment(1, 5, 5, 2, 0, 10, -1, 5)},
        {"total below piece", fragment(1, 5, 5, 1, 0, 4, 0, 5)},
        {"offset + piece overflows int", fragment(1, 5, 5, 2, 0, 0x7FFFFFFF, 0x7FFFFFFE, 5)},
        {"sequence distance wraps", fragment(1, static_cast<int>(0x80000000u), 0x7FFFFFFF, 2, 1, 10, 5, 5)},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts at -1 so that the expected 0 can only have been written by the constructor.
        int length = -1;
        RudpCommand command = read(c.bytes, &length);
        EXPECT_EQ(length, 0);
    }

    int length = 0;
    // The counterpart to the rejected rows: 6 is 5 + 1, offset 5 plus 5 bytes is exactly the total
    // of 10, and the size is 32 + 5 = 37. The full count of 2 is still outstanding.
    RudpCommand ok = read(fragment(1, 6, 5, 2, 1, 10, 5, 5), &length);
    EXPECT_EQ(length, 37);
    EXPECT_EQ(ok.fragmentsRemaining, 2);
    EXPECT_EQ(ok.getPayloadLength(), 5);
}

TEST(RudpCommandValue, CopiesAndMovesOwnTheirPayload)
{
    unsigned char payload[4] = {1, 2, 3, 4};
    RudpCommand a;
    a.init(RudpCommandType::SENDRELIABLE, payload, 4, 20, 3);
    RudpCommand b(a);
    // A copy needs its own buffer; with a shared one, changing or destroying either command would
    // affect the other.
    ASSERT_NE(a.getPayload(), b.getPayload());
    EXPECT_EQ(0, std::memcmp(a.getPayload(), b.getPayload(), 4));
    RudpCommand& alias = b;
    b = alias; // self-assignment keeps the payload
    EXPECT_EQ(b.getPayloadLength(), 4);
    RudpCommand c(std::move(b));
    EXPECT_EQ(c.getPayloadLength(), 4);
    // The moved-from command must give up its pointer, otherwise both destructors would release
    // the same payload.
    EXPECT_EQ(b.getPayload(), nullptr);
    // Here the target already owns a payload, which the assignment has to replace.
    a = c;
    EXPECT_EQ(a.getPayloadLength(), 4);
    EXPECT_EQ(a.toString(), Quarnel::Common::JString(L"{}"));
    EXPECT_EQ(RudpCommand::getMTUSize(), 1200);
}

TEST(RudpDatagram, CRCIsTheUninvertedReflectedCRC32)
{
    unsigned char const text[] = "123456789";
    // The usual CRC-32 of this text is 0xCBF43926; without the final inversion it is the
    // complement, 0x340BC6D9. With no input the start value 0xFFFFFFFF comes back unchanged.
    EXPECT_EQ(RudpDatagram::calculateCRC(text, 9), 0x340BC6D9u);
    EXPECT_EQ(RudpDatagram::calculateCRC(text, 0), 0xFFFFFFFFu);
}

TEST(RudpDatagram, HeaderAndCRCSealRoundTrip)
{
    // 28 bytes: 12 of header, 4 for the CRC because of the flag, and a 12-byte ping command
    // starting at offset 16.
    unsigned char d[28] = {};
    RudpDatagram::writeHeader(d, 0xFFFF, RudpDatagram::FLAGS_CRC, 1, 0x01020304, 0x0A0B0C0D);
    Bytes head(d, d + 12);
    EXPECT_EQ(head, (Bytes{0xFF, 0xFF, 0xCC, 0x01, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}));
    Bytes ping = {0x05, 0xFF, 0x01, 0x04, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(d + 16, ping.data(), ping.size());
    // Sealing comes last because the CRC covers the whole datagram, commands included; later
    // writes would invalidate it.
    RudpDatagram::sealCRC(d, 28);
    unsigned char zeroed[28];
    std::memcpy(zeroed, d, 28);
    // The CRC is calculated with its own four bytes set to zero, so the comparison clears them in
    // a copy.
    std::memset(zeroed + 12, 0, 4);
    EXPECT_EQ(Wire::getU32(d + 12), RudpDatagram::calculateCRC(zeroed, 28));
    EXPECT_TRUE(RudpDatagram::checkCRC(d, 28));
    // A single flipped bit inside the command must be noticed. It stays flipped for the checks
    // below.
    d[20] ^= 0x40;
    EXPECT_FALSE(RudpDatagram::checkCRC(d, 28));

    RudpDatagram::Header h;
    // Reading the header does not verify the CRC: it succeeds on the altered datagram, so a
    // receiver has to call checkCRC separately.
    ASSERT_TRUE(RudpDatagram::readPlainHeader(d, 28, h));
    EXPECT_EQ(h.commandsOffset, 16);
    EXPECT_EQ(h.sentTime, 0x01020304);
    EXPECT_EQ(h.challenge, 0x0A0B0C0D);
    EXPECT_FALSE(RudpDatagram::readPlainHeader(d, 15, h)); // 0xCC needs 16 bytes
    // One byte short of the 12-byte header that is needed even without a CRC.
    unsigned char plain11[11] = {};
    EXPECT_FALSE(RudpDatagram::readPlainHeader(plain11, 11, h));
}

TEST(RudpDatagram, ReadsAllCommandsOrNone)
{
    Bytes ack = {0x01, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9};
    Bytes reliable = {0x06, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x0E, 0, 0, 0, 1, 0xF3, 0x01};
    Bytes both = ack;
    both.insert(both.end(), reliable.begin(), reliable.end());
    // Sized to the maximum so that any command count readCommands accepts has room.
    RudpCommand out[RudpDatagram::MAX_COMMANDS];
    int failed = -1, remaining = -1;
    int size = static_cast<int>(both.size());
    EXPECT_EQ(RudpDatagram::readCommands(both.data(), size, 2, 5, out, &failed, &remaining),
              RudpDatagram::ReadResult::OK);
    EXPECT_EQ(out[1].getPayloadLength(), 2);
    // The sent time passed for the datagram is given to the commands in it.
    EXPECT_EQ(out[1].sentTime, 5);

    EXPECT_EQ(RudpDatagram::readCommands(both.data(), size, 1, 5, out, &failed, &remaining),
              RudpDatagram::ReadResult::REMAINING_BYTES);
    // With a count of 1 only the 20-byte acknowledgement is read, and the 14 bytes of the second
    // command are reported as left over.
    EXPECT_EQ(remaining, 14);

    EXPECT_EQ(RudpDatagram::readCommands(both.data(), size, 3, 5, out, &failed, &remaining),
              RudpDatagram::ReadResult::INVALID_COMMAND);
    // The index is zero-based: commands 0 and 1 were read and nothing is left for the third.
    EXPECT_EQ(failed, 2);

    Bytes broken = both;
    broken[27] = 0x40; // second command claims 64 bytes
    EXPECT_EQ(RudpDatagram::readCommands(broken.data(), size, 2, 5, out, &failed, &remaining),
              RudpDatagram::ReadResult::INVALID_COMMAND);
    EXPECT_EQ(failed, 1);
}

#include "transport/Internal/RudpChannel.h"

namespace
{
    // Makes a command whose one payload byte repeats its reliable number, so that tests can tell
    // whether payloads stay with their commands when a queue is reordered.
    RudpCommand numbered(int reliable, int unreliable = 0)
    {
        unsigned char payload[1] = {static_cast<unsigned char>(reliable)};
        RudpCommand c;
        c.init(RudpCommandType::SENDRELIABLE, payload, 1, 20, 3);
        c.reliableSequenceNumber = reliable;
        c.unreliableSequenceNumber = unreliable;
        return c;
    }
} // namespace

TEST(RudpChannel, SortedInsertionLookupAndRemoval)
{
    RudpChannel channel(3);
    EXPECT_EQ(channel.getChannelNumber(), 3);
    // The order covers every kind of insertion: 7 and 9 stay at the end, 6 moves into the middle
    // and 1 moves to the front.
    for (int n : {5, 7, 6, 1, 9})
    {
        channel.incomingReliableCommands.addElement(numbered(n));
        // Only the last element is moved into place, so the rest must already be sorted and the
        // call has to follow each addElement. The argument true selects the reliable number as the
        // key.
        channel.incomingReliableCommands.sortLastElement(true);
    }
    std::vector<int> order;
    for (unsigned int i = 0; i < channel.incomingReliableCommands.getSize(); ++i)
        order.push_back(channel.incomingReliableCommands[i].reliableSequenceNumber);
    EXPECT_EQ(order, (std::vector<int>{1, 5, 6, 7, 9}));

    // The result points at a queue element, so it is used here before the removal below shifts the
    // elements.
    RudpCommand* six = channel.getReliableCommandFromQueue(6);
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->getPayload()[0], 6);
    EXPECT_EQ(channel.getReliableCommandFromQueue(8), nullptr);
    EXPECT_TRUE(channel.removeReliableCommandFromQueue(6));
    // A number that is no longer queued is reported with false and leaves the queue alone.
    EXPECT_FALSE(channel.removeReliableCommandFromQueue(6));
    EXPECT_EQ(channel.incomingReliableCommands.getSize(), 4u);
    EXPECT_EQ(channel.incomingReliableCommands[2].getPayload()[0], 7); // payloads move with their command

    for (int u : {4, 2, 3})
    {
        channel.incomingUnreliableCommands.addElement(numbered(0, u));
        // With false the unreliable number is the key. All three commands have reliable number 0,
        // so sorting by that would not bring 2 to the front.
        channel.incomingUnreliableCommands.sortLastElement(false);
    }
    EXPECT_EQ(channel.incomingUnreliableCommands[0].unreliableSequenceNumber, 2);
    ASSERT_NE(channel.getUnreliableCommandFromQueue(3), nullptr);
    EXPECT_TRUE(channel.removeUnreliableCommandFromQueue(3));
    EXPECT_EQ(channel.getUnreliableCommandFromQueue(3), nullptr);

    // The queue copy is independent: removing 1 and 5 from it leaves 7 in front there, while the
    // channel keeps its four commands.
    RudpCommandQueue copy = channel.incomingReliableCommands;
    copy.removeFirst(2);
    EXPECT_EQ(copy.getSize(), 2u);
    EXPECT_EQ(copy[0].reliableSequenceNumber, 7);
    EXPECT_EQ(channel.incomingReliableCommands.getSize(), 4u);
    // Asking for more than is queued empties the queue instead of running past its end.
    copy.removeFirst(10);
    EXPECT_TRUE(copy.isEmpty());
    channel.clearAll();
    EXPECT_TRUE(channel.incomingReliableCommands.isEmpty());
}
