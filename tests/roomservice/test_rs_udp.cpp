// The room service over real sockets on 127.0.0.1, driven by hand-written datagrams.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "roomservice/Crypto.h"
#include "roomservice/RoomService.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/RoomServiceProcess.h"
#include "tests/testkit/RawRudpClient.h"
#include "tests/testkit/UdpSocket.h"

using Kestro::RoomService::Bytes;
using namespace Kestro::Testkit::Raw;
using Kestro::Testkit::InProcessRoomService;
using Kestro::Testkit::UdpSocket;
namespace RS = Kestro::RoomService;

namespace
{
    // Nothing but resends of what the server sent before (a slow acknowledgement under load can
    // make it resend the init response): no acknowledgement and no new message.
    bool quietWithin(RawClient& client, int ms)
    {
        // The predicate never holds, so collect() listens for the whole time instead of returning
        // at the first command.
        auto const got = client.collect([](auto const&) { return false; }, ms);
        for (auto const& c : got)
        {
            // Type 1 is an acknowledgement: the service accepted something that it should have
            // ignored.
            if (c.type == 1)
                return false;
            // Types 6 to 8 carry messages: reliable, unreliable and fragment. The init response F3
            // 01 is let through because it may be a resend; other types, such as a repeated
            // verify, do not count either.
            if (c.type >= 6 && c.type <= 8 && c.payload != Bytes{0xF3, 0x01})
                return false;
        }
        return true;
    }

    // The session count is published just after the log line that announces the end.
    bool sessionsDropTo(RS::RoomService& rs, std::size_t n)
    {
        // Polls for up to 200 * 10 ms = 2 s, so a test that waited for the log line does not read
        // the old count.
        for (int i = 0; i < 200; ++i)
        {
            if (rs.sessionCount() == n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The lifetime bounds how long a service can run if a test hangs; tests that need other limits
    // change the returned copy.
    RS::Config quietConfig()
    {
        RS::Config c;
        c.lifetimeMs = 60000;
        return c;
    }
} // namespace

TEST(RsUdp, HandshakeAnswersConnectWithAckAndVerify)
{
    InProcessRoomService rs(quietConfig());
    ASSERT_TRUE(rs.started());
    RawClient client(rs.port());
    client.send({connectCommand()});
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->commands.size(), 2u);
    // ACK of the connect: 01 FF 00 04 00 00 00 14 00 00 00 00, seq 1, the datagram's sent time (1010).
    Bytes ack = r->bytes;
    // The last four bytes are 0x03F2 = 1010, the sent time of the connect, returned so that the
    // client can measure the round trip. Length 0x14 covers the whole 20-byte command.
    Bytes const expectAck{0x01, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0xF2};
    // The commands start after the 12-byte header, which is peer ID, flags, count, time and
    // challenge.
    EXPECT_EQ(Bytes(ack.begin() + 12, ack.begin() + 32), expectAck);
    // CT_VERIFYCONNECT: reliable on the control channel, sequence 1, 14 bytes, the peer ID.
    Cmd const& v = r->commands[1];
    EXPECT_EQ(v.type, 3);
    EXPECT_EQ(v.channel, 255);
    EXPECT_EQ(v.flags, 1);
    EXPECT_EQ(v.seq, 1u);
    ASSERT_EQ(v.payload.size(), 2u);
    // 0xFFFF stands in the header of a client that has no ID yet, so the service must not hand it
    // out.
    EXPECT_NE((v.payload[0] << 8) | v.payload[1], 0xFFFF);
    EXPECT_EQ(r->flags, 0x00);
    EXPECT_EQ(r->bytes[3], 2); // command count
}

TEST(RsUdp, InitIsAnsweredAndOperationsEchoed)
{
    InProcessRoomService rs(quietConfig());
    ASSERT_TRUE(rs.started());
    RawClient client(rs.port());
    client.handshake();

    // F3 02, op 10, count 1, {1: int 5} in protocol 18 -> F3 03 0A 00 00 08 01 01 0B 05 on channel 0.
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x02, 0x0A, 0x01, 0x01, 0x0B, 0x05})});
    // One response is enough to stop on; the acknowledgement of the request is expected among the
    // commands collected by then.
    auto got = client.collect(hasType(6));
    auto responses = ofType(got, 6);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].payload, (Bytes{0xF3, 0x03, 0x0A, 0x00, 0x00, 0x08, 0x01, 0x01, 0x0B, 0x05}));
    EXPECT_EQ(responses[0].channel, 0);
    EXPECT_EQ(responses[0].seq, 2u); // after the init response
    // Its ACK came too.
    auto acks = ofType(got, 1);
    ASSERT_FALSE(acks.empty());
    // The init took sequence 1 on channel 0, so the operation is number 2.
    EXPECT_EQ(rd32(acks[0].payload, 0), 2u);

    // The captured request shows what the service decoded, apart from what it echoed.
    auto cap = rs->captured();
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].code, 10);
    EXPECT_EQ(cap[0].keys, std::vector<std::uint8_t>{1});
}

TEST(RsUdp, ProtocolSixteenClientGetsSixteenBodies)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    // Minor 6 selects protocol 16, where the parameter count has two bytes and null is 0x2A
    // instead of 0x08. Both show in the expected answer below.
    client.handshake(binaryInit(6));
    client.send({reliable(3, client.nextSeq(3), {0xF3, 0x02, 0x0B, 0x00, 0x01, 0x01, 0x69, 0x00, 0x00, 0x01, 0x00})});
    auto responses = ofType(client.collect(hasType(6)), 6);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].channel, 3);
    // Each channel numbers its reliable commands separately: the init response used number 1 on
    // channel 0, yet channel 3 starts at 1 too.
    EXPECT_EQ(responses[0].seq, 1u);
    EXPECT_EQ(responses[0].payload,
              (Bytes{0xF3, 0x03, 0x0B, 0x00, 0x00, 0x2A, 0x00, 0x01, 0x01, 0x69, 0x00, 0x00, 0x01, 0x00}));
}

