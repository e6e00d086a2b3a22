/*
 * Keeps a predicted object's input as timed entries, runs them locally, sends them, and plays them
 * back at a controlled pace on the receiving side. The local path is Queue, Execute and
 * WritePending; Acknowledge then drops what was consumed and makes the next Execute replay from
 * that time. On the other path ReadPending passes entries to Receive, and Consume plays them.
 * Callbacks may change the queue or end the object, so runDepth, retired and version let a run
 * notice this and keep the bytes it handed out.
 */
#include "simulation/Inputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KestroCore {

namespace {

// Times wrap at 32 bits, so order is judged by the signed difference: Diff(5, 0xFFFFFFFE) is 7,
// meaning 5 is later. This holds only while two times are less than 2^31 units apart.
std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
std::uint32_t Later(std::uint32_t a, std::uint32_t b) { return Diff(b, a) > 0 ? b : a; }
bool Equal(ByteBuffer const& a, ByteView b) {
    return a.Length() == b.length && (b.length == 0 || std::memcmp(a.Data(), b.data, b.length) == 0);
}
bool Equal(ByteBuffer const& a, ByteBuffer const& b) { return Equal(a, b.View()); }

// Part of an entry [start, start + duration) that lies before the given time.
std::uint32_t Covered(InputEntry const& e, std::uint32_t time) {
    // For the entry [100, 110), time 104 gives 4, 95 gives 0 and 200 gives 10.
    std::int32_t d = Diff(time, e.start);
    if (d <= 0) return 0;
    return std::min(static_cast<std::uint32_t>(d), e.duration);
}

// Depth bookkeeping of one run; left alone when the object went away inside a callback.
struct Run {
    PredictedObjectState& s;
    bool gone = false;
    explicit Run(PredictedObjectState& st) : s(st) {
        // Only the outermost run empties the retired list; a nested one must not, because the
        // outer callback may still be reading views into those entries.
        if (s.runDepth == 0) s.retired.clear();
        ++s.runDepth;
    }
    ~Run() {
        // When a callback reported the object gone, s refers to a dead object and must not be
        // touched.
        if (!gone) --s.runDepth;
    }
    Run(Run const&) = delete;
    Run& operator=(Run const&) = delete;
};

void ObjectIdOut(WriteBuffer& w, ObjectId const& id) {
    // The special origins are negative; zigzag coding turns -1 into 1 and -3 into 5 instead of
    // huge unsigned values. ObjectIdIn must read the fields in this same order.
    w.ULongVar(ZigZagEncode(id.origin));
    w.ULongVar(id.map);
    w.ULongVar(id.counter);
}

ObjectId ObjectIdIn(ReadBuffer& r) {
    ObjectId id;
    id.origin = static_cast<PlayerId>(ZigZagDecode(r.ULongVar()));
    id.map = static_cast<std::uint16_t>(r.ULongVar());
    id.counter = r.ULongVar();
    return id;
}

}  // namespace

void PredictedObjectState::Retire(InputEntry&& e) { retired.push_back(std::move(e)); }

// Leaves lastInputId alone, so ids keep rising across a reset. The version step makes a run that
// is in progress stop after its current callback.
void PredictedObjectState::Clear() {
    if (runDepth > 0)
        for (auto& e : entries) Retire(std::move(e));
    entries.clear();
    hasReceived = false;
    lastReceivedId = lastReceivedEnd = 0;
    resetPending = false;
    carry = 0;
    epoch = 0;
    queuedEnd = acknowledged = cursor = 0;
    mergeTime = 0;
    bank = 1.0;
    minLead = previousMinLead = 0;
    windowTime = 0;
    lastBankTime = -1.0;
    ++version;
}

void PredictedObjectState::RemoveFront() {
    if (entries.empty()) return;
    if (runDepth > 0) Retire(std::move(entries.front()));
    entries.pop_front();
}

