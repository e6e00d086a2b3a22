#pragma once

#include <cstddef>

#include "common/MemoryManagement/Internal/Sanitizers.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    // A free list of equally sized blocks carved out of chunks. Not synchronised: used only
    // under the pool manager's lock. Chunks are kept until the pool is destroyed.
    class MemoryPool
    {
    public:
        // Two words before each payload: next free block (while free) and the owning pool.
        struct BlockHeader
        {
            BlockHeader* next;
            MemoryPool* pool;
        };
        static constexpr std::size_t HEADER_SIZE = sizeof(BlockHeader);
        static constexpr std::size_t CHUNK_LINK_SIZE = sizeof(void*);

        MemoryPool() = default;
        ~MemoryPool();
        MemoryPool(MemoryPool const&) = delete;
        MemoryPool& operator=(MemoryPool const&) = delete;

        void init(std::size_t blockSize, std::size_t initialCapacity, std::size_t maxCapacityIncrement);
        // Hands out the head of the free list; grows at once when that was the last free block.
        void* alloc()
        {
            BlockHeader* block = mpFreeList;
            if (!block || !block->next)
            {
                refill();
                block = mpFreeList;
            }
            mpFreeList = block->next;
            KESTRO_UNPOISON(block + 1, mBlockSize);
            return block + 1;
        }
        // The head of the free list when that is not the last free block, else null (alloc() is
        // then needed, which grows the pool).
        void* tryAlloc()
        {
            BlockHeader* block = mpFreeList;
            if (!block || !block->next) [[unlikely]]
                return nullptr;
            mpFreeList = block->next;
            KESTRO_UNPOISON(block + 1, mBlockSize);
            return block + 1;
        }
        // The block goes to the front of the free list: last freed, first reused.
        void dealloc(void* p)
        {
            BlockHeader* block = static_cast<BlockHeader*>(p) - 1;
            block->next = mpFreeList;
            mpFreeList = block;
            // Under AddressSanitizer a free block reads and writes as use after free.
            KESTRO_POISON(p, mBlockSize);
        }

        std::size_t getBlockSize() const { return mBlockSize; }
        std::size_t getCapacity() const { return mCapacity; }
        std::size_t getMaxCapacityIncrement() const { return mMaxCapacityIncrement; }
        void setMaxCapacityIncrement(std::size_t maxCapacityIncrement);

        // The pool that owns a payload handed out by alloc().
        static MemoryPool* owner(void* p) { return (static_cast<BlockHeader*>(p) - 1)->pool; }

        // Builds one chunk of count blocks and makes it the free list (appended after any
        // blocks still free). Throws std::bad_alloc when the heap cannot supply it.
        void allocateBlocks(std::size_t count);
        // One growth step: adds min(capacity, max increment) blocks, or capacity when unbounded.
        void increaseCapacity();

    private:
        // First use builds the initial chunk; afterwards a growth step follows whenever at most
        // one free block is left, before that block is handed out, so a failed growth loses nothing.
        void refill();

        BlockHeader* mpFreeList = nullptr;
        std::size_t mBlockSize = 0;
        std::size_t mCapacity = 0;
        std::size_t mMaxCapacityIncrement = 0;
        void* mpChunks = nullptr;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
