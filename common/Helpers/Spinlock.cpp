#include "common/Helpers/Spinlock.h"

#include <cstdlib>
#include <limits>

namespace Quarnel::Common::Helpers
{
    void Spinlock::lock()
    {
        pthread_t self = pthread_self();
        pthread_t owner = mOwner.load(std::memory_order_acquire);
        if (owner != pthread_t{} && pthread_equal(owner, self))
        {
            // A wrapped count would let one unlock release a lock still held.
            if (mRecursionCount == std::numeric_limits<unsigned int>::max())
                std::abort();
            ++mRecursionCount;
            return;
        }
        for (;;)
        {
            pthread_t expected{};
            if (mOwner.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
                break;
        }
        ++mRecursionCount;
    }

    void Spinlock::unlock()
    {
        if (--mRecursionCount == 0)
            mOwner.store(pthread_t{}, std::memory_order_release);
    }
} // namespace Quarnel::Common::Helpers
