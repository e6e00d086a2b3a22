#pragma once

// The Windows code-page calls behind both converters. Wide text is UTF-16 here (16-bit wchar_t).
//
// A destination too small for the whole text gets the longest run of whole characters that fits,
// as on the other builds. The system calls write a partial, undefined prefix in that case and
// answer 0, so the text is then converted again character by character; what lies behind the
// last whole character is cleared (callers zero-fill their destinations, so it stays as they
// left it).

#include <cstring>

#include <windows.h>

#include "common/Helpers/UTF8Sequence.h"

namespace Quarnel::Common::Helpers::Windows
{
    static_assert(sizeof(wchar_t) == 2, "the Windows converters read wchar_t as UTF-16");

    inline bool isHighSurrogate(wchar_t c)
    {
        return c >= 0xD800 && c < 0xDC00;
    }

    inline bool isLowSurrogate(wchar_t c)
    {
        return c >= 0xDC00 && c < 0xE000;
    }

    // Narrows units wide characters into at most space bytes; returns the bytes written.
    inline unsigned int narrow(unsigned int codePage, unsigned long flags, wchar_t const* src, unsigned int units,
                               char* dst, unsigned int space)
    {
        if (!src || !units || !dst || !space)
            return 0;
        int const n = WideCharToMultiByte(codePage, flags, src, static_cast<int>(units), dst, static_cast<int>(space),
                                          nullptr, nullptr);
        if (n > 0)
            return static_cast<unsigned int>(n);
        unsigned int written = 0;
        for (unsigned int i = 0; i < units;)
        {
            int const take = i + 1 < units && isHighSurrogate(src[i]) && isLowSurrogate(src[i + 1]) ? 2 : 1;
            char one[8];
            int const size = WideCharToMultiByte(codePage, flags, src + i, take, one, sizeof one, nullptr, nullptr);
            if (size <= 0 || written + static_cast<unsigned int>(size) > space)
                break;
            std::memcpy(dst + written, one, static_cast<std::size_t>(size));
            written += static_cast<unsigned int>(size);
            i += static_cast<unsigned int>(take);
        }
        std::memset(dst + written, 0, space - written);
        return written;
    }

    // Widens size bytes of code page 1252 into at most space wide characters (one per byte).
    inline unsigned int widenSingleByte(unsigned int codePage, char const* src, unsigned int size, wchar_t* dst,
                                        unsigned int space)
    {
        unsigned int const take = size < space ? size : space;
        if (!src || !take || !dst)
            return 0;
        int const n = MultiByteToWideChar(codePage, 0, src, static_cast<int>(take), dst, static_cast<int>(take));
        return n > 0 ? static_cast<unsigned int>(n) : 0;
    }

    // Widens size bytes of well-formed UTF-8 into at most space wide characters; complete tells
    // whether all of them fitted. Returns the wide characters written.
    inline unsigned int widenUtf8(char const* src, unsigned int size, wchar_t* dst, unsigned int space, bool& complete)
    {
        complete = true;
        if (!src || !size)
            return 0;
        if (dst && space)
        {
            int const n = MultiByteToWideChar(CP_UTF8, 0, src, static_cast<int>(size), dst, static_cast<int>(space));
            if (n > 0)
                return static_cast<unsigned int>(n);
        }
        complete = false;
        unsigned int written = 0;
        auto const* bytes = reinterpret_cast<unsigned char const*>(src);
        for (unsigned int at = 0; at < size && dst;)
        {
            bool valid;
            auto const length = static_cast<unsigned int>(UTF8Sequence::length(bytes + at, size - at, valid));
            wchar_t one[2];
            int const units = MultiByteToWideChar(CP_UTF8, 0, src + at, static_cast<int>(length), one, 2);
            if (units <= 0 || written + static_cast<unsigned int>(units) > space)
                break;
            std::memcpy(dst + written, one, static_cast<std::size_t>(units) * sizeof(wchar_t));
            written += static_cast<unsigned int>(units);
            at += length;
        }
        if (dst)
            std::memset(dst + written, 0, static_cast<std::size_t>(space - written) * sizeof(wchar_t));
        return written;
    }
} // namespace Quarnel::Common::Helpers::Windows
