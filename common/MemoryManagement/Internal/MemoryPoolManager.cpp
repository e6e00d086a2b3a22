#include "common/MemoryManagement/Internal/MemoryPoolManager.h"

#include <cstring>

#include "common/Helpers/Lockguard.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    namespace
    {
        // Pools up to 512-byte blocks start with 1024 payload bytes; larger ones with one block.
        constexpr unsigned int SMALL_POOL_COUNT = 10;
        constexpr std::size_t SMALL_POOL_FIRST_CHUNK_BYTES = 1024;
    } // namespace

    MemoryPoolManager::MemoryPoolManager()
    {
        for (unsigned int i = 0; i < POOL_COUNT; ++i)
        {
            std::size_t blockSize = std::size_t{1} << i;
            mPools[i].init(blockSize, i < SMALL_POOL_COUNT ? SMALL_POOL_FIRST_CHUNK_BYTES / blockSize : 1, 0);
        }
    }

    MemoryPoolManager::~MemoryPoolManager()
    {
        // Members are destroyed from pool 63 down to pool 0, each releasing its chunks.
    }

    void* MemoryPoolManager::allocLocked(unsigned int index)
    {
        Helpers::Lockguard guard(mLock);
        return mPools[index].alloc();
    }

    void MemoryPoolManager::deallocLocked(void* p)
    {
        Helpers::Lockguard guard(mLock);
        MemoryPool::owner(p)->dealloc(p);
    }

    void* MemoryPoolManager::resize(void* p, std::size_t size)
    {
        Helpers::Lockguard guard(mLock);
        std::size_t blockSize = 0;
        if (p)
        {
            blockSize = MemoryPool::owner(p)->getBlockSize();
            if (blockSize >= size && blockSize / 2 < size)
                return p;
        }
        void* q = alloc(size);
        if (p)
        {
            if (q)
                std::memcpy(q, p, blockSize < size ? blockSize : size);
            dealloc(p);
        }
        return q;
    }

    void MemoryPoolManager::setMaxAllocSize(std::size_t maxAllocSize)
    {
        Helpers::Lockguard guard(mLock);
        for (MemoryPool& pool : mPools)
            pool.setMaxCapacityIncrement(maxAllocSize < pool.getBlockSize() ? 1 : maxAllocSize / pool.getBlockSize());
    }

    void MemoryPoolManager::setCapacityIncrements(unsigned char count, std::size_t const* increments)
    {
        if (!increments)
            return;
        Helpers::Lockguard guard(mLock);
        for (unsigned int i = 0; i < count && i < POOL_COUNT; ++i)
            mPools[i].setMaxCapacityIncrement(increments[i]);
    }

    MemoryPoolManager& MemoryPoolManager::get()
    {
        // Deliberately never destroyed: static objects of other translation units may still
        // free pooled blocks during exit. The chunks stay reachable through this instance.
        alignas(MemoryPoolManager) static unsigned char storage[sizeof(MemoryPoolManager)];
        static MemoryPoolManager* instance = ::new (storage) MemoryPoolManager();
        return *instance;
    }
} // namespace Quarnel::Common::MemoryManagement::Internal
