// Inputs and prediction: the input queue's rules, the event 112 record, the master's reading and
// pacing, callbacks that clear or stop a run, and a predicting client against a consuming master.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "SimRoomFixture.h"
#include "SimTestSupport.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The view borrows the vector's storage, so the vector must outlive the view and must not grow
// while the view is in use. Test bodies keep their byte vectors as locals for that reason.
ByteView V(Bytes const& b) { return {b.data(), b.size()}; }

// One recorded callback call, without its byte views. Offset and length are in input units of 10
// microseconds (100000 to a second), and offset counts from the start of the entry, not from the
// start of the run. The defaulted comparison lets a whole run be checked as one vector.
struct Slice {
    std::uint32_t id, offset, length;
    InputFlags flags;
    bool operator==(Slice const&) const = default;
};

// The callback holds a reference to the caller's vector, so that vector has to live as long as the
// callback. Slices are appended across runs, which is why tests that run twice clear the vector in
// between.
InputCallback Recorder(std::vector<Slice>& out) {
    return [&out](InputSlice const& s) {
        out.push_back({s.id, s.offset, s.length, s.flags});
        return true;
    };
}

// Builds a queue entry by hand, bypassing Queue and Receive, so a test can choose how much of it
// already ran. The executed argument counts units from the entry's start. Nothing here moves
// queuedEnd, so a test that depends on the end of the queue sets it itself.
InputEntry Entry(std::uint32_t id, std::uint32_t start, std::uint32_t duration, std::uint32_t executed = 0) {
    InputEntry e;
    e.id = id;
    e.start = start;
    e.duration = duration;
    e.executed = executed;
    e.actions = ByteBuffer::Copy(ByteView{});
    return e;
}

// Reads a record back to (n, first id, durations) for the sending rules.
struct Record {
    std::uint64_t n = 0, firstId = 0;
    std::vector<std::uint64_t> durations;
};
Record ReadRecord(WriteBuffer const& w) {
    ReadBuffer r(w.View());
    Record rec;
    // The first four values are the three parts of the root id and the epoch, which the sending
    // rules do not look at. They must still be read, because the format has no fixed offsets: each
    // value's position depends on the lengths of those before it.
    r.ULongVar();
    r.ULongVar();
    r.ULongVar();
    r.ULongVar();
    rec.n = r.ULongVar();
    rec.firstId = r.ULongVar();
    r.ULongVar();
    for (std::uint64_t k = 0; k < rec.n; ++k) {
        std::uint64_t h = r.ULongVar();
        // An entry header packs the duration above two flag bits. A set bit means that the
        // matching byte block is left out because the previous entry's block is reused. An entry
        // of 833 units carrying both blocks has header 833 * 4 = 3332, and one of 834 units
        // reusing both has 834 * 4 + 3 = 3339.
        rec.durations.push_back(h >> 2);
        if (!(h & 2)) r.ReadView(r.ULongVar());
        if (!(h & 1)) r.ReadView(r.ULongVar());
    }
    // Both checks are needed: a short record sets the failure flag, while a record with surplus
    // bytes would read without failure and show up only as not being at its end. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_FALSE(r.Failed());
    EXPECT_TRUE(r.AtEnd());
    return rec;
}

constexpr InputFlags New = InputFlags::New, First = InputFlags::FirstSlice, None = InputFlags::None;

}  // namespace

