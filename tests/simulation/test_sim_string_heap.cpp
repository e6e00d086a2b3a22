/*
 * Tests a heap that packs zero-terminated strings into one byte array and names them by handles
 * made of a 1-based index and a generation. The tests follow strings through allocation, lookup,
 * release and reuse of a slot, checking the free ranges along the way. The segment tests spell out
 * the wire bytes by hand: upstream output is compared with them, and downstream input goes through
 * Read, whose position shows how much was consumed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulation/StringHeap.h"
#include "SimTestSupport.h"

using namespace KestroCore;
using Bytes = std::vector<std::uint8_t>;
using FR = NetworkedStringHeap::FreeRange;

namespace {
char8_t const* U8(char const* s) { return reinterpret_cast<char8_t const*>(s); }
// The text is copied into a std::string while m is still in scope. A null pointer becomes
// "<null>", which keeps a failed lookup apart from an empty string in the comparisons.
std::string Resolve(NetworkedStringHeap& h, StringHandle s, std::int32_t* status = nullptr) {
    StringMessage m;
    char8_t const* t = h.ResolveString(s, m);
    if (status) *status = m.status;
    return t ? std::string(reinterpret_cast<char const*>(t)) : std::string("<null>");
}
// The position is taken even when the read fails, because the refusal test checks that a rejected
// segment is still consumed.
bool Read(NetworkedStringHeap& h, Bytes const& b, bool handles, bool bytes, bool& updated, std::uint64_t* pos = nullptr) {
    ReadBuffer r({b.data(), b.size()});
    bool ok = h.ReadDownstream(r, handles, bytes, updated);
    if (pos) *pos = r.Position();
    return ok;
}
}  // namespace

TEST(StringHeap, AllocateFreeAndReuse) {
    NetworkedStringHeap h;
    EXPECT_EQ(h.Capacity(), 0u);
    StringHandle a = h.AllocateString(U8("abc"));
    EXPECT_EQ(a, (StringHandle{1, 0}));
    EXPECT_EQ(h.Capacity(), 256u);
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{4, 252}}));
    EXPECT_EQ(h.GetStringLength(a), 4u);
    EXPECT_EQ(Resolve(h, a), "abc");

    h.FreeHandle(a);
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{0, 256}}));
    EXPECT_EQ(h.Bytes()[0], 0);
    StringHandle b = h.AllocateString(U8("xy"));
    // The released index comes back with its generation raised by one, which is how the old handle
    // can be told from the new one.
    EXPECT_EQ(b, (StringHandle{1, 1}));
    std::int32_t st;
    EXPECT_EQ(Resolve(h, a, &st), "<null>");
    EXPECT_EQ(st, StringStatus::StaleGeneration);
    EXPECT_TRUE(h.IsValidHandle(a));  // the generation is not compared
    EXPECT_EQ(h.GetStringLength(a), 0u);
    EXPECT_EQ(Resolve(h, b), "xy");
    EXPECT_EQ(a.Value(), 1u);
    // The generation fills the upper 32 bits and the index the lower, so {1, 1} gives 0x100000001.
    EXPECT_EQ(b.Value(), (1ull << 32) | 1u);
}

TEST(StringHeap, GrowthAndMerging) {
    NetworkedStringHeap big;
    std::string s(300, 'q');
    StringHandle h300 = big.AllocateString(U8(s.c_str()));
    // 300 characters and the terminator need 301 bytes, more than the 256 a short first string
    // gets, so the capacity is exactly 301 and no free range remains.
    EXPECT_EQ(big.Capacity(), 301u);
    EXPECT_TRUE(big.FreeRanges().empty());
    EXPECT_EQ(Resolve(big, h300), s);

    NetworkedStringHeap h;
    StringHandle a = h.AllocateString(U8("aa")), b = h.AllocateString(U8("bbb")), c = h.AllocateString(U8("c"));
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{9, 247}}));
    // With terminators the strings start at 0, 3 and 7. Releasing {0, 3} and {3, 4} must give {0,
    // 7}, while "c" in bytes 7 and 8 keeps that range apart from the tail.
    h.FreeHandle(a);
    h.FreeHandle(b);
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{0, 7}, {9, 247}}));  // the two neighbours merged
    EXPECT_EQ(Resolve(h, c), "c");
    // Smallest released index first, first fit at offset 0.
    StringHandle d = h.AllocateString(U8("dd"));
    EXPECT_EQ(d, (StringHandle{1, 1}));
    EXPECT_EQ(h.Entries()[0].offset, 0u);
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{3, 4}, {9, 247}}));
}

TEST(StringHeap, ResolveStatusesInOrder) {
    NetworkedStringHeap empty;
    std::int32_t st;
    Resolve(empty, {1, 0}, &st);
    // Index 1 is beyond this empty heap as well, but the absence of bytes is reported first.
    EXPECT_EQ(st, StringStatus::NoBytes);
    NetworkedStringHeap h;
    StringHandle a = h.AllocateString(U8("a"));
    struct Case {
        StringHandle handle;
        std::int32_t status;
    } cases[] = {{{0, 0}, StringStatus::Null}, {{0xFFFFFFFF, 0}, StringStatus::Reserved},
                 {{2, 0}, StringStatus::IndexBeyond}, {{1, 5}, StringStatus::StaleGeneration}, {a, 0}};
    for (auto& c : cases) {
        Resolve(h, c.handle, &st);
        EXPECT_EQ(st, c.status) << c.handle.index;
    }
    // An index far past the entries still counts as valid, so a true result does not mean that the
    // handle resolves.
    EXPECT_TRUE(h.IsValidHandle({0xFFFFFFFF, 0}));
    EXPECT_FALSE(h.IsValidHandle({0, 0}));
    EXPECT_EQ(h.GetStringLength({0xFFFFFFFF, 0}), 0u);
    h.FreeHandle(a);
    Resolve(h, a, &st);
    // Release alone gives NotInUse; StaleGeneration appeared in the first test after the slot had
    // been taken again.
    EXPECT_EQ(st, StringStatus::NotInUse);
}

TEST(StringHeap, UpstreamSegmentBytes) {
    NetworkedStringHeap h;
    StringHandle a = h.AllocateString(U8("hi"));
    (void)a;
    EXPECT_TRUE(h.CheckMutated(3));
    WriteBuffer w;
    EXPECT_EQ(h.WriteUpstream(w, 0, 3), 0x06);
    // entry: zz 1, offset 0, length 3, generation 0, in use; 0; bytes 'h' 'i' as u16; 0; capacity 256
    Bytes want = {0x02, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0x00,
                  0x02, 'h', 0, 0x04, 'i', 0, 0x00, 0x00, 0x01, 0, 0};
    // Indices and byte positions are zigzag varints, so 1 is written as 0x02 and 2 as 0x04. Byte
    // positions count from 1, and the terminator gets no pair. Upstream the capacity comes last,
    // while downstream segments carry the size between the entries and the pairs.
    EXPECT_EQ(simtest::Bytes(w), want);
    // Acknowledged at tick 3: nothing more until a change.
    WriteBuffer w2;
    EXPECT_FALSE(h.CheckMutated(4));
    EXPECT_EQ(h.WriteUpstream(w2, 3, 4), 0);
    EXPECT_EQ(w2.Length(), 0u);
    EXPECT_FALSE(h.HasChangesAbove(3));
    // The change carries tick 3 and the comparison is strict: 3 is not above 3, but it is above 2.
    EXPECT_TRUE(h.HasChangesAbove(2));
}

TEST(StringHeap, DownstreamSegmentApplies) {
    simtest::LogCapture log;
    NetworkedStringHeap h;
    // entry 1 {0, 3, gen 0, in use}; 0; size 16; bytes 'o','k' at 1 and 2; 0
    Bytes seg = {0x02, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 16, 0, 0, 0,
                 0x02, 'o', 0, 0x04, 'k', 0, 0x00};
    bool updated = false;
    std::uint64_t pos;
    EXPECT_TRUE(Read(h, seg, true, true, updated, &pos));
    EXPECT_TRUE(updated);
    EXPECT_EQ(pos, seg.size());
    EXPECT_EQ(h.Capacity(), 16u);
    EXPECT_EQ(h.HandleCount(), 1u);
    EXPECT_EQ(Resolve(h, {1, 0}), "ok");
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{3, 13}}));
    // A local allocation after it lands in the free range, not over the received string.
    StringHandle mine = h.AllocateString(U8("zz"));
    EXPECT_EQ(mine.index, 2u);
    // Entries() counts from 0 and handles from 1, so handle index 2 is Entries()[1].
    EXPECT_EQ(h.Entries()[1].offset, 3u);
    EXPECT_EQ(Resolve(h, {1, 0}), "ok");
}

TEST(StringHeap, DownstreamRefusals) {
    struct Case {
        char const* name;
        Bytes seg;
        char const* line;  // expected warning or info, empty for none
    } cases[] = {
        {"size above 4 MiB", {0x00, 0x40, 0x4B, 0x4C, 0x00, 0x02, 'x', 0, 0x00},
         "ReadStringHeap: rejecting out-of-range heap size 5000000"},
        {"missing size", {0x00}, "Skipping reading string heap, size 0"},
        {"zero size", {0x00, 0, 0, 0, 0, 0x02, 'x', 0, 0x00}, "Skipping reading string heap, size 0"},
        // offset 0xFFFFFFF0 + length 0x20 wraps in 32 bits
        {"offset wraps",
         {0x02, 0xF0, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 16, 0, 0, 0, 0x02, 'x', 0, 0x00},
         "ReadStringHeap: rejecting entries that overlap or lie outside the heap of 16 bytes"},
        {"beyond size",
         {0x02, 10, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 16, 0, 0, 0, 0x00},
         "ReadStringHeap: rejecting entries that overlap or lie outside the heap of 16 bytes"},
        {"overlap",
         {0x02, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 16, 0, 0, 0,
          0x00},
         "ReadStringHeap: rejecting entries that overlap or lie outside the heap of 16 bytes"},
        {"zero length in use",
         {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 16, 0, 0, 0, 0x00},
         "ReadStringHeap: rejecting entries that overlap or lie outside the heap of 16 bytes"},
    };
    // The wrapping case adds up to 0x100000010, which cut to 32 bits is 16, exactly the heap size,
    // so a 32-bit sum would pass the bounds check. In the overlap case the entries cover bytes 0
    // to 3 and 2 to 5.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        simtest::LogCapture log;
        NetworkedStringHeap h;
        bool updated = false;
        std::uint64_t pos;
        // False stands both for a rejected segment and for one skipped because of size 0; the log
        // line tells them apart.
        EXPECT_FALSE(Read(h, c.seg, true, true, updated, &pos));
        EXPECT_FALSE(updated);
        EXPECT_EQ(h.HandleCount(), 0u);
        EXPECT_EQ(pos, c.seg.size());  // the whole segment is consumed
        EXPECT_EQ(log.Count(c.line), 1u);
    }
}

TEST(StringHeap, DownstreamIndexAndBytePairEdges) {
    simtest::LogCapture log;
    NetworkedStringHeap h;
    // index 65537 skipped with a warning; size 8; byte pairs at -1 and 9 ignored, 8 applied
    Bytes seg = {0x82, 0x80, 0x08, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 8, 0, 0, 0,
                 0x01, 'a', 0, 0x12, 'b', 0, 0x10, 'c', 0, 0x00};
    bool updated = false;
    std::uint64_t pos;
    // A bad index or byte position does not fail the read. The varint 0x82 0x80 0x08 is 131074,
    // which unzigzags to 65537; the rest of that entry is still consumed, so the size and the
    // pairs after it parse correctly.
    EXPECT_TRUE(Read(h, seg, true, true, updated, &pos));
    EXPECT_EQ(pos, seg.size());
    EXPECT_EQ(log.Count("ReadStringHeap: rejecting out-of-range index 65537"), 1u);
    EXPECT_EQ(h.HandleCount(), 0u);
    EXPECT_EQ(h.Capacity(), 8u);
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{0, 8}}));
    std::vector<std::uint8_t> got(h.Bytes(), h.Bytes() + 8);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 'c'}));
    // Bytes without a handle section on an empty heap change nothing.
    NetworkedStringHeap e;
    Bytes onlyBytes = {0x02, 'x', 0, 0x00};
    updated = false;
    EXPECT_FALSE(Read(e, onlyBytes, false, true, updated));
    EXPECT_FALSE(updated);
}

TEST(StringHeap, FreeOfReceivedEntryStaysInsideTheHeap) {
    NetworkedStringHeap h;
    Bytes seg = {0x02, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 8, 0, 0, 0};
    bool updated = false;
    // This segment ends after the size, so the byte section is not requested. The release below
    // needs entry 1, hence ASSERT.
    ASSERT_TRUE(Read(h, seg, true, false, updated));
    h.FreeHandle({1, 0});
    EXPECT_EQ(h.FreeRanges(), (std::vector<FR>{{0, 8}}));
    EXPECT_EQ(h.FreeIndices().count(1u), 1u);
}

TEST(StringHeap, RefusesWhatNoReceiverTakes) {
    simtest::LogCapture log;
    NetworkedStringHeap h;
    std::string s(NetworkedStringHeap::MaxHeapSize, 'x');
    // MaxHeapSize characters need one more byte for the terminator. The refusal must leave the
    // heap without capacity or entries, and one character less fits exactly.
    EXPECT_EQ(h.AllocateString(U8(s.c_str())), (StringHandle{}));
    EXPECT_EQ(h.Capacity(), 0u);
    EXPECT_EQ(h.HandleCount(), 0u);
    std::string fits(NetworkedStringHeap::MaxHeapSize - 1, 'y');
    EXPECT_EQ(h.AllocateString(U8(fits.c_str())).index, 1u);
    EXPECT_EQ(h.Capacity(), NetworkedStringHeap::MaxHeapSize);
    EXPECT_EQ(h.AllocateString(U8("")), (StringHandle{}));
    EXPECT_EQ(h.HandleCount(), 1u);
    EXPECT_EQ(log.At(LogLevel::Error).size(), 2u);
}

TEST(StringHeap, LogStringDataListsEveryByte) {
    simtest::LogCapture log;
    NetworkedStringHeap h;
    StringHandle a = h.AllocateString(U8("A"));
    h.LogStringData(a);
    // The terminator is listed too. Comparing the complete vector also means that the allocation
    // must not log at Info level.
    EXPECT_EQ(log.At(LogLevel::Info), (std::vector<std::string>{"String Data: 65", "String Data: 0"}));
}
