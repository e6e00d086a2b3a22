// The sanitizers must see faults in blocks of pooled sizes: an overflow, a use after free and a
// leak each end the process with the sanitizer's report. Each case runs in a death-test child.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/MemoryManagement/Allocate.h"
#include "common/MemoryManagement/Internal/Interface.h"
#include "common/MemoryManagement/Internal/Sanitizers.h"

#if defined(KESTRO_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

using namespace Quarnel::Common::MemoryManagement;

#if defined(KESTRO_ASAN)
namespace
{
    // volatile keeps the faulty access in the program.
    [[gnu::noinline]] void touch(void* p, std::size_t at)
    {
        static_cast<unsigned char volatile*>(p)[at] = 0x5A;
    }

    [[gnu::noinline]] void leakOnePooledBlock()
    {
        void* volatile p = QL_MALLOC(48);
        std::memset(p, 1, 48);
        p = nullptr;
    }
} // namespace

TEST(PooledMemoryDeathTest, SanitizerBuildsStartWithTheHeapLane)
{
    EXPECT_TRUE(Internal::Interface::heapLane());
}

TEST(PooledMemoryDeathTest, OverflowOfAPooledSizeIsReported)
{
    EXPECT_DEATH(
        {
            void* p = QL_MALLOC(40);
            touch(p, 40);
            QL_FREE(p);
        },
        "heap-buffer-overflow");
}

TEST(PooledMemoryDeathTest, UseAfterFreeOfAPooledSizeIsReported)
{
    EXPECT_DEATH(
        {
            void* p = QL_MALLOC(100);
            QL_FREE(p);
            touch(p, 10);
        },
        "heap-use-after-free");
}

TEST(PooledMemoryDeathTest, LeakOfAPooledSizeIsReported)
{
    EXPECT_DEATH(
        {
            leakOnePooledBlock();
            __lsan_do_leak_check();
        },
        "detected memory leaks");
}

// The pooled lane itself: a freed pool block is poisoned until it is handed out again.
TEST(PooledMemoryDeathTest, PooledLaneReportsUseOfAFreeBlock)
{
    EXPECT_DEATH(
        {
            Internal::Interface::setHeapLane(false);
            void* p = QL_MALLOC(100);
            QL_FREE(p);
            touch(p, 10);
        },
        "use-after-poison");
}
#else
// ThreadSanitizer builds take the heap lane too; plain builds pool.
TEST(PooledMemory, OnlySanitizerBuildsStartWithTheHeapLane)
{
    EXPECT_EQ(Internal::Interface::heapLane(), Internal::SANITIZER_BUILD);
}
#endif
