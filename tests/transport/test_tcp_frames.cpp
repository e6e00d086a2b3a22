// The TCP de-framer and the stream peer's framing, checked against bytes written by hand from the
// frame table: FB, BE32 length of the whole frame (header included), 00 01 from the client, the
// message; pings F0 + BE32 client time, replies F0 + BE32 server time + BE32 client time.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "tests/testkit/TestClock.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TConnect.h"
#include "transport/Internal/TPeer.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "tests/testkit/PeerStubs.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;
using Kestro::Testkit::TestClock;
using Bytes = std::vector<unsigned char>;

namespace
{
    using Kestro::Testkit::freePeerData;
    using Kestro::Testkit::NullConnectListener;

    // Hands out the scripted stream in the given read sizes; then "would block", or "closed".
    struct Script
    {
        // The pieces should add up to the stream size: once they run out, any bytes left over are
        // never served and the reader answers 32 for good.
        Bytes stream;
        std::deque<std::size_t> pieces; // bytes that arrive before each would-block
        std::size_t pos = 0;
        std::size_t available = 0;
        bool closeAtEnd = false;

        // Follows the reader contract the transport expects: 0 with the byte count in got, 32 for
        // would-block, 540 for a closed connection. On 32 and 540 got is left untouched.
        static int read(void* ctx, unsigned char* buffer, int wanted, int* got)
        {
            auto& s = *static_cast<Script*>(ctx);
            // A piece becomes readable only through a call that itself returns 32, so even the
            // first piece is preceded by a would-block. With pieces {7, 2} the answers run 32, 7
            // bytes, 32, 2 bytes, 32, provided the caller asks for enough each time.
            if (s.available == 0 && !s.pieces.empty())
            {
                s.available = s.pieces.front();
                s.pieces.pop_front();
                return 32; // one would-block between pieces
            }
            // The close is reported only after the last scripted byte has been read, so the
            // de-framer sees every byte first.
            if (s.available == 0)
                return (s.closeAtEnd && s.pos == s.stream.size()) ? 540 : 32;
            // The caller may ask for less than has arrived, for example just a header. The rest
            // stays in available and is served by the next call without a would-block.
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), s.available);
            std::memcpy(buffer, s.stream.data() + s.pos, n);
            s.pos += n;
            s.available -= n;
            *got = static_cast<int>(n);
            return 0;
        }
    };

    struct Delivery
    {
        // The code recvBuffer returned: 0 for a complete unit, -1 for a protocol error, 540 for a
        // close.
        int result;
        Bytes bytes;
    };

    // Drives recvBuffer as SocketConnect::service does, over several service rounds.
    std::vector<Delivery> drain(TConnect& t, Script& s, int rounds = 400)
    {
        std::vector<Delivery> out;
        // The round limit keeps a de-framer that never finishes from hanging the test; each
        // scripted piece uses up a round through its would-block.
        for (int r = 0; r < rounds; ++r)
        {
            // One round keeps calling until a nonzero result, so several units that arrived
            // together come out of the same round.
            for (;;)
            {
                Quarnel::Common::Helpers::SharedPointer<unsigned char[]> buffer;
                int size = 0;
                int result = t.recvBuffer(buffer, &size);
                // A would-block is not recorded, nor is a result of 0 with size 0, which is how an
                // empty frame stays out of the list. An error without a buffer is stored with
                // empty bytes.
                if ((result == 0 && size > 0) || result == -1 || result == 540)
                    out.push_back({result, Bytes(buffer.get(), buffer.get() + (buffer ? size : 0))});
                if (result != 0)
                    break;
            }
            // Stops early once everything scripted has been read. With closeAtEnd the rounds go
            // on, because the 540 may only show up on a later read.
            if (s.pos == s.stream.size() && s.pieces.empty() && !s.closeAtEnd)
                break;
        }
        return out;
    }

    // The transport keeps the address of script as its reader context, so the two have to stay
    // together and a Fixture must not be copied.
    struct Fixture
    {
        NullConnectListener listener;
        VersionInfo version{21, 1};
        TConnect* transport = allocate<TConnect>(listener, version, false);
        Script script;
        Fixture() { transport->setReaderForTests(&Script::read, &script); }
        // The destructor body runs before the members are destroyed, so listener and script still
        // exist while the transport is released.
        ~Fixture() { transport->release(); }
    };

    // Builds a client frame around a message. The length counts the 7 header bytes too: a 2-byte
    // message gives 9, written as 00 00 00 09.
    Bytes frame(Bytes const& message)
    {
        Bytes f = {0xFB, 0, 0, 0, 0, 0x00, 0x01};
        std::uint32_t n = static_cast<std::uint32_t>(message.size() + 7);
        f[1] = static_cast<unsigned char>(n >> 24);
        f[2] = static_cast<unsigned char>(n >> 16);
        f[3] = static_cast<unsigned char>(n >> 8);
        f[4] = static_cast<unsigned char>(n);
        f.insert(f.end(), message.begin(), message.end());
        return f;
    }
} // namespace

