#include "common/MemoryManagement/Internal/Interface.h"

#include <cstring>
#include <limits>

#include "common/MemoryManagement/AllocatorInterface.h"
#include "common/MemoryManagement/Internal/DirectAllocator.h"
#include "common/MemoryManagement/Internal/MemoryPoolManager.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    namespace
    {
        constinit DirectAllocator directAllocator;
        // The default pool manager, known once the front has initialised; blocks of it are
        // served without a virtual call.
        constinit std::atomic<MemoryPoolManager*> defaultPools{nullptr};

        void* allocFrom(AllocatorInterface& allocator, std::size_t total)
        {
            if (&allocator == defaultPools.load(std::memory_order_relaxed))
                return static_cast<MemoryPoolManager&>(allocator).MemoryPoolManager::alloc(total);
            return allocator.alloc(total);
        }

        void deallocTo(AllocatorInterface& allocator, void* block)
        {
            if (&allocator == defaultPools.load(std::memory_order_relaxed))
                static_cast<MemoryPoolManager&>(allocator).MemoryPoolManager::dealloc(block);
            else
                allocator.dealloc(block);
        }

        Interface::Header* headerOf(void const* p)
        {
            return reinterpret_cast<Interface::Header*>(
                const_cast<unsigned char*>(static_cast<unsigned char const*>(p)) - Interface::HEADER_SIZE);
        }

        void* finish(void* block, std::size_t size, AllocatorInterface& allocator)
        {
            if (!block)
                return nullptr;
            auto* header = static_cast<Interface::Header*>(block);
            header->size = size;
            header->allocator = &allocator;
            return header + 1;
        }
    } // namespace

    constinit std::atomic<AllocatorInterface*> Interface::mpAllocator{nullptr};
    constinit std::atomic<std::size_t> Interface::mMaxSizeForAllocatorUsage{DEFAULT_MAX_SIZE_FOR_ALLOCATOR_USAGE};

    AllocatorInterface& Interface::active()
    {
        AllocatorInterface* allocator = mpAllocator.load(std::memory_order_acquire);
        if (allocator)
            return *allocator;
        AllocatorInterface* fallback = &AllocatorInterface::get();
        defaultPools.store(&MemoryPoolManager::get(), std::memory_order_relaxed);
        // First use: only fill the word if nobody installed an allocator meanwhile.
        if (mpAllocator.compare_exchange_strong(allocator, fallback, std::memory_order_acq_rel))
            return *fallback;
        return *allocator;
    }

    AllocatorInterface& Interface::getAllocator(std::size_t total)
    {
        AllocatorInterface& allocator = active();
        if (total > mMaxSizeForAllocatorUsage.load(std::memory_order_relaxed))
            return directAllocator;
        return allocator;
    }

    AllocatorInterface& Interface::getAllocatorOf(void const* p)
    {
        return *headerOf(p)->allocator;
    }

    std::size_t Interface::getSizeOf(void const* p)
    {
        return headerOf(p)->size;
    }

    void* Interface::malloc(std::size_t size)
    {
        if (!size || size > std::numeric_limits<std::size_t>::max() - HEADER_SIZE)
            return nullptr;
        std::size_t total = size + HEADER_SIZE;
        AllocatorInterface& allocator = getAllocator(total);
        return finish(allocFrom(allocator, total), size, allocator);
    }

    void Interface::free(void* p)
    {
        if (!p)
            return;
        Header* header = headerOf(p);
        deallocTo(*header->allocator, header);
    }

    void* Interface::realloc(void* p, std::size_t size)
    {
        if (!p)
            return malloc(size);
        if (!size)
        {
            free(p);
            return nullptr;
        }
        // Too large to carry a header: the old block stays valid, as with the C library.
        if (size > std::numeric_limits<std::size_t>::max() - HEADER_SIZE)
            return nullptr;
        Header* header = headerOf(p);
        std::size_t total = size + HEADER_SIZE;
        AllocatorInterface& target = getAllocator(total);
        if (header->allocator == &target)
            return finish(target.resize(header, total), size, target);

        void* q = finish(allocFrom(target, total), size, target);
        if (!q)
            return nullptr;
        std::memcpy(q, p, header->size < size ? header->size : size);
        deallocTo(*header->allocator, header);
        return q;
    }

    void* Interface::calloc(std::size_t count, std::size_t size)
    {
        if (!count || !size)
            return nullptr;
        if (count > std::numeric_limits<std::size_t>::max() / size)
            return nullptr;
        std::size_t n = count * size;
        void* p = malloc(n);
        if (p)
            std::memset(p, 0, n);
        return p;
    }

    AllocatorInterface& Interface::setAllocator(AllocatorInterface& allocator)
    {
        active();
        return *mpAllocator.exchange(&allocator, std::memory_order_acq_rel);
    }

    AllocatorInterface& Interface::setAllocatorToDefault()
    {
        return setAllocator(AllocatorInterface::get());
    }

    void Interface::setMaxAllocSize(std::size_t maxAllocSize)
    {
        active().setMaxAllocSize(maxAllocSize);
    }

    void Interface::setMaxSizeForAllocatorUsage(std::size_t maxSizeForAllocatorUsage)
    {
        mMaxSizeForAllocatorUsage.store(maxSizeForAllocatorUsage, std::memory_order_relaxed);
    }

    std::size_t Interface::getMaxSizeForAllocatorUsage()
    {
        return mMaxSizeForAllocatorUsage.load(std::memory_order_relaxed);
    }
} // namespace Quarnel::Common::MemoryManagement::Internal
