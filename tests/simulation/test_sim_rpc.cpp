// Remote procedure calls on one client: records by hand, the send paths, grouping, the receive
// paths (internal calls, addressing, parking, bouncing) and the backlog warning.
#include <gtest/gtest.h>

#include "SimRoomFixture.h"
#include "SimTestSupport.h"
#include "simulation/Client.h"
#include "tests/vectors/SimWireVectors.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct RpcClient : Client {
    explicit RpcClient(SessionSlice& s) : Client(s) {}
    using Client::DropParkedRpcs;
    using Client::FlushParkedRpcs;
    using Client::QueueInterestKeys;
    using Client::RpcPacketReceived;
    // The groups made so far, as each waits in its block, and the current one.
    std::vector<Bytes> Groups() const {
        std::vector<Bytes> out;
        std::size_t waiting = 0;
        for (ByteBuffer const& g : KestroCore::ClientTestAccess::ReliableRpcGroups(*this)) {
            out.emplace_back(g.Data(), g.Data() + g.Length());
            waiting += g.Length();
        }
        WriteBuffer const& all = KestroCore::ClientTestAccess::ReliableRpcBuffer(*this);
        out.emplace_back(all.Data() + waiting, all.Data() + all.Length());
        return out;
    }
    double clock = 0;
    double RpcBacklogClock() override { return clock; }
};

struct Room {
    SimTestRoom room{5};
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<RpcClient>> clients;
    explicit Room(std::vector<int> numbers = {1}) {
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        room.Plugin().SetStateRole(false);
        for (int n : numbers) sessions.push_back(&room.AddPlayer(n));
        for (auto* s : sessions)
            clients.push_back(std::move(std::get<std::unique_ptr<RpcClient>>(Client::CreateAs<RpcClient>(*s))));
        for (auto* s : sessions) room.Join(*s);
        for (auto& c : clients) {
            EXPECT_TRUE(c->Start());
            KestroCore::ClientTestAccess::RefreshRoomCache(*c);
        }
    }
    RpcClient& C(std::size_t i = 0) { return *clients[i]; }
    // Whole frames of every client and the room, as an application runs them.
    void Frames(int frames) {
        for (int i = 0; i < frames; ++i) {
            for (auto& k : clients) {
                k->UpdateServiceOnly();
                k->UpdateFrameEnd();
            }
            room.Advance(1.0 / 30);
            for (auto& k : clients) k->UpdateFrameBegin(1.0 / 30);
        }
    }
};

Bytes Encode(Rpc const& r) {
    WriteBuffer w;
    WriteRpc(w, r);
    return simtest::Bytes(w);
}
Bytes Reliable(Client const& c) { return simtest::Bytes(KestroCore::ClientTestAccess::ReliableRpcBuffer(c)); }
void Receive(RpcClient& c, Bytes const& b) { c.RpcPacketReceived({b.data(), b.size()}); }

Rpc Call(std::uint64_t id, PlayerId target, ObjectId object = {}, std::uint32_t flags = 0) {
    Rpc r;
    r.id = id;
    r.sequence = 7;
    r.source = 2;
    r.target = target;
    r.object = object;
    r.flags = flags;
    return r;
}

// A remote root (or sub-object) placed straight into the tables.
ObjectRoot* PutRoot(Client& c, ObjectId id, PlayerId owner, std::uint8_t mode = 0, bool ready = true) {
    auto o = KestroCore::ClientTestAccess::AllocateObject(c, {}, 2, true);
    auto* r = static_cast<ObjectRoot*>(o.get());
    r->id = id;
    r->owner = owner;
    r->ownerMode = mode;
    r->ready = ready;
    KestroCore::ClientTestAccess::Objects(c)[id] = std::move(o);
    KestroCore::ClientTestAccess::Roots(c)[id] = r;
    return r;
}
ObjectChild* PutSub(Client& c, ObjectId id, ObjectId parent) {
    auto o = KestroCore::ClientTestAccess::AllocateObject(c, {}, 1, false);
    auto* s = static_cast<ObjectChild*>(o.get());
    s->id = id;
    s->parentId = parent;
    s->ready = true;
    KestroCore::ClientTestAccess::Objects(c)[id] = std::move(o);
    if (auto* r = c.FindObjectRoot(parent)) r->subObjects.push_back(id);
    return s;
}

constexpr ObjectId A{2, 0, 1}, B{2, 0, 2}, Sub{2, 0, 3};

}  // namespace

TEST(SimRpc, GoldenRecords) {
    // User call 1024 from player 3, its first call, target 0, no object, payload AB CD.
    Room r({3});
    std::uint8_t payload[] = {0xAB, 0xCD};
    Rpc call = r.C().CreateUserRpc(1024, 0, {}, 0, payload, 2);
    EXPECT_EQ(call.source, 3);
    ASSERT_TRUE(r.C().SendUserRpc(call));
    EXPECT_EQ(call.sequence, simvectors::UserCallSequence);
    Bytes golden = simvectors::UserCallRecord;
    EXPECT_EQ(Reliable(r.C()), golden);
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcEnds(r.C()), (std::vector<std::uint64_t>{18}));

    // MapAdd from master 1, sequence 5, "res://a.tscn": target -2, source 0, no object.
    Room m({1});
    std::string scene = "res://a.tscn";
    EXPECT_EQ(m.C().MapAdd(reinterpret_cast<std::uint8_t const*>(scene.data()), scene.size()), 5);
    EXPECT_EQ(Reliable(m.C()), simvectors::MapAddRecord);

    // Reading the first back, then what ends a packet.
    ReadBuffer rb({golden.data(), golden.size()});
    Rpc back;
    ASSERT_TRUE(ReadRpc(rb, back));
    EXPECT_EQ(back.id, 1024u);
    EXPECT_EQ(back.sequence, (3ull << 32) + 1);
    EXPECT_EQ(back.source, 3);
    ASSERT_EQ(back.payload.length, 2u);
    EXPECT_EQ(back.payload.data[1], 0xCD);
    EXPECT_FALSE(ReadRpc(rb, back));  // end of data
}

