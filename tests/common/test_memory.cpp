/*
 * Exercises the memory stack from the bottom up: the log2 helper, the pool manager, the QL_* front
 * with its size threshold and exchangeable allocator, counted arrays and object deletion, and
 * finally the spinlock and multithreaded use. The front tests install a recording allocator, so a
 * request can be followed from the macro, through the 16-byte header placed before the payload, to
 * the pool that served it. The active allocator, the threshold and the heap-lane switch are shared
 * between tests, so a test that changes them has to put them back. Expected block sizes come from
 * rounding payload plus header up to a power of two.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "common/Helpers/Lockguard.h"
#include "common/Helpers/MathHelper.h"
#include "common/Helpers/Spinlock.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/MemoryManagement/Internal/MemoryPoolManager.h"

using namespace Quarnel::Common;
using namespace Quarnel::Common::MemoryManagement;
using Internal::MemoryPool;
using Internal::MemoryPoolManager;

namespace
{
    // Forwards to a private pool manager and records what the front asks for.
    class CountingAllocator : public AllocatorInterface
    {
    public:
        void setMaxAllocSize(std::size_t s) override { pools.setMaxAllocSize(s); }
        void* alloc(std::size_t size) override
        {
            ++allocs;
            // This is the total the front asks for, header included, so a payload of 48 is
            // recorded as 64.
            lastAllocSize = size;
            return pools.alloc(size);
        }
        void dealloc(void* p) override
        {
            ++deallocs;
            // The recorded address is the start of the pool block, which lies before the pointer
            // the caller of QL_FREE held.
            lastDealloc = p;
            pools.dealloc(p);
        }
        void* resize(void* p, std::size_t size) override
        {
            ++resizes;
            return pools.resize(p, size);
        }

        // Each instance brings fresh pools, so growth and reuse seen through it do not depend on
        // what other tests did to the default pools.
        MemoryPoolManager pools;
        int allocs = 0;
        int deallocs = 0;
        int resizes = 0;
        std::size_t lastAllocSize = 0;
        void* lastDealloc = nullptr;
    };

    // Sanitizer builds serve the default pools from the heap; the tests of the pools themselves
    // take the pooled lane while they run.
    struct PooledLane
    {
        // setHeapLane returns the setting it replaces; the destructor writes that back, so the
        // switch lasts only as long as this object's scope.
        PooledLane() : previous(Internal::Interface::setHeapLane(false)) {}
        ~PooledLane() { Internal::Interface::setHeapLane(previous); }
        bool previous;
    };

    class MemoryFront : public ::testing::Test
    {
    protected:
        // setAllocator hands back the allocator it replaces; its address is kept so that TearDown
        // can reinstall it.
        void SetUp() override { previous = &setAllocator(counting); }
        void TearDown() override
        {
            // Has to happen before the fixture is destroyed: `counting` dies with it, and the
            // active allocator would otherwise refer to a dead object.
            setAllocator(*previous);
            // Undoes a test that raised the threshold; the routing expectations in the other tests
            // count on 32768.
            setMaxSizeForAllocatorUsage(32768);
        }

        // Built with the fixture, before SetUp runs, and destroyed after TearDown, so the whole
        // test body uses the pooled lane.
        PooledLane lane;

        // Block size of the pool a front block came from; 0 when it did not come from `counting`.
        std::size_t poolBlockSize(void* p)
        {
            // The allocator is checked first because a block from elsewhere has no owning pool
            // that could be looked up.
            if (&Internal::Interface::getAllocatorOf(p) != &counting)
                return 0;
            // The owner lookup needs the start of the pool block, so the step back over the header
            // comes first.
            return MemoryPool::owner(static_cast<unsigned char*>(p) - Internal::Interface::HEADER_SIZE)->getBlockSize();
        }

        CountingAllocator counting;
        AllocatorInterface* previous = nullptr;
    };
} // namespace

TEST(MathHelperLog2, TableOfCases)
{
    struct Case
    {
        std::size_t x;
        int expected;
    };
    // The result is the index of the highest set bit: 255 gives 7, 256 gives 8, and lower bits
    // change nothing, as 2^40 + 5 shows. Zero has no set bit and gives -1. The cases from 2^32 up
    // would catch a calculation done in 32 bits.
    for (Case c : {Case{0, -1},
                   {1, 0},
                   {2, 1},
                   {3, 1},
                   {255, 7},
                   {256, 8},
                   {65535, 15},
                   {std::size_t{1} << 32, 32},
                   {(std::size_t{1} << 40) + 5, 40},
                   {std::size_t{1} << 63, 63},
                   {~std::size_t{0}, 63}})
        EXPECT_EQ(Helpers::MathHelper::log2(c.x), c.expected) << c.x;
}

TEST(MemoryPoolManager, SizeClassIsSmallestPowerOfTwoAtLeastTotal)
{
    // Class n stands for blocks of 2^n bytes. An exact power keeps its own class, so 16 gives 4,
    // while one byte more no longer fits and 17 gives 5.
    EXPECT_EQ(MemoryPoolManager::sizeClass(1), 0u);
    EXPECT_EQ(MemoryPoolManager::sizeClass(2), 1u);
    EXPECT_EQ(MemoryPoolManager::sizeClass(16), 4u);
    EXPECT_EQ(MemoryPoolManager::sizeClass(17), 5u);
    EXPECT_EQ(MemoryPoolManager::sizeClass(32768), 15u);
    EXPECT_EQ(MemoryPoolManager::sizeClass(32769), 16u);
}

TEST(MemoryPoolManager, FirstChunksAndGrowth)
{
    MemoryPoolManager m;
    // Pool 4: first chunk of 1024 payload bytes = 64 blocks.
    void* a = m.alloc(16);
    EXPECT_EQ(MemoryPool::owner(a), &m.getPool(4));
    EXPECT_EQ(m.getPool(4).getCapacity(), 64u);
    void* b = m.alloc(17);
    EXPECT_EQ(MemoryPool::owner(b), &m.getPool(5));
    // The same 1024 bytes cut into 32-byte blocks make 32.
    EXPECT_EQ(m.getPool(5).getCapacity(), 32u);

    // Pool 15 starts with one block and doubles when its last free block goes.
    void* c1 = m.alloc(32768);
    // The single first block is handed out at once, which empties the free list, so the pool has
    // already grown to 2 when alloc returns.
    EXPECT_EQ(m.getPool(15).getCapacity(), 2u);
    void* c2 = m.alloc(32000);
    // c2 takes the second and last free block, and the capacity doubles from 2 to 4.
    EXPECT_EQ(m.getPool(15).getCapacity(), 4u);
    void* c3 = m.alloc(20000);
    // c3 leaves one of the four blocks free, so there is no reason to grow.
    EXPECT_EQ(m.getPool(15).getCapacity(), 4u);
    EXPECT_NE(c1, c2);
    EXPECT_NE(c2, c3);

    // 32 blocks from pool 5: the 32nd hand-out doubles it.
    std::vector<void*> held;
    // b already occupies one of the 32 blocks, so 31 more requests use up the rest.
    for (int i = 0; i < 31; ++i)
        held.push_back(m.alloc(32));
    EXPECT_EQ(m.getPool(5).getCapacity(), 64u);

    for (void* p : held)
        m.dealloc(p);
    m.dealloc(a);
    m.dealloc(b);
    m.dealloc(c1);
    m.dealloc(c2);
    m.dealloc(c3);
    // A request for zero bytes yields null instead of a block, and null is accepted by dealloc in
    // turn.
    EXPECT_EQ(m.alloc(0), nullptr);
    m.dealloc(nullptr);
}

TEST(MemoryPoolManager, ReleasedBlocksAreReusedLastFirst)
{
    MemoryPoolManager m;
    void* a = m.alloc(100);
    void* b = m.alloc(100);
    m.dealloc(a);
    m.dealloc(b);
    // The free blocks behave as a stack: b was released last and comes out first, then a.
    EXPECT_EQ(m.alloc(100), b);
    EXPECT_EQ(m.alloc(100), a);
}

TEST(MemoryPoolManager, ResizeKeepsSameClassAndMovesOtherwise)
{
    MemoryPoolManager m;
    auto* p = static_cast<unsigned char*>(m.alloc(36));
    std::memset(p, 0xAB, 36);
    // 36, 40 and 64 bytes all round up to a 64-byte block, so the pointer must not change. 65
    // bytes need the 128-byte class and force a move.
    EXPECT_EQ(m.resize(p, 40), p);
    EXPECT_EQ(m.resize(p, 64), p);
    auto* q = static_cast<unsigned char*>(m.resize(p, 65));
    ASSERT_NE(q, p);
    EXPECT_EQ(MemoryPool::owner(q)->getBlockSize(), 128u);
    // Only the first 36 bytes were ever written, so only they have a known value after the move.
    for (int i = 0; i < 36; ++i)
        ASSERT_EQ(q[i], 0xAB);
    // Shrinking below half the block moves to the smaller class.
    auto* r = static_cast<unsigned char*>(m.resize(q, 20));
    EXPECT_EQ(MemoryPool::owner(r)->getBlockSize(), 32u);
    // Index 19 is the last byte of the smaller size, so the copy has to reach right to the new
    // end.
    EXPECT_EQ(r[19], 0xAB);
    // The 64-byte block p went back to pool 6 and is handed out again.
    EXPECT_EQ(m.alloc(64), p);
    // Resizing null acts as a plain allocation.
    EXPECT_NE(m.resize(nullptr, 10), nullptr);
}

TEST(MemoryPoolManager, MaxAllocSizeBoundsGrowthSteps)
{
    MemoryPoolManager m;
    m.setMaxAllocSize(4096);
    // The step is the limit divided by the block size, but at least one block: 4096 / 1024 = 4,
    // 4096 / 4096 = 1, and 4096 / 8192 would be 0 and is raised to 1. Pool 5 gets 4096 / 32 = 128.
    EXPECT_EQ(m.getPool(10).getMaxCapacityIncrement(), 4u);
    EXPECT_EQ(m.getPool(12).getMaxCapacityIncrement(), 1u);
    EXPECT_EQ(m.getPool(13).getMaxCapacityIncrement(), 1u);
    EXPECT_EQ(m.getPool(5).getMaxCapacityIncrement(), 128u);

    // Pool 10 grows 1 -> 2 -> 4 -> 8 -> 12 -> 16 (steps of at most 4 blocks).
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 12; ++i)
    {
        // The blocks stay allocated on purpose of the count: a released one would refill the free
        // list and delay the next growth.
        m.alloc(1024);
        capacities.push_back(m.getPool(10).getCapacity());
    }
    // Growth happens in the call that takes the last free block. Calls 1, 2 and 4 use up
    // capacities 1, 2 and 4 and double them; call 8 uses up 8, but from there the limit of 4
    // blocks applies, giving 12, and call 12 gives 16.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{2, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 16}));

    // The array is applied from pool 0 upward, so three entries reach pools 0 to 2. Pool 3 keeps
    // the step derived from the earlier limit, 4096 / 8 = 512.
    std::size_t increments[3] = {7, 8, 9};
    m.setCapacityIncrements(3, increments);
    EXPECT_EQ(m.getPool(0).getMaxCapacityIncrement(), 7u);
    EXPECT_EQ(m.getPool(2).getMaxCapacityIncrement(), 9u);
    EXPECT_EQ(m.getPool(3).getMaxCapacityIncrement(), 512u);
}

TEST(MemoryPoolManager, HugeRequestsFailAsAllocationFailure)
{
    MemoryPoolManager m;
    // Rounding 2^63 + 1 up to a power of two would give 2^64, which a 64-bit size cannot hold. The
    // request has to end in bad_alloc and not in a wrapped, tiny block.
    EXPECT_THROW(m.alloc((std::size_t{1} << 63) + 1), std::bad_alloc);
    // The pool is still usable afterwards.
    void* p = m.alloc(64);
    EXPECT_NE(p, nullptr);
    m.dealloc(p);
}

TEST(MemoryPoolManager, TinyPoolsKeepBlocksAligned)
{
    MemoryPoolManager m;
    // These sizes, apart from 8, are smaller than a pointer. The second block is the telling one:
    // with a spacing of 1 to 4 bytes it would miss the pointer boundary even if the first block
    // sat on one.
    for (std::size_t size : {1, 2, 3, 4, 8})
    {
        void* a = m.alloc(size);
        void* b = m.alloc(size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(void*), 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(void*), 0u);
        m.dealloc(a);
        m.dealloc(b);
    }
}

TEST_F(MemoryFront, RoutesByTotalSizeIncludingHeader)
{
    struct Case
    {
        std::size_t payload;
        std::size_t expectedBlock; // 0: the direct allocator
    };
    // The 16-byte header counts towards the block: 16 + 16 = 32 still fits a 32-byte block, 17 +
    // 16 = 33 needs 64. The threshold is inclusive and compares the total, so 32752 + 16 = 32768
    // is pooled and 32753 goes to the direct allocator.
    for (Case c : {Case{1, 32}, {16, 32}, {17, 64}, {48, 64}, {49, 128}, {32752, 32768}, {32753, 0}})
    {
        void* p = QL_MALLOC(c.payload);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(poolBlockSize(p), c.expectedBlock) << c.payload;
        // The header remembers the size asked for, not the rounded block size.
        EXPECT_EQ(Internal::Interface::getSizeOf(p), c.payload);
        // A direct request never reaches `counting`, whose lastAllocSize would still show the case
        // before.
        if (c.expectedBlock)
        {
            EXPECT_EQ(counting.lastAllocSize, c.payload + 16);
        }
        std::memset(p, 0x5A, c.payload);
        QL_FREE(p);
    }

    setMaxSizeForAllocatorUsage(65536);
    void* big = QL_MALLOC(40000);
    // 40000 + 16 = 40016 is now under the threshold and rounds up to 65536.
    EXPECT_EQ(poolBlockSize(big), 65536u);
    QL_FREE(big);
}

TEST_F(MemoryFront, ZeroAndOverflowingSizesGiveNull)
{
    // Taken before the bad requests; the later comparison shows that they were turned down before
    // any allocator was asked.
    int before = counting.allocs;
    EXPECT_EQ(QL_MALLOC(0), nullptr);
    EXPECT_EQ(QL_CALLOC(0, 8), nullptr);
    EXPECT_EQ(QL_CALLOC(8, 0), nullptr);
    // Adding the header would wrap: 2^64 - 9 + 16 leaves 7, a size that looks harmless.
    EXPECT_EQ(QL_MALLOC(std::numeric_limits<std::size_t>::max() - 8), nullptr);
    // The product is 2^66, which wraps to 0; in the next case it wraps to the maximum minus 1. A
    // check on the wrapped product alone would miss the second.
    EXPECT_EQ(QL_CALLOC(std::size_t{1} << 33, std::size_t{1} << 33), nullptr);
    EXPECT_EQ(QL_CALLOC(std::numeric_limits<std::size_t>::max(), 2), nullptr);
    EXPECT_EQ(counting.allocs, before);
    QL_FREE(nullptr);
    // (2^62 - 1) elements of 8 bytes wrap to 2^64 - 8, so the array size needs its own overflow
    // check.
    EXPECT_EQ(allocateArray<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 4), nullptr);
}

TEST_F(MemoryFront, CallocZeroFillsReusedBlocks)
{
    auto* dirty = static_cast<unsigned char*>(QL_MALLOC(100));
    // Leaves a pattern behind, so the zeros found later cannot come from memory that happened to
    // be clean.
    std::memset(dirty, 0xFF, 100);
    QL_FREE(dirty);
    // 25 * 4 is again 100 bytes, so the same pool serves it and returns the block released last.
    auto* p = static_cast<unsigned char*>(QL_CALLOC(25, 4));
    EXPECT_EQ(p, dirty); // same block, reused
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    QL_FREE(p);
}

TEST_F(MemoryFront, ReallocRules)
{
    auto* p = static_cast<unsigned char*>(QL_MALLOC(20));
    for (int i = 0; i < 20; ++i)
        p[i] = static_cast<unsigned char>(i);

    EXPECT_EQ(QL_REALLOC(p, 24), p); // totals 36 and 40: both 64-byte blocks
    EXPECT_EQ(Internal::Interface::getSizeOf(p), 24u);

    // 60 + 16 = 76 no longer fits 64 bytes, so the data moves to a 128-byte block.
    auto* q = static_cast<unsigned char*>(QL_REALLOC(p, 60));
    ASSERT_NE(q, p);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(q[i], i);

    // To the direct allocator: the data moves and the pool block goes back to its pool.
    int deallocs = counting.deallocs;
    auto* r = static_cast<unsigned char*>(QL_REALLOC(q, 40000));
    EXPECT_EQ(poolBlockSize(r), 0u);
    EXPECT_EQ(counting.deallocs, deallocs + 1);
    // The pool must get the block start back, which is the header 16 bytes before q.
    EXPECT_EQ(counting.lastDealloc, q - 16);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(r[i], i);
    // Marks the last byte of the block; the checks of s[39999] below show that later moves copy
    // all of it.
    r[39999] = 1;

    // Direct to direct keeps the data; back to a pool too.
    auto* s = static_cast<unsigned char*>(QL_REALLOC(r, 50000));
    EXPECT_EQ(s[19], 19);
    EXPECT_EQ(s[39999], 1);
    s = static_cast<unsigned char*>(QL_REALLOC(s, 4u << 20)); // grown in place or remapped, kept whole
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[19], 19);
    EXPECT_EQ(s[39999], 1);
    // Writing the final byte shows that the whole new size is usable.
    s[(4u << 20) - 1] = 2;
    // 10 + 16 = 26 fits a 32-byte block, so the data returns to the pools, cut down to its first
    // ten bytes.
    auto* t = static_cast<unsigned char*>(QL_REALLOC(s, 10));
    EXPECT_EQ(poolBlockSize(t), 32u);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(t[i], i);

    // A new size of 0 gives null, and a null pointer makes the call a plain allocation: 8 + 16 =
    // 24 takes a 32-byte block.
    EXPECT_EQ(QL_REALLOC(t, 0), nullptr);
    void* fresh = QL_REALLOC(nullptr, 8);
    EXPECT_EQ(poolBlockSize(fresh), 32u);
    QL_FREE(fresh);
}

TEST_F(MemoryFront, BlocksReturnToTheAllocatorThatMadeThem)
{
    void* mine = QL_MALLOC(64);
    // Lives only in this test, so its blocks must be freed and another allocator made active
    // before the scope ends.
    CountingAllocator other;
    AllocatorInterface& was = setAllocator(other);
    EXPECT_EQ(&was, &counting);

    void* theirs = QL_MALLOC(64);
    EXPECT_EQ(other.allocs, 1);
    int deallocs = counting.deallocs;
    // The release follows the allocator noted for the block, not the active one, so `counting`
    // sees it while `other` is installed.
    QL_FREE(mine);
    EXPECT_EQ(counting.deallocs, deallocs + 1);
    EXPECT_EQ(other.deallocs, 0);

    // Realloc across allocators moves the block to the active one.
    void* moved = QL_MALLOC(16);
    setAllocator(counting);
    // The size is unchanged and would fit in place; the change of allocator alone causes the move,
    // and the old block goes back to `other`.
    void* back = QL_REALLOC(moved, 16);
    EXPECT_EQ(other.deallocs, 1);
    EXPECT_EQ(&Internal::Interface::getAllocatorOf(back), &counting);
    QL_FREE(back);
    QL_FREE(theirs);
    EXPECT_EQ(other.deallocs, 2);

    AllocatorInterface& beforeDefault = setAllocatorToDefault();
    EXPECT_EQ(&beforeDefault, &counting);
    EXPECT_EQ(&Internal::Interface::getAllocator(0), &AllocatorInterface::get());
    setAllocator(counting);
}

TEST_F(MemoryFront, SetMaxAllocSizeReachesTheActiveAllocator)
{
    setMaxAllocSize(4096);
    // The free function passes the limit through the active allocator to its pools: 4096 / 1024 =
    // 4.
    EXPECT_EQ(counting.pools.getPool(10).getMaxCapacityIncrement(), 4u);
}

namespace
{
    // Collects ids in the order the destructors run. It outlives a single test, so a test that
    // reads it clears it first.
    std::vector<int> destroyed;

    struct Tracked
    {
        int id = 0;
        // The value 7 shows whether the constructor ran for an array element.
        int payload = 7;
        ~Tracked() { destroyed.push_back(id); }
    };

    struct Left
    {
        virtual ~Left() = default;
        long left = 1;
    };
    struct Right
    {
        virtual ~Right() = default;
        long right = 2;
    };
    // With two polymorphic bases, the Right part cannot start where the object starts. The virtual
    // destructors let a deletion through either base reach ~Both.
    struct Both : Left, Right
    {
        explicit Both(int* counter) : mCounter(counter) {}
        ~Both() override { ++*mCounter; }
        int* mCounter;
    };
} // namespace

TEST_F(MemoryFront, CountPrefixedArrays)
{
    auto* bytes = allocateArray<unsigned char>(5);
    EXPECT_EQ(getArrayCount(bytes), 5u);
    // The element count is a 64-bit value directly in front of the first element.
    EXPECT_EQ(*reinterpret_cast<std::uint64_t*>(bytes - 8), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bytes[i], 0);
    bytes[0] = 9;
    bytes[4] = 8;

    // Elements 0 to 4 are carried over, and the added elements 5 to 7 start at zero.
    auto* longer = reallocateArray(bytes, 8);
    EXPECT_EQ(getArrayCount(longer), 8u);
    EXPECT_EQ(longer[0], 9);
    EXPECT_EQ(longer[4], 8);
    EXPECT_EQ(longer[7], 0);
    auto* shorter = reallocateArray(longer, 2);
    EXPECT_EQ(getArrayCount(shorter), 2u);
    EXPECT_EQ(shorter[0], 9);
    auto* fromNull = reallocateArray<int>(nullptr, 3);
    EXPECT_EQ(fromNull[2], 0);

    int deallocs = counting.deallocs;
    deallocateArray(shorter);
    // Two prefixes lie before the elements, the 8-byte count and the 16-byte header, so the pool
    // block starts 24 bytes earlier.
    EXPECT_EQ(counting.lastDealloc, shorter - 8 - 16);
    deallocateArray(fromNull);
    deallocateArray<int>(nullptr);
    // Only the two real arrays are counted; the null one never reaches the allocator.
    EXPECT_EQ(counting.deallocs, deallocs + 2);

    auto* empty = allocateArray<int>(0);
    // An array of no elements still has a block, because the count is stored there, so it is not
    // null and has to be freed.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(getArrayCount(empty), 0u);
    deallocateArray(empty);
}

TEST_F(MemoryFront, ArrayElementsDieLastToFirst)
{
    destroyed.clear();
    Tracked* a = allocateArray<Tracked>(3);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(a[i].payload, 7);
        a[i].id = i;
    }
    deallocateArray(a);
    // The ids were given out as 0, 1, 2, so the reverse order proves that destruction runs from
    // the end.
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1, 0}));
}

TEST_F(MemoryFront, DeallocateThroughSecondaryBaseFreesTheWholeBlock)
{
    int destructions = 0;
    Both* both = allocate<Both>(&destructions);
    // Computed from the full object's address; the converted pointer below would lead to a
    // different place.
    void* block = static_cast<unsigned char*>(static_cast<void*>(both)) - 16;
    Right* right = both;
    // Without this offset the test would prove nothing, since stepping back from `right` would
    // find the header by luck.
    ASSERT_NE(static_cast<void*>(right), static_cast<void*>(both));
    // The start of the whole object has to be found before ~Both runs, as the block begins 16
    // bytes before that and not before `right`.
    deallocate(right);
    EXPECT_EQ(destructions, 1);
    EXPECT_EQ(counting.lastDealloc, block);
    deallocate<Right>(nullptr);
}

TEST(Spinlock, NestsAndExcludesOtherThreads)
{
    Helpers::Spinlock lock;
    lock.lock();
    // The owning thread may lock again; each lock() needs its own unlock() before others get in.
    lock.lock();
    EXPECT_EQ(lock.getRecursionCount(), 2u);

    std::atomic<bool> acquired{false};
    std::thread other(
        [&]
        {
            Helpers::Lockguard guard(lock);
            acquired = true;
        });
    lock.unlock();
    // Gives the other thread time to get in wrongly. A slow machine cannot make a correct lock
    // fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load()) << "still held once";
    lock.unlock();
    // Joining first guarantees that the guard has released the lock before the count is read.
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(lock.getRecursionCount(), 0u);
}

TEST(Spinlock, NestsBeyondAByte)
{
    Helpers::Spinlock lock;
    // 300 is more than a byte can hold: an 8-bit count would wrap to 44 and free the lock long
    // before the last unlock.
    for (int i = 0; i < 300; ++i)
        lock.lock();
    for (int i = 0; i < 299; ++i)
        lock.unlock();
    EXPECT_EQ(lock.getRecursionCount(), 1u);
    std::atomic<bool> acquired{false};
    std::thread other(
        [&]
        {
            lock.lock();
            acquired = true;
            lock.unlock();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    lock.unlock();
    other.join();
    EXPECT_TRUE(acquired.load());
}

// The front's short path for the default pools must follow the threshold and the active
// allocator exactly as the general routing does.
TEST(MemoryFrontDefault, DefaultPoolsFollowThresholdAndActiveAllocator)
{
    PooledLane lane;
    AllocatorInterface& pools = AllocatorInterface::get();
    AllocatorInterface& previous = setAllocatorToDefault();
    // Does the same as the fixture's poolBlockSize, but compares with the default pools.
    auto blockSize = [&](void* p) -> std::size_t
    {
        if (&Internal::Interface::getAllocatorOf(p) != &pools)
            return 0;
        return MemoryPool::owner(static_cast<unsigned char*>(p) - Internal::Interface::HEADER_SIZE)->getBlockSize();
    };
    struct Case
    {
        std::size_t threshold;
        std::size_t payload;
        std::size_t expectedBlock; // 0: not from the default pools
    };
    std::vector<void*> held;
    // The threshold applies to payload plus 16: with 1024, a payload of 1008 just fits and 1009
    // does not. With 16 even one byte totals 17 and goes direct, while 17 lets it through to a
    // 32-byte block.
    for (Case c : {Case{32768, 1, 32},
                   {32768, 17, 64},
                   {32768, 32752, 32768},
                   {32768, 32753, 0},
                   {1024, 1008, 1024},
                   {1024, 1009, 0},
                   {16, 1, 0},
                   {17, 1, 32},
                   {65536, 40000, 65536}})
    {
        setMaxSizeForAllocatorUsage(c.threshold);
        void* p = QL_MALLOC(c.payload);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(blockSize(p), c.expectedBlock) << c.threshold << " " << c.payload;
        EXPECT_EQ(Internal::Interface::getSizeOf(p), c.payload);
        std::memset(p, 0x3C, c.payload);
        // Kept until a different allocator and threshold are in force, so the frees below cannot
        // rely on the current settings.
        held.push_back(p);
    }
    setMaxSizeForAllocatorUsage(32768);

    // Another allocator takes every request at once; blocks of the pools still go back to them.
    CountingAllocator counting;
    setAllocator(counting);
    void* theirs = QL_MALLOC(24);
    EXPECT_EQ(counting.allocs, 1);
    for (void* p : held)
        QL_FREE(p);
    EXPECT_EQ(counting.deallocs, 0);
    QL_FREE(theirs);
    EXPECT_EQ(counting.deallocs, 1);

    setAllocatorToDefault();
    void* again = QL_MALLOC(24);
    // 24 + 16 = 40 needs a 64-byte block, now from the default pools again; the unchanged count
    // below confirms it.
    EXPECT_EQ(blockSize(again), 64u);
    QL_FREE(again);
    EXPECT_EQ(counting.allocs, 1);
    setAllocator(previous);
}

// Single acquisitions by the short path and nested ones by lock() exclude each other.
TEST(SpinlockThreads, ShortAndNestedAcquisitionsExclude)
{
    Helpers::Spinlock lock;
    // Deliberately not atomic: two threads inside the lock at once would lose increments and leave
    // the total short.
    long counter = 0;
    constexpr int threadCount = 6;
    constexpr int rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < rounds; ++i)
                {
                    // About a third of the rounds try the short path. When the lock is taken, the
                    // attempt fails without waiting and the round goes on to the nested path, so
                    // every round adds exactly one.
                    if ((i + t) % 3 == 0 && lock.tryLockUnheld())
                    {
                        EXPECT_EQ(lock.getRecursionCount(), 1u);
                        ++counter;
                        lock.unlockOutermost();
                        continue;
                    }
                    Helpers::Lockguard outer(lock);
                    // The short path accepts only a lock nobody holds, so it refuses its own
                    // thread too, where lock() would nest.
                    EXPECT_FALSE(lock.tryLockUnheld()) << "held by this thread";
                    Helpers::Lockguard inner(lock);
                    ++counter;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    // Six threads of 20000 rounds must add up to 120000.
    EXPECT_EQ(counter, long{threadCount} * rounds);
    EXPECT_EQ(lock.getRecursionCount(), 0u);
    EXPECT_TRUE(lock.tryLockUnheld());
    lock.unlockOutermost();
}

// Threads allocate, fill, check and free blocks of mixed sizes through the shared pools.
TEST(MemoryStress, ThreadsShareThePools)
{
    PooledLane lane;
    constexpr int threadCount = 8;
    constexpr int rounds = 20000;
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [t, &corrupt]
            {
                // A fixed seed per thread makes its sequence of sizes and choices repeatable,
                // though the interleaving of threads still varies.
                std::mt19937 random(static_cast<unsigned int>(t) + 1);
                std::vector<std::pair<unsigned char*, std::size_t>> held;
                for (int i = 0; i < rounds; ++i)
                {
                    // At most 64 blocks are held. An empty list always leads here, so the modulo
                    // by held.size() below never divides by zero.
                    if (held.size() < 64 && (random() % 3 != 0 || held.empty()))
                    {
                        // Mostly 1 to 600 bytes; about one in sixteen draws from up to 40000,
                        // which also reaches beyond the pooled sizes.
                        std::size_t size = 1 + random() % (random() % 16 == 0 ? 40000 : 600);
                        auto* p = static_cast<unsigned char*>(QL_MALLOC(size));
                        // Each thread writes its own value, 1 to 8, so a block given to two
                        // threads shows up as a foreign byte.
                        std::memset(p, t + 1, size);
                        held.emplace_back(p, size);
                    }
                    else
                    {
                        std::size_t at = random() % held.size();
                        // The binding is a copy, so a pointer changed by the realloc must be
                        // stored back into held[at].
                        auto [p, size] = held[at];
                        if (p[0] != t + 1 || p[size - 1] != t + 1)
                            ++corrupt;
                        if (random() % 4 == 0)
                        {
                            std::size_t newSize = 1 + random() % 1000;
                            p = static_cast<unsigned char*>(QL_REALLOC(p, newSize));
                            if (p[0] != t + 1)
                                ++corrupt;
                            // Bytes beyond the old size hold no known value after growing, so the
                            // whole block is filled again before its last byte is checked.
                            std::memset(p, t + 1, newSize);
                            held[at] = {p, newSize};
                            continue;
                        }
                        QL_FREE(p);
                        // The last entry fills the gap, which avoids shifting the list; its order
                        // does not matter.
                        held[at] = held.back();
                        held.pop_back();
                    }
                }
                for (auto [p, size] : held)
                    QL_FREE(p);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(corrupt.load(), 0);
}
