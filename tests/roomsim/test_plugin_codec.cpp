// The room plug-in's own reader and writer of the simulation's formats, against the bytes written by
// hand that the client's codec is held to as well. This suite links the plug-in alone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "roomservice/Simulation/SimBytes.h"
#include "roomservice/Simulation/SimConnection.h"
#include "roomservice/Simulation/SimRecords.h"
#include "tests/vectors/SimWireVectors.h"

namespace Sim = Kestro::RoomService::Sim;
using Wire = std::vector<std::uint8_t>;

namespace {

Wire Of(Sim::Writer const& w) { return Wire(w.Data(), w.Data() + w.Length()); }
Sim::View In(Wire const& b) { return {b.data(), b.size()}; }
Sim::Bytes Owned(Wire const& b) { return Sim::Bytes(b.data(), b.size()); }

struct Host : Sim::Connection::Host {
    double now = 1;
    std::vector<Wire> sent;
    std::vector<std::pair<std::uint8_t, Wire>> received;
    std::vector<std::pair<std::uint8_t, bool>> finished;
    double ElapsedSeconds() override { return now; }
    void SendDatagram(Sim::View header, Sim::View payload) override {
        Wire d(header.begin(), header.end());
        d.insert(d.end(), payload.begin(), payload.end());
        sent.push_back(std::move(d));
    }
    void Received(std::uint8_t channel, Sim::View m) override { received.emplace_back(channel, Wire(m.begin(), m.end())); }
    void Finished(std::uint8_t channel, bool delivered, std::unique_ptr<Sim::StateEnvelope>, Sim::Bytes) override {
        finished.emplace_back(channel, delivered);
    }
};

Wire Datagram(simvectors::Header h, Wire payload = {}) {
    Wire d(24);
    d[0] = h.kind;
    d[1] = h.version;
    d[2] = h.channel;
    d[3] = h.reliable;
    for (int i = 0; i < 2; ++i) d[4 + i] = static_cast<std::uint8_t>(h.sequence >> (8 * i));
    for (int i = 0; i < 2; ++i) d[6 + i] = static_cast<std::uint8_t>(h.ack >> (8 * i));
    for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<std::uint8_t>(h.ackMask >> (8 * i));
    for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<std::uint8_t>(h.group >> (8 * i));
    for (int i = 0; i < 4; ++i) d[20 + i] = static_cast<std::uint8_t>(h.fragment >> (8 * i));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A data datagram of the player's: one fragment of its own.
Wire Data(std::uint8_t channel, std::uint16_t sequence, std::uint32_t group, std::uint32_t index, bool last,
          Wire payload, std::uint16_t ack = 0, std::uint64_t mask = 0) {
    return Datagram({static_cast<std::uint8_t>(last ? 0x86 : 0x06), 1, channel,
                     static_cast<std::uint8_t>(channel == 2), sequence, ack, mask, group, index},
                    std::move(payload));
}

Wire Message(std::size_t n) {
    Wire b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

std::uint16_t Sequence(Wire const& d) { return static_cast<std::uint16_t>(d[4] | (d[5] << 8)); }

}  // namespace

TEST(PluginCodec, VarintsAndTheirReadingEdges) {
    for (auto const& c : simvectors::Varints) {
        Sim::Writer w;
        w.ULongVar(c.value);
        EXPECT_EQ(Of(w), c.wire) << c.value;
        Sim::Reader r(In(c.wire));
        EXPECT_EQ(r.ULongVar(), c.value);
        EXPECT_FALSE(r.Failed());
        EXPECT_TRUE(r.AtEnd());
    }
    Wire cut = {0x80, 0x80};
    Sim::Reader r(In(cut));
    EXPECT_EQ(r.ULongVar(), 0u);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(r.Byte(), 0u);  // failed for good
    Wire ten = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05};
    Sim::Reader r2(In(ten));
    EXPECT_EQ(r2.ULongVar(), UINT64_MAX);  // the tenth byte gives bit 63 and ends the value
    EXPECT_EQ(r2.Byte(), 0x05);
    EXPECT_FALSE(r2.Failed());
    // Zigzag and quantised time: 1.23456 s is 12346 units; a time far outside the wire's range is
    // clamped, never undefined.
    EXPECT_EQ(Sim::ZigZag(-1), 1u);
    EXPECT_EQ(Sim::ZigZag(-2147483648LL), 4294967295u);
    EXPECT_EQ(Sim::UnZigZag(4294967295u), -2147483648LL);
    EXPECT_EQ(Sim::QuantizeTime(1.23456), 12346);
    EXPECT_EQ(Sim::QuantizeTime(-0.00004), 0);
    EXPECT_EQ(Sim::QuantizeTime(1e300), INT64_MAX);
}

TEST(PluginCodec, RpcRecordsBothWays) {
    struct Case {
        char const* name;
        Sim::Rpc rpc;
        Wire const& payload;
        Wire const& wire;
    } cases[] = {
        {"user call", [] { Sim::Rpc r; r.id = 1024; r.sequence = simvectors::UserCallSequence; r.source = 3; return r; }(),
         simvectors::UserCallPayload, simvectors::UserCallRecord},
        {"map add", [] { Sim::Rpc r; r.id = 3; r.sequence = simvectors::MapAddSequence; r.target = -2; return r; }(),
         simvectors::MapAddPayload, simvectors::MapAddRecord},
    };
    for (auto& c : cases) {
        Sim::Rpc rpc = c.rpc;
        rpc.payload = In(c.payload);
        Sim::Writer w;
        Sim::WriteRpc(w, rpc);
        EXPECT_EQ(Of(w), c.wire) << c.name;
        Sim::Reader r(In(c.wire));
        Sim::Rpc back;
        ASSERT_TRUE(Sim::ReadRpc(r, back)) << c.name;
        EXPECT_EQ(back.id, rpc.id);
        EXPECT_EQ(back.sequence, rpc.sequence);
        EXPECT_EQ(back.source, rpc.source);
        EXPECT_EQ(back.target, rpc.target);
        EXPECT_EQ(Wire(back.payload.begin(), back.payload.end()), c.payload) << c.name;
        EXPECT_FALSE(Sim::ReadRpc(r, back));  // the data ends the group
    }
    // What ends a group: an id of 0 (bytes after it ignored), a cut header, a payload beyond the bytes.
    Wire const& one = simvectors::UserCallRecord;
    Wire marker = one;
    marker.push_back(0);
    marker.insert(marker.end(), one.begin(), one.end());
    Wire beyond = one;
    beyond[15] = 3;
    struct Edge {
        char const* name;
        Wire bytes;
        int records;
    } edges[] = {{"end marker", marker, 1}, {"cut header", Wire(one.begin(), one.begin() + 5), 0},
                 {"payload beyond", beyond, 0}, {"empty", {}, 0}};
    for (auto& e : edges) {
        Sim::Reader r(In(e.bytes));
        Sim::Rpc rpc;
        int n = 0;
        while (Sim::ReadRpc(r, rpc)) ++n;
        EXPECT_EQ(n, e.records) << e.name;
        EXPECT_EQ(rpc.id, 0u) << e.name;
    }
}

TEST(PluginCodec, GroupingRule) {
    for (auto const& c : simvectors::Groupings) {
        std::uint64_t tail = 0;
        EXPECT_FALSE(Sim::StartsRpcGroup(0, c.g, tail));  // the first record opens the group
        EXPECT_EQ(tail, (1112 - c.g % 1112) % 1112);
        EXPECT_EQ(Sim::StartsRpcGroup(c.g, c.r, tail), !c.joins) << c.g << " + " << c.r;
        std::uint64_t total = c.joins ? c.g + c.r : c.r;
        EXPECT_EQ(tail, (1112 - total % 1112) % 1112) << c.g << " + " << c.r;
    }
}

TEST(PluginCodec, InterestKeysAndInputRecords) {
    std::int32_t player = 0;
    std::map<std::uint64_t, std::uint8_t> keys;
    ASSERT_TRUE(Sim::ReadInterestKeys(In(simvectors::InterestKeysPayload), player, keys));
    EXPECT_EQ(player, 2);
    EXPECT_EQ(keys, (std::map<std::uint64_t, std::uint8_t>{{3, 30}, {8, 10}}));
    Wire const& p = simvectors::InterestKeysPayload;
    Wire repeated = {0x04, 0x04, 0x03, 0x1E, 0x00, 0x0A};  // a second key equal to the first
    for (Wire const& bad : {Wire(p.begin(), p.end() - 1), repeated, Wire{0x04, 0x7E, 0x03, 0x1E}})
        EXPECT_FALSE(Sim::ReadInterestKeys(In(bad), player, keys));

    Wire two = simvectors::InputRecord;
    two.insert(two.end(), simvectors::InputRecord.begin(), simvectors::InputRecord.end());
    Sim::Reader r(In(two));
    Sim::ObjectId root;
    ASSERT_TRUE(Sim::SkipInputRecord(r, root));
    EXPECT_EQ(root, (Sim::ObjectId{2, 0, 7}));
    EXPECT_EQ(r.Position(), simvectors::InputRecord.size());
    ASSERT_TRUE(Sim::SkipInputRecord(r, root));
    EXPECT_TRUE(r.AtEnd());
    Wire cut(simvectors::InputRecord.begin(), simvectors::InputRecord.end() - 1);
    Sim::Reader rc(In(cut));
    EXPECT_FALSE(Sim::SkipInputRecord(rc, root));
}

TEST(PluginConnection, WritesTheHandWrittenDatagrams) {
    Host h;
    Sim::Connection c(h);
    c.Send();
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], simvectors::FirstAckOnly);
    EXPECT_EQ(Datagram(simvectors::HeaderFields), simvectors::HeaderWire);  // the fixture writes the table

    Host h2;
    Sim::Connection c2(h2);
    ASSERT_TRUE(c2.Queue(3, Owned(simvectors::UnreliableMessage)));
    c2.Send();
    ASSERT_EQ(h2.sent.size(), 1u);
    EXPECT_EQ(h2.sent[0], simvectors::UnreliableDatagram);
}

