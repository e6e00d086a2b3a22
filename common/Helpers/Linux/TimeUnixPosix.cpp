/*
 * Reads the monotonic clock as unsigned 32-bit milliseconds, which wrap and count from an
 * unspecified start, not from a calendar date.
 */
#include "common/Helpers/TimeUnix.h"

#include <cstdint>
#include <ctime>

namespace Quarnel::Common
{
    unsigned int getTimeUnix()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint32_t seconds = static_cast<std::uint32_t>(now.tv_sec);
        std::uint32_t millis = static_cast<std::uint32_t>(now.tv_nsec / 1000000);
        return seconds * 1000u + millis;
    }
} // namespace Quarnel::Common
