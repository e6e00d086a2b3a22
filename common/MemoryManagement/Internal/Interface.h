#pragma once

#include <atomic>
#include <cstddef>

#include "common/MemoryManagement/Internal/MemoryPoolManager.h"
#include "common/MemoryManagement/Internal/Sanitizers.h"

// ELF only: Windows images have no symbol interposition to avoid.
#if defined(_WIN32)
#define KESTRO_HIDDEN_DATA
#else
#define KESTRO_HIDDEN_DATA [[gnu::visibility("hidden")]]
#endif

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

        // The common case (default pools active, size under the threshold) is handled here
        // without a virtual call or a lookup of the allocator; everything else goes out of line.
        static void* malloc(std::size_t size)
        {
            if (size - 1 < sPooledPayloadLimit.load(std::memory_order_acquire)) [[likely]]
            {
                MemoryPoolManager* pools = spDefaultPools.load(std::memory_order_relaxed);
                void* block = pools->tryAllocFast(MemoryPoolManager::sizeClassAbove1(size + HEADER_SIZE));
                if (block) [[likely]]
                {
                    auto* header = static_cast<Header*>(block);
                    header->size = size;
                    header->allocator = pools;
                    return header + 1;
                }
            }
            // Out of line, so the path above needs no stack frame.
            return mallocOther(size);
        }
        static void free(void* p)
        {
            if (!p)
                return;
            Header* header = static_cast<Header*>(p) - 1;
            AllocatorInterface* allocator = header->allocator;
            if (allocator == spDefaultPools.load(std::memory_order_relaxed) &&
                static_cast<MemoryPoolManager*>(allocator)->tryDeallocFast(header)) [[likely]]
                return;
            freeOther(*allocator, header);
        }
        static void* realloc(void* p, std::size_t size);
        static void* calloc(std::size_t count, std::size_t size);

        static AllocatorInterface& setAllocator(AllocatorInterface& allocator);
        static AllocatorInterface& setAllocatorToDefault();
        static void setMaxAllocSize(std::size_t maxAllocSize);
        static void setMaxSizeForAllocatorUsage(std::size_t maxSizeForAllocatorUsage);
        static std::size_t getMaxSizeForAllocatorUsage();

        // The heap lane: while it is on, requests for the default pools are served by the plain heap
        // (header kept, so each block still returns where it came from). Sanitizer builds start
        // with it on, since the sanitizers cannot see inside pool chunks; tests of the pools
        // themselves switch it off. Returns the previous setting.
        static bool setHeapLane(bool on);
        static bool heapLane();

        // The allocator serving a total (payload + header) request of this size.
        static AllocatorInterface& getAllocator(std::size_t total);
        // The allocator recorded in the header of a block from malloc/realloc/calloc.
        static AllocatorInterface& getAllocatorOf(void const* p);
        // The payload size recorded in that header.
        static std::size_t getSizeOf(void const* p);

    private:
        static AllocatorInterface& active();
        static void* mallocOther(std::size_t size);
        static void freeOther(AllocatorInterface& allocator, Header* header);
        // Recomputes sPooledPayloadLimit after the active allocator or the threshold changed.
        static void updatePooledPayloadLimit();

        // Plain words in spirit (configure before threads allocate); atomic so that the first-use
        // initialisation racing between threads stays defined.
        static std::atomic<AllocatorInterface*> mpAllocator;
        static std::atomic<std::size_t> mMaxSizeForAllocatorUsage;
        // The default pool manager once the front has initialised (null before). Hidden, like the
        // limit: both are read on every allocation and need no lookup through the symbol table.
        KESTRO_HIDDEN_DATA static std::atomic<MemoryPoolManager*> spDefaultPools;
        // Payloads of 1 .. this many bytes go straight to the default pools: the threshold less
        // the header while the default pools are active, else 0 (nothing takes the fast path).
        KESTRO_HIDDEN_DATA static std::atomic<std::size_t> sPooledPayloadLimit;
        static std::atomic<bool> sHeapLane;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