TEST(SimRpc, ReadingEdges) {
    Bytes one = Encode(Call(2000, 0));
    struct Case {
        char const* name;
        Bytes bytes;
        std::size_t records;
    } cases[] = {
        {"one", one, 1},
        {"end marker, then bytes ignored", [&] { Bytes b = one; b.push_back(0); b.insert(b.end(), one.begin(), one.end()); return b; }(), 1},
        {"payload beyond the packet", [] { Bytes b = Encode(Call(2000, 0)); b.back() = 5; return b; }(), 0},
        {"header cut", Bytes(one.begin(), one.begin() + 5), 0},
        {"empty", {}, 0},
        {"64-bit id and 16-bit map", [] {
             Rpc c = Call(~0ull, 0, {1, 0, 1});
             WriteBuffer w;
             WriteRpc(w, c);
             Bytes b = simtest::Bytes(w);
             return b;
         }(), 1},
    };
    for (auto& c : cases) {
        ReadBuffer r({c.bytes.data(), c.bytes.size()});
        Rpc rpc;
        std::size_t n = 0;
        while (ReadRpc(r, rpc)) ++n;
        EXPECT_EQ(n, c.records) << c.name;
        EXPECT_EQ(rpc.id, 0u) << c.name;  // the record that ended the packet reads as all zero
    }
}

TEST(SimRpc, GroupingExamples) {
    // g bytes already in the group, then an r-byte record: joins or starts a new group.
    for (auto const& c : simvectors::Groupings) {
        auto groups = GroupRpcRecords({c.g, c.g + c.r});
        EXPECT_EQ(groups.size(), c.joins ? 1u : 2u) << c.g << " + " << c.r;
    }
    // A group never grows past one transport message.
    auto big = GroupRpcRecords({1138000, 1138000 + 600, 1138000 + 1200});
    EXPECT_EQ(big, (std::vector<std::size_t>{2, 3}));  // 600 fits the last fragment's 688 free bytes
}

TEST(SimRpc, GroupingFollowsTheRuleForAnySizes) {
    // The rule as written, with its divisions; the grouping takes shortcuts around them.
    auto reference = [](std::vector<std::uint64_t> const& ends, std::uint64_t F, std::uint64_t maxGroup) {
        auto ceil = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
        std::vector<std::size_t> groups;
        std::uint64_t start = 0, previous = 0;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            std::uint64_t r = ends[i] - previous, g = previous - start;
            if (i > 0) {
                std::uint64_t frags = ceil(g, F);
                bool joins = g + r <= maxGroup && (r <= frags * F - g || F > 2 * (g - (frags - 1) * F) ||
                                                   ceil(g + r, F) < frags + ceil(r, F));
                if (!joins) {
                    groups.push_back(i);
                    start = previous;
                }
            }
            previous = ends[i];
        }
        if (!ends.empty()) groups.push_back(ends.size());
        return groups;
    };
    struct Case {
        std::uint64_t fragment, maxGroup;
        std::vector<std::uint64_t> sizes;  // records drawn from these
    } cases[] = {
        {1112, RpcLimits::GroupBytes, {48}},
        {1112, RpcLimits::GroupBytes, {17, 300, 555, 556, 557, 1000, 1111, 1112, 1113, 2224, 2300, 5000}},
        {1112, 4000, {1, 200, 900, 1112, 3000}},
        {10, 1000, {0, 1, 4, 5, 6, 9, 10, 11, 25}},
        {1, 50, {0, 1, 2, 3}},
    };
    std::vector<std::size_t> reused;
    for (auto const& c : cases) {
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            std::vector<std::uint64_t> ends;
            std::uint64_t at = 0, x = seed;
            for (int i = 0; i < 300; ++i) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                at += c.sizes[(x >> 33) % c.sizes.size()];
                ends.push_back(at);
            }
            auto want = reference(ends, c.fragment, c.maxGroup);
            EXPECT_EQ(GroupRpcRecords(ends, c.fragment, c.maxGroup), want) << c.fragment << " seed " << seed;
            GroupRpcRecords(ends, c.fragment, c.maxGroup, reused);  // over the last case's groups
            EXPECT_EQ(reused, want) << c.fragment << " seed " << seed;
        }
    }
    EXPECT_TRUE(GroupRpcRecords({}).empty());
}

