// The plug-in's call router on its own (hooks of our own, a test clock): which bounces it takes back,
// what each flush hands the transport, and the test room's event storage reused from hop to hop.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SimTestSupport.h"
#include "roomservice/Simulation/SimRpc.h"
#include "roomservice/Simulation/SimState.h"
#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Notify.h"
#include "simulation/Rpc.h"

using namespace KestroCore;
using Kestro::RoomService::SimRpcRouter;
using Kestro::RoomService::SimState;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;
using RoomBytes = Kestro::RoomService::Sim::Bytes;

namespace {

struct Router {
    double now = 1;
    SimState state{[this] { return now; }};
    std::vector<std::pair<std::int32_t, Bytes>> queued;
    SimRpcRouter router{state, Hooks()};

    SimRpcRouter::Hooks Hooks() {
        SimRpcRouter::Hooks h;
        h.players = [] { return std::vector<std::int32_t>{1, 2}; };
        h.started = [](std::int32_t p) { return p == 1 || p == 2; };
        h.master = [] { return 1; };
        h.queue = [this](std::int32_t p, Kestro::RoomService::Sim::Bytes b) {
            queued.emplace_back(p, Bytes(b.Data(), b.Data() + b.Length()));
            return true;
        };
        h.clock = [this] { return now; };
        return h;
    }
    static Rpc Call(std::uint64_t sequence, std::int32_t source, std::int32_t target, std::uint32_t flags = 0) {
        Rpc r;
        r.id = 1024;
        r.sequence = sequence;
        r.source = source;
        r.target = target;
        r.flags = flags;
        return r;
    }
    void Group(std::int32_t from, std::vector<Rpc> const& calls) {
        WriteBuffer w;
        for (Rpc const& r : calls) WriteRpc(w, r);
        router.Received(from, {w.Data(), static_cast<std::size_t>(w.Length())});
    }
    // Player `by` bounces caller's call `sequence`: true when the room took it back.
    bool Bounce(std::int32_t by, std::int32_t caller, std::uint64_t sequence) {
        std::uint64_t dropped = router.Dropped();
        Group(by, {Call(sequence, caller, by, RpcFlags::Bounced)});
        return router.Dropped() == dropped;
    }
};

std::vector<Rpc> Records(Bytes const& b) {
    std::vector<Rpc> out;
    ReadBuffer r({b.data(), b.size()});
    Rpc rpc;
    while (ReadRpc(r, rpc)) out.push_back(rpc);
    EXPECT_EQ(r.Remaining(), 0u);
    return out;
}

}  // namespace