TEST(SimInputs, QueueAndReceiveRules) {
    Bytes a{1}, b{2}, st{0, 0};
    // Each case gets a new default state, so ids start at 1 and times at 0 unless the case anchors
    // or sets them. An ASSERT inside a case leaves only that lambda, and the loop continues with
    // the next case.
    struct Case {
        char const* name;
        std::function<void(PredictedObjectState&)> run;
    };
    std::vector<Case> cases{
        {"equal actions at 1/120 s merge two frames per 60 Hz entry",
         [&](PredictedObjectState& s) {
             double interval = 1.0 / 60;
             // A frame of 1/120 s is 833.33 units. The first gives 833 and carries 0.33, the
             // second makes 833.67 and gives 834, and together they fill the 1/60 s interval, so
             // the entry closes at 1667. The next two frames give 833 each and form the second
             // entry.
             for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.Queue(1.0 / 120, V(a), V(st), interval));
             ASSERT_EQ(s.entries.size(), 2u);
             EXPECT_EQ(s.entries[0].duration, 833u + 834u);  // the rounding carries a third of a unit
             EXPECT_FALSE(s.entries[0].open);
             EXPECT_EQ(s.entries[1].start, 1667u);
             EXPECT_EQ(s.entries[1].duration, 833u + 833u);
             EXPECT_TRUE(s.Queue(1.0 / 120, V(b), V(st), interval));  // other actions: always a new entry
             EXPECT_EQ(s.entries.size(), 3u);
             EXPECT_EQ(s.queuedEnd, 4167u);  // five frames of 1/120 s, no unit lost to rounding
             EXPECT_EQ(s.entries.back().id, 3u);
         }},
        {"a merge keeps the latest state", [&](PredictedObjectState& s) {
             Bytes st2{7, 7}, st3{1, 2, 3};
             // Three frames of 100 units with equal actions stay far below the 1667-unit interval,
             // so they share one entry of 300 units. A state plays no part in whether frames
             // merge, and a later one may have another length: here the block grows from two bytes
             // to three.
             s.Queue(0.001, V(a), V(st), 1.0 / 60);
             s.Queue(0.001, V(a), V(st2), 1.0 / 60);
             EXPECT_EQ(Bytes(s.entries[0].state.Data(), s.entries[0].state.Data() + 2), st2);
             s.Queue(0.001, V(a), V(st3), 1.0 / 60);
             ASSERT_EQ(s.entries.size(), 1u);
             EXPECT_EQ(s.entries[0].state.Length(), 3u);
             EXPECT_EQ(s.entries[0].duration, 300u);
         }},
        {"carry below one unit", [&](PredictedObjectState& s) {
             // The carry is kept in seconds. 0.000004 s is 0.4 of a unit, too little for one, so
             // all of it is carried. Adding 0.000006 s makes exactly one unit and leaves nothing.
             // Zero and negative deltas give 0 units.
             EXPECT_EQ(s.SnapDelta(0.000004), 0u);
             EXPECT_NEAR(s.carry, 0.000004, 1e-12);
             EXPECT_EQ(s.SnapDelta(0.000006), 1u);
             EXPECT_NEAR(s.carry, 0, 1e-12);
             EXPECT_EQ(s.SnapDelta(0), 0u);
             EXPECT_EQ(s.SnapDelta(-1), 0u);
             EXPECT_TRUE(s.Queue(0.000004, V(a), V(st), 1.0 / 60));  // 0 units: nothing queued
             EXPECT_TRUE(s.entries.empty());
         }},
        {"a 3 s frame is cut to 1 s", [&](PredictedObjectState& s) {
             // Without the cut this frame would be 300000 units, more than the 200000 that a
             // receiver accepts for one entry.
             EXPECT_TRUE(s.Queue(3.0, V(a), V(st), 1.0 / 60));
             ASSERT_EQ(s.entries.size(), 1u);
             EXPECT_EQ(s.entries[0].duration, 100000u);
         }},
        {"the 257th entry pushes the oldest out", [&](PredictedObjectState& s) {
             for (int i = 0; i < 257; ++i) {
                 // Neighbouring frames must differ in their actions or they would merge into fewer
                 // entries. The cast wraps 256 back to 0, which does no harm because only the
                 // frame directly before matters for merging.
                 Bytes act{static_cast<std::uint8_t>(i)};
                 ASSERT_TRUE(s.Queue(0.001, V(act), V(st), 1.0 / 60));
             }
             EXPECT_EQ(s.entries.size(), 256u);
             EXPECT_EQ(s.entries.front().id, 2u);
             EXPECT_EQ(s.entries.back().id, 257u);
         }},
        {"more than one second unacknowledged is refused", [&](PredictedObjectState& s) {
             s.Anchor(500, 1, 0);
             // The limit is measured from the anchored time 500 to queuedEnd, not from the number
             // of entries, so moving queuedEnd alone is enough to reach it.
             s.queuedEnd = 500 + 100000;
             EXPECT_TRUE(s.Queue(0.001, V(a), V(st), 1.0 / 60));  // exactly one second still taken
             // Emptied so that the check after the refusal can tell that nothing was added. The
             // refused call must leave queuedEnd where it was too, or later entries would start
             // after a hole.
             s.entries.clear();
             s.queuedEnd = 500 + 100001;
             EXPECT_FALSE(s.Queue(0.001, V(a), V(st), 1.0 / 60));
             EXPECT_TRUE(s.entries.empty());
             EXPECT_EQ(s.queuedEnd, 500u + 100001u);
         }},
        {"an entry goes out in three sends, then only the newest again", [&](PredictedObjectState& s) {
             ObjectId id{2, 5, 1};
             s.Queue(0.01, V(a), V(st), 1.0 / 60);
             for (int i = 0; i < 3; ++i) {
                 WriteBuffer w;
                 ASSERT_TRUE(s.WritePending(w, id));
                 EXPECT_EQ(ReadRecord(w).n, 1u);
             }
             EXPECT_EQ(s.entries[0].sendCount, 3u);
             // Different actions force a second entry. Its first send carries it alone, as entry 1
             // has used up its three sends; after entry 3 is queued, the next record carries 2 and
             // 3.
             s.Queue(0.01, V(b), V(st), 1.0 / 60);
             WriteBuffer w;
             ASSERT_TRUE(s.WritePending(w, id));
             Record rec = ReadRecord(w);
             EXPECT_EQ(rec.n, 1u);  // the first entry was sent three times
             EXPECT_EQ(rec.firstId, 2u);
             s.Queue(0.01, V(a), V(st), 1.0 / 60);
             WriteBuffer w2;
             s.WritePending(w2, id);
             rec = ReadRecord(w2);
             EXPECT_EQ(rec.n, 2u);  // entry 2 (sent once) and 3
             EXPECT_EQ(rec.durations, (std::vector<std::uint64_t>{1000, 1000}));
             // Entry 2 has gone out twice and entry 3 once at this point. The first pass sends
             // both, the second sends only entry 3 for its third time, and the third already
             // repeats entry 3 as the newest.
             for (int i = 0; i < 3; ++i) {
                 WriteBuffer again;
                 s.WritePending(again, id);
             }
             WriteBuffer last;
             s.WritePending(last, id);
             rec = ReadRecord(last);
             EXPECT_EQ(rec.n, 1u);  // everything sent three times: the newest is repeated
             EXPECT_EQ(rec.firstId, 3u);
             PredictedObjectState empty;
             WriteBuffer none;
             EXPECT_FALSE(empty.WritePending(none, id));
             EXPECT_EQ(none.Length(), 0u);
         }},
        {"received durations 1 to 200000 only", [&](PredictedObjectState& s) {
             // The two refused calls use the same id as the accepted one. Had either of them set
             // hasReceived or the last received id, the third call would be rejected as a repeat.
             EXPECT_FALSE(s.Receive(1, 0, 0, V(a), V(st), 0));
             EXPECT_FALSE(s.Receive(1, 0, 200001, V(a), V(st), 0));
             EXPECT_FALSE(s.hasReceived);
             EXPECT_TRUE(s.Receive(1, 0, 200000, V(a), V(st), 0));
             EXPECT_EQ(s.lastReceivedEnd, 200000u);
         }},
        {"received entries must end after the consumed time", [&](PredictedObjectState& s) {
             // The entry covers 900 to 1000 and the consumed time is 1000, so nothing of it is
             // left to run. One more unit moves the end to 1001, and the entry is taken even
             // though most of it lies in the past.
             EXPECT_FALSE(s.Receive(1, 900, 100, V(a), V(st), 1000));
             EXPECT_TRUE(s.Receive(1, 900, 101, V(a), V(st), 1000));
         }},
        {"received repeats, the 256-entry limit and the 2 s lead", [&](PredictedObjectState& s) {
             EXPECT_TRUE(s.Receive(1, 0, 100, V(a), V(st), 0));
             EXPECT_FALSE(s.Receive(1, 0, 100, V(a), V(st), 0));  // repeated by a later record
             EXPECT_FALSE(s.Receive(5, 300000, 100, V(a), V(st), 0));  // 3 s ahead with a queue
             EXPECT_TRUE(s.Receive(2, 200000, 100, V(a), V(st), 0));   // 2 s ahead is allowed
             // Fills the queue with 254 one-unit entries, ids 3 to 256, on top of ids 1 and 2. The
             // consumed time is passed as 200000 here, otherwise these starts would break the 2 s
             // lead.
             for (std::uint32_t i = 0; i < 254; ++i) ASSERT_TRUE(s.Receive(3 + i, 200100 + i, 1, V(a), V(st), 200000));
             EXPECT_EQ(s.entries.size(), 256u);
             // This start is only 100000 units ahead of the consumed time, so the lead rule allows
             // it and the refusal comes from the full queue alone. The last received id stays at
             // 256, so a refused entry does not block a later one.
             EXPECT_FALSE(s.Receive(400, 300000, 1, V(a), V(st), 200000));
             EXPECT_EQ(s.lastReceivedId, 256u);
             PredictedObjectState fresh;
             EXPECT_TRUE(fresh.Receive(9, 300000, 100, V(a), V(st), 0));  // far ahead into an empty queue
         }},
        {"re-run after an acknowledgement", [&](PredictedObjectState& s) {
             // T = 10000: the entry [T - 50, T + 50) ran 80 units before the master's report.
             s.entries.push_back(Entry(7, 9950, 100, 80));
             s.queuedEnd = 10050;
             s.Acknowledge(10000);
             EXPECT_TRUE(s.resetPending);
             EXPECT_EQ(s.entries.size(), 1u);
             std::vector<Slice> got;
             // The acknowledged time falls 50 units into the entry, so the run begins at offset
             // 50. Units 50 to 80 ran before and are repeated without the New flag, and units 80
             // to 100 are new. The slice is split at that border so that a handler can tell them
             // apart. Neither starts at offset 0, so neither is a first slice.
             s.Execute(Recorder(got));
             EXPECT_EQ(got, (std::vector<Slice>{{7, 50, 30, None}, {7, 80, 20, New}}));
             EXPECT_FALSE(s.resetPending);
             EXPECT_EQ(s.cursor, 10050u);
             got.clear();
             s.Execute(Recorder(got));  // nothing new
             EXPECT_TRUE(got.empty());
         }},
        {"re-run of a whole entry starts its first slice", [&](PredictedObjectState& s) {
             s.entries.push_back(Entry(1, 1000, 100, 100));
             s.entries.push_back(Entry(2, 1100, 100, 40));
             s.entries[1].open = true;
             s.queuedEnd = 1200;
             // The acknowledged time is the start of entry 1, so everything that ran is repeated
             // from there. FirstSlice marks offset 0 of an entry even in a repeat, while New marks
             // only units that never ran. Entry 2 ran 40 of its 100 units and is therefore split
             // in two.
             s.Acknowledge(1000);
             std::vector<Slice> got;
             s.Execute(Recorder(got));
             EXPECT_EQ(got, (std::vector<Slice>{{1, 0, 100, First}, {2, 0, 40, First}, {2, 40, 60, New}}));
         }},
        {"acknowledged entries leave, open ones stay", [&](PredictedObjectState& s) {
             s.entries.push_back(Entry(1, 0, 100, 100));
             s.entries.push_back(Entry(2, 100, 100, 100));
             // An open entry can still take merged frames, so it has to stay although its end,
             // 200, is already acknowledged. Entry 1 ended at 100 and is closed, so it leaves.
             s.entries[1].open = true;
             s.queuedEnd = 200;
             s.Acknowledge(200);
             ASSERT_EQ(s.entries.size(), 1u);
             EXPECT_EQ(s.entries[0].id, 2u);
         }},
        {"an acknowledgement beyond the queue empties it", [&](PredictedObjectState& s) {
             s.entries.push_back(Entry(1, 0, 100));
             s.queuedEnd = 100;
             std::uint32_t v = s.version;
             // The acknowledged time 500 lies past queuedEnd 100. The queue jumps forward to it,
             // so that the next entry starts at 500 and not in time that is already over, and the
             // version changes along with the cleared queue.
             s.Acknowledge(500);
             EXPECT_TRUE(s.entries.empty());
             EXPECT_EQ(s.queuedEnd, 500u);
             EXPECT_NE(s.version, v);
             EXPECT_TRUE(s.Queue(0.001, V(a), V(st), 1.0 / 60));
             EXPECT_EQ(s.entries[0].start, 500u);
         }},
        {"new input only, after the newest that fully ran", [&](PredictedObjectState& s) {
             s.entries.push_back(Entry(1, 0, 100, 100));
             s.entries.push_back(Entry(2, 100, 100, 30));
             s.entries.push_back(Entry(3, 200, 50, 0));
             std::vector<Slice> got;
             // Without a pending reset the run continues where the last one ended. Entry 1 is
             // complete and is skipped, entry 2 resumes at offset 30 and so lacks the FirstSlice
             // flag, and the cursor ends at 200 + 50.
             s.Execute(Recorder(got));
             EXPECT_EQ(got, (std::vector<Slice>{{2, 30, 70, New}, {3, 0, 50, New | First}}));
             EXPECT_EQ(s.cursor, 250u);
         }},
        {"master pacing: a lead above 12 ms and a full bank run up to twice the frame", [&](PredictedObjectState& s) {
             s.Receive(1, 0, 50000, V(a), V(st), 0);
             s.minLead = s.previousMinLead = 60000;  // 0.6 s
             std::uint32_t time = 0;
             std::vector<Slice> got;
             // A frame of 1/60 s is 1667 units. With a lead of 0.6 s and a bank starting at its
             // limit of 1 s, a second frame's worth is paid from the bank, which makes 3333. The
             // bank loses that 1/60 s and gains a thousandth of the frame.
             s.Consume(1.0 / 60, time, Recorder(got));
             EXPECT_EQ(time, 3333u);
             EXPECT_EQ(got, (std::vector<Slice>{{1, 0, 3333, New | First}}));
             EXPECT_NEAR(s.bank, 1 - 1.0 / 60 + 0.001 / 60, 1e-9);
         }},
        {"master pacing: a lead below 4 ms runs 97 % and banks the rest", [&](PredictedObjectState& s) {
             s.bank = 0.5;
             s.Receive(1, 0, 50000, V(a), V(st), 0);
             std::uint32_t time = 0;
             std::vector<Slice> got;
             // No lead is set, so it counts as 0 and the slow rate applies: 0.97 of 1666.67 units
             // is 1616.67, rounded to 1617. The 3 % held back goes into the bank together with the
             // thousandth that each frame adds.
             s.Consume(1.0 / 60, time, Recorder(got));
             EXPECT_EQ(time, 1617u);  // 0.97 / 60 s
             EXPECT_NEAR(s.bank, 0.5 + 0.03 / 60 + 0.001 / 60, 1e-9);
         }},
        {"master pacing: a consumed entry leaves, unused budget is banked", [&](PredictedObjectState& s) {
             s.bank = 0.2;
             s.minLead = s.previousMinLead = 800;  // 8 ms: the plain rate
             s.Receive(1, 0, 1000, V(a), V(st), 0);
             std::uint32_t time = 0;
             std::vector<Slice> got;
             // The budget is 1667 units but the queue holds only 1000. The consumed time stops at
             // the end of the queue, and the missing 667 units go into the bank instead of being
             // lost, so input that arrives late can still be caught up on.
             s.Consume(1.0 / 60, time, Recorder(got));
             EXPECT_EQ(got, (std::vector<Slice>{{1, 0, 1000, New | First}}));
             EXPECT_TRUE(s.entries.empty());
             EXPECT_EQ(time, 1000u);
             EXPECT_NEAR(s.bank, 0.2 + 667e-5 + 0.001 / 60, 1e-9);
         }},
        {"master pacing: a gap is covered from the bank first", [&](PredictedObjectState& s) {
             s.bank = 0.001;  // 100 units
             s.minLead = s.previousMinLead = 800;
             s.Receive(1, 300, 5000, V(a), V(st), 0);
             std::uint32_t time = 0;
             std::vector<Slice> got;
             // The entry starts 300 units after the consumed time, and that gap must be passed
             // without a slice. The time ends at 300 + 800 = 1100. Paying from the bank first
             // leaves more of this frame's budget for real input.
             s.Consume(0.01, time, Recorder(got));  // budget 1000
             // 100 units from the bank, 200 from the budget, then 800 of the entry.
             EXPECT_EQ(got, (std::vector<Slice>{{1, 0, 800, New | First}}));
             EXPECT_EQ(time, 1100u);
         }},
        {"master banks time it was not offered, up to 1 s", [&](PredictedObjectState& s) {
             s.bank = 0.5;
             s.BankUnofferedTime(10.0, 1.0 / 60);
             EXPECT_DOUBLE_EQ(s.bank, 0.5);  // the first call only starts the clock
             // The time since the last call, less the one frame that is offered now, goes into the
             // bank: 0.2 s + 1/60 s - 1/60 s adds 0.2. The third call would add about 1.77 s and
             // is stopped at the limit of 1 s.
             s.BankUnofferedTime(10.2 + 1.0 / 60, 1.0 / 60);
             EXPECT_NEAR(s.bank, 0.7, 1e-9);
             s.BankUnofferedTime(12.0, 1.0 / 60);
             EXPECT_DOUBLE_EQ(s.bank, 1.0);
         }},
        {"the lead window rolls every half second", [&](PredictedObjectState& s) {
             s.Receive(1, 0, 100000, V(a), V(st), 0);
             std::uint32_t time = 0;
             std::vector<Slice> got;
             // 31 frames of 1/60 s make about 0.517 s, just enough for one roll. Nothing new
             // arrives meanwhile, so the queue only shrinks and the smallest lead of the new
             // window equals what is queued at the end.
             for (int i = 0; i < 31; ++i) s.Consume(1.0 / 60, time, Recorder(got));
             EXPECT_EQ(s.previousMinLead, 0u);  // the first window starts from a lead of 0
             EXPECT_EQ(s.minLead, s.QueuedUnits(time));
             EXPECT_GT(s.minLead, 0u);
         }},
        {"anchoring keeps input ids growing", [&](PredictedObjectState& s) {
             s.lastInputId = 40;
             // The new first id may be lower than ids already used. The larger of the two wins: 40
             // stays against 12, and 90 replaces 40. The epoch, queue end and cursor are taken
             // over as given.
             s.Anchor(7000, 3, 12);
             EXPECT_EQ(s.lastInputId, 40u);
             s.Anchor(7000, 4, 90);
             EXPECT_EQ(s.lastInputId, 90u);
             EXPECT_EQ(s.epoch, 4u);
             EXPECT_EQ(s.queuedEnd, 7000u);
             EXPECT_EQ(s.cursor, 7000u);
             s.Queue(0.001, V(a), V(st), 1.0 / 60);
             EXPECT_EQ(s.entries[0].id, 91u);
             EXPECT_EQ(s.entries[0].start, 7000u);
         }},
        {"input time wraps", [&](PredictedObjectState& s) {
             // The time is 256 units below the 32-bit limit, so an entry of 1000 units ends at 744
             // after the wrap. Comparisons must therefore use the wrapped difference. A time past
             // the queue's end has to give 0 queued units and not a huge unsigned number.
             s.Anchor(0xFFFFFF00u, 1, 0);
             s.Queue(0.01, V(a), V(st), 1.0 / 60);
             EXPECT_EQ(s.queuedEnd, 0xFFFFFF00u + 1000u);
             EXPECT_EQ(s.QueuedUnits(0xFFFFFF00u), 1000u);
             EXPECT_EQ(s.QueuedUnits(0xFFFFFF00u + 2000u), 0u);
             EXPECT_TRUE(s.Receive(1, 0xFFFFFFF0u, 100, V(a), V(st), 0xFFFFFF00u));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PredictedObjectState s;
        c.run(s);
    }
}

TEST(SimInputs, GoldenRecord) {
    // Root {2,5,1}, epoch 1, entries 10 and 11 from 1000, 833 and 834 units, actions 01, state 00 00,
    // the second reusing both.
    Bytes expected{0x04, 0x05, 0x01, 0x01, 0x02, 0x0A, 0xE8, 0x07, 0x84, 0x1A, 0x01, 0x01, 0x02, 0x00, 0x00, 0x8B, 0x1A};
    PredictedObjectState s;
    s.Anchor(1000, 1, 9);
    Bytes a{1}, st{0, 0};
    s.Queue(1.0 / 120, V(a), V(st), 0.001);  // an interval this short never merges
    s.Queue(1.0 / 120, V(a), V(st), 0.001);
    WriteBuffer w;
    ASSERT_TRUE(s.WritePending(w, ObjectId{2, 5, 1}));
    EXPECT_EQ(simtest::Bytes(w), expected);

    // Read back into a master's queue, consumed time 1000, epoch 1.
    PredictedObjectState m;
    ReadBuffer r(w.View());
    // ReadPending starts at the epoch, so the caller reads the three id parts first. This lets the
    // caller find the root, and with it the queue and epoch to compare against, before the entries
    // are read.
    r.ULongVar();
    r.ULongVar();
    r.ULongVar();
    PredictedObjectState::ReadPending(r, &m, 1000, 1);
    EXPECT_TRUE(r.AtEnd());
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[1].id, 11u);
    // The record holds a start time for its first entry only. Each later start is the sum of the
    // durations before it, here 1000 + 833, so the entries of one record have to follow each other
    // without a gap.
    EXPECT_EQ(m.entries[1].start, 1833u);
    EXPECT_EQ(m.entries[1].duration, 834u);
    EXPECT_EQ(m.entries[1].state.Length(), 2u);
    // Another epoch is skipped whole, and the reader ends at the same place.
    PredictedObjectState other;
    ReadBuffer r2(w.View());
    r2.ULongVar();
    r2.ULongVar();
    r2.ULongVar();
    PredictedObjectState::ReadPending(r2, &other, 1000, 2);
    EXPECT_TRUE(r2.AtEnd());
    EXPECT_TRUE(other.entries.empty());
    ReadBuffer r3(w.View());
    InputRecordHeader h;
    EXPECT_TRUE(SkipInputRecord(r3, &h));
    EXPECT_TRUE(r3.AtEnd());
    EXPECT_EQ(h.root, (ObjectId{2, 5, 1}));
    EXPECT_EQ(h.count, 2u);
    // Tries each proper prefix of the record, from empty to one byte short. A record is either
    // skipped whole or reported as failed, so a caller never continues from the middle of one.
    for (std::size_t cut = 0; cut < expected.size(); ++cut) {
        ReadBuffer shortened(ByteView{expected.data(), cut});
        EXPECT_FALSE(SkipInputRecord(shortened, nullptr)) << cut;
    }
}