TEST(SimRpc, CallsAreGroupedAsTheyAreWritten) {
    // The groups made call by call are GroupRpcRecords' groups of the same records, each holding
    // exactly its records' bytes; the buffer and ends the tests see stay those of the whole stream.
    struct Case {
        std::vector<std::size_t> payloads;  // cycled through; the i-th call also varies by i
        int calls;
        std::size_t spread;
    } cases[] = {
        {{32}, 300, 1},                                         // the benchmark's calls
        {{0, 1, 500, 537, 538, 1000, 1093, 1094, 1095, 2205, 2300, 5000}, 200, 1},
        {{1, 1090, 1200, 20, 2100, 3}, 120, 7},                 // groups of several fragments
        {{600000, 10, 600000, 5, RpcLimits::MaxPayloadBytes, 1000}, 6, 1},  // the group limit
        {{40}, 1, 1},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        Room r({1});
        RpcClient& c = r.C();
        c.Stop();  // nothing drains the buffer
        Bytes written;
        for (int i = 0; i < cases[k].calls; ++i) {
            auto const& sizes = cases[k].payloads;
            std::size_t n = sizes[static_cast<std::size_t>(i) % sizes.size()] +
                            static_cast<std::size_t>(i) % cases[k].spread;
            n = std::min<std::size_t>(n, RpcLimits::MaxPayloadBytes);
            Bytes p(n, static_cast<std::uint8_t>(i * 3 + 1));
            Rpc x = c.CreateUserRpc(2000 + static_cast<std::uint64_t>(i), 0, {}, 0, p.data(), p.size());
            ASSERT_TRUE(c.SendUserRpc(x)) << k << " " << i;
            Bytes e = Encode(x);
            written.insert(written.end(), e.begin(), e.end());
        }
        EXPECT_EQ(Reliable(c), written) << k;
        std::vector<std::uint64_t> const& ends = KestroCore::ClientTestAccess::ReliableRpcEnds(c);
        ASSERT_EQ(ends.size(), static_cast<std::size_t>(cases[k].calls));
        EXPECT_EQ(ends.back(), written.size());
        std::vector<std::size_t> want = GroupRpcRecords(ends, Notify::FragmentSize);
        std::vector<Bytes> groups = c.Groups();
        ASSERT_EQ(groups.size(), want.size()) << k;
        std::size_t from = 0;
        for (std::size_t g = 0; g < want.size(); ++g) {
            auto to = static_cast<std::size_t>(ends[want[g] - 1]);
            EXPECT_EQ(groups[g], Bytes(written.begin() + static_cast<std::ptrdiff_t>(from),
                                       written.begin() + static_cast<std::ptrdiff_t>(to)))
                << k << " group " << g;
            from = to;
        }
    }
}

TEST(SimRpc, RecordsAtTheTailsEdgeAreGroupedByTheRule) {
    // A record of exactly the unused tail of the group's last fragment joins; one byte more starts
    // a new group once that fragment is at least half full (and joins while it is under half). The
    // record after shows the tail was kept right. Record sizes in bytes, groups worked out by hand.
    struct Case {
        std::vector<std::size_t> records;
        std::vector<std::size_t> groups;
    } cases[] = {
        {{800, 311, 20}, {1111, 20}},   {{800, 312, 20}, {1112, 20}},    {{800, 313, 20}, {800, 333}},
        {{400, 713, 20}, {1133}},       {{1912, 312, 20}, {2224, 20}},   {{1912, 313, 20}, {1912, 333}},
        {{1090, 22, 1112}, {1112, 1112}}, {{1090, 23, 300}, {1090, 323}},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        Room r({1});
        RpcClient& c = r.C();
        c.Stop();  // nothing drains the buffer
        std::vector<std::uint64_t> ends;
        std::uint64_t at = 0;
        for (std::size_t record : cases[k].records) {
            // Call 2000 from player 1: 16 header bytes up to 127 payload bytes, 17 from 128 on.
            std::size_t header = record - 16 < 128 ? 16 : 17;
            Bytes p(record - header, 0x3C);
            Rpc x = c.CreateUserRpc(2000, 0, {}, 0, p.data(), p.size());
            ASSERT_TRUE(c.SendUserRpc(x));
            ends.push_back(at += record);
        }
        ASSERT_EQ(KestroCore::ClientTestAccess::ReliableRpcEnds(c), ends) << k;
        std::vector<std::size_t> sizes;
        for (Bytes const& g : c.Groups()) sizes.push_back(g.size());
        EXPECT_EQ(sizes, cases[k].groups) << k;
    }
}

TEST(SimRpc, GroupsStayIntactAcrossTicks) {
    // Ticks of many groups, one group, many groups again, each queued while the transport still
    // carries the ones before: every group reaches the plug-in with the bytes written for it.
    Room r({1, 2});
    simtest::LogCapture log;
    std::vector<Bytes> got, gotUnreliable;
    r.room.Plugin().OnMessage([&](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
        if (ch == 2) got.emplace_back(m.begin(), m.end());
        if (ch == 3) gotUnreliable.emplace_back(m.begin(), m.end());
    });
    RpcClient& c = r.C();
    auto pump = [&](int frames) { r.Frames(frames); };
    struct Tick {
        int calls;
        std::size_t payload;  // the i-th call carries payload + 37 * i % 700 bytes
    } ticks[] = {{60, 20}, {1, 5}, {80, 90}, {3, 400}, {60, 1}};
    Bytes sent;
    std::vector<Bytes> sentUnreliable;
    for (std::size_t t = 0; t < std::size(ticks); ++t) {
        for (int i = 0; i < ticks[t].calls; ++i) {
            Bytes p(ticks[t].payload + 37 * static_cast<std::size_t>(i) % 700, static_cast<std::uint8_t>(t * 50 + i));
            Rpc x = c.CreateUserRpc(3000 + t, 2, {}, static_cast<std::uint64_t>(i), p.data(), p.size());
            ASSERT_TRUE(c.SendUserRpc(x));
        }
        for (std::uint64_t i = 0; i < t + 1; ++i) {  // and unreliable calls, one message per tick
            Bytes p(60 * t + 1, static_cast<std::uint8_t>(0xA0 + t));
            Rpc u = c.CreateUserRpc(4000 + t, 2, {}, i, p.data(), p.size());
            KestroCore::ClientTestAccess::SendRpcUnreliable(c, u);
        }
        Bytes tick = Reliable(c);
        sent.insert(sent.end(), tick.begin(), tick.end());
        sentUnreliable.push_back(simtest::Bytes(KestroCore::ClientTestAccess::UnreliableRpcBuffer(c)));
        pump(3);  // queued, some of it acknowledged, some still waiting
        EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length(), 0u);
        EXPECT_EQ(KestroCore::ClientTestAccess::UnreliableRpcBuffer(c).Length(), 0u);
    }
    pump(200);
    EXPECT_EQ(KestroCore::ClientTestAccess::GetConnection(c)->OutstandingFragments(KestroCore::ClientTestAccess::GetConnection(c)->ReliableChannel()), 0u);
    Bytes joined;
    for (auto const& g : got) joined.insert(joined.end(), g.begin(), g.end());
    EXPECT_EQ(joined, sent);
    // And record by record: each call's payload is its own byte, as long as it was written.
    ReadBuffer rb({joined.data(), joined.size()});
    Rpc x;
    std::size_t records = 0;
    while (ReadRpc(rb, x)) {
        std::size_t t = x.id - 3000, i = static_cast<std::size_t>(x.value);
        ASSERT_LT(t, std::size(ticks));
        EXPECT_EQ(x.payload.length, ticks[t].payload + 37 * i % 700);
        for (auto b : x.payload) ASSERT_EQ(b, static_cast<std::uint8_t>(t * 50 + i)) << t << " " << i;
        ++records;
    }
    EXPECT_EQ(records, 60u + 1 + 80 + 3 + 60);
    EXPECT_EQ(gotUnreliable, sentUnreliable);  // nothing is lost on this network
    EXPECT_TRUE(log.At(LogLevel::Error).empty());
}

