#pragma once

namespace Quarnel::Common::Helpers
{
    // Plain per-unit copy for text known to be ASCII (numbers, identifiers); the same on every platform.
    class ASCIIConverter
    {
    public:
        ASCIIConverter() = delete;

        // dst[i] = src[i] for count positions; characters above U+00FF become '?'.
        static char* Unicode2ASCII(wchar_t const* src, char* dst, unsigned int count);
        // dst[i] = src[i] widened as an unsigned byte, for count positions.
        static wchar_t* ASCII2Unicode(char const* src, wchar_t* dst, unsigned int count);
    };
} // namespace Quarnel::Common::Helpers