TEST(TcpDeframer, FrameSplitAtEveryByteBoundaryIsDeliveredOnceWithoutHeader)
{
    // An event message of 12 bytes in a frame of 19 (0x13).
    Bytes const stream = {0xFB, 0x00, 0x00, 0x00, 0x13, 0x00, 0x01, 0xF3, 0x04, 0x07,
                          0x00, 0x01, 0x01, 0x69, 0x00, 0x00, 0x00, 0x2A, 0xFF};
    // Delivery strips the 7 header bytes, which leaves 19 - 7 = 12.
    Bytes const message(stream.begin() + 7, stream.end());
    // Cuts 1 to 6 fall inside the header, 7 exactly between header and body, and 8 to 18 inside
    // the body. Each cut gets a new transport, so no half-read state carries over.
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
    {
        Fixture f;
        f.script.stream = stream;
        f.script.pieces = {cut, stream.size() - cut};
        auto got = drain(*f.transport, f.script);
        ASSERT_EQ(got.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(got[0].result, 0);
        EXPECT_EQ(got[0].bytes, message) << "cut at " << cut;
    }
}

TEST(TcpDeframer, ByteByByteStreamOfFramesAndPingRepliesKeepsOrder)
{
    // Server time 0x1000, client time 0x000F4240. A ping reply has no FB header and no length
    // field; it is always 9 bytes and is delivered whole, including the F0.
    Bytes const ping = {0xF0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x0F, 0x42, 0x40};
    Bytes stream = frame({0xF3, 0x01});
    stream.insert(stream.end(), ping.begin(), ping.end());
    Bytes const second = frame({0xF3, 0x09, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x11, 0x22, 0x33});
    stream.insert(stream.end(), second.begin(), second.end());
    Fixture f;
    f.script.stream = stream;
    // The stream is 9 + 9 + 17 = 35 bytes, so 35 pieces of one byte, and the de-framer has to
    // resume after every one of them.
    for (std::size_t i = 0; i < stream.size(); ++i)
        f.script.pieces.push_back(1);
    auto got = drain(*f.transport, f.script, 2000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, (Bytes{0xF3, 0x01}));
    EXPECT_EQ(got[1].bytes, ping);
    EXPECT_EQ(got[2].bytes, Bytes(second.begin() + 7, second.end()));
}

TEST(TcpDeframer, TwoFramesInOneSegmentComeFromTwoCallsOfOneRound)
{
    Bytes stream = frame({0xF3, 0x01});
    Bytes const b = frame({0xF3, 0x09, 0x05});
    stream.insert(stream.end(), b.begin(), b.end());
    Fixture f;
    f.script.stream = stream;
    f.script.pieces = {stream.size()};
    // The first round is spent on the would-block that releases the piece. Both frames therefore
    // have to come out of the second round, one per recvBuffer call.
    auto got = drain(*f.transport, f.script, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{0xF3, 0x01}));
    EXPECT_EQ(got[1].bytes, (Bytes{0xF3, 0x09, 0x05}));
}

TEST(TcpDeframer, PingReplyInPieces)
{
    Bytes const ping = {0xF0, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x02, 0x03};
    // Seven bytes would complete a frame header but leave a ping reply two short, so {7, 2} and
    // {3, 4, 2} pause exactly there. {8, 1} stops inside the last two bytes and {9} has no split.
    for (auto const& pieces : std::vector<std::deque<std::size_t>>{{7, 2}, {3, 4, 2}, {8, 1}, {9}})
    {
        Fixture f;
        f.script.stream = ping;
        f.script.pieces = pieces;
        auto got = drain(*f.transport, f.script);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, ping);
    }
}

