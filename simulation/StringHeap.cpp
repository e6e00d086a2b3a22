/*
 * Stores strings in one byte array, found through a table of entries, and replicates both as
 * differences. A handle pairs a one-based entry index with a generation, so a handle kept after
 * its string was freed stops matching once the entry is reused. Local byte edits are found by
 * CheckMutated, which compares the bytes with a shadow copy and stamps ticks; it has to run before
 * WriteUpstream for those edits to be sent. WriteUpstream repeats whatever changed after the
 * acknowledged tick. ReadDownstream checks a remote segment, applies it and rebuilds the free
 * lists from the resulting table.
 */
#include "simulation/StringHeap.h"

#include <algorithm>
#include <cstring>

#include "simulation/Log.h"

namespace KestroCore {
namespace {

// Lowest byte first whatever the host's order, matching GetU32.
void PutU32(WriteBuffer& w, std::uint32_t v) {
    std::uint64_t at = w.Use(4);
    for (int i = 0; i < 4; ++i) w.Data()[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetU32(ReadBuffer& r) {
    ByteView v = r.ReadView(4);
    if (v.length != 4) return 0;
    return static_cast<std::uint32_t>(v.data[0]) | (static_cast<std::uint32_t>(v.data[1]) << 8) |
           (static_cast<std::uint32_t>(v.data[2]) << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
}

std::int64_t GetZz(ReadBuffer& r) { return ZigZagDecode(r.ULongVar()); }
void PutZz(WriteBuffer& w, std::int64_t v) { w.ULongVar(ZigZagEncode(v)); }

void GrowSlots(auto& list) {
    if (list.size() >= list.capacity()) list.reserve(list.capacity() == 0 ? 128 : list.capacity() * 2);
}

}  // namespace

// entries_ is storage and may be longer than the table in use, which handleCount_ bounds. With an
// initial size of 0 there are no bytes until an allocation or a received segment calls Resize.
NetworkedStringHeap::NetworkedStringHeap(std::uint32_t initialSize) {
    entries_.resize(128);
    free_.reserve(128);
    scratch_.reserve(256);
    if (initialSize > 0) {
        Resize(initialSize);
        free_.push_back({0, initialSize});
    }
}

// Takes an index first and bytes second, so a failure to find bytes has to give the index back.
// Null text is stored as an empty string, which still takes one byte for its terminator.
StringHandle NetworkedStringHeap::AllocateString(char8_t const* text) {
    std::size_t n = text ? std::strlen(reinterpret_cast<char const*>(text)) : 0;
    // A heap beyond what any receiver takes would be refused in every packet that carries it.
    if (n + 1 > MaxHeapSize) {
        GlobalLogger().Log(LogLevel::Error, "AllocateString: string of ", static_cast<std::uint64_t>(n),
                           " bytes would pass the heap limit of ", MaxHeapSize, " bytes");
        return {};
    }
    std::uint32_t index;
    bool reuse = !freeIndices_.empty();
    if (reuse) {
        index = *freeIndices_.begin();
        freeIndices_.erase(freeIndices_.begin());
    } else {
        if (handleCount_ >= MaxIndex) {
            GlobalLogger().Log(LogLevel::Error, "AllocateString: more than ", MaxIndex, " strings in one heap");
            return {};
        }
        index = ++handleCount_;
        if (entries_.size() < index) entries_.resize(static_cast<std::size_t>(index) * 2);
    }
    std::uint32_t size = static_cast<std::uint32_t>(n + 1);
    std::uint32_t offset = FindFreeOrAppend(size);
    // The 64-bit sum matters: FindFreeOrAppend reports failure as UINT32_MAX, and in 32 bits
    // adding a size of 10 would wrap to 9 and pass.
    if (static_cast<std::uint64_t>(offset) + size > capacity_) {  // the heap limit was reached
        GlobalLogger().Log(LogLevel::Error, "AllocateString: string of ", static_cast<std::uint64_t>(n),
                           " bytes would pass the heap limit of ", MaxHeapSize, " bytes");
        // The entry itself is still untouched here, so returning the index is the whole undo.
        if (reuse)
            freeIndices_.insert(index);
        else
            --handleCount_;
        return {};
    }
    if (n) std::memcpy(bytes_.data() + offset, text, n);
    bytes_[offset + n] = 0;
    Entry& e = entries_[index - 1];
    e.offset = offset;
    e.length = size;
    e.inUse = 1;
    e.dirty = 1;
    // FreeHandle leaves the generation in place, so this step is what retires old handles: entry 3
    // freed at generation 4 comes back as {3, 5}, and a kept {3, 4} no longer resolves.
    if (reuse) ++e.generation;
    return {index, e.generation};
}

// Keeps the list ordered by offset. CoalesceFree compares neighbours only and relies on that
// order.
void NetworkedStringHeap::InsertFree(FreeRange range) {
    GrowSlots(free_);
    auto at = std::find_if(free_.begin(), free_.end(), [&](FreeRange const& f) { return f.offset >= range.offset; });
    free_.insert(at, range);
}

// First fit: the lowest range large enough is used and its rest goes back to the list. A size of
// 10 taken from {100, 40} returns 100 and leaves {110, 30}.
std::uint32_t NetworkedStringHeap::FindFreeOrAppend(std::uint32_t size) {
    for (std::size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].size < size) continue;
        FreeRange f = free_[i];
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        if (f.size > size) InsertFree({f.offset + size, f.size - size});
        return f.offset;
    }
    std::uint32_t offset = capacity_;
    // Growing by at least 256 bytes spares small strings a Resize each: at capacity 512, a string
    // of 10 bytes starts at 512 and raises the capacity to 768.
    std::uint32_t grow = std::max<std::uint32_t>(size, 256);
    // Receivers refuse heaps above the limit: near it, grow by the string alone, past it refuse.
    if (static_cast<std::uint64_t>(offset) + grow > MaxHeapSize) grow = size;
    if (static_cast<std::uint64_t>(offset) + grow > MaxHeapSize) return UINT32_MAX;
    Resize(offset + grow);
    if (size < 256) InsertFree({offset + size, 256 - size});
    return offset;
}

// The strict lookup: the entry must be in use and of the handle's generation. The pointer goes
// into entries_, so it does not outlast a resize of the table.
NetworkedStringHeap::Entry const* NetworkedStringHeap::Accepted(StringHandle const& h) const {
    if (h.index == 0 || h.index == ReservedIndex || h.index > handleCount_ || h.index > entries_.size()) return nullptr;
    Entry const& e = entries_[h.index - 1];
    if (!e.inUse || e.generation != h.generation) return nullptr;
    return &e;
}

void NetworkedStringHeap::FreeHandle(StringHandle const& h) {
    if (h.index == 0 || h.index == ReservedIndex || h.index > entries_.size()) return;
    Entry& e = entries_[h.index - 1];
    if (!e.inUse || e.generation != h.generation) return;
    // Must come before the offset and length are cleared below, since they describe the range
    // being returned.
    InsertFree({e.offset, e.length});
    // Received entries may name bytes beyond ours; clear only what exists.
    std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(e.offset) + e.length, capacity_);
    // Zeroing differs from the shadow wherever a byte was not 0, so CheckMutated picks the erased
    // text up as an ordinary change.
    if (e.offset < end) std::memset(bytes_.data() + e.offset, 0, static_cast<std::size_t>(end - e.offset));
    e.inUse = 0;
    // The freed entry has to be sent too, or the other side would keep it in use.
    e.dirty = 1;
    e.offset = 0;
    e.length = 0;
    freeIndices_.insert(h.index);
    CoalesceFree();
}

// On failure returns null and leaves the reason in the message's status. The pointer returned goes
// into the heap's own bytes: an allocation or a received segment that grows the heap can move
// them, so resolve again afterwards.
char8_t const* NetworkedStringHeap::ResolveString(StringHandle const& h, StringMessage& m) {
    auto fail = [&](std::int32_t s) -> char8_t const* {
        m.status = s;
        return nullptr;
    };
    if (capacity_ == 0) return fail(StringStatus::NoBytes);
    if (h.index == 0) return fail(StringStatus::Null);
    if (h.index == ReservedIndex) return fail(StringStatus::Reserved);
    if (h.index > handleCount_ || h.index > entries_.size()) return fail(StringStatus::IndexBeyond);
    Entry const& e = entries_[h.index - 1];
    if (!e.inUse) return fail(StringStatus::NotInUse);
    if (e.generation != h.generation) return fail(StringStatus::StaleGeneration);
    // In 64 bits: a received offset near 2^32 must not wrap past the check.
    if (e.length == 0 || static_cast<std::uint64_t>(e.offset) + e.length > capacity_)
        return fail(StringStatus::OutsideHeap);
    // Received bytes may lack a terminator; forcing one into the range's last byte keeps a reader
    // of the result inside the string's own range.
    bytes_[e.offset + e.length - 1] = 0;
    m.status = StringStatus::Resolved;
    return reinterpret_cast<char8_t const*>(bytes_.data() + e.offset);
}

// Answers whether the index is in use, or is the reserved one. The generation is not compared, so
// true does not promise that ResolveString succeeds.
bool NetworkedStringHeap::IsValidHandle(StringHandle const& h) const {
    if (h.index == ReservedIndex) return true;
    if (h.index == 0 || h.index > handleCount_ || h.index > entries_.size()) return false;
    return entries_[h.index - 1].inUse != 0;
}

// Counts the terminator: "abc" gives 4, an empty string 1, and a handle that is not accepted 0.
std::uint32_t NetworkedStringHeap::GetStringLength(StringHandle const& h) const {
    Entry const* e = Accepted(h);
    return e ? e->length : 0;
}

void NetworkedStringHeap::LogStringData(StringHandle const& h) const {
    Entry const* e = Accepted(h);
    if (!e || static_cast<std::uint64_t>(e->offset) + e->length > capacity_) return;
    for (std::uint32_t i = 0; i < e->length; ++i)
        GlobalLogger().Log(LogLevel::Info, "String Data: ", static_cast<std::uint32_t>(bytes_[e->offset + i]));
}

// The three arrays share one length, capacity_, which the loops here index by. Added space is zero
// in all of them, so growing does not by itself look like a change.
void NetworkedStringHeap::Resize(std::uint32_t c) {
    capacity_ = c;
    if (c == 0) {
        // Swapping with an empty vector gives the storage back, where clear would keep it.
        std::vector<std::uint8_t>().swap(bytes_);
        std::vector<std::uint8_t>().swap(shadow_);
        std::vector<std::uint32_t>().swap(byteTicks_);
        return;
    }
    bytes_.resize(c);
    shadow_.resize(c);
    byteTicks_.resize(c);
}

void NetworkedStringHeap::EnsureFreeCapacity() { GrowSlots(free_); }

// Merges touching ranges in place: {0, 8}, {8, 4}, {20, 4} become {0, 12}, {20, 4}. An empty list
// returns first because the final resize keeps at least one range.
void NetworkedStringHeap::CoalesceFree() {
    if (free_.empty()) return;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < free_.size(); ++i) {
        FreeRange& prev = free_[kept];
        if (static_cast<std::uint64_t>(prev.offset) + prev.size == free_[i].offset)
            prev.size += free_[i].size;
        else
            free_[++kept] = free_[i];
    }
    free_.resize(kept + 1);
}

