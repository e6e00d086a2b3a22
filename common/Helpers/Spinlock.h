#pragma once

#include <atomic>
#include <pthread.h>

namespace Quarnel::Common::Helpers
{
    // Recursive busy-wait lock guarding the memory pools. The owner thread may lock again and
    // must unlock as often. Never blocks in the kernel: hold it for a few steps only.
    class Spinlock
    {
    public:
        constexpr Spinlock() = default;
        Spinlock(Spinlock const&) = delete;
        Spinlock& operator=(Spinlock const&) = delete;

        void lock()
        {
            pthread_t self = pthread_self();
            pthread_t owner = mOwner.load(std::memory_order_acquire);
            if (owner != pthread_t{} && pthread_equal(owner, self))
            {
                nest();
                return;
            }
            pthread_t expected{};
            if (!mOwner.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
                waitAndLock(self);
            ++mRecursionCount;
        }

        void unlock()
        {
            if (--mRecursionCount == 0)
                mOwner.store(pthread_t{}, std::memory_order_release);
        }

        // Nesting depth held by the calling thread's acquisitions (0 when unlocked).
        unsigned int getRecursionCount() const { return mRecursionCount; }

    private:
        // Contended path: spins on plain reads with growing pauses and only then retries the
        // compare-and-swap, so waiters do not keep stealing the cache line from the owner.
        void waitAndLock(pthread_t self);
        void nest();

        std::atomic<pthread_t> mOwner{pthread_t{}};
        // Wider than the byte it once was: a wrapped count would release a lock still in use.
        unsigned int mRecursionCount = 0;
    };
} // namespace Quarnel::Common::Helpers