// Callbacks that clear, re-anchor, queue or destroy inside a run: the run stops and every view
// it handed out stays readable (checked by AddressSanitizer).
TEST(SimInputs, CallbacksThatChangeTheRun) {
    Bytes a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, st(40, 9);
    auto fill = [&](PredictedObjectState& s) {
        // Four entries of 100 units lie end to end from 0 to 400, with nothing run yet. An
        // undisturbed run therefore makes four calls, one for each entry, in both roles.
        for (std::uint32_t i = 0; i < 4; ++i) {
            InputEntry e = Entry(i + 1, i * 100, 100, 0);
            e.actions = ByteBuffer::Copy(V(a));
            e.state = ByteBuffer::Copy(V(st));
            s.entries.push_back(std::move(e));
        }
        s.queuedEnd = 400;
    };
    struct Case {
        char const* name;
        std::function<void(PredictedObjectState&)> inside;
        // The number of callback calls expected. Changes to the queue itself end the run after the
        // slice that made them. Replacing the bytes of one entry leaves the queue's order and
        // times alone, so all four slices still come.
        std::size_t slices;
    };
    std::vector<Case> cases{
        {"clear", [](PredictedObjectState& s) { s.Clear(); }, 1},
        {"anchor", [](PredictedObjectState& s) { s.Anchor(9000, 2, 0); }, 1},
        {"drop the running entry", [](PredictedObjectState& s) { s.DropFront(); }, 1},
        {"acknowledge everything", [](PredictedObjectState& s) { s.Acknowledge(100000); }, 1},
        {"replace the newest state", [&](PredictedObjectState& s) { s.ReplaceState(s.entries.back(), V(a)); }, 4},
    };
    for (bool master : {false, true})
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (master ? " (master)" : " (predicting)"));
            PredictedObjectState s;
            fill(s);
            std::size_t calls = 0;
            std::uint64_t sum = 0;
            InputCallback cb = [&](InputSlice const& sl) {
                ++calls;
                // Only the first slice makes the change. The loops below then read the very views
                // this call was given, after their entry may have been removed, which is what the
                // retired buffers are kept for.
                if (calls == 1) c.inside(s);
                // The views are still readable after the change.
                for (std::size_t i = 0; i < sl.actions.length; ++i) sum += sl.actions.data[i];
                for (std::size_t i = 0; i < sl.state.length; ++i) sum += sl.state.data[i];
                return true;
            };
            if (master) {
                std::uint32_t time = 0;
                // 800 units are 8 ms, between the 4 ms and 12 ms limits, so the plain rate
                // applies. The budget of 1000 units then covers all 400 that are queued, and a run
                // that stops early can only be the callback's doing.
                s.minLead = s.previousMinLead = 800;
                s.Consume(0.01, time, cb);
            } else {
                s.Execute(cb);
            }
            EXPECT_EQ(calls, c.slices);
            // The depth has to return to 0 on the early exits too. Were it left raised, the next
            // run would not count as the outermost one and the retired buffers would stay.
            EXPECT_EQ(s.runDepth, 0);
            EXPECT_GT(sum, 0u);
            // The next outermost run frees what was retired.
            s.Execute([](InputSlice const&) { return true; });
            EXPECT_TRUE(s.retired.empty());
        }
}

