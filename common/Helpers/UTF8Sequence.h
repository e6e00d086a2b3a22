#pragma once

#include <cstddef>

namespace Quarnel::Common::Helpers
{
    // Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF). Every
    // decoder body turns each maximal ill-formed subpart into one U+FFFD, so decodedLength tells
    // callers exactly how many wide units a decode produces.
    class UTF8Sequence
    {
    public:
        UTF8Sequence() = delete;

        // Bytes of the sequence at bytes[0] (remaining >= 1): a whole character when valid is set,
        // otherwise the maximal ill-formed subpart (at least 1).
        static std::size_t length(unsigned char const* bytes, std::size_t remaining, bool& valid);
        // Bytes from the start that form whole valid characters.
        static std::size_t validPrefix(unsigned char const* bytes, std::size_t size);
        // Wide units produced by decoding size bytes: one per character (two for characters above
        // U+FFFF where wchar_t is 16 bits) and one per ill-formed subpart.
        static unsigned int decodedLength(char const* bytes, std::size_t size);
    };
} // namespace Quarnel::Common::Helpers
