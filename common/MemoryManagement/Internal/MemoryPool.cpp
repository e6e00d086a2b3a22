/*
 * Carves chunks of heap memory into equally sized blocks, each behind a two-word header, and
 * strings them onto a free list. init must run first, since growth is sized from its capacity. The
 * inline alloc calls refill when at most one block is free, and refill leads to allocateBlocks,
 * directly or through increaseCapacity. The destructor follows the link in the first word of each
 * chunk to release them.
 */
#include "common/MemoryManagement/Internal/MemoryPool.h"

#include <cstdint>
#include <limits>
#include <new>

namespace Quarnel::Common::MemoryManagement::Internal
{
    MemoryPool::~MemoryPool()
    {
        while (mpChunks)
        {
            void* previous = *static_cast<void**>(mpChunks);
            ::operator delete[](mpChunks);
            mpChunks = previous;
        }
    }

    void MemoryPool::init(std::size_t blockSize, std::size_t initialCapacity, std::size_t maxCapacityIncrement)
    {
        mBlockSize = blockSize;
        // At least 1, because growth adds no more than the current capacity and would otherwise
        // stay at 0.
        mCapacity = initialCapacity ? initialCapacity : 1;
        mMaxCapacityIncrement = maxCapacityIncrement;
    }

    void MemoryPool::setMaxCapacityIncrement(std::size_t maxCapacityIncrement)
    {
        mMaxCapacityIncrement = maxCapacityIncrement;
    }

    void MemoryPool::allocateBlocks(std::size_t count)
    {
        if (!count)
            return;
        constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
        if (mBlockSize > max - HEADER_SIZE - alignof(BlockHeader))
            throw std::bad_alloc();
        // Blocks below 8 bytes are padded so every header stays word-aligned.
        constexpr std::size_t align = alignof(BlockHeader);
        // For 1-byte blocks this gives 8 + 16 = 24 bytes, for 32-byte blocks 48.
        std::size_t stride = (mBlockSize + align - 1) / align * align + HEADER_SIZE;
        if (count > (static_cast<std::size_t>(PTRDIFF_MAX) - CHUNK_LINK_SIZE) / stride)
            throw std::bad_alloc();
        auto* chunk = static_cast<unsigned char*>(::operator new[](CHUNK_LINK_SIZE + count * stride));

        *reinterpret_cast<void**>(chunk) = mpChunks;
        mpChunks = chunk;

        unsigned char* first = chunk + CHUNK_LINK_SIZE;
        BlockHeader* tail = mpFreeList;
        for (std::size_t i = 0; i < count; ++i)
        {
            auto* header = reinterpret_cast<BlockHeader*>(first + i * stride);
            header->pool = this;
            header->next = i + 1 < count ? reinterpret_cast<BlockHeader*>(first + (i + 1) * stride) : nullptr;
            KESTRO_POISON(header + 1, stride - HEADER_SIZE);
        }
        // Blocks still free stay in front of the new ones.
        auto* head = reinterpret_cast<BlockHeader*>(first);
        if (!tail)
        {
            mpFreeList = head;
            return;
        }
        while (tail->next)
            tail = tail->next;
        tail->next = head;
    }

    void MemoryPool::increaseCapacity()
    {
        // From capacity 8 an unbounded pool adds 8, then 16; with a maximum increment of 4 it adds
        // 4 each time.
        std::size_t increment =
            mMaxCapacityIncrement && mMaxCapacityIncrement < mCapacity ? mMaxCapacityIncrement : mCapacity;
        allocateBlocks(increment);
        // Counted only after success: a throw above leaves capacity and free list unchanged.
        mCapacity += increment;
    }

    void MemoryPool::refill()
    {
        if (!mpFreeList)
        {
            if (mpChunks)
                increaseCapacity(); // only after a failed growth step
            else
                allocateBlocks(mCapacity);
        }
        // A first chunk of a single block ends up here too, so capacity goes from 1 to 2 before
        // that block is handed out.
        if (!mpFreeList->next)
            increaseCapacity();
    }
} // namespace Quarnel::Common::MemoryManagement::Internal