TEST(SimRpc, CallsReachTheOtherClientIntactWhileGroupStorageIsReused) {
    // Ticks of calls to the other client, each queued while both legs still carry earlier groups:
    // the storage the transport gives back on either side carries later groups, and every call
    // arrives once, in order, with its own payload.
    Room r({1, 2});
    simtest::LogCapture log;
    struct Got {
        std::uint64_t id, value;
        Bytes payload;
    };
    std::vector<Got> got;
    auto sub = r.C(1).OnRpc.Subscribe([&](Rpc const& x) {
        got.push_back({x.id, x.value, Bytes(x.payload.begin(), x.payload.end())});
    });
    auto pump = [&](int frames) { r.Frames(frames); };
    struct Tick {
        int calls;
        std::size_t payload;  // the i-th call carries payload + 53 * i % 1500 bytes
        int frames;           // frames before the next tick
    } ticks[] = {{120, 20, 2}, {1, 3, 1}, {40, 900, 2}, {150, 1, 3}, {7, 2100, 1}, {100, 40, 2}, {2, 0, 1}};
    std::size_t calls = 0;
    for (std::size_t t = 0; t < std::size(ticks); ++t) {
        for (int i = 0; i < ticks[t].calls; ++i) {
            Bytes p(ticks[t].payload + 53 * static_cast<std::size_t>(i) % 1500, static_cast<std::uint8_t>(t * 40 + i));
            Rpc x = r.C().CreateUserRpc(3000 + t, 2, {}, static_cast<std::uint64_t>(i), p.data(), p.size());
            ASSERT_TRUE(r.C().SendUserRpc(x));
            ++calls;
        }
        pump(ticks[t].frames);
    }
    pump(300);
    sub.Unsubscribe();
    // Nothing but these calls was read on either client: no stale bytes past a group's end.
    std::size_t read = 0;
    for (auto const& [level, text] : log.lines) read += text.rfind("Received RPC: ", 0) == 0;
    EXPECT_EQ(read, calls);
    ASSERT_EQ(got.size(), calls);
    std::size_t k = 0;
    for (std::size_t t = 0; t < std::size(ticks); ++t)
        for (int i = 0; i < ticks[t].calls; ++i, ++k) {
            ASSERT_EQ(got[k].id, 3000 + t) << k;
            ASSERT_EQ(got[k].value, static_cast<std::uint64_t>(i)) << k;
            ASSERT_EQ(got[k].payload,
                      Bytes(ticks[t].payload + 53 * static_cast<std::size_t>(i) % 1500, static_cast<std::uint8_t>(t * 40 + i)))
                << t << " " << i;
        }
    EXPECT_TRUE(log.At(LogLevel::Error).empty());
}

TEST(SimRpc, SendPathsAndLimits) {
    Room r({1});
    simtest::LogCapture log;
    RpcClient& c = r.C();
    Rpc low = c.CreateUserRpc(1023, 0, {}, 0, nullptr, 5);
    EXPECT_EQ(low.payload.length, 0u);  // no pointer, no size
    EXPECT_FALSE(c.SendUserRpc(low));
    EXPECT_EQ(low.sequence, 0u);
    EXPECT_EQ(log.Count("User RPC Ids need to be larger than: 1023"), 1u);
    EXPECT_EQ(KestroCore::ClientTestAccess::RpcCounter(c), 0u);

    std::vector<std::uint8_t> big(1138616);
    Rpc over = c.CreateUserRpc(1024, 0, {}, 0, big.data(), big.size());
    EXPECT_FALSE(c.SendUserRpc(over));
    EXPECT_EQ(log.Count("RPC 1024 rejected: payload of 1138616 bytes exceeds the limit of 1138615 bytes (1024 "
                        "fragments x 1112 bytes)."),
              1u);
    EXPECT_EQ(over.sequence, (1ull << 32) + 1);  // stamped before the check
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length(), 0u);
    Rpc max = c.CreateUserRpc(1024, 0, {}, 0, big.data(), big.size() - 1);
    EXPECT_TRUE(c.SendUserRpc(max));
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcEnds(c).size(), 1u);

    // Unreliable calls share the counter and carry no marks.
    Rpc u = c.CreateUserRpc(1500, 0, {}, 0, nullptr, 0);
    KestroCore::ClientTestAccess::SendRpcUnreliable(c, u);
    EXPECT_EQ(u.sequence, (1ull << 32) + 3);
    EXPECT_EQ(KestroCore::ClientTestAccess::UnreliableRpcBuffer(c).Length(), Encode(u).size());

    // The packing step sends both: 1,138,632 bytes in one group, the unreliable one on channel 3.
    Notify::Connection* conn = KestroCore::ClientTestAccess::GetConnection(c);
    KestroCore::ClientTestAccess::PacketQueueRpc(c);
    KestroCore::ClientTestAccess::PacketQueueUnreliableRpc(c);
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length(), 0u);
    EXPECT_TRUE(KestroCore::ClientTestAccess::ReliableRpcEnds(c).empty());
    EXPECT_EQ(conn->OutstandingFragments(conn->ReliableChannel()), 1024u);
    EXPECT_EQ(conn->UnreliableChannel().PendingCount(), 1u);
}

