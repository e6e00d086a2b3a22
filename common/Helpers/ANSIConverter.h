#pragma once

namespace Quarnel::Common::Helpers
{
    // Wide text to and from code page 1252 (Windows Latin-1); one body per platform.
    //
    // Same length rules as UTF8Converter. A character outside the code page is written as '?'.
    class ANSIConverter
    {
    public:
        ANSIConverter() = delete;

        static char* Unicode2ANSI(wchar_t const* src, unsigned int srcLen, char* dst, unsigned int dstLen);
        static wchar_t* ANSI2Unicode(char const* src, unsigned int srcLen, wchar_t* dst, unsigned int dstLen);
    };
} // namespace Quarnel::Common::Helpers