namespace {

// A two-player room in the Authority mode; player 1 is the master.
struct AuthorityPair {
    // Declared first and so destroyed last: members go in reverse order, and the clients were
    // created on sessions that belong to this room.
    SimTestRoom room;
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<Client>> clients;
    explicit AuthorityPair(std::uint64_t seed, double loss = 0) : room(seed) {
        room.properties.Set("kestro_config",
                            std::string(R"({"SimulationMode":"Authority","AuthoritySendRate":30,"RoomSendRate":30})"));
        room.toPlugin = {loss, 0.05, 0.2, 0.01};
        room.toClients = {loss, 0.05, 0.2, 0.01};
        // The order matters: the room's properties are set before anybody joins, each client is
        // created on its session before that session joins, and the clients start once all have
        // joined.
        for (int i = 1; i <= 2; ++i) sessions.push_back(&room.AddPlayer(i));
        for (auto* s : sessions) clients.push_back(std::move(std::get<std::unique_ptr<Client>>(Client::Create(*s))));
        for (auto* s : sessions) room.Join(*s);
        for (auto& c : clients) EXPECT_TRUE(c->Start());
    }
    Client& A() { return *clients[0]; }
    Client& B() { return *clients[1]; }
    // One frame: service, per-object work in the middle of the frame, frame end, frame begin.
    void Frame(std::function<void()> middle, double dt = 1.0 / 60) {
        // Each phase runs for both clients before the next phase begins, so neither is a frame
        // ahead of the other when the room's time advances. An empty function is accepted as the
        // middle for frames in which a test has nothing to do.
        for (auto& c : clients) c->UpdateServiceOnly();
        if (middle) middle();
        for (auto& c : clients) c->UpdateFrameEnd();
        room.Advance(dt);
        for (auto& c : clients) c->UpdateFrameBegin(dt);
    }
};

// Forwards to a room session and keeps the core's event handler, so a test can raise an event
// from any sender.
struct Tap final : SessionSlice {
    // Held by reference, so the session must outlive this object. The object itself must outlive
    // the client created on it, which is why tests declare it before the client.
    SessionSlice& inner;
    EventBytesHandler handler;
    explicit Tap(SessionSlice& s) : inner(s) {}
    std::uint8_t GetState() const override { return inner.GetState(); }
    std::optional<RoomSnapshot> GetCurrentRoom() const override { return inner.GetCurrentRoom(); }
    std::int32_t GetLocalPlayerNumber() const override { return inner.GetLocalPlayerNumber(); }
    void Service(bool d) override { inner.Service(d); }
    bool SendOutgoingCommands() override { return inner.SendOutgoingCommands(); }
    bool SendEvent(std::uint8_t code, std::span<const std::uint8_t> b, EventOptions const& o) override {
        return inner.SendEvent(code, b, o);
    }
    Subscription SubscribeEventBytes(std::uint8_t f, std::uint8_t l, EventBytesHandler h) override {
        // The copy has to be taken before the handler is moved on. It lets a test call the core
        // directly with any sender number, while normal events still arrive through the inner
        // session. Only the latest subscription is kept.
        handler = h;
        return inner.SubscribeEventBytes(f, l, std::move(h));
    }
};

}  // namespace