TEST(RsUdp, PingAndServerTimeAreOnlyAcknowledged)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // Types 5 and 12 on the control channel, 255. The connect took sequence 1 there, so these are
    // 2 and 3.
    client.send({command(5, 255, 1, 2, {}), command(12, 255, 1, 3, {})});
    auto acks = ofType(client.collect(hasType(1, 2)), 1);
    ASSERT_EQ(acks.size(), 2u);
    for (std::size_t i = 0; i < acks.size(); ++i)
    {
        EXPECT_EQ(acks[i].channel, 255);
        // Acknowledgements come in the order of the commands, naming 2 and then 3.
        EXPECT_EQ(rd32(acks[i].payload, 0), i + 2);
    }
    EXPECT_TRUE(quietWithin(client, 200));
}

TEST(RsUdp, ReliableCommandsAreDeliveredInOrderAndOnce)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // Channel 1, sequence 1..3, sent 1, 3, 2, 2 again: echoed as 1, 2, 3.
    auto op = [](std::uint8_t code) { return Bytes{0xF3, 0x02, code, 0x00}; };
    client.send({reliable(1, 1, op(21))});
    // Arrives before number 2, so the service has to hold it; answering at once would put 23 ahead
    // of 22.
    client.send({reliable(1, 3, op(23))});
    // Both copies travel in one datagram. The first fills the gap and releases number 3; the
    // second is already delivered and must not run again.
    client.send({reliable(1, 2, op(22)), reliable(1, 2, op(22))});
    auto got = client.collect(hasType(6, 3));
    auto responses = ofType(got, 6);
    ASSERT_EQ(responses.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        // Codes 21, 22, 23 under the server's own sequence 1, 2, 3: the order of the answers shows
        // the order of dispatch.
        EXPECT_EQ(responses[i].payload[2], 21 + i);
        EXPECT_EQ(responses[i].seq, i + 1);
    }
    // The duplicate was acknowledged both times.
    auto acks = ofType(got, 1);
    // A repeat has to be acknowledged as well, because the client sends it again when the first
    // acknowledgement was lost.
    EXPECT_EQ(std::count_if(acks.begin(), acks.end(), [](Cmd const& c) { return rd32(c.payload, 0) == 2; }), 2);
    // Four commands were sent but three operations dispatched.
    EXPECT_EQ(rs->captured().size(), 3u);
}

TEST(RsUdp, UnreliableWaitsForItsReliablePredecessorAndGoesBackUnreliable)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // An unreliable op that follows reliable 1 on channel 2 arrives first.
    client.send({unreliable(2, 1, 1, {0xF3, 0x02, 0x31, 0x00})});
    // Silence for 300 ms shows that the operation is held, not answered early.
    EXPECT_TRUE(ofType(client.collect(hasType(7), 300), 7).empty());
    client.send({reliable(2, 1, {0xF3, 0x02, 0x30, 0x00})});
    // Waits for the unreliable answer, which comes last, since its request is released by the
    // reliable one.
    auto got = client.collect(hasType(7));
    auto rel = ofType(got, 6);
    auto unrel = ofType(got, 7);
    ASSERT_EQ(rel.size(), 1u);
    ASSERT_EQ(unrel.size(), 1u);
    EXPECT_EQ(rel[0].payload[2], 0x30);
    EXPECT_EQ(unrel[0].payload[2], 0x31);
    EXPECT_EQ(unrel[0].flags, 0);
    EXPECT_EQ(unrel[0].channel, 2);
    EXPECT_EQ(unrel[0].seq, 1u);  // the channel's current reliable number
    EXPECT_EQ(unrel[0].useq, 1u); // its own unreliable number
}

TEST(RsUdp, FragmentsAreReassembledAndLargeAnswersFragmented)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    Bytes data(3000);
    // The pattern repeats every 256 bytes and 1156 is not a multiple of 256, so a fragment put in
    // the wrong place changes the data.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31);
    Bytes const message = opWithBytes(40, data);
    // Three fragments of at most 1156 bytes, sent last-first.
    std::uint32_t const total = static_cast<std::uint32_t>(message.size());
    // The fragments use sequences 2, 3 and 4, and each also names 2 as the start of its series.
    std::uint32_t const start = 2; // the init took sequence 1
    std::vector<Bytes> frags;
    for (std::uint32_t i = 0; i < 3; ++i)
    {
        // Offsets are 0, 1156 and 2312; the last fragment carries whatever remains.
        std::uint32_t const off = i * 1156;
        std::uint32_t const len = std::min<std::uint32_t>(1156, total - off);
        frags.push_back(
            fragment(0, start + i, start, 3, i, total, off, Bytes(message.begin() + off, message.begin() + off + len)));
    }
    client.send({frags[2]});
    client.send({frags[1]});
    EXPECT_TRUE(rs->captured().empty());
    client.send({frags[0]});
    auto got = client.collect(hasType(8, 3));
    auto pieces = ofType(got, 8);
    ASSERT_EQ(pieces.size(), 3u);
    // The echo: F3 03 28 00 00 08 01 01 43 <varint 3000> <data>, in order, as reliable fragments.
    Bytes whole(pieces[0].total);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        Cmd const& f = pieces[i];
        EXPECT_EQ(f.flags, 1);
        EXPECT_EQ(f.count, 3u);
        EXPECT_EQ(f.number, i);
        EXPECT_EQ(f.seq, f.start + i);
        // An offset must equal the sum of the lengths before it, so the pieces leave no gap and do
        // not overlap.
        EXPECT_EQ(f.offset, sum);
        EXPECT_LE(f.payload.size(), 1156u);
        std::copy(f.payload.begin(), f.payload.end(), whole.begin() + f.offset);
        sum += f.payload.size();
    }
    EXPECT_EQ(sum, pieces[0].total);
    // B8 17 is the varint for 3000: 0x38 + 0x17 * 128 = 56 + 2944.
    Bytes const expectHead{0xF3, 0x03, 40, 0x00, 0x00, 0x08, 0x01, 0x01, 0x43, 0xB8, 0x17};
    ASSERT_GT(whole.size(), expectHead.size());
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 11), expectHead);
    EXPECT_EQ(Bytes(whole.begin() + 11, whole.end()), data);
}

