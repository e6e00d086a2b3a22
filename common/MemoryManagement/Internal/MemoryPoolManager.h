#pragma once

#include <new>

#include "common/Helpers/Lockguard.h"
#include "common/Helpers/Spinlock.h"
#include "common/MemoryManagement/AllocatorInterface.h"
#include "common/MemoryManagement/Internal/MemoryPool.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    // 64 pools of power-of-two block sizes (pool i serves 2^i bytes) behind one recursive spin lock.
    class MemoryPoolManager : public AllocatorInterface
    {
    public:
        static constexpr unsigned int POOL_COUNT = 64;

        MemoryPoolManager();
        ~MemoryPoolManager() override;

        void setMaxAllocSize(std::size_t maxAllocSize) override;
        // Defined here so the front can call them without a virtual dispatch.
        void* alloc(std::size_t size) override
        {
            if (!size)
                return nullptr;
            unsigned int index = sizeClass(size);
            if (index >= POOL_COUNT)
                throw std::bad_alloc();
            Helpers::Lockguard guard(mLock);
            return mPools[index].alloc();
        }
        void dealloc(void* p) override
        {
            if (!p)
                return;
            Helpers::Lockguard guard(mLock);
            MemoryPool::owner(p)->dealloc(p);
        }
        void* resize(void* p, std::size_t size) override;

        void setCapacityIncrements(unsigned char count, std::size_t const* increments);

        // Index of the pool serving a request of size bytes: the smallest 2^i >= size.
        static unsigned int sizeClass(std::size_t size)
        {
            // log2(size - 1) + 1, with size 1 in pool 0.
            return size <= 1 ? 0u : static_cast<unsigned int>(64 - __builtin_clzll(size - 1));
        }
        MemoryPool const& getPool(unsigned int index) const { return mPools[index]; }

        // The process-wide instance. It is never destroyed, so blocks freed by static
        // destructors late at exit still find their pools.
        static MemoryPoolManager& get();

    private:
        MemoryPool mPools[POOL_COUNT];
        Helpers::Spinlock mLock;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