TEST(PluginConnection, ReadsTheHandWrittenDatagramAndRefusesUnknownKindsAndVersions) {
    Host h;
    Sim::Connection c(h);
    // Unknown kinds and versions fail closed: refused, nothing recorded, nothing delivered.
    Wire const& good = simvectors::UnreliableDatagram;
    for (auto [at, value] : {std::pair{0, 0x05}, {0, 0x07}, {0, 0x84}, {0, 0x00}, {1, 0x00}, {1, 0x02}}) {
        Wire bad = good;
        bad[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value);
        EXPECT_EQ(c.Receive(In(bad)), Sim::Connection::Refused) << at << " " << value;
    }
    Wire badChannel = good;
    badChannel[2] = 4;
    EXPECT_EQ(c.Receive(In(badChannel)), Sim::Connection::Refused);
    c.Update();
    EXPECT_TRUE(h.received.empty());
    EXPECT_EQ(c.LastReceivedSequence(), 0);

    EXPECT_EQ(c.Receive(In(good)), Sim::Connection::Accepted);
    c.Update();
    ASSERT_EQ(h.received.size(), 1u);
    EXPECT_EQ(h.received[0], (std::pair<std::uint8_t, Wire>{3, simvectors::UnreliableMessage}));
    // The next datagram acknowledges it: ack 1, mask bit 0.
    c.Send();
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0][6], 1);
    EXPECT_EQ(h.sent[0][8], 1);
    // Shorter than a header: ignored; an acknowledgement with bytes after it: refused.
    EXPECT_EQ(c.Receive(In(Wire(23, 0))), Sim::Connection::Accepted);
    Wire longAck = simvectors::FirstAckOnly;
    longAck[4] = 2;
    longAck.push_back(0);
    EXPECT_EQ(c.Receive(In(longAck)), Sim::Connection::Refused);
}