TEST(SimRpc, SplitGroupsArriveInOrder) {
    Room r({1, 2});
    std::vector<Bytes> got;
    r.room.Plugin().OnMessage([&](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
        if (ch == 2) got.emplace_back(m.begin(), m.end());
    });
    RpcClient& c = r.C();
    // 800 + 400 cannot share: two groups. Then a 10-byte call after a full fragment: a third.
    std::vector<std::uint8_t> p(1000, 0x5A);
    auto send = [&](std::size_t record) {
        Rpc x = c.CreateUserRpc(2000, 2, {}, 0, p.data(), record - 17);  // 17 header bytes
        ASSERT_TRUE(c.SendUserRpc(x));
    };
    send(800);
    send(400);
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcEnds(c), (std::vector<std::uint64_t>{800, 1200}));
    KestroCore::ClientTestAccess::PacketQueueRpc(c);
    for (int i = 0; i < 10; ++i) {
        KestroCore::ClientTestAccess::GetConnection(c)->Send();
        r.room.Advance(0.05);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 800u);
    EXPECT_EQ(got[1].size(), 400u);
}

TEST(SimRpc, AddressingTable) {
    // Player 2 in a room whose master is 1; A is owned by 2, B by 3, M is master-owned, Sub under A.
    Room r({1, 2});
    RpcClient& c = r.C(1);
    PutRoot(c, A, 2);
    PutRoot(c, B, 3);
    ObjectRoot* m = PutRoot(c, {3, 0, 9}, 3, 3);
    PutSub(c, Sub, A);
    ObjectId orphan{2, 0, 4};
    PutSub(c, orphan, {2, 0, 99});
    struct Case {
        char const* name;
        PlayerId target;
        ObjectId object;
        bool delivered;
    } cases[] = {
        {"everyone", 0, {}, true},
        {"this player", 2, {}, true},
        {"another player", 3, {}, false},
        {"the plug-in", -2, {}, false},
        {"the master, not us", -1, {}, false},
        {"owner of our root", -3, A, true},
        {"owner of another's root", -3, B, false},
        {"owner through the parent", -3, Sub, true},
        {"master-owned root", -3, m->id, false},
    };
    for (auto& k : cases) {
        std::vector<Rpc> delivered;
        auto sub = c.OnRpc.Subscribe([&](Rpc const& x) { delivered.push_back(x); });
        struct Drop {
            Subscription& s;
            ~Drop() { s.Unsubscribe(); }
        } drop{sub};
        std::size_t before = KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length();
        Rpc call = Call(4000, k.target, k.object);
        KestroCore::ClientTestAccess::DispatchUserRpc(c, call);
        EXPECT_EQ(delivered.size(), k.delivered ? 1u : 0u) << k.name;
        // What is not ours goes back with Bounced, source, target and sequence unchanged.
        if (!k.delivered) {
            Rpc bounced = call;
            EXPECT_EQ(bounced.flags, RpcFlags::Bounced) << k.name;
            Bytes tail(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Data() + before,
                       KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Data() + KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length());
            Rpc expect = Call(4000, k.target, k.object, RpcFlags::Bounced);
            EXPECT_EQ(tail, Encode(expect)) << k.name;
        }
    }
    // The master gets -1 and master-owned roots; never a player number 0.
    RpcClient& master = r.C(0);
    PutRoot(master, m->id, 0, 3);
    int n = 0;
    auto sub = master.OnRpc.Subscribe([&](Rpc const&) { ++n; });
    Rpc toMaster = Call(4000, -1);
    KestroCore::ClientTestAccess::DispatchUserRpc(master, toMaster);
    Rpc toOwner = Call(4000, -3, m->id);
    KestroCore::ClientTestAccess::DispatchUserRpc(master, toOwner);
    EXPECT_EQ(n, 2);
    // A sub-object without its parent: logged, the owner counts as 0.
    simtest::LogCapture log;
    Rpc lost = Call(4000, -3, orphan);
    KestroCore::ClientTestAccess::DispatchUserRpc(c, lost);
    EXPECT_EQ(log.Count("Parent is missing for object: [2:4]"), 1u);
}

