#include "common/Helpers/TimeUnix.h"

#include <windows.h>

namespace Quarnel::Common
{
    // Milliseconds since system start, wrapping at 2^32 as the other builds' clock does.
    unsigned int getTimeUnix()
    {
        return static_cast<unsigned int>(timeGetTime());
    }
} // namespace Quarnel::Common