bool NetworkedStringHeap::CheckMutated(std::uint32_t tick) {
    bool any = false;
    for (std::uint32_t i = 0; i < capacity_; ++i) {
        if (bytes_[i] == shadow_[i]) continue;
        shadow_[i] = bytes_[i];
        // The maximum keeps a byte's tick from moving backwards if an older tick is passed in.
        byteTicks_[i] = std::max(byteTicks_[i], tick);
        any = true;
    }
    return any;
}

// Dirty entries count at once because they get their tick only in WriteUpstream; byte edits show
// here only after CheckMutated has stamped them.
bool NetworkedStringHeap::HasChangesAbove(std::uint32_t ackedTick) const {
    for (std::uint32_t i = 0; i < handleCount_ && i < entries_.size(); ++i)
        if (entries_[i].dirty || entries_[i].changeTick > ackedTick) return true;
    for (std::uint32_t i = 0; i < capacity_; ++i)
        if (byteTicks_[i] > ackedTick) return true;
    return false;
}

// Returns the flag bits of the parts written, 0x02 for entries and 0x04 for bytes. A part with
// nothing to send writes no end marker either, so the record's flags must carry these bits for a
// reader to know what follows.
std::uint8_t NetworkedStringHeap::WriteUpstream(WriteBuffer& w, std::uint32_t ackedTick, std::uint32_t tick) {
    std::uint8_t flags = 0;
    if (handleCount_ != 0) {
        bool wrote = false;
        for (std::uint32_t i = 1; i <= handleCount_ && i <= entries_.size(); ++i) {
            Entry& e = entries_[i - 1];
            // The dirty mark becomes a tick once. From then on the tick alone has the entry resent
            // until it is acknowledged: changed at 7, it goes out while ackedTick is 6 and stops
            // at 7.
            if (e.dirty) e.changeTick = std::max(e.changeTick, tick);
            e.dirty = 0;
            if (e.changeTick <= ackedTick) continue;
            PutZz(w, i);
            PutU32(w, e.offset);
            PutU32(w, e.length);
            PutU32(w, e.generation);
            w.Byte(e.inUse ? 1 : 0);
            wrote = true;
        }
        if (wrote) {
            PutZz(w, 0);
            flags |= 0x02;
        }
    }
    if (capacity_ != 0) {
        bool wrote = false;
        for (std::uint32_t i = 0; i < capacity_; ++i) {
            if (byteTicks_[i] <= ackedTick) continue;
            // Positions are sent one-based because 0 ends the list.
            PutZz(w, static_cast<std::int64_t>(i) + 1);
            w.Byte(bytes_[i]);
            w.Byte(0);
            wrote = true;
        }
        if (wrote) {
            PutZz(w, 0);
            // Upstream the heap size follows the bytes, while ReadDownstream expects it after the
            // entries: the two directions differ in layout.
            PutU32(w, capacity_);
            flags |= 0x04;
        }
    }
    return flags;
}