TEST(SimRpcRouter, TakesBackOnlyTheBouncesOfCallsItRouted) {
    Router t;
    t.Group(1, {Router::Call(10, 1, 2), Router::Call(11, 1, 2), Router::Call(12, 1, 2), Router::Call(14, 1, 2)});
    t.now = 2;
    t.Group(1, {Router::Call(15, 1, 2)});
    struct Case {
        double at;
        std::vector<Rpc> routed;  // player 1's calls routed first, at `at`
        std::vector<std::pair<std::uint64_t, bool>> bounces;  // player 2 bounces: sequence, taken back
    };
    std::vector<Case> cases = {
        // Within the memory: exactly what was routed, gaps and ends included.
        {2, {}, {{9, false}, {10, true}, {11, true}, {12, true}, {13, false}, {14, true}, {15, true}, {16, false}}},
        // 30 s after the first group it is forgotten; the call routed a second later is not.
        {31.5, {Router::Call(20, 1, 2)}, {{10, false}, {14, false}, {15, true}, {20, true}, {21, false}}},
        // A new client of player 1 counts from the start again: what the old one sent is gone.
        {40, {Router::Call(3, 1, 2)}, {{15, false}, {20, false}, {3, true}, {4, false}}},
        // The next call at the same time, after the other player's calls in between.
        {40, {Router::Call(4, 1, 2)}, {{3, true}, {4, true}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        t.now = c.at;
        if (!c.routed.empty()) t.Group(1, c.routed);
        t.Group(2, {Router::Call(5 + i, 2, 1)});  // the other caller's memory is its own
        for (auto [sequence, taken] : c.bounces) EXPECT_EQ(t.Bounce(2, 1, sequence), taken) << i << " " << sequence;
        EXPECT_TRUE(t.Bounce(1, 2, 5 + i)) << i;
    }
}

TEST(SimRpcRouter, EachFlushHandsOverItsOwnRecordsInGroups) {
    // Storage kept from flush to flush: every flush carries exactly the calls routed since the last,
    // in the groups the records' grouping rule makes of them (the router groups as records come).
    Router t;
    std::mt19937 rng(5);
    std::vector<std::vector<std::size_t>> batches = {
        std::vector<std::size_t>(200, 32),  // the benchmark's calls: one group per fragment
        {1},
        {3000, 0, 1, 32, 1100, 1080, 2224, 5, 40},  // records longer than a fragment, exact fits
        std::vector<std::size_t>(3, 1085),
        {700000, 10, 600000, 5, 1137700, 1000},  // a group stays within one transport message
    };
    for (int k = 0; k < 6; ++k) {
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 300; ++i) sizes.push_back(rng() % 4 == 0 ? rng() % 3500 : rng() % 120);
        batches.push_back(sizes);
    }
    std::uint64_t sequence = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        std::vector<Rpc> calls;
        std::vector<Bytes> payloads;
        payloads.reserve(batches[b].size());
        std::vector<std::uint64_t> ends;
        Bytes expect;
        for (std::size_t n : batches[b]) {
            Rpc r = Router::Call(++sequence, 1, 2);
            payloads.emplace_back(n, static_cast<std::uint8_t>(sequence));
            r.payload = {payloads.back().data(), n};
            calls.push_back(r);
            WriteBuffer w;
            WriteRpc(w, r);
            expect.insert(expect.end(), w.Data(), w.Data() + w.Length());
            ends.push_back(expect.size());
        }
        t.queued.clear();
        t.Group(1, calls);
        t.router.Flush();
        std::vector<std::size_t> groups = GroupRpcRecords(ends, Notify::FragmentSize);
        ASSERT_EQ(t.queued.size(), groups.size()) << b;
        Bytes all;
        std::size_t first = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(t.queued[g].first, 2);
            EXPECT_EQ(Records(t.queued[g].second).size(), groups[g] - first) << b << " " << g;
            first = groups[g];
            all.insert(all.end(), t.queued[g].second.begin(), t.queued[g].second.end());
        }
        EXPECT_EQ(all, expect) << b;
        t.queued.clear();
        t.router.Flush();  // nothing new: nothing handed over
        EXPECT_TRUE(t.queued.empty());
    }
}

