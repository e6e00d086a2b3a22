/*
 * Formats the local wall-clock time with zero-padded fields, largest unit first, so a stamp with a
 * four-digit year is 23 characters wide; 7 ms is written as ",007".
 */
#include "common/Helpers/LogTimeStamp.h"

#include <cwchar>

#include <windows.h>

#include "common/JString.h"

namespace Quarnel::Common::Helpers
{
    JString logTimeStamp()
    {
        SYSTEMTIME local{};
        GetLocalTime(&local);
        wchar_t text[64] = {};
        std::swprintf(text, sizeof text / sizeof text[0], L"%04u-%02u-%02u %02u:%02u:%02u,%03u",
                      unsigned(local.wYear), unsigned(local.wMonth), unsigned(local.wDay), unsigned(local.wHour),
                      unsigned(local.wMinute), unsigned(local.wSecond), unsigned(local.wMilliseconds));
        return JString(text);
    }
} // namespace Quarnel::Common::Helpers
