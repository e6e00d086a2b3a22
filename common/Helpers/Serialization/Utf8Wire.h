#pragma once

#include <cstdint>

#include "common/JString.h"

namespace Quarnel::Common::Helpers::Utf8Wire
{
    // Strings on the wire are UTF-8 on every build. The codecs encode them here, straight into
    // their buffers, instead of through the platform converter, which opens a conversion per call;
    // the bytes are the converter's: surrogates without a partner, negative values and values
    // above U+10FFFF become U+FFFD.

    // The code point at text[i], advancing i; U+FFFD for what is no scalar value.
    inline std::uint32_t next(wchar_t const* text, unsigned int length, unsigned int& i)
    {
        std::uint32_t c = static_cast<std::uint32_t>(text[i++]);
        if constexpr (sizeof(wchar_t) == 2)
        {
            c &= 0xFFFF;
            if (c >= 0xD800 && c < 0xDC00 && i < length)
            {
                std::uint32_t const low = static_cast<std::uint32_t>(text[i]) & 0xFFFF;
                if (low >= 0xDC00 && low < 0xE000)
                {
                    ++i;
                    return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                }
            }
        }
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
            return 0xFFFD;
        return c;
    }

    inline unsigned int width(std::uint32_t c)
    {
        return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }

    // Bytes of the UTF-8 form.
    inline unsigned int size(JString const& text)
    {
        wchar_t const* p = text.cstr();
        unsigned int const length = text.length();
        unsigned int bytes = 0;
        for (unsigned int i = 0; i < length;)
            bytes += width(next(p, length, i));
        return bytes;
    }

    // Writes the UTF-8 form (size(text) bytes) to out; returns the bytes written.
    inline unsigned int encode(JString const& text, unsigned char* out)
    {
        wchar_t const* p = text.cstr();
        unsigned int const length = text.length();
        unsigned char* o = out;
        for (unsigned int i = 0; i < length;)
        {
            std::uint32_t const c = next(p, length, i);
            if (c < 0x80)
                *o++ = static_cast<unsigned char>(c);
            else if (c < 0x800)
            {
                *o++ = static_cast<unsigned char>(0xC0 | c >> 6);
                *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            else if (c < 0x10000)
            {
                *o++ = static_cast<unsigned char>(0xE0 | c >> 12);
                *o++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
            else
            {
                *o++ = static_cast<unsigned char>(0xF0 | c >> 18);
                *o++ = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
        }
        return static_cast<unsigned int>(o - out);
    }
} // namespace Quarnel::Common::Helpers::Utf8Wire