bool NetworkedStringHeap::ReadEntry(ReadBuffer& r, std::int64_t& index, Entry& e) {
    index = GetZz(r);
    if (index == 0 || r.Failed()) return false;
    e.offset = GetU32(r);
    e.length = GetU32(r);
    e.generation = GetU32(r);
    e.inUse = r.Byte() == 1 ? 1 : 0;
    // A received entry is neither dirty nor stamped, so it is not sent back as a local change.
    e.dirty = 0;
    e.changeTick = 0;
    return true;
}

void NetworkedStringHeap::SkipBytes(ReadBuffer& r) {
    while (!r.Failed() && GetZz(r) != 0) r.ReadView(2);
}

// Walks the same layout as ReadDownstream without applying it; a change to one has to be made in
// both, or the following record is read from the wrong place.
void NetworkedStringHeap::SkipDownstream(ReadBuffer& r, bool handles, bool bytes) {
    if (handles) {
        std::int64_t i;
        Entry e;
        while (ReadEntry(r, i, e)) {
        }
        r.ReadView(4);
    }
    if (bytes) SkipBytes(r);
}

// Recomputes both free lists from the table, since received entries can take or release any range.
// With {0, 4} and {10, 6} in use and a size of 20, the free ranges become {4, 6} and {16, 4}.
void NetworkedStringHeap::RebuildFree(std::uint32_t size) {
    freeIndices_.clear();
    free_.clear();
    scratch_.clear();
    for (std::uint32_t i = 1; i <= handleCount_ && i <= entries_.size(); ++i) {
        Entry const& e = entries_[i - 1];
        scratch_.push_back({e.inUse, e.offset, e.length});
        if (!e.inUse) freeIndices_.insert(i);
    }
    std::stable_sort(scratch_.begin(), scratch_.end(),
                     [](Scratch const& a, Scratch const& b) { return a.offset < b.offset; });
    std::uint64_t cursor = 0;
    for (Scratch const& s : scratch_) {
        if (!s.inUse) continue;
        if (s.offset > cursor) InsertFree({static_cast<std::uint32_t>(cursor), static_cast<std::uint32_t>(s.offset - cursor)});
        // Never backwards: a range behind the cursor is already taken.
        cursor = std::max<std::uint64_t>(cursor, static_cast<std::uint64_t>(s.offset) + s.length);
    }
    if (cursor < size) InsertFree({static_cast<std::uint32_t>(cursor), static_cast<std::uint32_t>(size - cursor)});
}