TEST(RsUdp, BrokenFragmentSeriesEndsTheSession)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // Two pieces of 100 bytes fill the announced total of 200 exactly, which leaves the second
    // offset as the only mismatch.
    Bytes const piece(100, 7);
    // Offsets must follow the lengths before them: 0 then 100, here 0 then 99.
    client.send({fragment(0, 2, 2, 2, 0, 200, 0, piece), fragment(0, 3, 2, 2, 1, 200, 99, Bytes(100, 8))});
    auto got = client.collect(hasType(4));
    // Type 4 is a disconnect: the service ends the session instead of waiting for a resend, and
    // logs the cause.
    auto disc = ofType(got, 4);
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_TRUE(rs->waitForLog("invalid fragment series", WAIT_MS));
}

TEST(RsUdp, MalformedDatagramsAreDroppedWithALogLine)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // Shared by several cases with the same sequence 2. As each of those datagrams is refused
    // whole, the number stays unused and the final send can still deliver it.
    auto op = reliable(0, 2, {0xF3, 0x02, 0x0A, 0x00});
    struct Case
    {
        char const* name;
        std::function<void()> send;
        // Part of the log line that names the reason for the refusal.
        char const* log;
    };
    Case const cases[] = {
        {"eleven bytes", [&] { client.sendBytes(Bytes(11, 0)); }, "dropped"},
        {"trailing byte",
         [&]
         {
             // The header is written by hand so that a stray byte can follow the commands while
             // the count still says one.
             Bytes d;
             be16(d, client.peerID());
             d = d + Bytes{0x00, 0x01};
             be32(d, 5000);
             be32(d, client.challenge());
             client.sendBytes(d + op + Bytes{0x00});
         },
         "bytes left after the commands"},
        {"second command invalid",
         [&] {
             // The first command is valid, but the second is an acknowledgement with length 0x10
             // where 0x14 is needed. The whole datagram is refused, so the good command must not
             // run either. The log counts commands from 0, hence "1 of 2".
             client.send({op, Bytes{0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 1}});
         },
         "invalid command 1 of 2"},
        {"wrong challenge", [&] { client.send({op}, 0x00, 0x12345678); }, "does not fit"},
        {"wrong CRC",
         [&]
         {
             // Flag 0xCC announces a CRC, which adds four bytes after the challenge, so the
             // commands start at offset 16.
             Bytes d;
             be16(d, client.peerID());
             d = d + Bytes{0xCC, 0x01};
             be32(d, 5000);
             be32(d, client.challenge());
             be32(d, 0xDEADBEEF);
             client.sendBytes(d + op);
         },
         "wrong CRC"},
        {"empty", [&] { client.sendBytes({}); }, "empty datagram"},
        {"command length beyond the datagram",
         [&] {
             // The command claims 0x100 = 256 bytes, but only 13 are there.
             client.send({Bytes{0x06, 0x00, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 2, 0xF3}});
         },
         "command length beyond"},
    };
    for (auto const& c : cases)
    {
        // The log line is awaited first, so that the quiet period starts after the service has
        // handled the datagram.
        c.send();
        EXPECT_TRUE(rs->waitForLog(c.log, WAIT_MS)) << c.name;
        EXPECT_TRUE(quietWithin(client, 150)) << c.name << ": a dropped datagram gets no answer";
    }
    // None of the refused datagrams may have reached dispatch, including those that carried a
    // valid operation.
    EXPECT_TRUE(rs->captured().empty());
    // The connection is still good.
    client.send({op});
    // An answer also proves that sequence 2 was not used up above; otherwise this would be taken
    // as a repeat and only acknowledged.
    EXPECT_EQ(ofType(client.collect(hasType(6)), 6).size(), 1u);
}

TEST(RsUdp, CrcDatagramsAreMirroredAndThenRequired)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    // The first datagram of a client decides: with a CRC on the connect, the service answers with
    // one and expects it from then on.
    client.send({connectCommand()}, 0xCC);
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->flags, 0xCC);
    Bytes zeroed = r->bytes;
    std::uint32_t const crc = rd32(zeroed, 12);
    // The CRC covers the whole datagram with its own field, bytes 12 to 15, set to zero, so the
    // field is cleared before computing it again.
    zeroed[12] = zeroed[13] = zeroed[14] = zeroed[15] = 0;
    EXPECT_EQ(crcOf(zeroed), crc);
    // From now on a datagram without CRC is refused.
    client.send({command(5, 255, 1, 2, {})}, 0x00);
    EXPECT_TRUE(rs->waitForLog("without CRC", WAIT_MS));
}

TEST(RsUdp, UnknownAddressWithoutConnectIsDropped)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    // A ping, without a connect before it: there is no session it could belong to, and just a
    // connect can open one.
    client.send({command(5, 255, 1, 1, {})});
    EXPECT_FALSE(client.next(200).has_value());
    EXPECT_TRUE(rs->waitForLog("without CT_CONNECT", WAIT_MS));
}

