#pragma once

#include <atomic>
#include <cstdlib>
#include <utility>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    // Adds an intrusive reference count to T: 1 after construction; the release that drops the
    // last reference destroys the object (virtually) and frees it through QL_FREE, so such
    // objects must be made with MemoryManagement::allocate.
    template <typename T> class Retainable : public T
    {
    public:
        template <typename... Args> explicit Retainable(Args&&... args) : T(std::forward<Args>(args)...) {}
        ~Retainable() override = default;

        // Sets the count to 0 and retains once.
        virtual void resetRefCount()
        {
            mRefCount.store(0, std::memory_order_relaxed);
            retain();
        }
        virtual void resetRefCount() const
        {
            mRefCount.store(0, std::memory_order_relaxed);
            retain();
        }
        virtual Retainable& retain()
        {
            increment();
            return *this;
        }
        virtual Retainable const& retain() const
        {
            increment();
            return *this;
        }
        virtual void release() const
        {
            if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
                MemoryManagement::deallocate(const_cast<Retainable*>(this));
        }
        virtual unsigned int getRefCount() const { return mRefCount.load(std::memory_order_acquire); }

    private:
        void increment() const
        {
            // A wrapped count would free an object that still has holders: refuse loudly.
            if (mRefCount.fetch_add(1, std::memory_order_relaxed) == MAX_REF_COUNT)
                std::abort();
        }

        static constexpr unsigned int MAX_REF_COUNT = 0xFFFFFFFFu;
        mutable std::atomic<unsigned int> mRefCount{1};
    };
} // namespace Quarnel::Common::Helpers