TEST(PluginConnection, FragmentsAndMessageLimits) {
    struct Case {
        std::size_t bytes;
        std::size_t fragments;
    } cases[] = {{1, 1}, {1112, 1}, {1113, 2}, {3 * 1112, 3}};
    for (auto& k : cases) {
        Host h;
        Sim::Connection c(h);
        ASSERT_TRUE(c.Queue(2, Owned(Message(k.bytes))));
        while (c.InFlight() < k.fragments) c.Send();
        ASSERT_EQ(h.sent.size(), k.fragments) << k.bytes;
        Wire joined;
        for (std::size_t i = 0; i < k.fragments; ++i) {
            Wire const& d = h.sent[i];
            EXPECT_EQ(d[0], i + 1 == k.fragments ? 0x86 : 0x06) << k.bytes << " " << i;
            EXPECT_EQ(d[3], 1);
            EXPECT_EQ(d[20], i);
            joined.insert(joined.end(), d.begin() + 24, d.end());
        }
        EXPECT_EQ(joined, Message(k.bytes));
    }
    Host h;
    Sim::Connection c(h);
    EXPECT_TRUE(c.Queue(2, Sim::Bytes::Uninitialized(1024 * 1112)));
    EXPECT_FALSE(c.Queue(2, Sim::Bytes::Uninitialized(1024 * 1112 + 1)));
    EXPECT_FALSE(c.Queue(2, Sim::Bytes()));
    EXPECT_TRUE(c.Queue(1, Owned({1})));
    EXPECT_FALSE(c.CanQueue(1));  // its fragment is still pending
    EXPECT_FALSE(c.Queue(1, Owned({2})));
}