TEST(SimRpcRouter, RecycledGroupStorageCarriesOnlyItsOwnGroup) {
    // Storage the transport gives back (scribbled over, of any size, in any order) carries later
    // groups: each handed-over group holds exactly its own bytes, whatever the block held before.
    Router t;
    std::vector<std::pair<RoomBytes, Bytes>> held;  // what the transport still has, and what it must hold
    SimRpcRouter::Hooks hooks = t.Hooks();
    hooks.queue = [&](std::int32_t, RoomBytes b) {
        held.emplace_back(std::move(b), Bytes());
        return true;
    };
    SimRpcRouter router(t.state, hooks);
    auto group = [&](std::vector<Rpc> const& calls) {
        WriteBuffer w;
        for (Rpc const& c : calls) WriteRpc(w, c);
        router.Received(1, {w.Data(), static_cast<std::size_t>(w.Length())});
    };
    struct Batch {
        std::vector<std::size_t> sizes;
        std::size_t giveBack;  // groups returned afterwards, the latest first
    } batches[] = {
        {std::vector<std::size_t>(60, 32), 2},  // one-fragment groups
        {{1}, 1},                               // a one-byte group in a fragment-sized block
        {{2000, 30, 1500}, 0},                  // two-fragment groups: no small block fits
        {std::vector<std::size_t>(60, 32), 3},
        {{3000, 5}, 100},                       // over two fragments: fresh, never kept
        {{2100, 700, 1090, 3, 2150, 1}, 100},
        {std::vector<std::size_t>(90, 11), 100},
    };
    std::uint64_t sequence = 0;
    for (std::size_t k = 0; k < std::size(batches); ++k) {
        std::vector<Rpc> calls;
        std::vector<Bytes> payloads;
        payloads.reserve(batches[k].sizes.size());
        std::vector<std::uint64_t> ends;
        Bytes expect;
        for (std::size_t n : batches[k].sizes) {
            Rpc r = Router::Call(++sequence, 1, 2);
            payloads.emplace_back(n, static_cast<std::uint8_t>(sequence * 7));
            r.payload = {payloads.back().data(), n};
            calls.push_back(r);
            WriteBuffer w;
            WriteRpc(w, r);
            expect.insert(expect.end(), w.Data(), w.Data() + w.Length());
            ends.push_back(expect.size());
        }
        std::size_t before = held.size();
        group(calls);
        router.Flush();
        std::vector<std::size_t> groups = GroupRpcRecords(ends, Notify::FragmentSize);
        ASSERT_EQ(held.size() - before, groups.size()) << k;
        std::size_t from = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            auto to = static_cast<std::size_t>(ends[groups[g] - 1]);
            held[before + g].second.assign(expect.begin() + static_cast<std::ptrdiff_t>(from),
                                           expect.begin() + static_cast<std::ptrdiff_t>(to));
            from = to;
        }
        // Every group still out holds its own bytes, those of this flush and the earlier ones.
        for (std::size_t i = 0; i < held.size(); ++i)
            ASSERT_EQ(Bytes(held[i].first.Data(), held[i].first.Data() + held[i].first.Length()), held[i].second)
                << k << " " << i;
        for (std::size_t i = 0; i < batches[k].giveBack && !held.empty(); ++i) {
            RoomBytes b = std::move(held.back().first);
            held.pop_back();
            b.Resize(b.Capacity());
            std::memset(b.Data(), 0xEE, b.Length());
            router.Recycle(std::move(b));
        }
    }
    router.Recycle(RoomBytes());  // nothing to keep
    router.Recycle(RoomBytes::Uninitialized(3));  // a block too small for what comes next
    Rpc r = Router::Call(++sequence, 1, 2);
    Bytes p(200, 0x5A);
    r.payload = {p.data(), p.size()};
    group({r});
    router.Flush();
    ASSERT_FALSE(held.empty());
    WriteBuffer w;
    WriteRpc(w, r);
    EXPECT_EQ(Bytes(held.back().first.Data(), held.back().first.Data() + held.back().first.Length()),
              simtest::Bytes(w));
}

