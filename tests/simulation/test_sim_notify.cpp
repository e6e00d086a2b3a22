// The Notify transport on its own, through a platform whose clock and wire the tests hold.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "SimTestSupport.h"
#include "simulation/Notify.h"
#include "tests/vectors/SimWireVectors.h"

using namespace KestroCore;
using namespace KestroCore::Notify;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct TestPlatform : Platform {
    double now = 0;
    bool stopped = false;
    std::vector<Bytes> sent;
    std::vector<std::pair<std::uint8_t, Bytes>> received, delivered, lost;
    double ElapsedSeconds() override { return now; }
    bool Stopped() override { return stopped; }
    void Send(Connection&, ByteView d) override { sent.emplace_back(d.begin(), d.end()); }
    void Recv(Connection&, Channel& ch, ByteView m) override { received.emplace_back(ch.Id(), Bytes(m.begin(), m.end())); }
    void Lost(Connection&, Channel& ch, std::unique_ptr<ObjectPacketEnvelope>, ByteBuffer p) override {
        lost.emplace_back(ch.Id(), Bytes(p.Data(), p.Data() + p.Length()));
    }
    void Delivered(Connection&, Channel& ch, std::unique_ptr<ObjectPacketEnvelope>, ByteBuffer p) override {
        delivered.emplace_back(ch.Id(), Bytes(p.Data(), p.Data() + p.Length()));
    }
};

ByteBuffer Msg(std::size_t n, std::uint8_t seed = 1) {
    ByteBuffer b(n);
    for (std::size_t i = 0; i < n; ++i) b.Data()[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

FragmentHeader HeaderOf(Bytes const& d) { return FragmentHeader::Read(d.data()); }

Bytes Datagram(FragmentHeader h, Bytes payload = {}) {
    Bytes d(HeaderSize);
    h.Write(d.data());
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

ReceiveStatus Feed(Connection& c, Bytes const& d) { return c.Receive(ByteView(d.data(), d.size())); }

}  // namespace

TEST(SimNotify, HeaderLayoutAndFirstAckOnly) {
    TestPlatform p;
    Connection c(p);
    c.Send();
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0], simvectors::FirstAckOnly);
    c.Send();
    EXPECT_EQ(HeaderOf(p.sent[1]).sequence, 2);

    auto const& f = simvectors::HeaderFields;
    FragmentHeader h;
    h.kind = f.kind;
    h.version = f.version;
    h.channel = f.channel;
    h.reliable = f.reliable;
    h.sequence = f.sequence;
    h.ack = f.ack;
    h.ackMask = f.ackMask;
    h.group = f.group;
    h.fragment = f.fragment;
    EXPECT_EQ(Datagram(h), simvectors::HeaderWire);
    FragmentHeader back = HeaderOf(simvectors::HeaderWire);
    EXPECT_EQ(back.ackMask, f.ackMask);
    EXPECT_EQ(back.group, f.group);
    EXPECT_EQ(back.fragment, f.fragment);
}

TEST(SimNotify, FragmentEdges) {
    struct Case {
        std::size_t length;
        bool accepted;
        std::size_t fragments;
        std::size_t lastBytes;
    } cases[] = {
        {1, true, 1, 1},
        {1112, true, 1, 1112},
        {1113, true, 2, 1},
        {1138688, true, 1024, 1112},
        {1138689, false, 0, 0},
    };
    for (auto& cs : cases) {
        simtest::LogCapture log;
        TestPlatform p;
        Connection c(p);
        EXPECT_EQ(c.Queue(c.ReliableChannel(), Msg(cs.length)), cs.accepted) << cs.length;
        EXPECT_EQ(c.ReliableChannel().PendingCount(), cs.fragments);
        if (!cs.accepted) {
            EXPECT_EQ(log.At(LogLevel::Error),
                      std::vector<std::string>{"Notify::Connection::Queue rejected 1138689 bytes on channel 2: exceeds "
                                               "MAX_GROUP_PAYLOAD_BYTES (1138688 = 1024 fragments x 1112 bytes)"});
            continue;
        }
        // Drain it all (the in-flight window is larger than the largest message).
        while (c.SendChannel(c.ReliableChannel())) {
        }
        ASSERT_EQ(p.sent.size(), cs.fragments);
        for (std::size_t i = 0; i < cs.fragments; ++i) {
            auto h = HeaderOf(p.sent[i]);
            EXPECT_EQ(h.kind, i + 1 == cs.fragments ? 0x86 : 0x06);
            EXPECT_EQ(h.channel, 2);
            EXPECT_EQ(h.reliable, 1);
            EXPECT_EQ(h.group, 1u);
            EXPECT_EQ(h.fragment, i);
        }
        EXPECT_EQ(p.sent.back().size(), HeaderSize + cs.lastBytes);
    }
    TestPlatform p;
    Connection c(p);
    EXPECT_FALSE(c.Queue(c.StateChannel(), ByteBuffer()));
}

TEST(SimNotify, OnePendingStateMessage) {
    TestPlatform p;
    Connection c(p);
    EXPECT_TRUE(c.CanQueue(c.StateChannel()));
    EXPECT_TRUE(c.Queue(c.StateChannel(), Msg(3000)));  // three fragments
    EXPECT_FALSE(c.CanQueue(c.StateChannel()));
    EXPECT_FALSE(c.Queue(c.StateChannel(), Msg(10)));
    EXPECT_TRUE(c.Queue(c.ReliableChannel(), Msg(10)));
    EXPECT_TRUE(c.Queue(c.ReliableChannel(), Msg(10)));
    c.Send();  // two state fragments, the third still pending
    EXPECT_FALSE(c.Queue(c.StateChannel(), Msg(10)));
    c.Send();
    EXPECT_TRUE(c.Queue(c.StateChannel(), Msg(10)));
}