TEST(SimRpc, FailureBitsNoBounceAndBounce) {
    Room r({1, 2});
    RpcClient& c = r.C(1);
    std::vector<Rpc> failed, delivered;
    auto s1 = c.OnRpcFailed.Subscribe([&](Rpc const& x) { failed.push_back(x); });
    auto s2 = c.OnRpc.Subscribe([&](Rpc const& x) { delivered.push_back(x); });
    Bytes packet;
    for (Rpc x : {Call(5000, 7, {}, RpcFlags::PlayerMissing), Call(5001, 3, {}, RpcFlags::NoBounce),
                  Call(5002, 0, {}, RpcFlags::MaxAttempts | RpcFlags::NoBounce)}) {
        Bytes b = Encode(x);
        packet.insert(packet.end(), b.begin(), b.end());
    }
    Receive(c, packet);
    ASSERT_EQ(failed.size(), 2u);  // whatever their target
    EXPECT_EQ(failed[0].id, 5000u);
    EXPECT_EQ(failed[1].flags, RpcFlags::MaxAttempts | RpcFlags::NoBounce);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length(), 0u);  // NoBounce: gone without a trace
}

TEST(SimRpc, ParkingUntilTheObjectAndTimeout) {
    Room r({1, 2});
    RpcClient& c = r.C(1);
    std::vector<std::uint64_t> order;
    auto sub = c.OnRpc.Subscribe([&](Rpc const& x) {
        order.push_back(x.id);
        ASSERT_EQ(x.payload.length, 1u);
        EXPECT_EQ(x.payload.data[0], static_cast<std::uint8_t>(x.id));
    });
    auto call = [&](std::uint64_t id, ObjectId object) {
        std::uint8_t b = static_cast<std::uint8_t>(id);
        Rpc x = Call(id, 0, object);
        x.payload = {&b, 1};
        Receive(c, Encode(x));
    };
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 10);
    call(6001, A);  // A does not exist yet
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), 1u);
    PutRoot(c, A, 2);
    call(6002, A);  // deliverable, but behind the parked one
    call(6003, {});  // no object: never held
    EXPECT_EQ(order, (std::vector<std::uint64_t>{6003}));
    KestroCore::ClientTestAccess::FlushParkedRpcs(c);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{6003, 6001, 6002}));
    EXPECT_TRUE(KestroCore::ClientTestAccess::ParkedRpcs(c).empty());

    // Required objects: a root whose required object is not ready waits for it.
    auto o = KestroCore::ClientTestAccess::AllocateObject(c, {}, 2 + 4, true);
    auto* needy = static_cast<ObjectRoot*>(o.get());
    ObjectId needyId{2, 0, 20};
    needy->id = needyId;
    needy->owner = 2;
    std::int32_t* w = needy->words.data();
    w[2] = B.origin;
    w[3] = B.map;
    w[4] = static_cast<std::int32_t>(B.counter);
    needy->GetTail()[Tail::RequiredCount] = 1;
    KestroCore::ClientTestAccess::Objects(c)[needyId] = std::move(o);
    KestroCore::ClientTestAccess::Roots(c)[needyId] = needy;
    EXPECT_EQ(KestroCore::ClientTestAccess::GetRpcTargetState(c, Call(1, 0, needyId)), RpcTargetState::Park);
    PutRoot(c, B, 3, 0, false);
    EXPECT_EQ(KestroCore::ClientTestAccess::GetRpcTargetState(c, Call(1, 0, needyId)), RpcTargetState::Park);
    KestroCore::ClientTestAccess::Objects(c)[B]->ready = true;
    EXPECT_EQ(KestroCore::ClientTestAccess::GetRpcTargetState(c, Call(1, 0, needyId)), RpcTargetState::Deliver);
    KestroCore::ClientTestAccess::Objects(c)[A]->GetTail()[Tail::Destroyed] = 1;
    EXPECT_EQ(KestroCore::ClientTestAccess::GetRpcTargetState(c, Call(1, 0, A)), RpcTargetState::Bounce);

    // After 2 s of frame time without the object: logged and bounced.
    simtest::LogCapture log;
    ObjectId never{4, 0, 1};
    call(6004, never);
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 11.99);
    KestroCore::ClientTestAccess::FlushParkedRpcs(c);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), 1u);
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 12.0);
    KestroCore::ClientTestAccess::FlushParkedRpcs(c);
    EXPECT_TRUE(KestroCore::ClientTestAccess::ParkedRpcs(c).empty());
    EXPECT_EQ(log.Count("RPC 6004 timed out waiting for object [4:1]; not delivering it"), 1u);
    ReadBuffer rb(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).View());
    Rpc back;
    ASSERT_TRUE(ReadRpc(rb, back));
    EXPECT_EQ(back.id, 6004u);
    EXPECT_EQ(back.flags, RpcFlags::Bounced);
    ASSERT_EQ(back.payload.length, 1u);
    EXPECT_EQ(back.payload.data[0], static_cast<std::uint8_t>(6004));
}