// Unlike RemoveFront, which Consume uses for its own progress, this also steps the version, so a
// run in progress stops instead of going on with shifted entries.
void PredictedObjectState::DropFront() {
    if (entries.empty()) return;
    bool running = runDepth > 0;
    RemoveFront();
    if (running) ++version;
}

void PredictedObjectState::ReplaceState(InputEntry& entry, ByteView state) {
    if (Equal(entry.state, state)) return;
    // Overwriting in place is allowed only outside a run; inside one, a callback may hold a view
    // of the old bytes, so they are retired and a new buffer is made.
    if (entry.state.Length() == state.length && runDepth == 0) {
        std::memcpy(entry.state.Data(), state.data, state.length);
        return;
    }
    if (runDepth > 0) {
        InputEntry old;
        old.state = std::move(entry.state);
        Retire(std::move(old));
    }
    entry.state = ByteBuffer::Copy(state);
}

// Rounds to whole units and carries the remainder into the next call, so short frames do not
// drift. Time worth 2.4 units returns 2 and carries 0.4; another 2.4 then makes 2.8, returns 3 and
// carries -0.2.
std::uint32_t PredictedObjectState::SnapDelta(double seconds) {
    if (!(seconds > 0)) return 0;
    double x = seconds + carry;
    double units = std::round(x * InputLimits::UnitsPerSecond);
    if (units < 0) units = 0;
    if (units > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        units = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    carry = x - units / InputLimits::UnitsPerSecond;
    return static_cast<std::uint32_t>(units);
}

void PredictedObjectState::Anchor(std::uint32_t time, std::uint32_t newEpoch, std::uint32_t smallestNextId) {
    Clear();
    epoch = newEpoch;
    // Queue increments before use, so the next entry gets an id one above the larger of the two.
    lastInputId = std::max(smallestNextId, lastInputId);
    queuedEnd = acknowledged = cursor = time;
}

// Returns false only when too much input is unacknowledged; a step too short to make a unit still
// returns true and stays in the carry.
bool PredictedObjectState::Queue(double seconds, ByteView actions, ByteView state, double interval) {
    if (Diff(queuedEnd, acknowledged) > InputLimits::MaxUnacknowledged) return false;
    seconds = std::min(seconds, 1.0);
    if (!(seconds > 0)) return true;
    std::uint32_t units = SnapDelta(seconds);
    if (units == 0) return true;
    // Unit rounding aside, with interval 0.03 and frames of 0.0125, t runs 0.0125, 0.0125, 0.025,
    // 0.0375: frames two and three join the first entry, and the fourth starts a new one with
    // 0.0075 left in mergeTime.
    double t = std::min(static_cast<double>(units) / InputLimits::UnitsPerSecond + mergeTime, 2 * interval);
    mergeTime = t;
    if (!entries.empty()) {
        InputEntry& newest = entries.back();
        if (newest.open && interval > t && Equal(newest.actions, actions)) {
            // Only the duration grows, not executed, so a later Execute runs just the added part.
            newest.duration += units;
            queuedEnd += units;
            ReplaceState(newest, state);
            return true;
        }
        newest.open = false;
    }
    mergeTime = std::max(t - interval, 0.0);
    if (entries.size() >= InputLimits::MaxEntries) DropFront();
    InputEntry e;
    e.id = ++lastInputId;
    e.start = queuedEnd;
    e.duration = units;
    e.actions = ByteBuffer::Copy(actions);
    e.state = ByteBuffer::Copy(state);
    e.open = true;
    entries.push_back(std::move(e));
    queuedEnd += units;
    return true;
}

void PredictedObjectState::Seal() {
    if (!entries.empty()) entries.back().open = false;
}

// Seals first, because an entry that has been written must not grow afterwards. Entries still
// short of their send count are repeated in each call, which covers lost packets.
bool PredictedObjectState::WritePending(WriteBuffer& w, ObjectId const& root) {
    Seal();
    if (entries.empty()) return false;
    std::size_t first = entries.size();
    while (first > 0 && entries[first - 1].sendCount < InputLimits::Sends) --first;
    if (first == entries.size()) first = entries.size() - 1;  // sent three times: only the newest again
    ObjectIdOut(w, root);
    w.ULongVar(epoch);
    w.ULongVar(entries.size() - first);
    // Only the first id and start are written; the reader counts the others up, which relies on
    // entries having consecutive ids and no gaps between them.
    w.ULongVar(entries[first].id);
    w.ULongVar(entries[first].start);
    for (std::size_t i = first; i < entries.size(); ++i) {
        InputEntry& e = entries[i];
        bool sameActions = i > first && Equal(e.actions, entries[i - 1].actions);
        bool sameState = i > first && Equal(e.state, entries[i - 1].state);
        // The low two bits say that actions or state repeat the previous entry. Duration 100 with
        // the same actions and a new state is 402, and the reader gets 100 back from 402 >> 2.
        w.ULongVar(static_cast<std::uint64_t>(e.duration) * 4 + (sameActions ? 2 : 0) + (sameState ? 1 : 0));
        if (!sameActions) w.WriteDataAll(e.actions.View());
        if (!sameState) w.WriteDataAll(e.state.View());
        if (e.sendCount < InputLimits::Sends) ++e.sendCount;
    }
    return true;
}

// Walks over a whole record including the root id, whereas ReadPending expects the root id to be
// read already. The header is filled in even when reading fails.
bool SkipInputRecord(ReadBuffer& r, InputRecordHeader* header) {
    InputRecordHeader h;
    h.root = ObjectIdIn(r);
    h.epoch = static_cast<std::uint32_t>(r.ULongVar());
    h.count = r.ULongVar();
    r.ULongVar();
    r.ULongVar();
    // Each entry takes at least one byte, so the loop ends with the bytes at the latest.
    for (std::uint64_t k = 0; k < h.count && !r.Failed(); ++k) {
        std::uint64_t bits = r.ULongVar();
        if (!(bits & 2)) r.ReadView(r.ULongVar());
        if (!(bits & 1)) r.ReadView(r.ULongVar());
    }
    if (header) *header = h;
    return !r.Failed();
}

void PredictedObjectState::ReadPending(ReadBuffer& r, PredictedObjectState* state, std::uint32_t consumed,
                                       std::uint32_t expectedEpoch) {
    std::uint64_t recordEpoch = r.ULongVar();
    std::uint64_t n = r.ULongVar();
    std::uint32_t id = static_cast<std::uint32_t>(r.ULongVar());
    std::uint32_t start = static_cast<std::uint32_t>(r.ULongVar());
    // Without a state, or with another epoch, the entries are still read to the end so that the
    // buffer stands at the next record.
    bool take = state && !r.Failed() && recordEpoch == expectedEpoch;
    ByteView actions, st;
    bool knownActions = false, knownState = false;
    for (std::uint64_t k = 0; k < n && !r.Failed(); ++k) {
        std::uint64_t bits = r.ULongVar();
        if (!(bits & 2)) {
            actions = r.ReadView(r.ULongVar());
            knownActions = true;
        }
        if (!(bits & 1)) {
            st = r.ReadView(r.ULongVar());
            knownState = true;
        }
        std::uint64_t d = bits >> 2;
        // Too long for 32 bits reads as empty, which Receive refuses.
        std::uint32_t duration = d > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(d);
        // An entry that claims to repeat actions or state before any were sent has nothing to
        // repeat and is passed over.
        if (take && knownActions && knownState && !r.Failed())
            state->Receive(id, start, duration, actions, st, consumed);
        ++id;
        start += duration;
    }
}

bool PredictedObjectState::Receive(std::uint32_t id, std::uint32_t start, std::uint32_t duration, ByteView actions,
                                   ByteView state, std::uint32_t consumed) {
    if (duration < 1 || duration > InputLimits::MaxReceivedDuration) return false;
    // Resent entries are normal and end here: with lastReceivedEnd at 300, a start of 200 is
    // refused and 300 is accepted. Refusals leave the state unchanged.
    if (hasReceived && Diff(start, lastReceivedEnd) < 0) return false;
    if (entries.size() >= InputLimits::MaxEntries) return false;
    if (Diff(start + duration, consumed) <= 0) return false;
    if (!entries.empty() && Diff(start, consumed) > InputLimits::MaxReceivedAhead) return false;
    hasReceived = true;
    lastReceivedId = id;
    lastReceivedEnd = start + duration;
    InputEntry e;
    e.id = id;
    e.start = start;
    e.duration = duration;
    e.actions = ByteBuffer::Copy(actions);
    e.state = ByteBuffer::Copy(state);
    entries.push_back(std::move(e));
    return true;
}

void PredictedObjectState::Acknowledge(std::uint32_t time) {
    acknowledged = cursor = time;
    // The acknowledged time is past everything queued, so no entry is of use and queueing restarts
    // from that time.
    if (Diff(time, queuedEnd) > 0) {
        if (runDepth > 0)
            for (auto& e : entries) Retire(std::move(e));
        entries.clear();
        queuedEnd = time;
        ++version;
    }
    // An open entry stays even when fully covered, since Queue may still extend it.
    while (!entries.empty() && !entries.front().open &&
           Diff(entries.front().start + entries.front().duration, time) <= 0)
        DropFront();
    resetPending = true;
}

void PredictedObjectState::Execute(InputCallback const& callback) {
    Run run(*this);
    std::uint32_t v = version;
    // Runs one slice; false when the run must stop (object gone, or its input changed).
    bool resimulating = resetPending;
    auto slice = [&](InputEntry& e, std::uint32_t offset, std::uint32_t length, InputFlags flags) {
        InputSlice s{e.id, offset, length, e.actions.View(), e.state.View(), flags};
        if (!callback(s)) {
            run.gone = true;
            return false;
        }
        if (version != v) {
            // The replay was cut short, so the next Execute has to start over from the
            // acknowledged time.
            if (resimulating) resetPending = true;
            return false;
        }
        return true;
    };
    if (resimulating) {
        resetPending = false;
        cursor = acknowledged;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            InputEntry& e = entries[i];
            std::uint32_t done = Covered(e, acknowledged);  // what the master has consumed
            // With duration 10, 6 units executed here and 4 consumed by the master, units 4 to 6
            // are replayed without the New flag, then 6 to 10 run with it.
            std::uint32_t d = e.executed;
            std::uint32_t from = d;
            if (done < d) {
                cursor = Later(cursor, e.start + d);
                if (!slice(e, done, d - done, done == 0 ? InputFlags::FirstSlice : InputFlags::None)) return;
            } else {
                e.executed = done;
                from = done;
            }
            if (from < e.duration) {
                InputFlags f = from == 0 ? InputFlags::New | InputFlags::FirstSlice : InputFlags::New;
                std::uint32_t length = e.duration - from;
                e.executed = e.duration;
                cursor = Later(cursor, e.start + e.duration);
                if (!slice(e, from, length, f)) return;
            }
        }
        return;
    }
    // Steps back over the unfinished entries at the end of the queue, so they run oldest first.
    std::size_t i = entries.size();
    while (i > 0 && entries[i - 1].executed < entries[i - 1].duration) --i;
    for (; i < entries.size(); ++i) {
        InputEntry& e = entries[i];
        if (e.executed >= e.duration) continue;
        std::uint32_t from = e.executed;
        InputFlags f = from == 0 ? InputFlags::New | InputFlags::FirstSlice : InputFlags::New;
        // Marked as executed before the callback, so a nested Execute does not run the same slice
        // again.
        e.executed = e.duration;
        cursor = Later(cursor, e.start + e.duration);
        if (!slice(e, from, e.duration - from, f)) return;
    }
}

