/*
 * Holds the slow paths of the recursive lock: counting repeated acquisitions and waiting for
 * another thread to let go. lock() gets here only when the owner locks again or its
 * compare-and-swap fails.
 */
#include "common/Helpers/Spinlock.h"

#include <cstdlib>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Quarnel::Common::Helpers
{
    namespace
    {
        inline void cpuRelax()
        {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }

        constexpr unsigned int MAX_BACKOFF = 512;
    } // namespace

#if !((defined(__x86_64__) || defined(__aarch64__)) && defined(__linux__))
    thread_local char Spinlock::threadTokenAnchor = 0;
#endif

    void Spinlock::nest()
    {
        // A wrapped count would let one unlock release a lock still held.
        if (mNested == std::numeric_limits<unsigned int>::max() - 1)
            std::abort();
        // mNested stays at max - 1 or below, so getRecursionCount can add 1 without wrapping to 0.
        ++mNested;
    }

    void Spinlock::waitAndLock(std::uintptr_t self)
    {
        unsigned int backoff = 1;
        for (;;)
        {
            while (mOwner.load(std::memory_order_relaxed) != 0)
            {
                for (unsigned int i = 0; i < backoff; ++i)
                    cpuRelax();
                // Pauses per round go 1, 2, 4 and so on up to 512.
                if (backoff < MAX_BACKOFF)
                    backoff *= 2;
            }
            // A failed exchange overwrites expected, so it is set afresh each round.
            std::uintptr_t expected = 0;
            if (mOwner.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
    }
} // namespace Quarnel::Common::Helpers