TEST(PluginConnection, SendBudgetAcrossTheChannels) {
    // Two state fragments and one unreliable leave room for one reliable; alone, four reliable.
    Host h;
    Sim::Connection c(h);
    ASSERT_TRUE(c.Queue(1, Owned(Message(3 * 1112))));
    ASSERT_TRUE(c.Queue(3, Owned(Message(10))));
    ASSERT_TRUE(c.Queue(2, Owned(Message(6 * 1112))));
    c.Send();
    std::vector<int> channels;
    for (auto const& d : h.sent) channels.push_back(d[2]);
    EXPECT_EQ(channels, (std::vector<int>{1, 1, 3, 2}));
    h.sent.clear();
    Host h2;
    Sim::Connection c2(h2);
    ASSERT_TRUE(c2.Queue(2, Owned(Message(6 * 1112))));
    c2.Send();
    EXPECT_EQ(h2.sent.size(), 4u);
}

TEST(PluginConnection, LossByAMissingMaskBit) {
    // Four single-fragment messages on a channel; the player's acknowledgement lacks the second.
    for (std::uint8_t channel : {2, 3}) {
        Host h;
        Sim::Connection c(h);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(c.Queue(channel, Owned(Message(5 + static_cast<std::size_t>(i)))));
            c.Send();
        }
        ASSERT_EQ(h.sent.size(), 4u);
        // Ack 4 with bits 0, 1 and 3: sequences 4, 3 and 1; sequence 2 is lost.
        EXPECT_EQ(c.Receive(In(Datagram({4, 1, 0, 0, 1, 4, 0b1011, 0, 0}))), Sim::Connection::Accepted);
        c.Update();
        std::vector<std::pair<std::uint8_t, bool>> fates;
        for (auto const& f : h.finished) fates.push_back(f);
        if (channel == 2) {
            EXPECT_EQ(fates.size(), 3u);  // the lost one is sent again
            c.Send();
            ASSERT_EQ(h.sent.size(), 5u);
            EXPECT_EQ(Wire(h.sent[4].begin() + 16, h.sent[4].end()), Wire(h.sent[1].begin() + 16, h.sent[1].end()));
            EXPECT_EQ(Sequence(h.sent[4]), 5);
        } else {
            EXPECT_EQ(fates, (std::vector<std::pair<std::uint8_t, bool>>{{3, true}, {3, false}, {3, true}, {3, true}}));
        }
    }
}