TEST(RsUdp, ChannelBeyondTheAnnouncedCountIsNotAcknowledged)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // With 20 channels announced, the user channels are 0 to 19, so 20 is the first one outside.
    client.send({reliable(20, 1, {0xF3, 0x02, 0x01, 0x00})});
    EXPECT_TRUE(rs->waitForLog("beyond 20 user channels", WAIT_MS));
    EXPECT_TRUE(quietWithin(client, 150));
}

TEST(RsUdp, IncomingQueuesAreBounded)
{
    RS::Config c = quietConfig();
    // After the init the next expected number is 2, so 1000 lies far beyond a window of 50.
    c.receiveWindow = 50;
    // Each held operation carries a little over 300 bytes, so at most six fit into 2000.
    c.maxStoredBytes = 2000;
    InProcessRoomService rs(c);
    RawClient client(rs.port());
    client.handshake();
    // Far ahead of the next expected number: refused and not acknowledged, so a client resends it.
    client.send({reliable(0, 1000, {0xF3, 0x02, 0x01, 0x00})});
    EXPECT_TRUE(rs->waitForLog("beyond the receive window", WAIT_MS));
    EXPECT_TRUE(quietWithin(client, 150));
    // With sequence 2 missing, 3, 4, ... pile up until the byte budget refuses more.
    Bytes const big = opWithBytes(9, Bytes(300, 1));
    // 17 operations, numbers 3 to 19, all within the window of 50, so it is the byte budget that
    // refuses the later ones.
    for (std::uint32_t seq = 3; seq < 20; ++seq)
        client.send({reliable(0, seq, big)});
    EXPECT_TRUE(rs->waitForLog("exceeds the receive budget", WAIT_MS));
    // The gap filled, what was kept is delivered in order.
    client.send({reliable(0, 2, {0xF3, 0x02, 0x08, 0x00})});
    auto got = ofType(client.collect(hasType(6, 2)), 6);
    // How many were kept depends on the budget, so only the first two answers are fixed: the one
    // for the gap, then number 3.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].payload[2], 0x08);
    EXPECT_EQ(got[1].payload[2], 9);
}

TEST(RsUdp, UnacknowledgedBytesStayWithinTheWindow)
{
    RS::Config c = quietConfig();
    // Less than one answer of 311 bytes. A message larger than the window must still go out when
    // nothing else is unacknowledged, or it would wait forever.
    c.maxInFlightBytes = 200;
    InProcessRoomService rs(c);
    RawClient client(rs.port());
    client.handshake();
    // Five ops asking for 300-byte answers: with nothing acknowledged only the first goes out.
    std::vector<Bytes> ops;
    // Sequences 2 to 6. The parameter 0D 2C 01 is a little-endian short, 0x012C = 300, the size
    // asked for.
    for (std::uint32_t i = 0; i < 5; ++i)
        ops.push_back(reliable(0, 2 + i, {0xF3, 0x02, 205, 0x01, 0x01, 0x0D, 0x2C, 0x01}));
    client.send(ops);
    // The last argument turns off the client's acknowledgements, so the first answer keeps the
    // window full for the whole 400 ms.
    auto held = ofType(client.collect([](auto const&) { return false; }, 400, false), 6);
    // A set, because the unacknowledged answer may be resent and would otherwise count more than
    // once.
    std::set<std::uint32_t> seqs;
    for (auto const& h : held)
        seqs.insert(h.seq);
    EXPECT_EQ(seqs, (std::set<std::uint32_t>{2}));
    // Acknowledged as they come, all five arrive.
    auto all = ofType(client.collect(
                          [](auto const& v)
                          {
                              // Counts distinct sequence numbers, not commands: five commands
                              // could include resends while an answer is still outstanding.
                              std::set<std::uint32_t> s;
                              for (auto const& x : ofType(v, 6))
                                  s.insert(x.seq);
                              return s.size() >= 5;
                          }),
                      6);
    seqs.clear();
    for (auto const& a : all)
    {
        seqs.insert(a.seq);
        // F3 03, op, rc (2), null, count, key, 43, varint AC 02, then the 300 bytes.
        EXPECT_EQ(a.payload.size(), 11u + 300u);
    }
    EXPECT_EQ(seqs, (std::set<std::uint32_t>{2, 3, 4, 5, 6}));
}

TEST(RsUdp, ServerDisconnectCarriesTheChosenReason)
{
    // The disconnect ends the session, so each reason gets a service and client of its own.
    for (std::uint8_t reason : {1, 3, 0})
    {
        InProcessRoomService rs(quietConfig());
        RawClient client(rs.port());
        client.handshake();
        // Op 201 {1: byte reason} in protocol 18.
        client.send({reliable(0, client.nextSeq(0), {0xF3, 0x02, 201, 0x01, 0x01, 0x03, reason})});
        auto disc = ofType(client.collect(hasType(4)), 4);
        ASSERT_EQ(disc.size(), 1u);
        // The reason travels in the reserved byte of the command header, not in the payload.
        EXPECT_EQ(disc[0].reserved, reason);
        EXPECT_EQ(disc[0].channel, 255);
    }
}

