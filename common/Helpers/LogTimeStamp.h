#pragma once

namespace Quarnel::Common
{
    class JString;

    namespace Helpers
    {
        // The local date and time that opens a log line, from the wall clock: "%Y-%m-%d %H:%M:%S"
        // then ",%06d" microseconds, or ",%03d" milliseconds on Windows builds. Empty when the
        // clock cannot be read.
        JString logTimeStamp();
    } // namespace Helpers
} // namespace Quarnel::Common
