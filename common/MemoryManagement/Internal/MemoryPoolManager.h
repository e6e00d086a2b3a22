#pragma once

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
        void* alloc(std::size_t size) override;
        void dealloc(void* p) override;
        void* resize(void* p, std::size_t size) override;

        void setCapacityIncrements(unsigned char count, std::size_t const* increments);

        // Index of the pool serving a request of size bytes: the smallest 2^i >= size.
        static unsigned int sizeClass(std::size_t size);
        MemoryPool const& getPool(unsigned int index) const { return mPools[index]; }

        // The process-wide instance. It is never destroyed, so blocks freed by static
        // destructors late at exit still find their pools.
        static MemoryPoolManager& get();

    private:
        MemoryPool mPools[POOL_COUNT];
        Helpers::Spinlock mLock;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