TEST(RsUdp, EventMessageAndDisconnectMessageOperations)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // Op 200 {1: byte 77, 2: "hi"}: a response then event 77 with the same parameters.
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x02, 200, 0x02, 0x01, 0x03, 77, 0x02, 0x07, 0x02, 'h', 'i'})});
    auto got = ofType(client.collect(hasType(6, 2)), 6);
    // The response comes first and is empty; the parameters come back in the event.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, (Bytes{0xF3, 0x03, 200, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(got[1].payload, (Bytes{0xF3, 0x04, 77, 0x02, 0x01, 0x03, 77, 0x02, 0x07, 0x02, 'h', 'i'}));

    // Op 202 {1: byte 5, 2: "x"}: F3 05, code 5 little-endian, debug "x", no parameters.
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x02, 202, 0x02, 0x01, 0x03, 5, 0x02, 0x07, 0x01, 'x'})});
    got = ofType(client.collect(hasType(6)), 6);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{0xF3, 0x05, 0x05, 0x00, 0x07, 0x01, 'x', 0x00}));

    // Op 203 {1: int 9} -> F3 08 0B 09; op 204 {1: bytes 01 02} -> F3 09 01 02.
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x02, 203, 0x01, 0x01, 0x0B, 0x09})});
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x02, 204, 0x01, 0x01, 0x43, 0x02, 0x01, 0x02})});
    got = ofType(client.collect(hasType(6, 2)), 6);
    // Both operations are answered by a message alone, without a normal response, so exactly two
    // commands arrive.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, (Bytes{0xF3, 0x08, 0x0B, 0x09}));
    EXPECT_EQ(got[1].payload, (Bytes{0xF3, 0x09, 0x01, 0x02}));
}

TEST(RsUdp, ClientDisconnectEndsTheSession)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    EXPECT_EQ(rs->sessionCount(), 1u);
    // Type 4 sent by the client, with sequence 2 on the control channel after the connect.
    client.send({command(4, 255, 1, 2, {})});
    auto acks = ofType(client.collect(hasType(1)), 1);
    ASSERT_EQ(acks.size(), 1u);
    // The disconnect is acknowledged before the session goes, so the client can stop resending it.
    EXPECT_EQ(rd32(acks[0].payload, 0), 2u);
    EXPECT_TRUE(rs->waitForLog("session ended", WAIT_MS));
    EXPECT_TRUE(sessionsDropTo(rs.service(), 0));
}

TEST(RsUdp, UnacknowledgedCommandsAreResent)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.send({connectCommand()});
    // Never acknowledge: the verify comes again with the same sequence number.
    auto got = client.collect(hasType(3, 3), 5000, false);
    auto verifies = ofType(got, 3);
    // Three copies mean the first send and at least two resends.
    ASSERT_GE(verifies.size(), 3u);
    for (auto const& v : verifies)
        EXPECT_EQ(v.seq, 1u);
}

TEST(RsUdp, SilentClientIsForgotten)
{
    RS::Config c = quietConfig();
    // The test waits up to 5 s for a timeout of 1 s; after the handshake the client sends nothing.
    c.sessionTimeoutMs = 1000;
    InProcessRoomService rs(c);
    RawClient client(rs.port());
    client.handshake();
    EXPECT_TRUE(rs->waitForLog("session dropped", 5000));
    EXPECT_TRUE(sessionsDropTo(rs.service(), 0));
}

TEST(RsUdp, RestartedTransportFromANewPortKeepsItsSession)
{
    InProcessRoomService rs(quietConfig());
    // The challenge is given explicitly because the second socket has to repeat it.
    RawClient first(rs.port(), 0x11112222);
    std::uint16_t const id = first.handshake();
    // Same peer ID and challenge from a new socket.
    UdpSocket moved;
    // The header as the first client would write it: its peer ID, no flags, one command, a later
    // time and the same challenge.
    Bytes d;
    be16(d, id);
    d = d + Bytes{0x00, 0x01};
    be32(d, 9000);
    be32(d, 0x11112222);
    // Sequence 2 continues the numbering of the first socket, whose init took 1. In a new session
    // it would be held back, waiting for number 1, so an answer shows that the old state is still
    // in use.
    d = d + reliable(0, 2, {0xF3, 0x02, 0x0A, 0x00});
    ASSERT_TRUE(moved.sendTo(rs.port(), d));
    bool answered = false;
    // Up to 20 waits of 100 ms, because an acknowledgement or a resend may arrive in a datagram
    // before the answer.
    for (int i = 0; i < 20 && !answered; ++i)
    {
        auto r = moved.receive(100);
        if (!r)
            continue;
        Reply rep;
        ASSERT_TRUE(parseReply(*r, rep));
        answered = !ofType(rep.commands, 6).empty();
    }
    EXPECT_TRUE(answered);
    // Still one session: the move changed its address and did not open a second.
    EXPECT_EQ(rs->sessionCount(), 1u);
}

TEST(RsUdp, RegionPingIsAnswered)
{
    InProcessRoomService rs(quietConfig());
    UdpSocket s;
    // Sent from a plain socket with no connect, so the answer must not depend on a session.
    Bytes ping(12, 0x7D);
    ping.push_back(0);
    ASSERT_TRUE(s.sendTo(rs.port(), ping));
    auto r = s.receive(WAIT_MS);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->empty());
}