TEST(SimInputs, MasterReadsRecordsOfItsPredictingPlayers) {
    SimTestRoom room(5);
    room.properties.Set("kestro_config", std::string(R"({"SimulationMode":"Authority"})"));
    room.Plugin().SetStateRole(false);
    auto& s1 = room.AddPlayer(1);
    room.AddPlayer(2);
    Tap tap(s1);
    auto made = Client::Create(tap);
    auto& master = *std::get<std::unique_ptr<Client>>(made);
    room.Join(s1);
    ASSERT_TRUE(master.Start());
    master.UpdateFrameBegin(0.01);
    ASSERT_TRUE(master.IsMasterClient());
    ObjectRoot* root = master.CreateObject(2, {}, nullptr, 0, 5, ObjectOwnerModes::PlayerPredicted, 0, 0, {2, 5, 1});
    ObjectRoot* others = master.CreateObject(2, {}, nullptr, 0, 5, ObjectOwnerModes::PlayerPredicted, 0, 0, {2, 5, 2});
    ASSERT_TRUE(root && others);
    // The two roots differ only in who predicts them. Player 3 never joins; the number is enough
    // to make the second root belong to somebody other than player 2.
    master.SetPredictingPlayer(root, 2);
    master.SetPredictingPlayer(others, 3);
    EXPECT_EQ(root->TailWord(Tail::InputEpoch), 1);
    // Sets the consumed time to where the record's first entry begins. The entries then end after
    // the consumed time and are not refused as already over.
    root->GetTail()[Tail::InputTimeLow] = 1000;
    EXPECT_EQ(master.GetPredictingPlayer(root), 2);

    Bytes record{0x04, 0x05, 0x01, 0x01, 0x02, 0x0A, 0xE8, 0x07, 0x84, 0x1A, 0x01, 0x01, 0x02, 0x00, 0x00, 0x8B, 0x1A};
    auto packet = [](std::vector<Bytes> parts) {
        Bytes out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes forOthers = record;
    forOthers[2] = 0x02;  // the same record for root {2,5,2}, predicted by player 3
    Bytes unknown = record;
    unknown[2] = 0x09;
    // Player 2's packet as the plug-in sends it: zz(2) first.
    Bytes p = packet({{0x04}, forOthers, unknown, record});
    // The two records that must not be taken stand before the good one. Each has to be skipped at
    // its exact length, or the reader would be misplaced and the third record would be lost as
    // well.
    KestroCore::ClientTestAccess::OnDataEvent(master, RoomEvents::Inputs, V(p));
    ASSERT_EQ(root->predictedState.entries.size(), 2u);
    EXPECT_EQ(root->predictedState.lastReceivedId, 11u);
    EXPECT_TRUE(others->predictedState.entries.empty());
    // Repeats are ignored; a record cut short keeps what was read before the cut.
    Bytes next = record;
    next[5] = 0x0C;                    // ids 12 and 13
    next[6] = 0xEB, next[7] = 0x14;    // from 2667, where the last accepted entry ended
    Bytes cut = packet({{0x04}, record, next});
    // Removes the last byte of the second entry, so entry 12 is complete and entry 13 is not. Of
    // the whole packet only entry 12 is new, since the record before it repeats ids 10 and 11, and
    // the queue grows from two to three.
    cut.pop_back();
    KestroCore::ClientTestAccess::OnDataEvent(master, RoomEvents::Inputs, V(cut));
    ASSERT_EQ(root->predictedState.entries.size(), 3u);
    EXPECT_EQ(root->predictedState.entries[2].id, 12u);
    // Claimed by player 3: not the root's predicting player.
    Bytes more = next;
    more[5] = 0x20, more[6] = 0xF0, more[7] = 0x2E;
    // The master's queue lead: from the consumed time 1000 to the end of entry 12 at 3500.
    EXPECT_NEAR(root->GetInputQueueDeltaTime(), 0.025f, 1e-6);
    // The records are unchanged and only the leading player number differs, so the refusal can
    // come from nothing else. The queue's last received id must not move either, because the same
    // records are accepted further down.
    Bytes as3 = packet({{0x06}, more});
    KestroCore::ClientTestAccess::OnDataEvent(master, RoomEvents::Inputs, V(as3));
    EXPECT_EQ(root->predictedState.entries.size(), 3u);

    // Through the session: event 112 from another player (sender 2) is refused whatever it
    // claims inside; from the room (sender 0) it is read.
    ASSERT_TRUE(tap.handler);
    simtest::LogCapture log;
    Bytes fresh = packet({{0x04}, more});
    // The sender number given by the session is checked apart from the player number inside the
    // packet. The bytes name player 2, who does predict this root, and are still refused with one
    // warning, as only the room may deliver such records.
    tap.handler(RoomEvents::Inputs, 2, fresh);
    master.UpdateFrameEnd();
    master.UpdateFrameBegin(0.01);
    EXPECT_EQ(root->predictedState.entries.size(), 3u);
    EXPECT_EQ(log.At(LogLevel::Warning).size(), 1u);
    tap.handler(RoomEvents::Inputs, 0, fresh);
    master.UpdateFrameEnd();
    master.UpdateFrameBegin(0.01);
    // The two entries refused twice above now come in: 3 + 2.
    EXPECT_EQ(root->predictedState.entries.size(), 5u);
}

TEST(SimInputs, RolesOfQueueInput) {
    AuthorityPair p(8);
    p.Frame({});
    ASSERT_TRUE(p.A().IsMasterClient());
    Client& A = p.A();
    ObjectRoot* root = A.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
    ASSERT_TRUE(root);
    Bytes act{1}, st{2};
    // The master as its own input authority: runs at once, moves the root's time, queues nothing.
    A.SetPredictingPlayer(root, 1);
    std::vector<std::tuple<std::uint32_t, float, float, InputFlags>> runs;
    auto sub = A.OnInput.Subscribe([&](ObjectRoot*, std::uint32_t id, float d, float off, ByteView, ByteView,
                                       InputFlags f) { runs.emplace_back(id, d, off, f); });
    EXPECT_TRUE(root->QueueInput(0.5f, V(act), V(st)));
    // The 3 s frame is cut to 1 s here as well, although nothing is queued. The root's time
    // therefore ends at 50000 + 100000 = 150000 units, which is 1.5 s.
    EXPECT_TRUE(root->QueueInput(3.0f, V(act), V(st)));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(std::get<0>(runs[1]), 2u);
    EXPECT_FLOAT_EQ(std::get<1>(runs[1]), 1.0f);
    EXPECT_EQ(std::get<3>(runs[1]), New | First);
    EXPECT_EQ(root->TailWord(Tail::InputTimeLow), 150000);
    EXPECT_TRUE(root->predictedState.entries.empty());
    EXPECT_NEAR(root->GetInputTime(), 1.5, 1e-9);
    EXPECT_EQ(KestroCore::ClientTestAccess::LargestInputId(A), 2u);
    EXPECT_TRUE(A.HasInputAuthority(root));
    EXPECT_FALSE(root->IsLocallyPredicted());
    // A carry out of the low word reaches the high word.
    root->GetTail()[Tail::InputTimeLow] = -10;
    EXPECT_TRUE(root->QueueInput(0.001f, V(act), V(st)));
    EXPECT_EQ(root->TailWord(Tail::InputTimeHigh), 1);
    EXPECT_EQ(root->TailWord(Tail::InputTimeLow), 90);
    EXPECT_NEAR(root->GetInputTime(), (4294967296.0 + 90) / 100000, 1e-6);
    // Another player predicts: the master queues nothing of its own.
    A.SetPredictingPlayer(root, 2);
    // The epoch went to 1 when player 1 was set and rises again because the predictor changes.
    // Records made for the earlier epoch are then skipped by ReadPending.
    EXPECT_EQ(root->TailWord(Tail::InputEpoch), 2);
    A.SetPredictingPlayer(root, 2);  // the same player: no new epoch
    EXPECT_EQ(root->TailWord(Tail::InputEpoch), 2);
    EXPECT_FALSE(root->QueueInput(0.01f, V(act), V(st)));
    EXPECT_FALSE(A.IsPredictingPlayer(root));
    // Sub-objects answer for their root; a missing parent is an error line and 0.
    ObjectChild* child = A.CreateSubObject(root->id, 1, {}, nullptr, 0, 7, A.GetNewObjectId(0), 0);
    ASSERT_TRUE(child);
    EXPECT_EQ(A.GetPredictingPlayer(child), 2);
    // No object has this id, so the lookup of the root fails. The two queries that follow each log
    // one line, which is why two are counted.
    child->parentId = ObjectId{9, 9, 9};
    simtest::LogCapture log;
    EXPECT_EQ(A.GetPredictingPlayer(child), 0);
    EXPECT_FALSE(A.HasInputAuthority(child));
    EXPECT_EQ(log.Count("Parent is missing for object: " + ToString(child->id)), 2u);
    child->parentId = root->id;
}

// Through the shim: B predicts a root of the master A; A consumes B's input at its own pace and
// its state brings acknowledgements back, after which B re-runs what A has not consumed yet.
TEST(SimInputs, PredictingClientAndConsumingMaster) {
    AuthorityPair p(21, 0.1);
    // The loop sits in a lambda called on the spot so that its result can be asserted. With a
    // tenth of the packets lost, the number of frames until the first client becomes master is not
    // fixed, so it gets up to 200.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && !p.A().IsMasterClient(); ++i) p.Frame({});
        return p.A().IsMasterClient();
    }());
    Client& A = p.A();
    Client& B = p.B();
    ObjectRoot* ra = A.CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
    ASSERT_TRUE(ra);
    A.SetPredictingPlayer(ra, 2);
    ObjectId id = ra->id;

    std::uint64_t consumed = 0, masterSlices = 0, newOnB = 0, rerunsOnB = 0, resets = 0;
    std::uint32_t maxId = 0;
    SubscriptionBag bag;
    bag += A.OnInput.Subscribe([&](ObjectRoot* r, std::uint32_t tick, float d, float, ByteView act, ByteView,
                                   InputFlags f) {
        EXPECT_EQ(r->id, id);
        // A master runs each unit once and never repeats one, so a slice without this flag would
        // mean that it had re-simulated.
        EXPECT_TRUE(HasFlag(f, InputFlags::New));
        EXPECT_EQ(act.length, 1u);
        // The handler gets seconds as a float. Rounding each slice back to whole units keeps the
        // sum exact, where adding up the floats would drift.
        consumed += static_cast<std::uint64_t>(std::llround(d * 100000.0));
        maxId = std::max(maxId, tick);
        ++masterSlices;
    });
    double latestTime = 0;
    bool timeWentBack = false;
    bag += B.OnInput.Subscribe([&](ObjectRoot* r, std::uint32_t, float, float, ByteView, ByteView, InputFlags f) {
        (HasFlag(f, InputFlags::New) ? newOnB : rerunsOnB) += 1;
        // The predictor's input time follows its own runs, so a re-simulation moves it back.
        double t = r->GetInputTime();
        if (t < latestTime) timeWentBack = true;
        latestTime = std::max(latestTime, t);
    });
    bag += B.OnPredictionReset.Subscribe([&](ObjectRoot*) { ++resets; });

    std::uint64_t queued = 0;
    int frame = 0;
    std::uint32_t lastTickB = 0;
    auto middle = [&] {
        ++frame;
        // Input is queued only in the first 240 frames. The other 360 give the lost records time
        // to be sent again, the master time to consume the queue and its reports time to reach the
        // predictor.
        if (ObjectRoot* rb = B.FindObjectRoot(id); rb && frame <= 240) {
            // The actions change every 20 frames and the state changes on each one, so the run
            // covers both merged entries and forced new ones.
            Bytes act{static_cast<std::uint8_t>(frame / 20)}, st{static_cast<std::uint8_t>(frame)};
            // The root can reach this client before it is known here as the predicting player, so
            // frames up to that point queue nothing. That is why the number queued is compared
            // with 200 and not with 240.
            if (B.IsPredictingPlayer(rb)) {
                EXPECT_TRUE(rb->QueueInput(1.0f / 60, V(act), V(st)));
                queued += 1;
            }
            lastTickB = KestroCore::ClientTestAccess::LargestInputId(B);
        }
        B.ExecuteInputs(1.0 / 60);
        A.ExecuteInputs(1.0 / 60);
    };
    for (int i = 0; i < 600; ++i) p.Frame(middle);

    ObjectRoot* rb = B.FindObjectRoot(id);
    ASSERT_TRUE(rb);
    EXPECT_TRUE(rb->IsLocallyPredicted());
    EXPECT_GT(queued, 200u);
    EXPECT_GT(masterSlices, 0u);
    // Every unit B queued was consumed exactly once by the master, in id order up to B's last.
    EXPECT_EQ(consumed, static_cast<std::uint64_t>(ra->TailWord(Tail::InputTimeLow)));
    EXPECT_EQ(consumed, rb->predictedState.queuedEnd);
    EXPECT_EQ(maxId, lastTickB);
    // B ran every entry as new input once, re-ran after acknowledgements, and the master's
    // reports emptied its queue.
    EXPECT_GT(newOnB, 0u);
    EXPECT_GT(resets, 0u);
    EXPECT_GT(rerunsOnB, 0u);
    EXPECT_TRUE(timeWentBack);
    EXPECT_TRUE(rb->predictedState.entries.empty());
    EXPECT_EQ(rb->predictedState.acknowledged, static_cast<std::uint32_t>(ra->TailWord(Tail::InputTimeLow)));
    EXPECT_EQ(rb->predictedState.queuedEnd, rb->predictedState.acknowledged);
    EXPECT_NEAR(rb->GetInputTime(), ra->GetInputTime(), 1e-9);
    EXPECT_TRUE(KestroCore::ClientTestAccess::PredictedIds(A).count(id));
    EXPECT_TRUE(KestroCore::ClientTestAccess::PredictedIds(B).count(id));
    A.Shutdown();
    EXPECT_TRUE(KestroCore::ClientTestAccess::PredictedIds(A).empty());
}