// Banks the time that passed without being offered as delta, up to one second: 0.1 s elapsed with
// a delta of 0.02 adds 0.08. A negative lastBankTime means there was no earlier call.
void PredictedObjectState::BankUnofferedTime(double now, double delta) {
    if (lastBankTime >= 0) {
        double x = now - lastBankTime - std::max(delta, 0.0);
        if (x > 0) bank = std::min(bank + x, 1.0);
    }
    lastBankTime = now;
}

void PredictedObjectState::Consume(double delta, std::uint32_t& time, InputCallback const& callback) {
    if (!(delta > 0)) return;
    Run run(*this);
    std::uint32_t v = version;
    double lead = static_cast<double>(std::min(previousMinLead, minLead)) / InputLimits::UnitsPerSecond;
    double d = std::min(delta, 1.0);
    if (lead > 0.012) {
        // A long queue is worked off faster, paid from the bank: a lead of 0.112 gives a factor of
        // 0.2, so a step of 0.02 grows by 0.004 if the bank holds that much.
        double extra = std::min(bank, d * std::min(std::max(2 * (lead - 0.012), 0.03), 1.0));
        bank -= extra;
        d += extra;
    }
    if (lead < 0.004) {
        // The queue is nearly dry, so play slows by 3 percent and the time held back is banked.
        bank += 0.03 * d;
        d = 0.97 * d;
    }
    std::uint32_t budget = SnapDelta(d);
    while (budget > 0 && !entries.empty()) {
        InputEntry& e = entries.front();
        std::int32_t gap = Diff(e.start, time);
        if (gap > 0) {
            // A gap: covered from banked time first, then from the budget.
            double whole = std::floor(std::max(bank, 0.0) * InputLimits::UnitsPerSecond);
            // For a gap of 50 units, 30 banked units and a budget of 15, t is 30 and s is 15: time
            // moves on by 45 without a callback.
            std::uint32_t t = static_cast<std::uint32_t>(std::min(static_cast<double>(gap), whole));
            bank -= static_cast<double>(t) / InputLimits::UnitsPerSecond;
            std::uint32_t s = std::min(budget, static_cast<std::uint32_t>(gap) - t);
            time += t + s;
            budget -= s;
            continue;
        }
        std::uint32_t h = Covered(e, time);
        if (h >= e.duration) {
            RemoveFront();
            continue;
        }
        std::uint32_t length = std::min(budget, e.duration - h);
        std::uint32_t id = e.id;
        bool complete = h + length == e.duration;
        InputSlice s{e.id, h, length, e.actions.View(), e.state.View(),
                     h == 0 ? InputFlags::New | InputFlags::FirstSlice : InputFlags::New};
        // Time and budget move before the callback, since nothing of this object may be used once
        // it reports the object gone.
        time += length;
        budget -= length;
        if (!callback(s)) {
            run.gone = true;
            return;
        }
        if (version != v) return;
        // The callback may have changed the queue, so the front is removed only if it is still the
        // entry just played.
        if (complete && !entries.empty() && entries.front().id == id) RemoveFront();
    }
    bank = std::min(bank + static_cast<double>(budget) / InputLimits::UnitsPerSecond + 0.001 * delta, 1.0);
    std::uint32_t g = QueuedUnits(time);
    windowTime += delta;
    // The smallest lead is kept for the current and the previous half-second window, so one brief
    // peak does not speed up play.
    if (windowTime >= 0.5) {
        windowTime = 0;
        previousMinLead = minLead;
        minLead = g;
    } else {
        minLead = std::min(minLead, g);
    }
}

// Measures to the end of the newest entry, so gaps between entries count as well; zero once time
// has reached that end.
std::uint32_t PredictedObjectState::QueuedUnits(std::uint32_t time) const {
    if (entries.empty()) return 0;
    std::int32_t d = Diff(entries.back().start + entries.back().duration, time);
    return d > 0 ? static_cast<std::uint32_t>(d) : 0;
}

}  // namespace KestroCore