TEST(SimNotify, SendBudgetSplit) {
    // (state fragments queued, unreliable RPC fragments, reliable fragments) -> sent per channel.
    struct Case {
        std::size_t state, unrel, rel;
        int s, u, r;
        bool uncapped;
    } cases[] = {
        {2, 1, 10, 2, 1, 1, false}, {1, 1, 10, 1, 1, 2, false}, {0, 1, 10, 0, 1, 3, false},
        {0, 0, 10, 0, 0, 4, false}, {2, 0, 10, 2, 0, 2, false}, {5, 1, 10, 2, 1, 1, false},
        {5, 1, 10, 5, 1, 1, true},  {0, 0, 2, 0, 0, 2, false},
    };
    for (auto& cs : cases) {
        TestPlatform p;
        Connection c(p);
        c.SetGameUncapped(cs.uncapped);
        if (cs.state) c.Queue(c.StateChannel(), Msg(cs.state * FragmentSize));
        if (cs.unrel) c.Queue(c.UnreliableChannel(), Msg(cs.unrel * FragmentSize));
        for (std::size_t i = 0; i < cs.rel; ++i) c.Queue(c.ReliableChannel(), Msg(5));
        c.Send();
        int per[4] = {};
        for (auto& d : p.sent) ++per[HeaderOf(d).channel];
        EXPECT_EQ(per[1], cs.s) << cs.state << "/" << cs.unrel << "/" << cs.rel;
        EXPECT_EQ(per[3], cs.u);
        EXPECT_EQ(per[2], cs.r);
        EXPECT_EQ(per[0], 0);
        // Sequences run 1, 2, 3 ... across the channels in sending order.
        for (std::size_t i = 0; i < p.sent.size(); ++i) EXPECT_EQ(HeaderOf(p.sent[i]).sequence, i + 1);
    }
}

TEST(SimNotify, LossByMissingMaskBit) {
    // Four datagrams on one channel, sequences 1..4; the peer acks 4 with bit 3 (sequence 1) clear.
    for (std::uint8_t channel : {1, 2, 3}) {
        TestPlatform p;
        Connection c(p);
        Channel& ch = *c.FindChannel(channel);
        if (channel == 2) {
            for (int i = 0; i < 4; ++i) c.Queue(ch, Msg(5, static_cast<std::uint8_t>(i)));
        } else {
            c.Queue(ch, Msg(4 * FragmentSize));
        }
        while (c.SendChannel(ch)) {
        }
        ASSERT_EQ(p.sent.size(), 4u);
        FragmentHeader ack;
        ack.kind = KindAck;
        ack.sequence = 1;
        ack.ack = 4;
        ack.ackMask = 0b0111;
        EXPECT_EQ(Feed(c, Datagram(ack)), ReceiveStatus::Ok);
        c.Update();
        if (channel == 2) {
            // Messages 2..4 delivered; message 1 waits to be sent again, first in line.
            EXPECT_EQ(p.delivered.size(), 3u);
            EXPECT_TRUE(p.lost.empty());
            EXPECT_EQ(ch.ResendCount(), 1u);
            c.Send();
            ASSERT_EQ(p.sent.size(), 5u);
            auto h = HeaderOf(p.sent[4]);
            EXPECT_EQ(h.group, 1u);
            EXPECT_EQ(h.sequence, 5);
        } else {
            // The whole message is lost, once.
            EXPECT_TRUE(p.delivered.empty());
            ASSERT_EQ(p.lost.size(), 1u);
            EXPECT_EQ(p.lost[0].first, channel);
            EXPECT_EQ(p.lost[0].second.size(), 4 * FragmentSize);
            EXPECT_EQ(c.InFlightCount(), 0);
        }
    }
}

TEST(SimNotify, ReceiveWindowAndDuplicates) {
    struct Case {
        std::uint16_t sequence;
        ReceiveStatus status;
    } cases[] = {{1279, ReceiveStatus::Ok}, {1280, ReceiveStatus::Refused}, {static_cast<std::uint16_t>(-1279), ReceiveStatus::Ok},
                 {static_cast<std::uint16_t>(-1280), ReceiveStatus::Refused}};
    for (auto& cs : cases) {
        TestPlatform p;
        Connection c(p);
        FragmentHeader h;
        h.kind = KindAck;
        h.sequence = cs.sequence;
        EXPECT_EQ(Feed(c, Datagram(h)), cs.status) << cs.sequence;
    }
    TestPlatform p;
    Connection c(p);
    FragmentHeader h;
    h.kind = KindAck;
    h.sequence = 5;
    EXPECT_EQ(Feed(c, Datagram(h, {1})), ReceiveStatus::Refused);  // ack-only of the wrong size
    EXPECT_EQ(Feed(c, Datagram(h)), ReceiveStatus::Ok);
    EXPECT_EQ(c.LastReceivedSequence(), 5);
    EXPECT_EQ(c.ReceiveMask(), 1u);
    EXPECT_EQ(c.ValidMaskBits(), 5);
    h.sequence = 3;
    Feed(c, Datagram(h));
    EXPECT_EQ(c.ReceiveMask(), 0b101u);
    h.sequence = 80;
    Feed(c, Datagram(h));
    EXPECT_EQ(c.ReceiveMask(), 1u);
    EXPECT_EQ(c.ValidMaskBits(), 64);
    Bytes small(23, 0);
    EXPECT_EQ(Feed(c, small), ReceiveStatus::Ok);
    h.kind = KindData;
    h.channel = 4;
    h.sequence = 81;
    EXPECT_EQ(Feed(c, Datagram(h, {1})), ReceiveStatus::Refused);
}