TEST(RsUdp, FaultSwitchesChangeWhatTheClientSees)
{
    InProcessRoomService rs(quietConfig());
    RS::Faults f;
    // The service receives but sends nothing, as a dead server looks to a client.
    f.silent = true;
    rs->setFaults(f);
    RawClient client(rs.port());
    client.send({connectCommand()});
    EXPECT_FALSE(client.next(300).has_value());

    // Cleared first, so that the silent switch does not carry over and one fault acts at a time.
    f = {};
    f.wrongChallenge = true;
    rs->setFaults(f);
    RawClient other(rs.port(), 0x55555555);
    other.send({connectCommand()});
    auto d = other.socket().receive(WAIT_MS);
    ASSERT_TRUE(d.has_value());
    // The challenge sits at offset 8 of the header. It normally repeats the client's value, by
    // which a client tells its own server's datagrams from others.
    EXPECT_NE(rd32(*d, 8), 0x55555555u);

    f = {};
    f.duplicateOutgoing = true;
    f.forceCrc = true;
    rs->setFaults(f);
    UdpSocket third;
    // A connect header by hand: peer ID FF FF for a client without one, no flags, one command,
    // then time and challenge.
    Bytes dg{0xFF, 0xFF, 0x00, 0x01};
    be32(dg, 1);
    be32(dg, 0x77777777);
    ASSERT_TRUE(third.sendTo(rs.port(), dg + connectCommand()));
    auto a = third.receive(WAIT_MS);
    auto b = third.receive(WAIT_MS);
    ASSERT_TRUE(a && b);
    // The client sent no CRC, so the flag in the answer comes from forceCrc alone.
    EXPECT_EQ((*a)[2], 0xCC);
    // Equal byte for byte, including the sent time: a copy on the wire, not a resend by the
    // service.
    EXPECT_EQ(*a, *b);
}

TEST(RsUdp, FaultSwitchesOnTheWire)
{
    // Each switch's effect as a client sees it, after a normal handshake.
    Bytes data(2500, 0x11);
    // More than 2312 bytes, so both the request and its echo need three fragments of at most 1156.
    Bytes const big = opWithBytes(40, data);
    struct Case
    {
        char const* name;
        RS::Faults faults;
        // Called after the handshake, with the row's faults already switched on.
        std::function<void(RawClient&, RS::RoomService&)> check;
    };
    RS::Faults reverse;
    reverse.reverseFragments = true;
    RS::Faults offset;
    offset.badFragmentOffset = true;
    RS::Faults garbage;
    garbage.trailingGarbage = true;
    RS::Faults crc;
    crc.forceCrc = true;
    crc.corruptCrc = true;
    RS::Faults dropEvery;
    dropEvery.dropOutgoingEvery = 2;
    // Sends the large operation as fragments 2, 3 and 4 of channel 0, following the init. The
    // fragments themselves are correct, so any oddity in the answer comes from the fault.
    auto sendBig = [&big](RawClient& c)
    {
        c.send(
            {fragment(0, 2, 2, 3, 0, static_cast<std::uint32_t>(big.size()), 0, Bytes(big.begin(), big.begin() + 1156)),
             fragment(0, 3, 2, 3, 1, static_cast<std::uint32_t>(big.size()), 1156,
                      Bytes(big.begin() + 1156, big.begin() + 2312))});
        c.send({fragment(0, 4, 2, 3, 2, static_cast<std::uint32_t>(big.size()), 2312,
                         Bytes(big.begin() + 2312, big.end()))});
    };
    Case const cases[] = {
        {"fragments last-first", reverse,
         [&](RawClient& c, RS::RoomService&)
         {
             sendBig(c);
             auto f = ofType(c.collect(hasType(8, 3)), 8);
             ASSERT_EQ(f.size(), 3u);
             EXPECT_EQ(f[0].number, 2u);
             EXPECT_EQ(f[2].number, 0u);
         }},
        {"fragment offset shifted", offset,
         [&](RawClient& c, RS::RoomService&)
         {
             sendBig(c);
             auto f = ofType(c.collect(hasType(8, 3)), 8);
             ASSERT_EQ(f.size(), 3u);
             // A correct second offset equals the length of the first piece; the fault adds one.
             EXPECT_EQ(f[1].offset, f[0].payload.size() + 1);
         }},
        {"trailing byte", garbage,
         [&](RawClient& c, RS::RoomService&)
         {
             c.send({reliable(0, 2, {0xF3, 0x02, 0x0A, 0x00})});
             // Read from the raw socket, because the parser refuses such a datagram and the test
             // needs its bytes.
             auto d = c.socket().receive(WAIT_MS);
             ASSERT_TRUE(d.has_value());
             Reply r;
             EXPECT_FALSE(parseReply(*d, r)); // one byte after the last command
             EXPECT_EQ(d->back(), 0x00);
         }},
        {"corrupt CRC", crc,
         [&](RawClient& c, RS::RoomService&)
         {
             c.send({reliable(0, 2, {0xF3, 0x02, 0x0A, 0x00})});
             auto d = c.socket().receive(WAIT_MS);
             ASSERT_TRUE(d.has_value());
             ASSERT_GE(d->size(), 16u);
             EXPECT_EQ((*d)[2], 0xCC);
             Bytes zeroed = *d;
             zeroed[12] = zeroed[13] = zeroed[14] = zeroed[15] = 0;
             // Computed the same way as a valid CRC, with the field zeroed, so a difference means
             // the sent value was spoilt.
             EXPECT_NE(crcOf(zeroed), rd32(*d, 12));
         }},
        {"every second datagram dropped", dropEvery,
         [&](RawClient& c, RS::RoomService& rs)
         {
             // Two ops, the second sent once the first is answered, so that each answer has a
             // datagram of its own (datagrams that arrive together are answered together): the
             // second answer is lost and comes again as a resend.
             c.send({reliable(0, 2, {0xF3, 0x02, 0x0A, 0x00})});
             auto first = ofType(c.collect(hasType(6), 5000), 6);
             c.send({reliable(0, 3, {0xF3, 0x02, 0x0B, 0x00})});
             // Waits for sequence 3 by number, since the first answer may be repeated and a count
             // of type 6 could be met without it.
             auto got = ofType(c.collect(
                                   [](auto const& v) {
                                       return std::any_of(v.begin(), v.end(),
                                                          [](Cmd const& x) { return x.type == 6 && x.seq == 3; });
                                   },
                                   5000),
                               6);
             // Both collections are merged, so the check does not depend on which of them an
             // answer or its resend fell into.
             std::set<std::uint32_t> seqs;
             for (auto const& g : first)
                 seqs.insert(g.seq);
             for (auto const& g : got)
                 seqs.insert(g.seq);
             EXPECT_EQ(seqs, (std::set<std::uint32_t>{2, 3}));
             // Proves that the loss really happened; without it both answers could have arrived at
             // the first attempt.
             EXPECT_GT(rs.counters().resends, 0u);
         }},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        InProcessRoomService rs(quietConfig());
        RawClient client(rs.port());
        client.handshake();
        // Set after the handshake, which would otherwise suffer from the fault itself.
        rs->setFaults(c.faults);
        c.check(client, rs.service());
    }

    // No init response, and a late key exchange answer.
    InProcessRoomService rs(quietConfig());
    RS::Faults f;
    f.noInitResponse = true;
    rs->setFaults(f);
    RawClient client(rs.port());
    // Connect and init are sent by hand, because handshake() expects the init response that this
    // fault withholds.
    client.send({connectCommand()});
    client.collect(hasType(3));
    client.send({reliable(0, 1, binaryInit())});
    auto none = client.collect([](auto const&) { return false; }, 300);
    EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](Cmd const& c) { return c.type == 6; }));
    f = {};
    f.keyExchangeDelayMs = 400;
    rs->setFaults(f);
    // Sequence 2 is accepted, so the init was processed although its response was withheld.
    client.send({reliable(0, 2, {0xF3, 0x06, 0x00, 0x01, 0x01, 0x43, 0x02, 0x01, 0xE4})});
    auto early = client.collect([](auto const&) { return false; }, 100);
    // After 100 ms of a 400 ms delay no answer may have come; the next wait then allows 3 s for
    // it.
    EXPECT_TRUE(ofType(early, 6).empty());
    EXPECT_EQ(ofType(client.collect(hasType(6), 3000), 6).size(), 1u);
}