TEST(SimRpc, ParkedCallsHaveABudgetAgainstAFlood) {
    Room r({1, 2});
    RpcClient& c = r.C(1);
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 10);
    PutRoot(c, A, 2);
    std::vector<std::uint64_t> delivered;
    auto sub = c.OnRpc.Subscribe([&](Rpc const& x) { delivered.push_back(x.id); });
    auto call = [&](std::uint64_t id, ObjectId object, std::size_t size) {
        Bytes payload(size, static_cast<std::uint8_t>(id));
        Rpc x = Call(id, 0, object);
        x.payload = {payload.data(), payload.size()};
        Receive(c, Encode(x));
    };
    auto parkedBytes = [&] {
        std::uint64_t n = 0;
        for (auto const& p : KestroCore::ClientTestAccess::ParkedRpcs(c)) n += p.payload.Length();
        return n;
    };
    simtest::LogCapture log;
    // A peer's flood of calls for objects that never come, each for an object of its own, with the
    // room's own calls for an object this client has in between: those still arrive at once.
    constexpr std::uint64_t flood = 10000;
    std::vector<std::uint64_t> legit;
    for (std::uint64_t i = 0; i < flood; ++i) {
        call(100000 + i, {4, 0, i + 1}, 16);
        if (i % 500 == 0) {
            call(5000 + i, A, 4);
            legit.push_back(5000 + i);
        }
    }
    EXPECT_EQ(delivered, legit);
    ASSERT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), RpcLimits::MaxParkedCalls);
    // The newest stay, in their order.
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).front().rpc.id, 100000 + flood - RpcLimits::MaxParkedCalls);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).back().rpc.id, 100000 + flood - 1);
    std::size_t drops = flood - RpcLimits::MaxParkedCalls;
    std::vector<std::string> errors = log.At(LogLevel::Error);
    ASSERT_EQ(errors.size(), (drops + 999) / 1000);
    EXPECT_EQ(errors[0], "RPC 100000 for object [4:1] dropped undelivered: the parked calls hold 4096 calls of 65536 "
                         "bytes, the limits are 4096 calls and 9109504 bytes (1 dropped so far)");

    // Large payloads: the byte limit holds, whatever their number.
    for (std::uint64_t i = 0; i < 20; ++i) call(200000 + i, {5, 0, i + 1}, 1000000);
    EXPECT_LE(parkedBytes(), RpcLimits::MaxParkedBytes);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), 9u);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).back().rpc.id, 200019u);

    // Once they time out the budget is whole again: exactly the limit in bytes fits, one more call
    // drops exactly the oldest; and a call parked for an object that then comes is delivered.
    KestroCore::ClientTestAccess::SetElapsedForTest(c, 13);
    c.FlushParkedRpcs();
    ASSERT_TRUE(KestroCore::ClientTestAccess::ParkedRpcs(c).empty());
    constexpr std::size_t piece = RpcLimits::MaxParkedBytes / 16;
    for (std::uint64_t i = 0; i < 16; ++i) call(300000 + i, {6, 0, i + 1}, piece);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), 16u);
    EXPECT_EQ(parkedBytes(), RpcLimits::MaxParkedBytes);
    ObjectId later{6, 0, 100};
    call(300100, later, 1);
    ASSERT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), 16u);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).front().rpc.id, 300001u);
    delivered.clear();
    PutRoot(c, later, 2);
    c.FlushParkedRpcs();
    EXPECT_EQ(delivered, (std::vector<std::uint64_t>{300100}));
}

TEST(SimRpc, ParkedCallsOfRemovedMapsAndStopsInsideHandlers) {
    Room r({1, 2});
    RpcClient& c = r.C(1);
    Receive(c, Encode(Call(7001, 0, {3, 9, 1})));
    Receive(c, Encode(Call(7002, 0, {3, 0, 1})));
    KestroCore::ClientTestAccess::DropParkedRpcsForRemovedMaps(c);
    ASSERT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c).size(), 1u);
    EXPECT_EQ(KestroCore::ClientTestAccess::ParkedRpcs(c)[0].rpc.id, 7002u);

    // A handler that stops the client ends the flush; nothing parked survives the stop.
    PutRoot(c, {3, 0, 1}, 3);
    Receive(c, Encode(Call(7003, 0, {3, 0, 1})));
    int n = 0;
    auto sub = c.OnRpc.Subscribe([&](Rpc const&) {
        ++n;
        c.Stop();
    });
    KestroCore::ClientTestAccess::FlushParkedRpcs(c);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(KestroCore::ClientTestAccess::ParkedRpcs(c).empty());
}

TEST(SimRpc, InternalCalls) {
    Room r({1, 2});
    RpcClient& c = r.C(1);
    auto ids = [](std::vector<ObjectId> list, bool end = true) {
        WriteBuffer w;
        for (auto& id : list) WriteRpcObjectId(w, id);
        if (end) WriteRpcObjectId(w, {});
        return simtest::Bytes(w);
    };
    auto internal = [&](InternalRpc id, Bytes const& payload, PlayerId source = 0) {
        Rpc x = Call(static_cast<std::uint64_t>(id), 2);
        x.source = source;
        x.payload = {payload.data(), payload.size()};
        Receive(c, Encode(x));
    };
    ObjectRoot* mine = PutRoot(c, A, 2);
    PutSub(c, Sub, A);
    PutRoot(c, B, 3);
    std::vector<std::string> seen;
    auto s1 = c.OnOwnershipRequested.Subscribe([&](ObjectRoot* x, PlayerId p) {
        seen.push_back("request " + ToString(x->id) + " by " + std::to_string(p));
    });
    auto s2 = c.OnOwnershipResponse.Subscribe(
        [&](ObjectRoot* x, bool g) { seen.push_back("response " + ToString(x->id) + (g ? " granted" : " refused")); });
    auto s3 = c.OnSubObjectDestroyed.Subscribe(
        [&](ObjectChild* x, DestroyModes m) { seen.push_back("sub " + ToString(x->id) + " " + std::to_string(int(m))); });
    auto s4 = c.OnObjectDestroyed.Subscribe([&](ObjectRoot const* x, DestroyModes m) {
        seen.push_back("root " + ToString(x->id) + " " + std::to_string(int(m)));
    });
    auto s5 = c.OnObjectRestored.Subscribe([&](ObjectRoot* x) { seen.push_back("restored " + ToString(x->id)); });
    auto s6 = c.OnObjectIdDestroyed.Subscribe([&](ObjectId id) { seen.push_back("id " + ToString(id)); });

    internal(InternalRpc::OwnershipRequest, ids({A}, false), 3);  // ours: raised with the asker
    internal(InternalRpc::OwnershipRequest, ids({B}, false), 3);  // not ours: nothing
    Bytes response = ids({B}, false);
    response.push_back(1);
    internal(InternalRpc::OwnershipResponse, response);
    response.pop_back();
    internal(InternalRpc::OwnershipResponse, response);  // without its last byte: refused
    internal(InternalRpc::DestroyedMapObjects, ids({}));  // an empty list raises nothing
    internal(InternalRpc::DestroySubObjects, ids({Sub, {9, 9, 9}}));
    EXPECT_TRUE(mine->subObjects.empty());
    mine->GetTail()[Tail::Destroyed] = 1;
    internal(InternalRpc::RestoreObject, ids({A}, false));
    EXPECT_EQ(mine->TailWord(Tail::Destroyed), 0);
    internal(InternalRpc::DestroyObject, ids({B}, false));
    internal(InternalRpc::DestroyedMapObjects, ids({A, {7, 7, 7}}));
    internal(static_cast<InternalRpc>(2), ids({A}));  // unknown internal ids are ignored
    EXPECT_EQ(seen, (std::vector<std::string>{"request [2:1] by 3", "response [2:2] granted", "response [2:2] refused",
                                              "sub [2:3] 4", "restored [2:1]", "root [2:2] 5", "root [2:1] 1",
                                              "id [2:1]", "id [7:7]"}));
    EXPECT_EQ(c.FindObject(Sub, true), nullptr);
}

