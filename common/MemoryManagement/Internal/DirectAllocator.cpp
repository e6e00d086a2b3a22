#include "common/MemoryManagement/Internal/DirectAllocator.h"

#include <cstdlib>

#include "common/MemoryManagement/Internal/Interface.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    void DirectAllocator::setMaxAllocSize(std::size_t) {}

    void* DirectAllocator::alloc(std::size_t size)
    {
        return size ? std::malloc(size) : nullptr;
    }

    void DirectAllocator::dealloc(void* p)
    {
        std::free(p);
    }

    void* DirectAllocator::resize(void* p, std::size_t size)
    {
        // The C library grows a large block in place or remaps it, instead of copying it into
        // fresh pages. On failure the old block stays valid, as the C library leaves it.
        if (!size)
        {
            std::free(p);
            return nullptr;
        }
        return std::realloc(p, size);
    }
} // namespace Quarnel::Common::MemoryManagement::Internal