TEST(RsUdp, KeyExchangeAndEncryptedOperations)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake();
    // Private key 2, public key 22^2 mod p = 01 E4: F3 06 00 01 01 43 02 01 E4 (protocol 18).
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x06, 0x00, 0x01, 0x01, 0x43, 0x02, 0x01, 0xE4})});
    auto got = ofType(client.collect(hasType(6)), 6);
    ASSERT_EQ(got.size(), 1u);
    Bytes const& m = got[0].payload;
    // F3 07 00 <rc 00 00> 08 01 01 43 <varint n> <server public key>
    ASSERT_GE(m.size(), 11u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 9), (Bytes{0xF3, 0x07, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01, 0x43}));
    std::size_t const n = m[9];
    // Below 0x80 a varint is a single byte, so m[9] is the whole length and the key starts at
    // offset 10.
    ASSERT_LT(n, 0x80u);
    ASSERT_EQ(m.size(), 10 + n);
    Bytes const serverPublic(m.begin() + 10, m.end());
    // The client's half of the exchange: its private key 2 and the server's public key give the
    // same key that the service derived from 01 E4.
    auto key = RS::Crypto::deriveKey({0x02}, serverPublic);
    ASSERT_TRUE(key.has_value());

    // An encrypted echo: F3 82 AES(0A 01 01 0B 05) -> F3 83 AES(0A 00 00 08 01 01 0B 05).
    Bytes req{0xF3, 0x82};
    // Only the operation body is encrypted; F3 82 stays readable, as the service needs it to know
    // that decryption is due.
    req = req + RS::Crypto::encrypt(*key, {0x0A, 0x01, 0x01, 0x0B, 0x05});
    client.send({reliable(0, client.nextSeq(0), req)});
    got = ofType(client.collect(hasType(6)), 6);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GE(got[0].payload.size(), 2u);
    // 0x83 is the response type 0x03 with the bit 0x80 set, as 0x82 is the request type 0x02 with
    // it.
    EXPECT_EQ(got[0].payload[1], 0x83);
    auto plain = RS::Crypto::decrypt(*key, Bytes(got[0].payload.begin() + 2, got[0].payload.end()));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, (Bytes{0x0A, 0x00, 0x00, 0x08, 0x01, 0x01, 0x0B, 0x05}));
    auto cap = rs->captured();
    // The key exchange is captured as well, so the encrypted operation is the second entry.
    ASSERT_EQ(cap.size(), 2u);
    EXPECT_TRUE(cap[1].encrypted);

    // Bad padding is dropped with a log line, not dispatched.
    Bytes const c = RS::Crypto::encrypt(*key, Bytes(16, 0));
    Bytes bad{0xF3, 0x82};
    bad.insert(bad.end(), c.begin(), c.begin() + 16);
    client.send({reliable(0, client.nextSeq(0), bad)});
    EXPECT_TRUE(rs->waitForLog("invalid padding", WAIT_MS));
    // Still the two requests from before.
    EXPECT_EQ(rs->captured().size(), 2u);
}

