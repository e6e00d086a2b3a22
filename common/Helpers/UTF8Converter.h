#pragma once

namespace Quarnel::Common::Helpers
{
    // Wide text to and from UTF-8; one body per platform.
    //
    // srcLen and dstLen count a terminator: srcLen - 1 source units are read (zero units included) and
    // at most dstLen - 1 destination units written; dst[dstLen - 1] is always set to 0. Destination
    // units the conversion does not reach keep their contents. A character the target cannot hold, or
    // a malformed source sequence, becomes U+FFFD; conversion stops when the next character does not fit.
    class UTF8Converter
    {
    public:
        UTF8Converter() = delete;

        static char* Unicode2UTF8(wchar_t const* src, unsigned int srcLen, char* dst, unsigned int dstLen);
        static wchar_t* UTF82Unicode(char const* src, unsigned int srcLen, wchar_t* dst, unsigned int dstLen);
        // UTF-8 bytes of the first length wide characters (length without a terminator).
        static unsigned int SizeOfWStrAsUTF8(wchar_t const* src, unsigned int length);
    };
} // namespace Quarnel::Common::Helpers