TEST(SimNotify, UnknownKindsAndVersionsAreRefusedWhole) {
    struct Case {
        std::uint8_t kind, version;
        bool known;
    } cases[] = {{0x06, 1, true},  {0x86, 1, true},  {0x04, 1, true},  {0x05, 1, false}, {0x07, 1, false},
                 {0x84, 1, false}, {0x00, 1, false}, {0xFF, 1, false}, {0x06, 0, false}, {0x86, 2, false},
                 {0x04, 2, false}};
    for (auto& cs : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(cs.kind) << " version " << int(cs.version));
        TestPlatform p;
        Connection c(p);
        // One fragment in flight with sequence 1: an acknowledgement without its bit would lose it.
        ASSERT_TRUE(c.Queue(c.UnreliableChannel(), Msg(10)));
        c.Send();
        ASSERT_EQ(c.InFlightCount(), 1);
        simtest::LogCapture log;
        FragmentHeader h;
        h.kind = cs.kind;
        h.version = cs.version;
        h.channel = cs.kind == KindAck ? 0 : 3;
        h.sequence = 7;
        h.ack = 1;
        h.group = cs.kind == KindAck ? 0 : 1;
        Bytes d = Datagram(h, cs.kind == KindAck ? Bytes{} : Bytes{0x42});
        EXPECT_EQ(Feed(c, d), cs.known ? ReceiveStatus::Ok : ReceiveStatus::Refused);
        EXPECT_EQ(c.LastReceivedSequence(), cs.known ? 7 : 0);
        EXPECT_EQ(c.InFlightCount(), cs.known ? 0 : 1);
        EXPECT_EQ(c.UnknownFormatDatagrams(), cs.known ? 0u : 1u);
        c.Update();
        EXPECT_EQ(p.received.size(), cs.known && cs.kind == 0x86 ? 1u : 0u);
        if (!cs.known) {
            EXPECT_EQ(log.At(LogLevel::Error),
                      (std::vector<std::string>{"Notify::Connection: datagram of unknown kind " +
                                                std::to_string(cs.kind) + " version " + std::to_string(cs.version) +
                                                " refused (1 so far)"}));
            // A flood is counted in full and said every 1000th time.
            for (int i = 0; i < 1500; ++i) Feed(c, d);
            EXPECT_EQ(c.UnknownFormatDatagrams(), 1501u);
            EXPECT_EQ(log.At(LogLevel::Error).size(), 2u);
            EXPECT_EQ(c.UnreliableChannel().ReceivedCount(), 0u);
        }
    }
}

TEST(SimNotify, OrderingAndCompleteness) {
    TestPlatform p;
    Connection c(p);
    auto frag = [](std::uint8_t ch, std::uint16_t seq, std::uint32_t group, std::uint32_t index, bool last, Bytes b) {
        FragmentHeader h;
        h.kind = last ? 0x86 : 0x06;
        h.channel = ch;
        h.reliable = ch == 2;
        h.sequence = seq;
        h.group = group;
        h.fragment = index;
        return Datagram(h, std::move(b));
    };
    // Reliable: group 2 complete before group 1; group 1 in two fragments, the second first.
    Feed(c, frag(2, 1, 2, 0, true, {0x20}));
    Feed(c, frag(2, 2, 1, 1, true, {0x12}));
    c.Update();
    EXPECT_TRUE(p.received.empty());
    Feed(c, frag(2, 2, 1, 1, true, {0x12}));  // duplicate sequence: dropped
    Feed(c, frag(2, 3, 1, 0, false, {0x11}));
    c.Update();
    ASSERT_EQ(p.received.size(), 2u);
    EXPECT_EQ(p.received[0].second, (Bytes{0x11, 0x12}));
    EXPECT_EQ(p.received[1].second, (Bytes{0x20}));
    // An old reliable group is acknowledged but not delivered again.
    Feed(c, frag(2, 4, 1, 0, false, {0x11}));
    EXPECT_EQ(c.LastReceivedSequence(), 4);
    c.Update();
    EXPECT_EQ(p.received.size(), 2u);

    // Unreliable: a datagram older than the newest is dropped; a gap discards its group.
    Feed(c, frag(3, 10, 1, 0, true, {0x31}));
    Feed(c, frag(3, 9, 2, 0, true, {0x32}));
    Feed(c, frag(3, 11, 3, 0, false, {0x33}));
    Feed(c, frag(3, 12, 3, 2, true, {0x35}));
    Feed(c, frag(3, 13, 4, 0, true, {0x36}));
    c.Update();
    ASSERT_EQ(p.received.size(), 4u);
    EXPECT_EQ(p.received[2].second, (Bytes{0x31}));
    EXPECT_EQ(p.received[3].second, (Bytes{0x36}));

    // Nothing is delivered while the platform says stopped, and the line is written once.
    simtest::LogCapture log;
    p.stopped = true;
    Feed(c, frag(1, 14, 1, 0, true, {0x41}));
    c.Update();
    c.Update();
    EXPECT_EQ(p.received.size(), 4u);
    EXPECT_EQ(log.Count("KestroCore::Notify::Connection::DeliverChannel() stopped while iterating channels"), 1u);
    p.stopped = false;
    c.Update();
    EXPECT_EQ(p.received.size(), 5u);
}

TEST(SimNotify, ReceiveMemoryIsBounded) {
    TestPlatform p;
    Connection c(p);
    FragmentHeader h;
    h.channel = 2;
    h.reliable = 1;
    h.group = 1;
    // An index past the largest message, and a payload over the fragment size, are refused.
    h.sequence = 1;
    h.fragment = 1024;
    EXPECT_EQ(Feed(c, Datagram(h, {1})), ReceiveStatus::Refused);
    h.fragment = 0;
    EXPECT_EQ(Feed(c, Datagram(h, Bytes(FragmentSize + 1))), ReceiveStatus::Refused);
    // Group last+1 can hold at most 1024 distinct fragments; other groups stop at 1280 in all.
    std::uint16_t seq = 1;
    for (std::uint32_t i = 0; i < 1100; ++i) {
        h.sequence = seq++;
        h.fragment = i % 1024;
        Feed(c, Datagram(h, {1}));
    }
    EXPECT_EQ(c.ReliableChannel().ReceivedCount(), 1024u);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        h.sequence = seq++;
        h.group = 2 + i;
        h.fragment = 0;
        Feed(c, Datagram(h, {1}));
    }
    EXPECT_EQ(c.ReliableChannel().ReceivedCount(), 1280u);
    // Unreliable: refused at the cap.
    h.channel = 3;
    h.reliable = 0;
    for (std::uint32_t i = 0; i < 1300; ++i) {
        h.sequence = seq++;
        h.group = 1 + 2 * i;  // never completes: each is a first fragment without its last
        Feed(c, Datagram(h, {1}));
    }
    EXPECT_LE(c.UnreliableChannel().ReceivedCount(), 1280u);
}

