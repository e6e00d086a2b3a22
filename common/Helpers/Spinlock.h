#pragma once

#include <atomic>
#include <cstdint>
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

        // Uncontended: one read of the owner and one compare-and-swap; the outermost level
        // leaves the nesting count alone.
        void lock()
        {
            std::uintptr_t self = currentThreadToken();
            if (mOwner.load(std::memory_order_relaxed) == self)
            {
                nest();
                return;
            }
            std::uintptr_t expected = 0;
            if (!mOwner.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
                [[unlikely]]
                waitAndLock(self);
        }

        // Takes the lock only when no thread holds it, the caller included: one compare-and-swap.
        // A true result must be paired with unlockOutermost(), or with unlock().
        bool tryLockUnheld()
        {
            std::uintptr_t expected = 0;
            return mOwner.compare_exchange_strong(expected, currentThreadToken(), std::memory_order_acquire,
                                                  std::memory_order_relaxed);
        }

        // Releases an acquisition known to be the only one (taken by tryLockUnheld and not nested
        // since): one release store.
        void unlockOutermost() { mOwner.store(0, std::memory_order_release); }

        // Uncontended: one read of the nesting count and one release store.
        void unlock()
        {
            if (mNested) [[unlikely]]
                --mNested;
            else
                mOwner.store(0, std::memory_order_release);
        }

        // Nesting depth held by the calling thread's acquisitions (0 when it does not hold the lock).
        unsigned int getRecursionCount() const
        {
            return mOwner.load(std::memory_order_relaxed) == currentThreadToken() ? mNested + 1 : 0;
        }

        // A non-zero word unique to each running thread. The thread pointer (the same value
        // pthread_self gives on these platforms) is read with one instruction, without a call.
        static std::uintptr_t currentThreadToken()
        {
#if (defined(__x86_64__) || defined(__aarch64__)) && defined(__linux__)
            return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
            return reinterpret_cast<std::uintptr_t>(&threadTokenAnchor);
#endif
        }

    private:
#if !((defined(__x86_64__) || defined(__aarch64__)) && defined(__linux__))
        static thread_local char threadTokenAnchor;
#endif

        // Contended path: spins on plain reads with growing pauses and only then retries the
        // compare-and-swap, so waiters do not keep stealing the cache line from the owner.
        void waitAndLock(std::uintptr_t self);
        void nest();

        // Token of the holding thread; 0 when unlocked. The owner's own token can only be read
        // here while it holds the lock, since it clears the word before releasing.
        std::atomic<std::uintptr_t> mOwner{0};
        // Acquisitions beyond the first, touched only by the owner. Wider than a byte: a
        // wrapped count would release a lock still in use.
        unsigned int mNested = 0;
    };
} // namespace Quarnel::Common::Helpers