TEST(SimRpcRouter, RunsOfRecordsArriveAsEachRecordWouldAlone) {
    // Consecutive records for one player are copied as one run. Whatever breaks a run (another
    // target, a rewritten or failed call, an internal call, a gap in the caller's counter, a new
    // group, a block too small, the end of the received group or a record cut short) must leave
    // every player with the records the routing rules give, record by record, in the groups the
    // grouping rule makes of them. Players 1 and 2 are in the room, 3 is not, no map is known.
    Router t;
    std::mt19937 rng(11);
    std::map<std::int32_t, std::vector<std::uint64_t>> ends;  // per player: record ends of what is owed
    std::map<std::int32_t, Bytes> owed;
    std::vector<Bytes> payloads;
    payloads.reserve(4000);
    auto owe = [&](std::int32_t p, Rpc const& r) {
        WriteBuffer w;
        WriteRpc(w, r);
        owed[p].insert(owed[p].end(), w.Data(), w.Data() + w.Length());
        ends[p].push_back(owed[p].size());
    };
    // What the routing rules make of one received call, written independently of the router.
    auto expect = [&](std::int32_t sender, Rpc const& call) {
        if (call.id < 1024) return;                      // no internal call of a client is routed here
        if (call.flags & RpcFlags::Bounced) return;      // bounces of calls the room never routed
        Rpc rpc = call;
        rpc.source = sender;
        rpc.flags &= ~(RpcFlags::NoBounce | RpcFlags::FailureMask);
        rpc.attempts = 0;
        auto fail = [&](std::uint32_t bit) {
            Rpc f = rpc;
            f.flags = (f.flags & ~RpcFlags::Bounced) | bit | RpcFlags::NoBounce;
            owe(sender, f);
        };
        if (!rpc.object.IsNone() && rpc.object.map != 0) return fail(RpcFlags::MapIncorrect);
        if (rpc.target == 0) {
            for (std::int32_t p : {1, 2})
                if (p != sender) owe(p, rpc);
            return;
        }
        if (rpc.target != 1 && rpc.target != 2) return fail(RpcFlags::PlayerMissing);
        owe(rpc.target, rpc);
    };
    std::map<std::int32_t, std::uint64_t> counter = {{1, 100}, {2, 5000}};
    auto call = [&](std::int32_t sender) {
        Rpc r = Router::Call(++counter[sender], sender, 2);
        std::uint32_t kind = rng() % 40;
        std::uint32_t to = rng() % 10;
        r.target = to < 6 ? (sender == 1 ? 2 : 1) : to < 8 ? sender : to < 9 ? 0 : 3;  // long runs, some breaks
        if (kind == 0) r.source = 3 - sender;                        // rewritten: the true sender
        if (kind == 1) r.flags = RpcFlags::NoBounce | RpcFlags::PlayerMissing;  // the room's bits are the room's
        if (kind == 2) r.attempts = 2;
        if (kind == 3) r.object = {1, 4, 9};                         // a map the room does not know
        if (kind == 4) r.object = {2, 0, 3};                         // map 0 goes on unchanged
        if (kind == 5) r.id = 5;                                     // internal: dropped
        if (kind == 6) r.flags = RpcFlags::Bounced;                  // never routed: dropped
        if (kind == 7) counter[sender] += 3;                         // a gap in the caller's counter
        if (kind == 7) r.sequence = counter[sender];
        std::size_t n = rng() % 16 == 0 ? rng() % 2600 : rng() % 4 == 0 ? rng() % 500 : rng() % 48;
        payloads.emplace_back(n, static_cast<std::uint8_t>(r.sequence * 13));
        r.payload = {payloads.back().data(), n};
        return r;
    };
    std::size_t handedOver = 0;
    auto check = [&](int step) {
        t.queued.clear();
        t.router.Flush();
        handedOver += t.queued.size();
        std::map<std::int32_t, std::vector<Bytes>> got;
        for (auto& [p, b] : t.queued) got[p].push_back(b);
        for (std::int32_t p : {1, 2}) {
            std::vector<std::size_t> groups =
                ends[p].empty() ? std::vector<std::size_t>{} : GroupRpcRecords(ends[p], Notify::FragmentSize);
            ASSERT_EQ(got[p].size(), groups.size()) << step << " player " << p;
            std::size_t first = 0;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                auto from = static_cast<std::ptrdiff_t>(first ? ends[p][first - 1] : 0);
                auto to = static_cast<std::ptrdiff_t>(ends[p][groups[g] - 1]);
                ASSERT_EQ(got[p][g], Bytes(owed[p].begin() + from, owed[p].begin() + to))
                    << step << " player " << p << " group " << g;
                first = groups[g];
            }
            ends[p].clear();
            owed[p].clear();
        }
    };
    int step = 0;
    for (int flush = 0; flush < 12; ++flush) {
        // Blocks of the transport's own sizes come back, and some smaller than a record's run.
        for (std::size_t n : {60, 300, 1112, 150, 2224}) t.router.Recycle(RoomBytes::Uninitialized(n));
        for (int received = 0; received < 6; ++received, ++step) {
            std::int32_t sender = rng() % 3 == 0 ? 2 : 1;
            WriteBuffer w;
            int records = 1 + static_cast<int>(rng() % 80);
            for (int i = 0; i < records; ++i) {
                Rpc r = call(sender);
                WriteRpc(w, r);
                expect(sender, r);
            }
            Bytes group = simtest::Bytes(w);
            // The group ends cleanly, at an end marker with records behind it, or inside a record.
            std::uint32_t end = rng() % 4;
            if (end == 1) {
                group.push_back(0);
                WriteBuffer after;
                WriteRpc(after, call(sender));
                group.insert(group.end(), after.Data(), after.Data() + after.Length());
            } else if (end == 2) {
                WriteBuffer cut;
                WriteRpc(cut, call(sender));
                group.insert(group.end(), cut.Data(), cut.Data() + 3);  // inside the record's header
            }
            bool read = t.router.Received(sender, {group.data(), group.size()});
            if (end == 1) {
                EXPECT_TRUE(read) << step;
            } else if (end == 2) {
                EXPECT_FALSE(read) << step;
            }
            std::fill(group.begin(), group.end(), 0xCC);  // the transport's storage is not ours after it
        }
        check(step);
    }
    EXPECT_GT(handedOver, 200u);
}