TEST(RsUdp, KeyExchangeInProtocolSixteen)
{
    InProcessRoomService rs(quietConfig());
    RawClient client(rs.port());
    client.handshake(binaryInit(6));
    // F3 06 00 <count 00 01> 01 78 <BE32 2> 01 E4
    client.send({reliable(0, client.nextSeq(0), {0xF3, 0x06, 0x00, 0x00, 0x01, 0x01, 0x78, 0, 0, 0, 2, 0x01, 0xE4})});
    auto got = ofType(client.collect(hasType(6)), 6);
    ASSERT_EQ(got.size(), 1u);
    Bytes const& m = got[0].payload;
    // F3 07 00 <rc 00 00> 2A <count 00 01> 01 78 <BE32 n> <key>
    ASSERT_GE(m.size(), 14u);
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 10), (Bytes{0xF3, 0x07, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x01, 0x01, 0x78}));
    // The key length is a four-byte big-endian number at offset 10, so the key itself starts at
    // 14.
    std::uint32_t const n = rd32(m, 10);
    ASSERT_EQ(m.size(), 14u + n);
    auto key = RS::Crypto::deriveKey({0x02}, Bytes(m.begin() + 14, m.end()));
    ASSERT_TRUE(key.has_value());
    // An encrypted protocol-16 echo comes back encrypted.
    Bytes req{0xF3, 0x82};
    req = req + RS::Crypto::encrypt(*key, {0x0A, 0x00, 0x00});
    client.send({reliable(0, client.nextSeq(0), req)});
    got = ofType(client.collect(hasType(6)), 6);
    ASSERT_EQ(got.size(), 1u);
    auto plain = RS::Crypto::decrypt(*key, Bytes(got[0].payload.begin() + 2, got[0].payload.end()));
    ASSERT_TRUE(plain.has_value());
    // Operation 10, return code 0, null as 0x2A and a two-byte count of zero: the session's
    // protocol also applies inside the encryption.
    EXPECT_EQ(*plain, (Bytes{0x0A, 0x00, 0x00, 0x2A, 0x00, 0x00}));
}

TEST(RsUdp, KeyExchangeRefusals)
{
    struct Case
    {
        char const* name;
        RS::Faults faults;
        Bytes request;
        Bytes expectedStart; // the internal response up to its parameters
    };
    // The return code is little-endian on the wire, so 5 is expected as 05 00. The 07 after it
    // starts a string, where a success has 08 for null.
    RS::Faults refuse;
    refuse.keyExchangeReturnCode = 5;
    RS::Faults noKey;
    noKey.keyExchangeWithoutKey = true;
    // The valid request of the two fault rows. The degenerate row sends public key 1 instead: any
    // power of 1 is 1, so the shared secret would be known to everyone. It is answered with -1, FF
    // FF.
    Bytes const good{0xF3, 0x06, 0x00, 0x01, 0x01, 0x43, 0x02, 0x01, 0xE4};
    Case const cases[] = {
        {"return code", refuse, good, {0xF3, 0x07, 0x00, 0x05, 0x00, 0x07}},
        {"no key", noKey, good, {0xF3, 0x07, 0x00, 0x00, 0x00, 0x08, 0x00}},
        {"degenerate client key",
         {},
         {0xF3, 0x06, 0x00, 0x01, 0x01, 0x43, 0x01, 0x01},
         {0xF3, 0x07, 0x00, 0xFF, 0xFF, 0x07}},
    };
    for (auto const& c : cases)
    {
        InProcessRoomService rs(quietConfig());
        rs->setFaults(c.faults);
        RawClient client(rs.port());
        client.handshake();
        client.send({reliable(0, client.nextSeq(0), c.request)});
        auto got = ofType(client.collect(hasType(6)), 6);
        ASSERT_EQ(got.size(), 1u) << c.name;
        ASSERT_GE(got[0].payload.size(), c.expectedStart.size()) << c.name;
        // Just the beginning is compared, because the text after 07 is not fixed by the table.
        EXPECT_EQ(
            Bytes(got[0].payload.begin(), got[0].payload.begin() + static_cast<std::ptrdiff_t>(c.expectedStart.size())),
            c.expectedStart)
            << c.name;
    }
}

TEST(RsUdp, TextInitCarriesCustomData)
{
    InProcessRoomService rs(quietConfig());
    // Content-Length is 4, the size of the body appended below: 07 02 't' 'k', a protocol 18
    // string of two characters.
    std::string const head = "POST /?init=&app=demo&clientversion=6.0.4.0&protocol=GpBinaryV18&sid=21 HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\nContent-Length: 4\r\n\r\n";
    Bytes init(head.begin(), head.end());
    init = init + Bytes{0x07, 0x02, 't', 'k'};
    RawClient client(rs.port());
    std::uint16_t const id = client.handshake(init);
    std::promise<std::pair<std::string, Bytes>> seen;
    // The callback runs on the service's thread, so it copies the two values into a promise
    // instead of handing out the session.
    rs->withSession(id, [&seen](RS::Session& s) { seen.set_value({s.init().appID, s.init().customData}); });
    auto f = seen.get_future();
    // Waits at most 2 s, so a callback that is not run fails the test instead of blocking it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto const v = f.get();
    EXPECT_EQ(v.first, "demo");
    EXPECT_EQ(v.second, (Bytes{0x07, 0x02, 't', 'k'}));
}

TEST(RsUdp, ChildProcessReportsItsPortAndServes)
{
    Kestro::Testkit::RoomServiceProcess child;
    ASSERT_TRUE(child.start(Kestro::Testkit::roomServiceExecutable(), 20)) << child.error();
    EXPECT_NE(child.port(), 0);
    RawClient client(child.port());
    // A real ID shows that the child completed the whole handshake, not merely that it opened a
    // port.
    EXPECT_NE(client.handshake(), 0xFFFF);
    EXPECT_TRUE(child.alive());
    child.stop();
    EXPECT_FALSE(child.alive());
}

TEST(RsUdp, ServiceStopsByItselfAfterItsLifetime)
{
    RS::Config c;
    c.lifetimeMs = 200;
    // Used directly, without the in-process wrapper, since the end of the service itself is under
    // test.
    RS::RoomService rs(c);
    ASSERT_TRUE(rs.start());
    // Polls for up to 2 s, ten times the lifetime, and leaves as soon as the service has stopped.
    for (int i = 0; i < 200 && rs.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(rs.running());
}