// The plug-in passes a player's records to the master only for roots that player predicts, and
// nothing the master itself sends.
TEST(SimInputs, PluginPassesOnlyThePredictingPlayersRecords) {
    AuthorityPair p(4);
    for (int i = 0; i < 30 && !p.A().IsMasterClient(); ++i) p.Frame({});
    Client& A = p.A();
    ObjectRoot* mine = A.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
    ObjectRoot* theirs = A.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
    ObjectRoot* plain = A.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::MasterClient, 0, 0, {});
    ASSERT_TRUE(mine && theirs && plain);
    A.SetPredictingPlayer(mine, 2);
    A.SetPredictingPlayer(theirs, 3);
    // Waits until the second client holds all three roots and knows that it predicts the first.
    // The checks further down look these roots up there and use them without testing for null.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 300; ++i) {
            ObjectRoot* rb = p.B().FindObjectRoot(mine->id);
            if (rb && p.B().IsPredictingPlayer(rb) && p.B().FindObjectRoot(theirs->id) && p.B().FindObjectRoot(plain->id))
                return true;
            p.Frame({});
        }
        return false;
    }());
    // Each call builds its record from a new state, so the records are alike except for the root
    // id. Whether one is passed on can then depend only on that root.
    auto record = [](ObjectId id) {
        PredictedObjectState s;
        Bytes act{1};
        s.Queue(0.01, V(act), V(act), 1.0 / 60);
        WriteBuffer w;
        s.WritePending(w, id);
        return simtest::Bytes(w);
    };
    Bytes ok = record(mine->id);
    Bytes packet;
    // The one record that may pass stands between three that may not: a root predicted by player
    // 3, a root that nobody predicts, and an id that belongs to no object. The filter has to drop
    // records singly and not the packet as a whole.
    for (ObjectId id : {theirs->id, mine->id, plain->id, ObjectId{7, 0, 7}}) {
        Bytes r = record(id);
        packet.insert(packet.end(), r.begin(), r.end());
    }
    p.room.capture = true;
    EventOptions o;
    p.sessions[1]->SendEvent(RoomEvents::Inputs, packet, o);
    p.sessions[0]->SendEvent(RoomEvents::Inputs, ok, o);  // the master's own: never passed on
    Bytes cut(ok.begin(), ok.end() - 1);
    p.sessions[1]->SendEvent(RoomEvents::Inputs, cut, o);  // cut short: nothing
    p.Frame({});
    std::vector<Bytes> toMaster;
    for (auto& e : p.room.capturedOtherToClients)
        if (e.code == RoomEvents::Inputs) {
            toMaster.push_back(e.bytes);
            EXPECT_FALSE(e.reliable);
            EXPECT_EQ(e.sender, 0);
        }
    Bytes expected{0x04};
    // One event is expected from the three sends. It holds the sending player's number, which the
    // plug-in puts in front, and then the accepted record byte for byte.
    expected.insert(expected.end(), ok.begin(), ok.end());
    EXPECT_EQ(toMaster, std::vector<Bytes>{expected});

    // B holds a root predicted by player 3: neither its role nor in its set. On a client that
    // neither predicts nor is master the input time is the root's tail.
    ObjectRoot* tb = p.B().FindObjectRoot(theirs->id);
    EXPECT_FALSE(KestroCore::ClientTestAccess::PredictedIds(p.B()).count(theirs->id));
    tb->GetTail()[Tail::InputTimeLow] = 250000;
    EXPECT_DOUBLE_EQ(tb->GetInputTime(), 2.5);
    EXPECT_FALSE(tb->QueueInput(0.01f, V(ok), V(ok)));
    // Becoming master takes every PlayerPredicted root into the set.
    p.room.masterClient = 2;
    p.room.Plugin().SetMasterClient(2);
    p.Frame({});
    ASSERT_TRUE(p.B().IsMasterClient());
    EXPECT_TRUE(KestroCore::ClientTestAccess::PredictedIds(p.B()).count(theirs->id));
    EXPECT_TRUE(KestroCore::ClientTestAccess::PredictedIds(p.B()).count(mine->id));
    EXPECT_FALSE(KestroCore::ClientTestAccess::PredictedIds(p.B()).count(plain->id));
}

