/*
 * Supplies the time for punching from a process-wide replaceable function, falling back to the
 * system clock.
 */
#include "transport/Internal/Punchthrough/PunchClock.h"

#include "common/Helpers/TimeUnix.h"

#include <atomic>

namespace Quarnel::Tarvex::Internal::Punchthrough
{
    namespace
    {
        std::atomic<PunchTimeSource> gSource{nullptr};
    }

    unsigned int punchTime()
    {
        // Loaded once, so the null check and the call see the same pointer even if another thread
        // swaps it.
        PunchTimeSource source = gSource.load(std::memory_order_acquire);
        return source ? source() : Common::getTimeUnix();
    }

    void setPunchTimeSource(PunchTimeSource source)
    {
        gSource.store(source, std::memory_order_release);
    }
} // namespace Quarnel::Tarvex::Internal::Punchthrough
