// Windows body of the ANSI converter: the code-page functions with code page 1252.

#include "common/Helpers/ANSIConverter.h"

#include "common/Helpers/Windows/CodePageConversion.h"

namespace Quarnel::Common::Helpers
{
    namespace
    {
        constexpr unsigned int CP_WINDOWS_1252 = 1252;
    }

    char* ANSIConverter::Unicode2ANSI(wchar_t const* src, unsigned int srcLen, char* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        // No "best fit": a character outside the code page is '?' as on the other builds, never a
        // look-alike ASCII character (a full-width quote or slash must not turn into the real one).
        Windows::narrow(CP_WINDOWS_1252, WC_NO_BEST_FIT_CHARS, src, srcLen ? srcLen - 1 : 0, dst, dstLen - 1);
        dst[dstLen - 1] = 0;
        return dst;
    }

    wchar_t* ANSIConverter::ANSI2Unicode(char const* src, unsigned int srcLen, wchar_t* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        Windows::widenSingleByte(CP_WINDOWS_1252, src, srcLen ? srcLen - 1 : 0, dst, dstLen - 1);
        dst[dstLen - 1] = 0;
        return dst;
    }
} // namespace Quarnel::Common::Helpers