// A peer floods the reliable channel with groups ahead that never become deliverable: the channel
// keeps those up to 1280 ahead (under its 1280 fragments, about 1.4 MB of storage), and the group
// it waits for still comes in and is delivered, with the held ones behind it in order.
TEST(SimNotify, ReliableFloodStopsAtItsBoundAndTheNextGroupStillArrives) {
    TestPlatform p;
    Connection c(p);
    FragmentHeader h;
    h.kind = 0x86;
    h.channel = 2;
    h.reliable = 1;
    std::uint16_t seq = 0;
    for (std::uint32_t g = 2; g <= 1280 + 300; ++g) {
        h.sequence = ++seq;
        h.group = g;
        Feed(c, Datagram(h, Bytes(FragmentSize, static_cast<std::uint8_t>(g))));
    }
    std::size_t const held = MaxGroupsAhead - 1;  // groups 2 to 1280
    EXPECT_EQ(c.ReliableChannel().ReceivedCount(), held);
    c.Update();
    EXPECT_TRUE(p.received.empty());
    h.sequence = ++seq;
    h.group = 1;
    EXPECT_EQ(Feed(c, Datagram(h, {0x01})), ReceiveStatus::Ok);
    c.Update();
    ASSERT_EQ(p.received.size(), 1u + held);
    EXPECT_EQ(p.received.front().second, Bytes{0x01});
    EXPECT_EQ(p.received.back().second, Bytes(FragmentSize, static_cast<std::uint8_t>(1 + held)));
    EXPECT_EQ(c.ReliableChannel().ReceivedCount(), 0u);
}

TEST(SimNotify, RoundTripSmoothing) {
    TestPlatform p;
    Connection c(p);
    auto ackFor = [&](std::uint16_t seq, std::uint16_t mine) {
        FragmentHeader h;
        h.kind = KindAck;
        h.sequence = mine;
        h.ack = seq;
        h.ackMask = 1;
        return Datagram(h);
    };
    // samples 0.1 (sets), 0 (counts as 0.001), 0.3
    struct Step {
        double sentAt, ackAt, expected;
    } steps[] = {{0.0, 0.1, 0.1}, {1.0, 1.0, 0.95 * 0.1 + 0.05 * 0.001}, {2.0, 2.3, 0.95 * (0.95 * 0.1 + 0.05 * 0.001) + 0.05 * 0.3}};
    std::uint16_t mine = 1;
    for (auto& s : steps) {
        p.now = s.sentAt;
        c.Queue(c.ReliableChannel(), Msg(4));
        c.Send();
        p.now = s.ackAt;
        Feed(c, ackFor(c.SendSequence(), mine++));
        EXPECT_DOUBLE_EQ(c.RoundTripTime(), s.expected);
    }
    EXPECT_EQ(c.InFlightCount(), 0);
    c.Update();
    EXPECT_EQ(p.delivered.size(), 3u);
}

TEST(SimNotify, ReliableResendsAreCapped) {
    simtest::LogCapture log;
    TestPlatform p;
    Connection c(p);
    c.Queue(c.ReliableChannel(), Msg(4));
    std::uint16_t mine = 1;
    for (std::uint32_t i = 0; i < MaxReliableTransmissions + 5; ++i) {
        c.Send();
        FragmentHeader h;  // acknowledges our newest datagram, never the data
        h.kind = KindAck;
        h.sequence = mine++;
        h.ack = c.SendSequence();
        h.ackMask = 0;
        Feed(c, Datagram(h));
    }
    c.Update();
    EXPECT_TRUE(c.ReliableFailed());
    ASSERT_EQ(p.lost.size(), 1u);
    EXPECT_EQ(log.At(LogLevel::Error).size(), 1u);
    EXPECT_FALSE(c.Queue(c.ReliableChannel(), Msg(4)));
    // Acknowledgements still flow.
    auto before = p.sent.size();
    c.Send();
    EXPECT_EQ(p.sent.size(), before + 1);
    EXPECT_EQ(HeaderOf(p.sent.back()).kind, KindAck);
}

TEST(SimNotify, ReliableBacklogIsCapped) {
    simtest::LogCapture log;
    TestPlatform p;
    Connection c(p);
    // 64 messages of 1024 fragments fill the 65,536-fragment backlog; the next is refused.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.Queue(c.ReliableChannel(), Msg(MAX_GROUP_PAYLOAD_BYTES)));
    EXPECT_FALSE(c.Queue(c.ReliableChannel(), Msg(1)));
    EXPECT_EQ(log.At(LogLevel::Error),
              std::vector<std::string>{"Notify::Connection::Queue rejected 1 bytes on channel 2: reliable backlog of "
                                       "65536 fragments is at its limit of 65536"});
    c.Send();  // sending makes room
    EXPECT_TRUE(c.Queue(c.ReliableChannel(), Msg(1)));
}

