#pragma once

#include <atomic>
#include <cstddef>

namespace Quarnel::Common::MemoryManagement
{
    class AllocatorInterface;
}

namespace Quarnel::Common::MemoryManagement::Internal
{
    // State of the allocation front. Each block carries a 16-byte header {payload size,
    // allocator} in front of the payload, so a block always returns to its own allocator.
    class Interface
    {
    public:
        struct Header
        {
            std::size_t size;
            AllocatorInterface* allocator;
        };
        static constexpr std::size_t HEADER_SIZE = sizeof(Header);
        static constexpr std::size_t DEFAULT_MAX_SIZE_FOR_ALLOCATOR_USAGE = 32768;

        static void* malloc(std::size_t size);
        static void free(void* p);
        static void* realloc(void* p, std::size_t size);
        static void* calloc(std::size_t count, std::size_t size);

        static AllocatorInterface& setAllocator(AllocatorInterface& allocator);
        static AllocatorInterface& setAllocatorToDefault();
        static void setMaxAllocSize(std::size_t maxAllocSize);
        static void setMaxSizeForAllocatorUsage(std::size_t maxSizeForAllocatorUsage);
        static std::size_t getMaxSizeForAllocatorUsage();

        // The allocator serving a total (payload + header) request of this size.
        static AllocatorInterface& getAllocator(std::size_t total);
        // The allocator recorded in the header of a block from malloc/realloc/calloc.
        static AllocatorInterface& getAllocatorOf(void const* p);
        // The payload size recorded in that header.
        static std::size_t getSizeOf(void const* p);

    private:
        static AllocatorInterface& active();

        // Plain words in spirit (configure before threads allocate); atomic so that the first-use
        // initialisation racing between threads stays defined.
        static std::atomic<AllocatorInterface*> mpAllocator;
        static std::atomic<std::size_t> mMaxSizeForAllocatorUsage;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