TEST(PluginConnection, ReceiveOrderWindowAndBounds) {
    Host h;
    Sim::Connection c(h);
    // Reliable messages out of order arrive in order, each once, when complete.
    c.Receive(In(Data(2, 1, 2, 0, true, {0x20})));
    c.Receive(In(Data(2, 2, 1, 1, true, {0x12})));
    c.Update();
    EXPECT_TRUE(h.received.empty());
    c.Receive(In(Data(2, 2, 1, 1, true, {0x12})));  // the same sequence again
    c.Receive(In(Data(2, 3, 1, 0, false, {0x11})));
    c.Update();
    ASSERT_EQ(h.received.size(), 2u);
    EXPECT_EQ(h.received[0].second, (Wire{0x11, 0x12}));
    EXPECT_EQ(h.received[1].second, (Wire{0x20}));
    // Unreliable: a datagram older than the newest is dropped; a gap loses its message only.
    c.Receive(In(Data(3, 10, 1, 0, true, {0x31})));
    c.Receive(In(Data(3, 9, 2, 0, true, {0x32})));
    c.Receive(In(Data(3, 11, 3, 0, false, {0x33})));
    c.Receive(In(Data(3, 12, 3, 2, true, {0x35})));
    c.Receive(In(Data(3, 13, 4, 0, true, {0x36})));
    c.Update();
    ASSERT_EQ(h.received.size(), 4u);
    EXPECT_EQ(h.received[2].second, (Wire{0x31}));
    EXPECT_EQ(h.received[3].second, (Wire{0x36}));
    // The sequence window: 1280 away is refused, 1279 taken.
    EXPECT_EQ(c.Receive(In(Data(3, 13 + 1280, 5, 0, true, {1}))), Sim::Connection::Refused);
    EXPECT_EQ(c.Receive(In(Data(3, 13 + 1279, 5, 0, true, {1}))), Sim::Connection::Accepted);
    EXPECT_EQ(c.LastReceivedSequence(), 13 + 1279);
    // No message has more than 1024 fragments: an index beyond is refused, not held.
    EXPECT_EQ(c.Receive(In(Data(2, 13 + 1280, 3, 1024, false, {1}))), Sim::Connection::Refused);
}

TEST(PluginConnection, HeldFragmentsStayBoundedAgainstAFlood) {
    // A player sends reliable fragments that never complete: groups ahead of what was delivered are
    // held up to the limit, the next group always, and nothing beyond a message's 1024 fragments.
    Host h;
    Sim::Connection c(h);
    std::uint16_t seq = 0;
    for (std::uint32_t g = 2; g < 600; ++g)
        for (std::uint32_t i = 0; i < 4; ++i) c.Receive(In(Data(2, ++seq, g, i, false, {1, 2})));
    for (std::uint32_t i = 0; i < 2000; ++i)
        if (i != 1023) c.Receive(In(Data(2, ++seq, 1, i, false, {3})));
    c.Update();
    EXPECT_TRUE(h.received.empty());
    EXPECT_EQ(c.HeldFragments(2), 1280u + 1023u);  // the limit ahead, and the next message's fragments
    // The last fragment of group 1 closes it: 1024 fragments, then group 2 still waits.
    EXPECT_EQ(c.Receive(In(Data(2, ++seq, 1, 1023, true, {3}))), Sim::Connection::Accepted);
    c.Update();
    ASSERT_EQ(h.received.size(), 1u);
    EXPECT_EQ(h.received[0].second.size(), 1024u);
}

TEST(PluginConnection, RoundTripSamples) {
    Host h;
    Sim::Connection c(h);
    ASSERT_TRUE(c.Queue(2, Owned({1})));
    c.Send();
    h.now = 1.2;
    c.Receive(In(Datagram({4, 1, 0, 0, 1, 1, 1, 0, 0})));
    EXPECT_NEAR(c.RoundTripTime(), 0.2, 1e-9);
    ASSERT_TRUE(c.Queue(2, Owned({2})));
    c.Send();
    c.Receive(In(Datagram({4, 1, 0, 0, 2, 2, 1, 0, 0})));  // a sample of 0 counts as 1 ms
    EXPECT_NEAR(c.RoundTripTime(), 0.95 * 0.2 + 0.05 * 0.001, 1e-9);
}
