/*
 * Forwards the library's allocation calls and settings unchanged to Internal::Interface. The
 * templates in the header, such as allocate and allocateArray, obtain and release their blocks
 * through these functions.
 */
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::MemoryManagement
{
    void* QL_MALLOC(std::size_t size)
    {
        return Internal::Interface::malloc(size);
    }

    void QL_FREE(void* p)
    {
        Internal::Interface::free(p);
    }

    void* QL_REALLOC(void* p, std::size_t size)
    {
        return Internal::Interface::realloc(p, size);
    }

    void* QL_CALLOC(std::size_t count, std::size_t size)
    {
        return Internal::Interface::calloc(count, size);
    }

    // Keep the returned reference to put the earlier allocator back later by passing it in again.
    AllocatorInterface& setAllocator(AllocatorInterface& allocator)
    {
        return Internal::Interface::setAllocator(allocator);
    }

    AllocatorInterface& setAllocatorToDefault()
    {
        return Internal::Interface::setAllocatorToDefault();
    }

    void setMaxAllocSize(std::size_t maxAllocSize)
    {
        Internal::Interface::setMaxAllocSize(maxAllocSize);
    }

    void setMaxSizeForAllocatorUsage(std::size_t maxSizeForAllocatorUsage)
    {
        Internal::Interface::setMaxSizeForAllocatorUsage(maxSizeForAllocatorUsage);
    }
} // namespace Quarnel::Common::MemoryManagement