TEST(TcpDeframer, BadLengthsAreProtocolErrors)
{
    struct Case
    {
        Bytes header;
        unsigned int cap;
        int expected;
        std::size_t deliveries;
    };
    // The length must be at least 7, the header itself, and at most the cap. 0x108 is refused
    // under a cap of 0x107, while a length of exactly 7 is valid and simply carries no message.
    std::vector<Case> const cases = {
        {{0xFB, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}, TConnect::DEFAULT_MAX_FRAME_LENGTH, -1, 1}, // below the header
        {{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, TConnect::DEFAULT_MAX_FRAME_LENGTH, -1, 1}, // 4 GiB
        {{0xFB, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00}, 0x107, -1, 1},                              // cap + 1
        {{0xFB, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}, TConnect::DEFAULT_MAX_FRAME_LENGTH, 0, 0},  // empty frame
    };
    for (auto const& c : cases)
    {
        Fixture f;
        f.transport->setMaxFrameLength(c.cap);
        f.script.stream = c.header;
        f.script.pieces = {c.header.size()};
        // drain stops after the round that used up the header, so a rejected length is recorded
        // once.
        auto got = drain(*f.transport, f.script, 3);
        ASSERT_EQ(got.size(), c.deliveries);
        // The empty frame yields no delivery, so got[0] exists only for the rejected rows.
        if (c.deliveries)
        {
            EXPECT_EQ(got[0].result, c.expected);
            EXPECT_TRUE(got[0].bytes.empty());
        }
    }
}

TEST(TcpDeframer, FrameAtTheCapIsReadAndTheNextFrameFollows)
{
    // 249 message bytes plus the header make 256, exactly the cap, which shows that the limit is
    // inclusive.
    Bytes message(0x100 - 7, 0x5A);
    message[0] = 0xF3;
    Bytes stream = frame(message);
    Bytes const next = frame({0xF3, 0x01});
    stream.insert(stream.end(), next.begin(), next.end());
    Fixture f;
    f.transport->setMaxFrameLength(0x100);
    f.script.stream = stream;
    // The stream is 256 + 9 = 265 bytes, so the last piece has 65: the final 56 of the first frame
    // and all 9 of the next. Reading past the first body would damage the second frame.
    f.script.pieces = {100, 100, stream.size() - 200};
    auto got = drain(*f.transport, f.script);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, message);
    EXPECT_EQ(got[1].bytes, (Bytes{0xF3, 0x01}));
}

TEST(TcpDeframer, ProcessWideDefaultLimitAppliesToNewTransports)
{
    EXPECT_EQ(TConnect::getDefaultMaxFrameLength(), TConnect::DEFAULT_MAX_FRAME_LENGTH);
    // The default is shared by the whole process and is copied into a transport when it is built.
    // It is put back right after the Fixture exists, so later tests see the usual limit while this
    // transport keeps 64.
    TConnect::setDefaultMaxFrameLength(64);
    Fixture f;
    TConnect::setDefaultMaxFrameLength(TConnect::DEFAULT_MAX_FRAME_LENGTH);
    EXPECT_EQ(f.transport->getMaxFrameLength(), 64u);
    // Length 0x41 is 65, one above the limit of 64.
    f.script.stream = {0xFB, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00};
    f.script.pieces = {7};
    auto got = drain(*f.transport, f.script, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, -1);
}

TEST(TcpDeframer, CloseInsideABodyReportsTheCloseAndNothingPartial)
{
    // The length 0x10 promises 9 message bytes but only 3 arrive before the close.
    Bytes const stream = {0xFB, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0xF3, 0x09, 0x01};
    Fixture f;
    f.script.stream = stream;
    f.script.pieces = {stream.size()};
    f.script.closeAtEnd = true;
    auto got = drain(*f.transport, f.script, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 540);
    EXPECT_TRUE(got[0].bytes.empty());
}

TEST(TcpSendBuffer, KeepsTheUnsentTailInOrder)
{
    TSendBuffer buffer;
    unsigned char const a[] = {1, 2, 3, 4, 5};
    unsigned char const b[] = {6, 7};
    buffer.addElements(a, 5);
    buffer.addElements(b, 2);
    ASSERT_EQ(buffer.getSize(), 7u);
    // Bytes leave from the front, even across the two added blocks: dropping 1, 2, 3 leaves 4, 5
    // of the first and 6, 7 of the second.
    buffer.removeElements(3);
    ASSERT_EQ(buffer.getSize(), 4u);
    EXPECT_EQ(Bytes(buffer.getCArray(), buffer.getCArray() + 4), (Bytes{4, 5, 6, 7}));
    // The copy has its own storage, since it still holds 4 bytes after the original is emptied,
    // and the caller has to deallocate it.
    auto* copy = buffer.copy();
    buffer.removeElements(4);
    EXPECT_EQ(buffer.getSize(), 0u);
    EXPECT_EQ(buffer.getCArray(), nullptr);
    buffer.removeElements(1); // an empty buffer is left alone
    EXPECT_EQ(copy->getSize(), 4u);
    deallocate(copy);
}

