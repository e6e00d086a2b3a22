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

        void lock();
        void unlock();

        // Nesting depth held by the calling thread's acquisitions (0 when unlocked).
        unsigned int getRecursionCount() const { return mRecursionCount; }

    private:
        std::atomic<pthread_t> mOwner{pthread_t{}};
        // Wider than the byte it once was: a wrapped count would release a lock still in use.
        unsigned int mRecursionCount = 0;
    };
} // namespace Quarnel::Common::Helpers
