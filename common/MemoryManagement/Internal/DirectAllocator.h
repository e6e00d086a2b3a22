#pragma once

#include "common/MemoryManagement/AllocatorInterface.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    // The general-purpose heap, for requests above the pooling threshold. Stateless and
    // constant-initialised, so it works before any other static is constructed.
    class DirectAllocator final : public AllocatorInterface
    {
    public:
        constexpr DirectAllocator() = default;

        void setMaxAllocSize(std::size_t maxAllocSize) override;
        void* alloc(std::size_t size) override;
        void dealloc(void* p) override;
        // p must start with the front's header: its size word plus the header tells the old length.
        void* resize(void* p, std::size_t size) override;
    };
} // namespace Quarnel::Common::MemoryManagement::Internal