// Two connections over a lossy, reordering, duplicating wire: every reliable message arrives once,
// in order, in both directions.
TEST(SimNotify, ReliableExactlyOnceThroughLoss) {
    struct Wire : TestPlatform {
        Connection* peer = nullptr;
    };
    Wire a, b;
    Connection ca(a), cb(b);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    struct InAir {
        double at;
        bool toB;
        Bytes d;
    };
    std::vector<InAir> air;
    const int N = 300;
    for (int i = 0; i < N; ++i) {
        WriteBuffer w;
        w.ULongVar(static_cast<std::uint64_t>(i));
        w.WriteData(ByteView(Msg(static_cast<std::size_t>(i % 7 == 0 ? 2500 : 20)).View()));
        ca.Queue(ca.ReliableChannel(), w.ToBuffer());
        cb.Queue(cb.ReliableChannel(), w.ToBuffer());
    }
    double now = 0;
    for (int tick = 0; tick < 3000; ++tick) {
        now += 1.0 / 30;
        a.now = b.now = now;
        ca.Send();
        cb.Send();
        for (auto* side : {&a, &b}) {
            for (auto& d : side->sent) {
                if (u(rng) < 0.2) continue;
                double at = now + 0.02 + (u(rng) < 0.3 ? u(rng) * 0.1 : 0);
                air.push_back({at, side == &a, d});
                if (u(rng) < 0.1) air.push_back({at + 0.01, side == &a, d});
            }
            side->sent.clear();
        }
        std::stable_sort(air.begin(), air.end(), [](auto& x, auto& y) { return x.at < y.at; });
        while (!air.empty() && air.front().at <= now) {
            auto& f = air.front();
            Feed(f.toB ? cb : ca, f.d);
            air.erase(air.begin());
        }
        ca.Update();
        cb.Update();
        if (a.received.size() == N && b.received.size() == N && a.delivered.size() == N && b.delivered.size() == N) break;
    }
    for (auto* side : {&a, &b}) {
        ASSERT_EQ(side->received.size(), static_cast<std::size_t>(N));
        for (int i = 0; i < N; ++i) {
            ReadBuffer r(ByteView(side->received[i].second.data(), side->received[i].second.size()));
            EXPECT_EQ(r.ULongVar(), static_cast<std::uint64_t>(i));
        }
        EXPECT_EQ(side->delivered.size(), static_cast<std::size_t>(N));
        EXPECT_TRUE(side->lost.empty());
    }
}

// Sequence numbers wrap at 65536 without loss being reported or messages stalling.
TEST(SimNotify, SequenceWrap) {
    TestPlatform a, b;
    Connection ca(a), cb(b);
    int queued = 0;
    std::size_t sentByA = 0;
    for (int tick = 0; tick < 70000; ++tick) {
        if (tick % 50 == 0) {
            WriteBuffer w;
            w.ULongVar(static_cast<std::uint64_t>(queued++));
            ca.Queue(ca.ReliableChannel(), w.ToBuffer());
            ca.Queue(ca.StateChannel(), Msg(3));
        }
        ca.Send();
        cb.Send();
        for (auto& d : a.sent) Feed(cb, d);
        for (auto& d : b.sent) Feed(ca, d);
        sentByA += a.sent.size();
        a.sent.clear();
        b.sent.clear();
        ca.Update();
        cb.Update();
    }
    EXPECT_GT(sentByA, 65536u);  // its sequence wrapped
    EXPECT_EQ(ca.SendSequence(), static_cast<std::uint16_t>(sentByA));
    ASSERT_EQ(b.received.size(), static_cast<std::size_t>(2 * queued));
    int next = 0;
    for (auto& [ch, m] : b.received)
        if (ch == 2) {
            ReadBuffer r(ByteView(m.data(), m.size()));
            EXPECT_EQ(r.ULongVar(), static_cast<std::uint64_t>(next++));
        }
    EXPECT_EQ(next, queued);
    EXPECT_TRUE(a.lost.empty());
    EXPECT_EQ(a.delivered.size(), static_cast<std::size_t>(2 * queued));
}

// Received fragments are kept in storage that serves fragment after fragment and group after group:
// every message must still be exactly its fragments' bytes joined by index, on both kinds of channel,
// whatever the arrival order and whatever longer fragment the storage held before.
TEST(SimNotify, ReassemblyByIndexWithReusedStorage) {
    struct Piece {
        std::uint32_t index;
        std::size_t length;
    };
    // Each case is one group: its fragments in arrival order (the last index carries the last bit),
    // then an Update. Full fragments come first so that shorter ones later land in storage that
    // held more bytes.
    struct Case {
        char const* name;
        std::vector<Piece> arrivals;
    } cases[] = {
        {"three full, in order", {{0, FragmentSize}, {1, FragmentSize}, {2, FragmentSize}}},
        {"one short", {{0, 5}}},
        {"two, reversed", {{1, 7}, {0, FragmentSize}}},
        {"three, middle first, duplicate", {{1, FragmentSize}, {1, FragmentSize}, {2, 3}, {0, FragmentSize}}},
        {"short non-last fragments", {{2, 1}, {0, 2}, {1, 9}}},
        {"one full", {{0, FragmentSize}}},
        {"one byte", {{0, 1}}},
    };
    for (std::uint8_t channel : {std::uint8_t{2}, std::uint8_t{3}}) {
        TestPlatform p;
        Connection c(p);
        std::uint16_t sequence = 0;
        std::uint32_t group = 0;
        std::uint8_t seed = 0;
        for (int round = 0; round < 3; ++round) {  // storage of every case serves again
            for (auto const& cs : cases) {
                SCOPED_TRACE(std::string(cs.name) + " on channel " + std::to_string(channel));
                ++group;
                std::uint32_t lastIndex = 0;
                for (auto const& piece : cs.arrivals) lastIndex = std::max(lastIndex, piece.index);
                std::vector<Bytes> byIndex(lastIndex + 1);
                for (auto const& piece : cs.arrivals) {
                    if (byIndex[piece.index].empty()) {
                        ByteBuffer m = Msg(piece.length, ++seed);
                        byIndex[piece.index].assign(m.Data(), m.Data() + m.Length());
                    }
                    FragmentHeader h;
                    h.kind = piece.index == lastIndex ? 0x86 : 0x06;
                    h.channel = channel;
                    h.reliable = channel == 2;
                    h.sequence = ++sequence;
                    h.group = group;
                    h.fragment = piece.index;
                    EXPECT_EQ(Feed(c, Datagram(h, byIndex[piece.index])), ReceiveStatus::Ok);
                }
                Bytes expected;
                for (auto const& b : byIndex) expected.insert(expected.end(), b.begin(), b.end());
                std::size_t before = p.received.size();
                c.Update();
                ASSERT_EQ(p.received.size(), before + 1);
                EXPECT_EQ(p.received.back().first, channel);
                EXPECT_EQ(p.received.back().second, expected);
                EXPECT_EQ(c.FindChannel(channel)->ReceivedCount(), 0u);
                c.Update();
                EXPECT_EQ(p.received.size(), before + 1);  // nothing twice
            }
        }
    }
}