TEST(SimTestRoom, EventBytesSurviveReuseAndHandlersSeeTheListAsItWas) {
    // Datagrams of changing lengths through the room both ways, so storage of earlier events is
    // reused for later ones; a handler that unsubscribes or subscribes while an event is dispatched.
    SimTestRoom room(3);
    auto& a = room.AddPlayer(1);
    auto& b = room.AddPlayer(2);
    room.Join(a);
    room.Join(b);
    std::vector<Bytes> atB;
    int late = 0, once = 0;
    Subscription lateSub, onceSub;
    onceSub = b.SubscribeEventBytes(200, 200, [&](std::uint8_t, std::int32_t, std::span<const std::uint8_t>) {
        ++once;
        onceSub.Unsubscribe();
        if (!lateSub.IsSubscribed()) lateSub = b.SubscribeEventBytes(200, 200, [&](auto, auto, auto) { ++late; });
    });
    Subscription all = b.SubscribeEventBytes(200, 200, [&](std::uint8_t, std::int32_t sender, std::span<const std::uint8_t> m) {
        EXPECT_EQ(sender, 1);
        atB.emplace_back(m.begin(), m.end());
    });
    std::vector<Bytes> sent;
    for (std::size_t n : {std::size_t(1000), std::size_t(3), std::size_t(0), std::size_t(700), std::size_t(1200),
                          std::size_t(5)}) {
        Bytes m(n);
        for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(n + i);
        sent.push_back(m);
        ASSERT_TRUE(a.SendEvent(200, m, {}));
        room.Advance(0.01);
        b.Service(true);
    }
    EXPECT_EQ(atB, sent);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(late, static_cast<int>(sent.size()) - 1);  // not the event it was subscribed in
}

TEST(SimTestRoom, EventsInTwoPartsArriveJoinedThroughReusedStorage) {
    // (head, tail) lengths, whole events between them: each event's storage serves a later one of
    // another length, and a part may be empty.
    struct Case {
        std::size_t head, tail;
        bool parts;
    } const cases[] = {
        {24, 1112, true}, {24, 0, true},   {5, 0, false},  {0, 7, true},     {1000, 300, true},
        {3, 0, false},    {0, 0, true},    {24, 1112, true}, {1200, 0, false}, {24, 1, true},
    };
    SimTestRoom room(5);
    auto& a = room.AddPlayer(1);
    auto& b = room.AddPlayer(2);
    room.Join(a);
    room.Join(b);
    std::vector<Bytes> atB;
    Subscription all = b.SubscribeEventBytes(200, 200, [&](std::uint8_t, std::int32_t sender, std::span<const std::uint8_t> m) {
        EXPECT_EQ(sender, 1);
        atB.emplace_back(m.begin(), m.end());
    });
    std::vector<Bytes> expected;
    for (int round = 0; round < 2; ++round)
        for (auto const& c : cases) {
            Bytes head(c.head), tail(c.tail);
            for (std::size_t i = 0; i < c.head; ++i) head[i] = static_cast<std::uint8_t>(c.head + 3 * i + round);
            for (std::size_t i = 0; i < c.tail; ++i) tail[i] = static_cast<std::uint8_t>(0x80 ^ (c.tail + i));
            Bytes whole = head;
            whole.insert(whole.end(), tail.begin(), tail.end());
            expected.push_back(whole);
            if (c.parts)
                ASSERT_TRUE(a.SendEventParts(200, head, tail, {}));
            else
                ASSERT_TRUE(a.SendEvent(200, whole, {}));
            room.Advance(0.01);
            b.Service(true);
        }
    EXPECT_EQ(atB, expected);
    EXPECT_EQ(a.sent.size(), expected.size());
    for (std::size_t i = 0; i < a.sent.size() && i < expected.size(); ++i) EXPECT_EQ(a.sent[i].bytes, expected[i]);
}

TEST(SimTestRoom, ServiceInsideAHandlerTakesEachEventOnceInOrder) {
    // Round after round, a handler services again on some events: what the inner call takes is not
    // handed out again by the outer one, nor in a later round.
    SimTestRoom room(7);
    auto& a = room.AddPlayer(1);
    auto& b = room.AddPlayer(2);
    room.Join(a);
    room.Join(b);
    std::vector<int> seen;
    int depth = 0, deepest = 0;
    Subscription sub = b.SubscribeEventBytes(200, 200, [&](std::uint8_t, std::int32_t, std::span<const std::uint8_t> m) {
        ASSERT_EQ(m.size(), 1u);
        seen.push_back(m[0]);
        if (m[0] % 3 == 1) {
            ++depth;
            deepest = std::max(deepest, depth);
            b.Service(true);
            --depth;
        }
    });
    std::vector<int> expected;
    int next = 0;
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < 5 + round; ++k) {
            Bytes m{static_cast<std::uint8_t>(next)};
            expected.push_back(next++);
            ASSERT_TRUE(a.SendEvent(200, m, {}));
        }
        room.Advance(0.01);
        b.Service(true);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_GE(deepest, 2);
}

