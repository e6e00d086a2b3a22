#pragma once

#include <cstddef>

namespace Quarnel::Common::MemoryManagement
{
    // A source of raw blocks for the allocation front. The front asks for the payload plus its
    // 16-byte header, and always hands a block back to the allocator that produced it.
    class AllocatorInterface
    {
    public:
        constexpr AllocatorInterface() = default;
        virtual ~AllocatorInterface() = default;

        virtual void setMaxAllocSize(std::size_t maxAllocSize) = 0;
        virtual void* alloc(std::size_t size) = 0;
        virtual void dealloc(void* p) = 0;
        virtual void* resize(void* p, std::size_t size) = 0;

        // The default allocator: the pool manager singleton.
        static AllocatorInterface& get();

        AllocatorInterface(AllocatorInterface const&) = delete;
        AllocatorInterface& operator=(AllocatorInterface const&) = delete;
    };
} // namespace Quarnel::Common::MemoryManagement
