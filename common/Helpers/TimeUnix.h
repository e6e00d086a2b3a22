#pragma once

namespace Quarnel::Common
{
    // The library's millisecond clock, 32 bits, wrapping every 2^32 ms. Every time stamp,
    // timeout and round-trip time is one of these readings, compared wrap-aware (JTime).
    // Read from a monotonic clock so that wall-clock steps do not fire or stall timeouts;
    // log lines take the wall clock separately.
    unsigned int getTimeUnix();
} // namespace Quarnel::Common