namespace
{
    class RecordingListener : public TarvexListener
    {
    public:
        void debugReturn(int, Quarnel::Common::JString const& text) override
        {
            lines.push_back(text.UTF8Representation().cstr());
        }
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const&) override {}
        // The bytes are copied during the callback, so the record does not depend on how long the
        // peer keeps its buffer.
        void onRawMessage(unsigned char* data, int size) override { raw.emplace_back(data, data + size); }

        bool logged(std::string const& part) const
        {
            // Matches any part of a line, so the tests need not know the text the logger or the
            // peer puts around the message.
            for (auto const& l : lines)
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        }

        std::vector<int> statuses;
        std::vector<std::string> lines;
        std::vector<Bytes> raw;
    };

    // Members are built in declaration order: data takes the listener, and the peer takes data and
    // the logger.
    struct PeerFixture
    {
        RecordingListener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::WARNINGS};
        Quarnel::Common::Helpers::SharedPointer<PeerData> data{allocate<PeerData>(listener, 1, false), &freePeerData};
        TPeer* peer;
        PeerFixture()
        {
            logger.setListener(listener);
            peer = allocate<TPeer>(data, logger, 1);
            // With the test clock as time source, round trips and offsets have exact values
            // instead of depending on the machine.
            peer->setTimeSource(TestClock::source());
        }
        // Releases the peer while the data, logger and listener it was given still exist.
        ~PeerFixture() { peer->release(); }
    };
} // namespace

TEST(TcpPeerFraming, SendWritesLengthAndClientBytesIntoTheTemplate)
{
    PeerFixture f;
    EXPECT_EQ(Bytes(TPeer::mTcpHeader, TPeer::mTcpHeader + 7), (Bytes{0xFB, 0, 0, 0, 0, 0, 0}));
    // An operation request, code 5, no parameters, protocol 18: F3 02 05 00.
    Bytes framed = {0xFB, 0, 0, 0, 0, 0, 0, 0xF3, 0x02, 0x05, 0x00};
    // send fills the header in place, in the caller's array: the total of 11 as 00 00 00 0B, then
    // 00 01. The message bytes are not touched.
    f.peer->send(6, framed.data(), static_cast<unsigned int>(framed.size()), 3);
    EXPECT_EQ(framed, (Bytes{0xFB, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0xF3, 0x02, 0x05, 0x00}));
    EXPECT_EQ(f.peer->getQueuedOutgoingCommands(), 1);
    // Null data or a zero size queues nothing, so the count stays at 1.
    f.peer->send(6, nullptr, 5, 0);
    f.peer->send(6, framed.data(), 0, 0);
    EXPECT_EQ(f.peer->getQueuedOutgoingCommands(), 1);
}

TEST(TcpPeerFraming, PingPayloadOfTheRegionPing)
{
    PeerFixture f;
    Bytes expected(12, 0x7D);
    expected.push_back(0x00);
    auto bytes = f.peer->generatePingBytes();
    EXPECT_EQ(Bytes(bytes.getCArray(), bytes.getCArray() + bytes.getSize()), expected);
}

TEST(TcpPeerFraming, HundredthQueuedMessageWarnsOnce)
{
    PeerFixture f;
    Bytes framed = {0xFB, 0, 0, 0, 0, 0, 0, 0xF3, 0x02, 0x05, 0x00};
    // Goes one past the hundredth message. Comparing the whole status list fails on a missing
    // warning and on a second one alike.
    for (int i = 0; i < 101; ++i)
        f.peer->send(6, framed.data(), static_cast<unsigned int>(framed.size()), 0);
    EXPECT_EQ(f.listener.statuses, (std::vector<int>{StatusCode::QUEUE_OUTGOING_RELIABLE_WARNING}));
}

