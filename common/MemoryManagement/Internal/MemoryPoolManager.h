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
        // Block size of the last pool: larger requests have no size class.
        static constexpr std::size_t MAX_POOLED_SIZE = std::size_t{1} << (POOL_COUNT - 1);

        MemoryPoolManager();
        ~MemoryPoolManager() override;

        void setMaxAllocSize(std::size_t maxAllocSize) override;
        // Defined here so the front can call them without a virtual dispatch.
        void* alloc(std::size_t size) override
        {
            if (!size)
                return nullptr;
            if (size > MAX_POOLED_SIZE)
                throw std::bad_alloc();
            return allocPooled(size);
        }
        void dealloc(void* p) override
        {
            if (p)
                deallocPooled(p);
        }
        // The checked-once paths of alloc and dealloc: size in 1 .. MAX_POOLED_SIZE, p not null.
        void* allocPooled(std::size_t size) { return allocFromPool(sizeClass(size)); }
        void deallocPooled(void* p)
        {
            if (!tryDeallocFast(p)) [[unlikely]]
                deallocLocked(p);
        }

        // Fast paths for the common case, taken when the lock is free: a block of pool index
        // without growing it, or null; and the release of p, or false. The callers fall back to
        // allocFromPool / deallocPooled, which wait, nest and grow as needed.
        void* tryAllocFast(unsigned int index)
        {
            if (!mLock.tryLockUnheld()) [[unlikely]]
                return nullptr;
            void* p = mPools[index].tryAlloc();
            mLock.unlockOutermost();
            return p;
        }
        bool tryDeallocFast(void* p)
        {
            MemoryPool* pool = MemoryPool::owner(p);
            if (!mLock.tryLockUnheld()) [[unlikely]]
                return false;
            pool->dealloc(p);
            mLock.unlockOutermost();
            return true;
        }
        void* allocFromPool(unsigned int index)
        {
            void* p = tryAllocFast(index);
            return p ? p : allocLocked(index);
        }
        void* resize(void* p, std::size_t size) override;

        void setCapacityIncrements(unsigned char count, std::size_t const* increments);

        // Index of the pool serving a request of size bytes: the smallest 2^i >= size.
        // For size >= 2 (every request through the front) this is sizeClassAbove1.
        static unsigned int sizeClass(std::size_t size)
        {
            // log2(size - 1) + 1, with size 1 in pool 0.
            return size <= 1 ? 0u : sizeClassAbove1(size);
        }
        static unsigned int sizeClassAbove1(std::size_t size)
        {
            return 64u - static_cast<unsigned int>(__builtin_clzll(size - 1));
        }
        MemoryPool const& getPool(unsigned int index) const { return mPools[index]; }

        // The process-wide instance. It is never destroyed, so blocks freed by static
        // destructors late at exit still find their pools.
        static MemoryPoolManager& get();

    private:
        // Under the lock (waiting or nesting), growing the pool when needed.
        void* allocLocked(unsigned int index);
        void deallocLocked(void* p);

        MemoryPool mPools[POOL_COUNT];
        Helpers::Spinlock mLock;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