// Sent groups are kept for the next ones queued: over many ticks, with groups of one, of several and
// of many fragments and a loss on the unreliable channel, each group is reported once, as what was queued,
// and lost or delivered as it was.
TEST(SimNotify, ReusedGroupsReportWhatWasQueued) {
    TestPlatform a, b;
    Connection ca(a), cb(b);
    std::vector<Bytes> queuedReliable, queuedUnreliable;
    std::size_t lostExpected = 0;
    for (int tick = 0; tick < 400; ++tick) {
        if (tick % 3 == 0 && tick < 300) {
            // Mostly one fragment, every seventh group three, and one group of 70 (past the 64
            // fragments whose acknowledgement bits the group holds in itself).
            std::size_t n = tick == 30  ? 69 * FragmentSize + 5
                            : (tick % 7 == 0) ? 2 * FragmentSize + 11
                                              : 10 + static_cast<std::size_t>(tick % 13);
            ByteBuffer m = Msg(n, static_cast<std::uint8_t>(tick));
            queuedReliable.emplace_back(m.Data(), m.Data() + m.Length());
            ASSERT_TRUE(ca.Queue(ca.ReliableChannel(), std::move(m)));
            if (ca.CanQueue(ca.UnreliableChannel())) {
                ByteBuffer u = Msg(4 + static_cast<std::size_t>(tick % 5), static_cast<std::uint8_t>(tick + 1));
                queuedUnreliable.emplace_back(u.Data(), u.Data() + u.Length());
                ASSERT_TRUE(ca.Queue(ca.UnreliableChannel(), std::move(u)));
            }
        }
        ca.Send();
        cb.Send();
        for (std::size_t i = 0; i < a.sent.size(); ++i) {
            // Every tenth tick's unreliable datagram is dropped: its group is lost; reliable ones
            // come again.
            if (tick % 10 == 0 && a.sent[i][2] == 3) {
                ++lostExpected;
                continue;
            }
            Feed(cb, a.sent[i]);
        }
        for (auto& d : b.sent) Feed(ca, d);
        a.sent.clear();
        b.sent.clear();
        ca.Update();
        cb.Update();
    }
    std::vector<Bytes> delivered[4], received[4];
    for (auto& [ch, m] : a.delivered) delivered[ch].push_back(m);
    for (auto& [ch, m] : b.received) received[ch].push_back(m);
    EXPECT_EQ(delivered[2], queuedReliable);
    EXPECT_EQ(received[2], queuedReliable);
    ASSERT_GT(lostExpected, 0u);
    ASSERT_EQ(a.lost.size(), lostExpected);
    EXPECT_EQ(delivered[3].size() + a.lost.size(), queuedUnreliable.size());
    // Delivered and lost together are what was queued on the unreliable channel, in order.
    std::size_t d = 0, l = 0;
    for (auto const& q : queuedUnreliable) {
        if (d < delivered[3].size() && delivered[3][d] == q)
            ++d;
        else if (l < a.lost.size() && a.lost[l].second == q)
            ++l;
        else
            ADD_FAILURE() << "an unreliable message was reported other than queued";
    }
    EXPECT_EQ(received[3], delivered[3]);
    EXPECT_EQ(ca.OutstandingFragments(ca.ReliableChannel()), 0u);

    // A group of many fragments queued into the storage another such group used before.
    TestPlatform pc, pd;
    Connection cc(pc), cd(pd);
    for (int round = 0; round < 3; ++round) {
        ByteBuffer m = Msg(70 * FragmentSize - static_cast<std::size_t>(round), static_cast<std::uint8_t>(round));
        Bytes queued(m.Data(), m.Data() + m.Length());
        ASSERT_TRUE(cc.Queue(cc.ReliableChannel(), std::move(m)));
        for (int tick = 0; tick < 40; ++tick) {
            cc.Send();
            cd.Send();
            for (auto& x : pc.sent) Feed(cd, x);
            for (auto& x : pd.sent) Feed(cc, x);
            pc.sent.clear();
            pd.sent.clear();
            cc.Update();
            cd.Update();
        }
        ASSERT_EQ(pc.delivered.size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(pc.delivered.back().second, queued);
        ASSERT_EQ(pd.received.size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(pd.received.back().second, queued);
    }
}

// A platform that takes data datagrams as header and payload apart; acknowledgements still come
// whole through Send.
struct PartsPlatform : TestPlatform {
    std::vector<std::pair<Bytes, Bytes>> parts;
    void SendParts(Connection&, ByteView header, ByteView payload) override {
        parts.emplace_back(Bytes(header.begin(), header.end()), Bytes(payload.begin(), payload.end()));
        Bytes d(header.begin(), header.end());
        d.insert(d.end(), payload.begin(), payload.end());
        sent.push_back(std::move(d));
    }
};

TEST(SimNotify, DataDatagramsInTwoPartsAreTheWholeDatagram) {
    // One data datagram written out by hand: message {0xA1, 0xB2, 0xC3} alone on the unreliable
    // channel (id 3), sequence 1, nothing received yet, group 1, fragment 0, the last one.
    {
        TestPlatform whole;
        PartsPlatform split;
        Connection a(whole), b(split);
        ByteBuffer m(3);
        m.Data()[0] = 0xA1;
        m.Data()[1] = 0xB2;
        m.Data()[2] = 0xC3;
        ByteBuffer m2(3);
        std::copy(m.Data(), m.Data() + 3, m2.Data());
        ASSERT_TRUE(a.Queue(a.UnreliableChannel(), std::move(m)));
        ASSERT_TRUE(b.Queue(b.UnreliableChannel(), std::move(m2)));
        a.Send();
        b.Send();
        Bytes const& expected = simvectors::UnreliableDatagram;
        ASSERT_EQ(whole.sent.size(), 1u);
        EXPECT_EQ(whole.sent[0], expected);
        ASSERT_EQ(split.parts.size(), 1u);
        EXPECT_EQ(split.parts[0].first, Bytes(expected.begin(), expected.begin() + HeaderSize));
        EXPECT_EQ(split.parts[0].second, (Bytes{0xA1, 0xB2, 0xC3}));
    }
    // The same traffic through both kinds of platform, both ways with acknowledgements: every
    // datagram is the same and every message arrives as queued.
    TestPlatform wholeA, wholeB;
    PartsPlatform splitA, splitB;
    Connection wa(wholeA), wb(wholeB), sa(splitA), sb(splitB);
    std::vector<std::size_t> const lengths{1, 2, FragmentSize, FragmentSize + 1, 3 * FragmentSize - 5, 40, 2500};
    std::size_t sentSplit = 0, queued = 0;
    for (int tick = 0; tick < 40; ++tick) {
        if (tick < static_cast<int>(lengths.size())) {
            std::size_t n = lengths[static_cast<std::size_t>(tick)];
            auto seed = static_cast<std::uint8_t>(tick * 13 + 1);
            ASSERT_TRUE(wa.Queue(wa.ReliableChannel(), Msg(n, seed)));
            ASSERT_TRUE(sa.Queue(sa.ReliableChannel(), Msg(n, seed)));
            ++queued;
            if (wa.CanQueue(wa.StateChannel())) {
                ASSERT_TRUE(wa.Queue(wa.StateChannel(), Msg(n + 7, seed)));
                ASSERT_TRUE(sa.Queue(sa.StateChannel(), Msg(n + 7, seed)));
                ++queued;
            }
        }
        using Leg = std::tuple<Connection*, Connection*, TestPlatform*>;
        for (auto [from, to, fp] : {Leg{&wa, &wb, &wholeA}, Leg{&wb, &wa, &wholeB}, Leg{&sa, &sb, &splitA},
                                    Leg{&sb, &sa, &splitB}}) {
            std::size_t before = fp->sent.size();
            from->Send();
            for (std::size_t i = before; i < fp->sent.size(); ++i)
                to->Receive(ByteView(fp->sent[i].data(), fp->sent[i].size()));
            to->Update();
        }
        sentSplit = splitA.sent.size();
    }
    EXPECT_EQ(splitA.sent, wholeA.sent);
    EXPECT_EQ(splitB.sent, wholeB.sent);
    EXPECT_GT(sentSplit, 10u);
    EXPECT_EQ(splitB.received, wholeB.received);
    EXPECT_EQ(wholeB.received.size(), queued);
    EXPECT_GT(queued, lengths.size());
    for (auto const& [header, payload] : splitA.parts) {
        ASSERT_EQ(header.size(), HeaderSize);
        FragmentHeader h = FragmentHeader::Read(header.data());
        EXPECT_EQ(h.kind & 0x7F, KindData);
        EXPECT_LE(payload.size(), FragmentSize);
    }
}

// Datagrams handed over in storage of their own (as the client queues them): a fragment that is kept
// keeps that storage and the caller gets other storage back. Out of order, duplicated, in several
// fragments or of a group already delivered, every message is delivered once, in order and whole,
// exactly as through the copying Receive, with the same acknowledgement state; both kinds of receive
// mix on one connection. The caller scribbles over every storage it gets back and carries the next
// datagrams in it, so storage still held by a kept fragment would show in what is delivered.
TEST(SimNotify, DatagramsInTheirOwnStorageDeliverAsCopiedOnes) {
    struct Arrival {
        std::uint16_t sequence;  // relative to the round's first
        std::uint32_t group;     // relative to the round's first
        std::uint32_t index;
        bool last;
        std::size_t length;
        bool kept;  // the fragment is held for delivery (new, in the window, sequence accepted)
    };
    struct Step {
        std::vector<Arrival> arrivals;
        std::vector<std::uint32_t> delivered;  // groups the following Update delivers, in order
    };
    struct Case {
        std::uint8_t channel;
        std::uint32_t groupsPerRound;
        std::vector<Step> steps;
    };
    std::size_t const F = FragmentSize;
    Case const cases[] = {
        {2,
         21,
         {
             {{{1, 1, 0, true, F, true}}, {1}},                                             // in order
             {{{2, 3, 0, true, 5, true}, {3, 2, 1, true, 7, true}, {4, 2, 0, false, F, true}}, {2, 3}},
             {{{5, 3, 0, true, 5, false}}, {}},                                             // delivered already
             {{{6, 4, 0, true, 9, true}, {6, 4, 0, true, 9, false}, {7, 4, 0, true, 9, false}}, {4}},
             {{{9, 5, 2, true, 3, true},
               {8, 5, 0, false, F, true},  // older sequence, not yet seen: taken
               {10, 5, 1, false, F, true},
               {11, 6, 0, true, 1, true}},
              {5, 6}},
             // Groups of one fragment in order, then a duplicate of one of them, then more.
             {{{12, 7, 0, true, 4, true}, {13, 8, 0, true, 5, true}, {14, 8, 0, true, 5, false}, {15, 9, 0, true, 6, true}},
              {7, 8, 9}},
             // In order, then a group of two, then one ahead of the next.
             {{{16, 10, 0, true, 3, true},
               {17, 11, 0, false, F, true},
               {18, 11, 1, true, 2, true},
               {19, 13, 0, true, 1, true},
               {20, 12, 0, true, 2, true},
               {21, 13, 0, true, 1, false}},  // the one ahead again, after the gap closed
              {10, 11, 12, 13}},
             // In order only, then one past a gap, which waits for the gap to close.
             {{{22, 14, 0, true, 7, true}, {23, 15, 0, true, F, true}}, {14, 15}},
             {{{25, 17, 0, true, 8, true}}, {}},
             {{{24, 16, 0, true, 3, true}}, {16, 17}},
             // A second fragment for a group of one already held (a peer's fault): the group as first
             // completed is delivered once.
             {{{26, 18, 0, true, 5, true}, {27, 18, 1, true, 6, true}, {28, 19, 0, true, 2, true}}, {18, 19}},
             // One ahead, then the next in order, then the one ahead again.
             {{{29, 21, 0, true, 4, true}, {30, 20, 0, true, 5, true}, {31, 21, 0, true, 4, false}}, {20, 21}},
         }},
        {3,
         6,
         {
             {{{1, 1, 0, true, 4, true}}, {1}},
             {{{2, 2, 0, false, F, true}, {3, 2, 1, true, 6, true}, {4, 2, 1, true, 6, false}}, {2}},
             {{{6, 4, 0, true, 3, true}, {5, 3, 0, true, 2, false}}, {4}},  // older than the newest
             {{{7, 5, 0, false, F, true}, {8, 5, 2, true, 8, true}, {9, 6, 0, true, F, true}}, {6}},  // a gap
         }},
    };
    for (auto const& cs : cases) {
        TestPlatform owned, copied;
        Connection co(owned), cc(copied);
        std::vector<ByteBuffer> pool;
        std::size_t handedBack = 0;
        for (int round = 0; round < 3; ++round) {  // kept storage serves later rounds
            auto firstSequence = static_cast<std::uint16_t>(round * 40);
            auto firstGroup = static_cast<std::uint32_t>(round) * cs.groupsPerRound;
            // group -> fragments kept, by index, with their last bits
            std::map<std::uint32_t, std::vector<std::pair<Bytes, bool>>> sent;
            for (std::size_t si = 0; si < cs.steps.size(); ++si) {
                SCOPED_TRACE("channel " + std::to_string(cs.channel) + " round " + std::to_string(round) + " step " +
                             std::to_string(si));
                std::size_t arrivalNo = 0;
                for (Arrival const& a : cs.steps[si].arrivals) {
                    std::uint32_t group = firstGroup + a.group;
                    auto seed = static_cast<std::uint8_t>(group * 31 + a.index * 7 + round);
                    ByteBuffer m = Msg(a.length, seed);
                    FragmentHeader h;
                    h.kind = a.last ? 0x86 : 0x06;
                    h.channel = cs.channel;
                    h.reliable = cs.channel == 2;
                    h.sequence = static_cast<std::uint16_t>(firstSequence + a.sequence);
                    h.group = group;
                    h.fragment = a.index;
                    Bytes d = Datagram(h, Bytes(m.Data(), m.Data() + m.Length()));
                    EXPECT_EQ(Feed(cc, d), ReceiveStatus::Ok);
                    // The second of every three datagrams of the owned side goes through the copying receive.
                    if (++arrivalNo % 3 == 2) {
                        EXPECT_EQ(Feed(co, d), ReceiveStatus::Ok);
                    } else {
                        ByteBuffer storage;
                        if (pool.empty()) {
                            storage = ByteBuffer::Uninitialized(Connection::DatagramStorageSize);
                        } else {
                            storage = std::move(pool.back());
                            pool.pop_back();
                        }
                        std::copy(d.begin(), d.end(), storage.Data());
                        std::uint8_t const* before = storage.Data();
                        EXPECT_EQ(co.Receive(storage, d.size()), ReceiveStatus::Ok);
                        EXPECT_EQ(storage.Data() != before, a.kept) << "fragment " << group << "/" << a.index;
                        if (!storage.Empty()) {
                            ASSERT_EQ(storage.Length(), Connection::DatagramStorageSize);
                            std::fill(storage.Data(), storage.Data() + storage.Length(), std::uint8_t{0xEE});
                            if (storage.Data() != before) ++handedBack;
                            pool.push_back(std::move(storage));
                        }
                    }
                    if (a.kept) {
                        auto& frags = sent[group];
                        if (frags.size() <= a.index) frags.resize(a.index + 1);
                        frags[a.index] = {Bytes(m.Data(), m.Data() + m.Length()), a.last};
                    }
                }
                std::size_t before = owned.received.size();
                co.Update();
                cc.Update();
                co.Update();  // nothing twice
                ASSERT_EQ(owned.received.size(), before + cs.steps[si].delivered.size());
                for (std::size_t k = 0; k < cs.steps[si].delivered.size(); ++k) {
                    Bytes expected;
                    for (auto const& [f, last] : sent[firstGroup + cs.steps[si].delivered[k]]) {
                        expected.insert(expected.end(), f.begin(), f.end());
                        if (last) break;  // the message ends at its first last fragment
                    }
                    EXPECT_EQ(owned.received[before + k].first, cs.channel);
                    EXPECT_EQ(owned.received[before + k].second, expected) << "group " << k;
                }
                EXPECT_EQ(owned.received, copied.received);
                EXPECT_EQ(co.LastReceivedSequence(), cc.LastReceivedSequence());
                EXPECT_EQ(co.ReceiveMask(), cc.ReceiveMask());
                EXPECT_EQ(co.FindChannel(cs.channel)->ReceivedCount(), cc.FindChannel(cs.channel)->ReceivedCount());
            }
        }
        EXPECT_GT(handedBack, 0u);  // storage of delivered fragments came back to the caller
        // Storage of another size is only copied from.
        ByteBuffer small = ByteBuffer::Uninitialized(HeaderSize + 2);
        FragmentHeader h;
        h.kind = 0x86;
        h.channel = cs.channel;
        h.reliable = cs.channel == 2;
        h.sequence = 100;
        h.group = 100;
        Bytes d = Datagram(h, {0x5A, 0xA5});
        std::copy(d.begin(), d.end(), small.Data());
        std::uint8_t const* at = small.Data();
        EXPECT_EQ(co.Receive(small, small.Length() + 1), ReceiveStatus::Refused);  // past its storage
        EXPECT_EQ(co.Receive(small, small.Length()), ReceiveStatus::Ok);
        EXPECT_EQ(small.Data(), at);
    }
}