TEST(TcpPeerReceive, PingReplySetsRoundTripAndTheOffsetOnlyOnce)
{
    PeerFixture f;
    TestClock::set(1000000);
    // Client time 999900 (0x000F41DC), server time 5000 (0x1388): sample 100.
    Bytes reply = {0xF0, 0x00, 0x00, 0x13, 0x88, 0x00, 0x0F, 0x41, 0xDC};
    f.peer->onReceiveData(reply.data(), 9, 0);
    EXPECT_EQ(f.peer->getRoundTripTime(), 100);
    EXPECT_TRUE(f.peer->getServerTimeOffsetIsAvailable());
    // The server clock is estimated as its time in the reply plus half the round trip: 5000 + 50 -
    // 1000000 = -994950.
    EXPECT_EQ(f.peer->getServerTimeOffset(), 5000 + 50 - 1000000);
    int offset = f.peer->getServerTimeOffset();
    // A later reply with another server time leaves the offset alone.
    TestClock::advance(40);
    // Server time 0x2710 is 10000 and client time 0x000F4240 is 1000000, a sample of 40 at clock
    // 1000040. Recomputing would give a clearly different offset.
    Bytes later = {0xF0, 0x00, 0x00, 0x27, 0x10, 0x00, 0x0F, 0x42, 0x40};
    f.peer->onReceiveData(later.data(), 9, 0);
    EXPECT_EQ(f.peer->getServerTimeOffset(), offset);
}

TEST(TcpPeerReceive, MalformedStreamUnitsAreLoggedAndDropped)
{
    PeerFixture f;
    Bytes shortPing = {0xF0, 0x00, 0x00};
    f.peer->onReceiveData(shortPing.data(), 3, 0);
    EXPECT_TRUE(f.listener.logged("ping message too short: 3"));
    Bytes other = {0x42, 0x01};
    f.peer->onReceiveData(other.data(), 2, 0);
    EXPECT_TRUE(f.listener.logged("Magic number should be 0xF0 or 0xF3, but it is: 0x42"));
    // A malformed unit is only logged: it is neither queued nor reported as a status.
    EXPECT_EQ(f.peer->getQueuedIncomingCommands(), 0);
    EXPECT_TRUE(f.listener.statuses.empty());
}

TEST(TcpPeerReceive, StatisticsOfMessagesAndPingReplies)
{
    PeerFixture f;
    // Counting has to be switched on before the first message arrives.
    f.data->setTrafficStatsEnabled(true);
    Bytes message = {0xF3, 0x09, 1, 2, 3};
    f.peer->onReceiveData(message.data(), 5, 0);
    // This is a reference to the live counters, so the checks after the ping reply see the new
    // values without fetching it again.
    auto const& in = f.peer->getTrafficStatsIncoming();
    EXPECT_EQ(in.getTotalPacketCount(), 1u);
    EXPECT_EQ(in.getTotalCommandsInPackets(), 1u);
    EXPECT_EQ(in.getReliableCommandBytes(), 5u);
    Bytes reply = {0xF0, 0, 0, 0, 1, 0, 0, 0, 1};
    f.peer->onReceiveData(reply.data(), 9, 0);
    EXPECT_EQ(in.getTotalPacketCount(), 2u);
    // A ping reply counts as reliable bytes as well as control bytes: 5 + 9 = 14 here, and 9 of
    // control.
    EXPECT_EQ(in.getReliableCommandBytes(), 14u);
    EXPECT_EQ(in.getControlCommandCount(), 1u);
    EXPECT_EQ(in.getControlCommandBytes(), 9u);
    // Only the message waits in the queue; the ping reply is handled at once on receipt.
    EXPECT_EQ(f.peer->getQueuedIncomingCommands(), 1);
}

TEST(TcpPeerReceive, DispatchHandsQueuedMessagesToTheMessageLayerInOrder)
{
    PeerFixture f;
    Bytes a = {0xF3, 0x09, 0x01};
    Bytes b = {0xF3, 0x09, 0x02, 0x03};
    f.peer->onReceiveData(a.data(), 3, 0);
    f.peer->onReceiveData(b.data(), 4, 0);
    // Each call dispatches one message and returns true; false means the queue was empty.
    EXPECT_TRUE(f.peer->dispatchIncomingCommands());
    // The size covers the whole message including F3 09, whereas the raw callback below gets only
    // what follows those two bytes.
    EXPECT_EQ(f.peer->getByteCountCurrentDispatch(), 3);
    EXPECT_TRUE(f.peer->dispatchIncomingCommands());
    EXPECT_FALSE(f.peer->dispatchIncomingCommands());
    ASSERT_EQ(f.listener.raw.size(), 2u);
    EXPECT_EQ(f.listener.raw[0], (Bytes{0x01}));
    EXPECT_EQ(f.listener.raw[1], (Bytes{0x02, 0x03}));
}

TEST(TcpPeerReceive, FetchServerTimestampWhileDisconnectedReportsSendError)
{
    PeerFixture f;
    f.peer->fetchServerTimestamp();
    EXPECT_EQ(f.listener.statuses, (std::vector<int>{StatusCode::SEND_ERROR}));
    EXPECT_TRUE(f.listener.logged("called in a disconnected state."));
}