TEST(SimTestRoom, DatagramFaultsFollowTheSeededUniformDraws) {
    // The faults a seeded room applies are those of std::uniform_real_distribution<double>(0, 1)
    // on std::mt19937_64 with the room's seed: drop, then reorder (and its delay), then duplicate
    // (and its delay), per datagram, drawn even when a probability is 0 (as long as one is not).
    struct Case {
        std::uint64_t seed;
        double drop, duplicate, reorder;
    } const cases[] = {{1, 0.3, 0.2, 0.5}, {9, 0.25, 0.3, 0.0}, {12345, 0.0, 0.4, 0.5}};
    for (auto const& c : cases) {
        std::uint64_t const seed = c.seed;
        SimTestRoom room(seed);
        room.toPlugin = {c.drop, c.duplicate, c.reorder, 0.0, 0.05};
        auto& a = room.AddPlayer(1);
        room.Join(a);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        std::uint64_t dropped = 0, duplicated = 0;
        Bytes d(30, 0xEE);
        for (int i = 0; i < 3000; ++i) {
            ASSERT_TRUE(a.SendEvent(101, d, {}));
            if (u(rng) < c.drop) {
                ++dropped;
                continue;
            }
            if (u(rng) < c.reorder) u(rng);
            if (u(rng) < c.duplicate) {
                ++duplicated;
                u(rng);
            }
        }
        EXPECT_EQ(room.droppedDatagrams, dropped) << seed;
        EXPECT_EQ(room.duplicatedDatagrams, duplicated) << seed;
        EXPECT_EQ(dropped == 0, c.drop == 0);
        EXPECT_GT(duplicated, 250u);
    }
}

TEST(SimTestRoom, DatagramsWithoutFaultsKeepTheirPlaceInTheSeededDraws) {
    // A datagram sent while no fault can happen takes no draw then, but the faults set later are
    // those of the same seeded sequence as if it had taken its three (drop, reorder, duplicate).
    // Checked datagram by datagram across phases with faults off (some with a fixed delay) and on.
    struct Phase {
        int datagrams;
        Kestro::Testkit::DatagramFaults faults;
    };
    Phase const phases[] = {{7, {}},
                            {150, {0.3, 0.2, 0.5}},
                            {313, {0, 0, 0, 0.02}},
                            {1, {0.25, 0.3, 0.0}},
                            {1, {}},
                            {200, {0.0, 0.4, 0.5}},
                            {1000, {}},
                            {100, {0.5, 0.0, 0.0}},
                            {2, {0, 0, 0, 0.5}},
                            {300, {0.1, 0.1, 0.1}}};
    for (std::uint64_t seed : {3ull, 77ull}) {
        SimTestRoom room(seed);
        auto& a = room.AddPlayer(1);
        room.Join(a);
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        Bytes d(20, 0x5A);
        int sent = 0;
        for (auto const& ph : phases) {
            room.toPlugin = ph.faults;
            for (int i = 0; i < ph.datagrams; ++i, ++sent) {
                std::uint64_t dropped = room.droppedDatagrams, duplicated = room.duplicatedDatagrams;
                ASSERT_TRUE(a.SendEvent(101, d, {}));
                bool drop = u(rng) < ph.faults.drop, duplicate = false;
                if (!drop) {
                    if (u(rng) < ph.faults.reorder) u(rng);
                    duplicate = u(rng) < ph.faults.duplicate;
                    if (duplicate) u(rng);
                }
                ASSERT_EQ(room.droppedDatagrams - dropped, drop ? 1u : 0u) << "seed " << seed << " datagram " << sent;
                ASSERT_EQ(room.duplicatedDatagrams - duplicated, duplicate ? 1u : 0u)
                    << "seed " << seed << " datagram " << sent;
            }
        }
        EXPECT_GT(room.droppedDatagrams, 50u);
        EXPECT_GT(room.duplicatedDatagrams, 50u);
    }
}