bool NetworkedStringHeap::ReadDownstream(ReadBuffer& r, bool handles, bool bytes, bool& updated,
                                         std::uint64_t maxFootprint) {
    std::uint32_t size = 0;
    bool entriesRead = false;
    if (handles) {
        // Entries are checked as a whole before any is applied: one bad entry refuses the segment.
        std::vector<std::pair<std::uint32_t, Entry>> received;
        std::int64_t i;
        Entry e;
        while (ReadEntry(r, i, e)) {
            if (i < 0 || i > MaxIndex) {
                GlobalLogger().Log(LogLevel::Warning, "ReadStringHeap: rejecting out-of-range index ", i);
                // ReadEntry has consumed the whole entry, so skipping it leaves the reader at the
                // next one.
                continue;
            }
            received.emplace_back(static_cast<std::uint32_t>(i), e);
        }
        ByteView sv = r.ReadView(4);
        if (sv.length != 4) {
            GlobalLogger().Log(LogLevel::Info, "Skipping reading string heap, size 0");
            if (bytes) SkipBytes(r);
            return false;
        }
        size = static_cast<std::uint32_t>(sv.data[0]) | (static_cast<std::uint32_t>(sv.data[1]) << 8) |
               (static_cast<std::uint32_t>(sv.data[2]) << 16) | (static_cast<std::uint32_t>(sv.data[3]) << 24);
        if (size > MaxHeapSize) {
            GlobalLogger().Log(LogLevel::Warning, "ReadStringHeap: rejecting out-of-range heap size ", size);
            if (bytes) SkipBytes(r);
            return false;
        }
        // The table as it would stand, in-use ranges inside the heap and apart from each other.
        std::uint32_t bound = std::max(capacity_, size);
        std::uint32_t count = handleCount_;
        for (auto& [idx, en] : received) count = std::max(count, idx);
        std::uint64_t projected = FootprintOf(bound, std::max<std::uint64_t>(entries_.size(), count));
        // A heap already over the budget may still be updated as long as it does not grow. The
        // test comes before the merged table is built, so a refused count costs no allocation of
        // that size.
        if (projected > maxFootprint && projected > Footprint()) {
            GlobalLogger().Log(LogLevel::Warning, "ReadStringHeap: rejecting a heap of ", size, " bytes and ", count,
                               " entries beyond the client's budget");
            if (bytes) SkipBytes(r);
            return false;
        }
        std::vector<Entry> merged(entries_.begin(), entries_.begin() + std::min<std::size_t>(handleCount_, entries_.size()));
        merged.resize(count);
        // Checking the merged table lets a string move onto a range that another entry of the same
        // segment gives up. If an index arrives twice, the later entry counts, here and when
        // applied below.
        for (auto& [idx, en] : received) merged[idx - 1] = en;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        bool bad = false;
        for (Entry const& m : merged) {
            if (!m.inUse) continue;
            std::uint64_t end = static_cast<std::uint64_t>(m.offset) + m.length;
            if (m.length == 0 || end > bound) bad = true;
            spans.emplace_back(m.offset, end);
        }
        // Once sorted by start, comparing neighbours finds an overlap if there is one: 0 to 8 and
        // 6 to 10 clash, 0 to 8 and 8 to 10 only touch.
        std::sort(spans.begin(), spans.end());
        for (std::size_t k = 1; k < spans.size() && !bad; ++k)
            if (spans[k].first < spans[k - 1].second) bad = true;
        if (bad) {
            GlobalLogger().Log(LogLevel::Warning,
                               "ReadStringHeap: rejecting entries that overlap or lie outside the heap of ", bound,
                               " bytes");
            if (bytes) SkipBytes(r);
            return false;
        }
        for (auto& [idx, en] : received) {
            if (entries_.size() < idx) entries_.resize(std::max<std::size_t>(entries_.size() * 2, idx));
            entries_[idx - 1] = en;
            entriesRead = true;
            updated = true;
        }
        if (!received.empty()) handleCount_ = std::max(count, 1u);
        // Has to precede the byte list, whose positions are checked against capacity_.
        if (capacity_ < size) Resize(size);
        if (size == 0) {
            GlobalLogger().Log(LogLevel::Info, "Skipping reading string heap, size 0");
            if (entriesRead) RebuildFree(capacity_);
            if (bytes) SkipBytes(r);
            return false;
        }
        if (entriesRead) RebuildFree(size);
        else if (handleCount_ == 0) {
            // With no entries held or received, the whole announced size is one free range.
            free_.clear();
            InsertFree({0, size});
        }
    }
    bool applied = entriesRead;
    if (bytes) {
        while (!r.Failed()) {
            std::int64_t i = GetZz(r);
            if (i == 0 || r.Failed()) break;
            ByteView v = r.ReadView(2);
            if (v.length != 2) break;
            if (capacity_ > 0 && i >= 1 && i <= static_cast<std::int64_t>(capacity_)) {
                bytes_[static_cast<std::size_t>(i - 1)] = v.data[0];
                // The shadow is written as well, so CheckMutated does not take the remote byte for
                // a local edit and send it back.
                shadow_[static_cast<std::size_t>(i - 1)] = v.data[0];
                updated = true;
                applied = true;
            }
        }
    }
    return applied;
}

}  // namespace KestroCore
