#pragma once

// Arithmetic on the 32-bit millisecond clock, which wraps every 2^32 ms: a difference of two
// readings and a reading moved by a span, without signed overflow. Every such computation of the
// library goes through these, whatever half of the range the clocks are in.

#include <cstdint>

namespace Quarnel::Common::Helpers
{
    // later - earlier as a signed span (negative when later is in fact earlier).
    constexpr int timeDiff(int later, int earlier) noexcept
    {
        return static_cast<int>(static_cast<std::uint32_t>(later) - static_cast<std::uint32_t>(earlier));
    }

    // time moved by span.
    constexpr int timeAdd(int time, int span) noexcept
    {
        return static_cast<int>(static_cast<std::uint32_t>(time) + static_cast<std::uint32_t>(span));
    }

    static_assert(timeDiff(static_cast<int>(0x80000010u), 0x7FFFFFF0) == 0x20);
    static_assert(timeDiff(5, -5) == 10 && timeDiff(-5, 5) == -10);
    static_assert(timeAdd(0x7FFFFFFF, 1) == static_cast<int>(0x80000000u));
} // namespace Quarnel::Common::Helpers