// Handlers that destroy the running root, stop or shut the client down inside a run: the run ends
// at once and nothing freed is touched again (AddressSanitizer checks).
TEST(SimInputs, HandlersThatDestroyTheRootOrStopTheClient) {
    enum What { Destroy, Stop, Shutdown, ClearState };
    for (bool master : {true, false})
        for (What what : {Destroy, Stop, Shutdown, ClearState}) {
            SCOPED_TRACE(std::to_string(what) + (master ? " master" : " predicting"));
            AuthorityPair p(9);
            for (int i = 0; i < 30 && !p.A().IsMasterClient(); ++i) p.Frame({});
            Client& c = master ? p.A() : p.B();
            ASSERT_EQ(c.IsMasterClient(), master);
            ObjectRoot* root = c.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
            ASSERT_TRUE(root);
            ObjectId id = root->id;
            // The root is created in another mode, and its mode and predicting player are then
            // written directly, in the same way for both roles. This goes past
            // SetPredictingPlayer, so the id is put into the client's predicted set by hand too.
            root->ownerMode = static_cast<std::uint8_t>(ObjectOwnerModes::PlayerPredicted);
            root->GetTail()[Tail::PredictingPlayer] = 2;
            KestroCore::ClientTestAccess::PredictedIds(c).emplace(id, 0);
            Bytes act(64, 3), st(64, 4);
            for (std::uint32_t i = 0; i < 4; ++i) {
                if (master) {
                    root->predictedState.Receive(i + 1, i * 1000, 1000, V(act), V(st), 0);
                } else {
                    // Queue merges frames with equal actions, so each frame gets its own byte to
                    // make four entries. The master's branch needs no such thing, because received
                    // entries are kept as they come.
                    Bytes a2{static_cast<std::uint8_t>(i)};
                    root->predictedState.Queue(0.01, V(a2), V(st), 1.0 / 60);
                }
            }
            if (!master) {
                // Runs the four entries once as new input, so that there is something to repeat.
                // The acknowledged time 500 is the middle of the first entry, and the next run
                // covers the rest of it and the three others: four slices again.
                root->predictedState.Execute([](InputSlice const&) { return true; });
                root->predictedState.Acknowledge(500);  // the next run re-simulates
            }
            int calls = 0;
            auto act1 = [&] {
                // Looked up again by id on each call, because the pointer from outside would
                // dangle once the root is destroyed. Stop and Shutdown are repeated on all four
                // slices, so a second call has to be harmless.
                ObjectRoot* r = c.FindObjectRoot(id);
                if (what == Destroy && r) KestroCore::ClientTestAccess::DestroyObjectFromRemote(c, r, DestroyModes::Remote);
                if (what == Stop) c.Stop();
                if (what == Shutdown) c.Shutdown();
                if (what == ClearState && r) r->predictedState.Clear();
            };
            auto sub = c.OnInput.Subscribe([&](ObjectRoot*, std::uint32_t, float, float, ByteView a, ByteView s,
                                               InputFlags) {
                ++calls;
                act1();
                std::uint64_t sum = 0;  // the views outlive the change
                for (std::size_t i = 0; i < a.length; ++i) sum += a.data[i];
                for (std::size_t i = 0; i < s.length; ++i) sum += s.data[i];
                EXPECT_GT(sum + 1, 0u);
            });
            // Keeps the master at its plain rate. The 0.05 s passed below is then a budget of 5000
            // units, enough for all 4000 that are queued, so four calls are the full count for an
            // undisturbed run.
            root->predictedState.minLead = root->predictedState.previousMinLead = 800;
            c.ExecuteInputs(0.05);
            // Destroying or clearing ends the run; stopping the client leaves the object's input alone.
            EXPECT_EQ(calls, what == Stop || what == Shutdown ? 4 : 1);
            bool gone = c.FindObjectRoot(id) == nullptr;
            EXPECT_EQ(gone, what == Destroy);
            // After Stop and Shutdown the root can still be found, so the second run works on a
            // live object. It also shows that the first run left nothing behind that blocks a new
            // one.
            if (!gone) {
                EXPECT_EQ(c.FindObjectRoot(id)->predictedState.runDepth, 0);
                c.ExecuteInputs(0.05);  // runs again without trouble
            }
        }
    // A reset handler that destroys the root: the run never starts.
    AuthorityPair p(10);
    for (int i = 0; i < 30 && !p.A().IsMasterClient(); ++i) p.Frame({});
    Client& b = p.B();
    ObjectRoot* root = b.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectId id = root->id;
    root->ownerMode = 5;
    root->GetTail()[Tail::PredictingPlayer] = 2;
    KestroCore::ClientTestAccess::PredictedIds(b).emplace(id, 0);
    Bytes a{1};
    root->predictedState.Queue(0.01, V(a), V(a), 1.0 / 60);
    // Nothing has run yet and the time does not move, but the acknowledgement still leaves a reset
    // pending. The next ExecuteInputs therefore calls the reset handler before any slice.
    root->predictedState.Acknowledge(0);
    int inputs = 0;
    auto s1 = b.OnPredictionReset.Subscribe([&](ObjectRoot* r) { KestroCore::ClientTestAccess::DestroyObjectFromRemote(b, r, DestroyModes::Remote); });
    auto s2 = b.OnInput.Subscribe(
        [&](ObjectRoot*, std::uint32_t, float, float, ByteView, ByteView, InputFlags) { ++inputs; });
    b.ExecuteInputs(0.01);
    EXPECT_EQ(inputs, 0);
    // The root being gone proves that the reset handler really ran; the count of 0 inputs alone
    // would also hold if nothing had been executed at all.
    EXPECT_EQ(b.FindObjectRoot(id), nullptr);
}