TEST(SimRpc, CallsTheClientSends) {
    Room r({1, 2});
    RpcClient& c = r.C(1);
    ObjectRoot* root = c.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    root->owner = 2;
    c.RespondToOwnershipRequest(root, 3, true);
    KestroCore::ClientTestAccess::SetInterestKey(c, root, 0);
    c.GetLocalInterestKeys().SetKey(7, 30);
    c.QueueInterestKeys();
    EXPECT_FALSE(c.GetLocalInterestKeys().dirty);
    ReadBuffer rb(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).View());
    Rpc x;
    ASSERT_TRUE(ReadRpc(rb, x));
    EXPECT_EQ(x.id, 12u);
    EXPECT_EQ(x.source, 2);
    EXPECT_EQ(x.target, 3);
    Bytes p(x.payload.begin(), x.payload.end());
    EXPECT_EQ(p, (Bytes{0x04, 0x00, 0x01, 0x01}));  // [2:0:1], granted
    ASSERT_TRUE(ReadRpc(rb, x));
    EXPECT_EQ(x.id, 11u);
    EXPECT_EQ(x.target, -2);
    EXPECT_EQ(x.source, 0);
    EXPECT_EQ(x.sequence, (2ull << 32) + 2);
    p.assign(x.payload.begin(), x.payload.end());
    EXPECT_EQ(p, (Bytes{0x04, 0x02, 0x07, 0x1E}));
    EXPECT_EQ(KestroCore::ClientTestAccess::ReliableRpcEnds(c).size(), 2u);
}

TEST(SimRpc, BacklogWarnings) {
    // Nothing reaches the plug-in, so reliable fragments stay outstanding.
    Room r({1});
    r.room.toPlugin.drop = 1.0;
    RpcClient& c = r.C();
    simtest::LogCapture log;
    std::vector<std::uint8_t> p(29 * 1112 - 18);  // 18 header bytes
    Rpc x = c.CreateUserRpc(2000, 0, {}, 0, p.data(), p.size());
    ASSERT_TRUE(c.SendUserRpc(x));
    ASSERT_EQ(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length(), 29u * 1112);
    KestroCore::ClientTestAccess::PacketQueueRpc(c);
    KestroCore::ClientTestAccess::WarnOnRpcBacklog(c);
    EXPECT_TRUE(log.At(LogLevel::Warning).empty());  // 29 fragments at 30 Hz: under one second
    std::vector<std::uint8_t> q(10);
    Rpc y = c.CreateUserRpc(2000, 0, {}, 0, q.data(), q.size());
    ASSERT_TRUE(c.SendUserRpc(y));
    KestroCore::ClientTestAccess::PacketQueueRpc(c);
    KestroCore::ClientTestAccess::WarnOnRpcBacklog(c);
    auto lines = log.At(LogLevel::Warning);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Reliable RPC backlog: 30 fragments (up to 33360 bytes) waiting on the Streaming channel; up to "
                        "1.000000 s to drain at 30.000000 Hz");
    c.clock = 4.9;
    KestroCore::ClientTestAccess::WarnOnRpcBacklog(c);
    EXPECT_EQ(log.At(LogLevel::Warning).size(), 1u);
    c.clock = 5.0;
    KestroCore::ClientTestAccess::WarnOnRpcBacklog(c);
    EXPECT_EQ(log.At(LogLevel::Warning).size(), 2u);
}

TEST(SimRpc, BuffersAreCappedWhileNothingDrainsThem) {
    Room r({1});
    RpcClient& c = r.C();
    c.Stop();
    simtest::LogCapture log;
    std::vector<std::uint8_t> p(RpcLimits::MaxPayloadBytes);
    int sent = 0;
    for (int i = 0; i < 70; ++i) {
        Rpc x = c.CreateUserRpc(2000, 0, {}, 0, p.data(), p.size());
        sent += c.SendUserRpc(x);
    }
    EXPECT_EQ(sent, 64);
    EXPECT_LE(KestroCore::ClientTestAccess::ReliableRpcBuffer(c).Length(), RpcLimits::MaxBufferedBytes);
    ASSERT_EQ(log.At(LogLevel::Error).size(), 1u);  // reported once, not per call
    EXPECT_EQ(log.At(LogLevel::Error)[0].rfind("RPC 2000 dropped: the outgoing RPC buffer holds", 0), 0u);
}
