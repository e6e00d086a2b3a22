/*
 * Destroys and frees a transport when the release that takes its reference count from 1 to 0
 * arrives.
 */
#include "transport/Internal/TarvexConnect.h"

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    void TarvexConnect::release() const
    {
        if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Common::MemoryManagement::deallocate(const_cast<TarvexConnect*>(this));
    }
} // namespace Quarnel::Tarvex::Internal
