#pragma once
// The replicated string heap of a networked object: handle entries naming byte ranges of one
// growing byte array, with per-entry and per-byte change marks for the state writer.

#include <cstdint>
#include <set>
#include <vector>

#include "simulation/Buffer.h"

namespace KestroCore {

struct StringHandle {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    std::uint64_t Value() const { return (static_cast<std::uint64_t>(generation) << 32) | index; }
    friend bool operator==(StringHandle const&, StringHandle const&) = default;
};

struct StringMessage {
    std::int32_t status = 0;
};

namespace StringStatus {
constexpr std::int32_t Resolved = 0, NotInUse = 1, StaleGeneration = 2, IndexBeyond = 3, OutsideHeap = 4,
                       Reserved = 5, Null = 6, NoBytes = 7;
}

class NetworkedStringHeap {
public:
    static constexpr std::uint32_t ReservedIndex = 0xFFFFFFFFu;
    // What a receiver accepts: larger heaps and indices are refused on the other side.
    static constexpr std::uint32_t MaxIndex = 65536;
    static constexpr std::uint32_t MaxHeapSize = 4194304;

    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // including the terminating 0
        std::uint32_t generation = 0;
        std::uint8_t inUse = 0;
        std::uint8_t dirty = 0;
        std::uint32_t changeTick = 0;
    };
    struct FreeRange {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        friend bool operator==(FreeRange const&, FreeRange const&) = default;
    };

    explicit NetworkedStringHeap(std::uint32_t initialSize = 0);

    // The null handle (with an error line) when the heap would pass what receivers accept.
    StringHandle AllocateString(char8_t const* text);
    std::uint32_t FindFreeOrAppend(std::uint32_t size);
    void FreeHandle(StringHandle const& h);
    char8_t const* ResolveString(StringHandle const& h, StringMessage& message);
    bool IsValidHandle(StringHandle const& h) const;
    std::uint32_t GetStringLength(StringHandle const& h) const;
    void LogStringData(StringHandle const& h) const;
    void Resize(std::uint32_t capacity);
    void EnsureFreeCapacity();
    void CoalesceFree();

    // Sending side: bytes differing from their shadows take the tick; true when any did.
    bool CheckMutated(std::uint32_t tick);
    // Something to send above ackedTick (dirty entries, entry or byte ticks).
    bool HasChangesAbove(std::uint32_t ackedTick) const;
    // Upstream segment: entries, 0, bytes, 0, capacity. Returns flags 0x02 / 0x04.
    std::uint8_t WriteUpstream(WriteBuffer& w, std::uint32_t ackedTick, std::uint32_t tick);
    // Downstream segment: entries, 0, capacity, bytes, 0. updated is set when an entry or a byte
    // was applied; the result is what the reader reports (false on the early returns).
    // A segment that would make the heap's footprint pass maxFootprint (and grow it) is refused
    // with a warning, as an out-of-range size is.
    bool ReadDownstream(ReadBuffer& r, bool handles, bool bytes, bool& updated,
                        std::uint64_t maxFootprint = UINT64_MAX);
    static void SkipDownstream(ReadBuffer& r, bool handles, bool bytes);

    std::uint32_t Capacity() const { return capacity_; }
    // Bytes of memory the heap's contents take: per byte of capacity its value, shadow and tick,
    // per entry its record.
    static constexpr std::uint64_t FootprintOf(std::uint64_t capacity, std::uint64_t entries) {
        return capacity * (2 + sizeof(std::uint32_t)) + entries * sizeof(Entry);
    }
    std::uint64_t Footprint() const { return FootprintOf(capacity_, entries_.size()); }
    std::uint32_t HandleCount() const { return handleCount_; }
    std::vector<Entry> const& Entries() const { return entries_; }
    std::vector<FreeRange> const& FreeRanges() const { return free_; }
    std::set<std::uint32_t> const& FreeIndices() const { return freeIndices_; }
    std::uint8_t const* Bytes() const { return bytes_.data(); }
    std::uint8_t const* ShadowBytes() const { return shadow_.data(); }
    std::uint32_t const* ByteTicks() const { return byteTicks_.data(); }

private:
    Entry const* Accepted(StringHandle const& h) const;
    void InsertFree(FreeRange range);
    void RebuildFree(std::uint32_t size);
    static bool ReadEntry(ReadBuffer& r, std::int64_t& index, Entry& e);
    static void SkipBytes(ReadBuffer& r);

    std::vector<Entry> entries_;
    std::uint32_t handleCount_ = 0;
    std::vector<FreeRange> free_;
    std::set<std::uint32_t> freeIndices_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> shadow_;
    std::vector<std::uint32_t> byteTicks_;
    std::uint32_t capacity_ = 0;
    struct Scratch {
        std::uint8_t inUse;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<Scratch> scratch_;
};

}  // namespace KestroCore
