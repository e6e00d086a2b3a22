#include "common/MemoryManagement/Internal/DirectAllocator.h"

#include <cstring>

#include "common/MemoryManagement/Internal/Interface.h"

namespace Quarnel::Common::MemoryManagement::Internal
{
    void DirectAllocator::setMaxAllocSize(std::size_t) {}

    void* DirectAllocator::alloc(std::size_t size)
    {
        return size ? ::operator new[](size) : nullptr;
    }

    void DirectAllocator::dealloc(void* p)
    {
        if (p)
            ::operator delete[](p);
    }

    void* DirectAllocator::resize(void* p, std::size_t size)
    {
        void* q = alloc(size);
        if (p)
        {
            std::size_t oldSize = static_cast<Interface::Header*>(p)->size + Interface::HEADER_SIZE;
            if (q)
                std::memcpy(q, p, oldSize < size ? oldSize : size);
            dealloc(p);
        }
        return q;
    }
} // namespace Quarnel::Common::MemoryManagement::Internal
