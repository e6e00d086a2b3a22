/*
 * Binds the abstract allocator type to the pool manager singleton, once, on the first call that
 * needs a default.
 */
#include "common/MemoryManagement/AllocatorInterface.h"

#include "common/MemoryManagement/Internal/MemoryPoolManager.h"

namespace Quarnel::Common::MemoryManagement
{
    AllocatorInterface& AllocatorInterface::get()
    {
        static AllocatorInterface& instance = Internal::MemoryPoolManager::get();
        return instance;
    }
} // namespace Quarnel::Common::MemoryManagement
