#pragma once

namespace Quarnel::Common
{
    class JString;

    // Receiver of a logger's finished lines (no end-of-line character).
    class BaseListener
    {
    public:
        virtual ~BaseListener() = default;
        virtual void debugReturn(int debugLevel, JString const& string) = 0;
    };
} // namespace Quarnel::Common
