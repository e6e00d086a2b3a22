/*
 * Formats the local wall-clock time down to microseconds, and returns a default JString when the
 * time cannot be converted or formatted.
 */
#include "common/Helpers/LogTimeStamp.h"

#include <ctime>
#include <cwchar>
#include <sys/time.h>

#include "common/JString.h"

namespace Quarnel::Common::Helpers
{
    JString logTimeStamp()
    {
        timeval now{};
        gettimeofday(&now, nullptr);
        time_t seconds = now.tv_sec;
        tm local{};
        char date[64] = {};
        if (!localtime_r(&seconds, &local) || !std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local))
            return JString();
        wchar_t text[96] = {};
        // Zero padding keeps the microseconds a proper fraction: 42 is written as 000042.
        std::swprintf(text, sizeof text / sizeof text[0], L"%s,%06d", date, static_cast<int>(now.tv_usec));
        return JString(text);
    }
} // namespace Quarnel::Common::Helpers
