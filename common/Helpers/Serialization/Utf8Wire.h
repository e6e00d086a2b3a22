#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/Helpers/UTF8Sequence.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"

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
        // Most text is ASCII: one byte per unit until the first other one.
        unsigned int i = 0;
        while (i < length && static_cast<std::uint32_t>(p[i]) < 0x80)
            ++i;
        unsigned int bytes = i;
        while (i < length)
            bytes += width(next(p, length, i));
        return bytes;
    }

    // Copies the text's length() units to out as bytes (each unit's low byte) and tells whether
    // every one was ASCII, in which case out holds the whole UTF-8 form. One pass without a branch
    // per unit; with SSE2, eight units a step, the last step overlapping the one before it.
    inline bool copyAscii(JString const& text, unsigned char* out)
    {
        wchar_t const* p = text.cstr();
        unsigned int const length = text.length();
#if defined(__SSE2__)
        if constexpr (sizeof(wchar_t) == 4)
            if (length >= 8)
            {
                __m128i seen = _mm_setzero_si128();
                __m128i const lowByte = _mm_set1_epi32(0xFF);
                auto step = [&](unsigned int at)
                {
                    __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + at));
                    __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + at + 4));
                    seen = _mm_or_si128(seen, _mm_or_si128(a, b));
                    // Lanes of at most 0xFF pass both packs unchanged.
                    __m128i const halves = _mm_packs_epi32(_mm_and_si128(a, lowByte), _mm_and_si128(b, lowByte));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), _mm_packus_epi16(halves, halves));
                };
                for (unsigned int i = 0; length - i > 8; i += 8)
                    step(i);
                step(length - 8);
                __m128i const high = _mm_and_si128(seen, _mm_set1_epi32(~0x7F));
                return _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
            }
#endif
        std::uint32_t seen = 0;
        for (unsigned int i = 0; i < length; ++i)
        {
            std::uint32_t const c = static_cast<std::uint32_t>(p[i]);
            seen |= c;
            out[i] = static_cast<unsigned char>(c);
        }
        return seen < 0x80;
    }

    // Writes the UTF-8 form (size(text) bytes) to out; returns the bytes written.
    inline unsigned int encode(JString const& text, unsigned char* out)
    {
        wchar_t const* p = text.cstr();
        unsigned int const length = text.length();
        unsigned char* o = out;
        unsigned int i = 0;
        for (; i < length && static_cast<std::uint32_t>(p[i]) < 0x80; ++i)
            *o++ = static_cast<unsigned char>(p[i]);
        while (i < length)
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

    // Sets out from size bytes of UTF-8 as JString::setFromUTF8Characters does (each maximal
    // ill-formed subpart becomes one U+FFFD), without a converter call.
    template <typename Sink> void decodeTo(unsigned char const* bytes, unsigned int size, Sink&& sink);

    inline void decode(unsigned char const* bytes, unsigned int size, JString& out)
    {
        decodeTo(bytes, size, [&out](wchar_t const* wide, unsigned int n) { out.setFromUnicodeCharacters(wide, n); });
    }

    // Whether every one of size bytes is below 0x80, read eight (or four) at a time; the last
    // word overlaps the one before it instead of a loop over the remaining bytes.
    inline bool isAscii(unsigned char const* bytes, unsigned int size)
    {
        auto word8 = [bytes](unsigned int at)
        {
            std::uint64_t word;
            std::memcpy(&word, bytes + at, sizeof word);
            return word;
        };
        auto word4 = [bytes](unsigned int at)
        {
            std::uint32_t word;
            std::memcpy(&word, bytes + at, sizeof word);
            return word;
        };
        std::uint64_t seen = 0;
        if (size >= 8)
        {
            for (unsigned int i = 0; size - i > 8; i += 8)
                seen |= word8(i);
            seen |= word8(size - 8);
        }
        else if (size >= 4)
            seen = word4(0) | word4(size - 4);
        else
            for (unsigned int i = 0; i < size; ++i)
                seen |= bytes[i];
        return (seen & 0x8080808080808080ull) == 0;
    }

    // The same text, constructed as a new string at place.
    inline void decodeNew(unsigned char const* bytes, unsigned int size, JString* place)
    {
        // ASCII bytes are their own characters: one buffer, one pass.
        if (size != 0xFFFFFFFF && isAscii(bytes, size))
        {
            ::new (static_cast<void*>(place))
                JString(JString::fromASCIICharacters(reinterpret_cast<char const*>(bytes), size));
            return;
        }
        decodeTo(bytes, size,
                 [place](wchar_t const* wide, unsigned int n)
                 {
                     if (n)
                         ::new (static_cast<void*>(place)) JString(wide, n);
                     else
                         ::new (static_cast<void*>(place)) JString();
                 });
    }

    // Hands the decoded units to sink(units, count).
    template <typename Sink> void decodeTo(unsigned char const* bytes, unsigned int size, Sink&& sink)
    {
        wchar_t local[256];
        local[0] = 0;
        // Never more wide units than bytes (a 4-byte character is at most 2 units).
        wchar_t* wide = size <= 256 ? local : MemoryManagement::allocateArray<wchar_t>(size);
        // ASCII text, the usual case, widens in one pass without a branch per byte.
        unsigned char seen = 0;
        for (unsigned int i = 0; i < size; ++i)
        {
            seen |= bytes[i];
            wide[i] = static_cast<wchar_t>(bytes[i]);
        }
        unsigned int n = 0;
        if (seen < 0x80)
            n = size;
        else
            for (unsigned int i = 0; i < size;)
            {
                unsigned char const lead = bytes[i];
                if (lead < 0x80)
                {
                    wide[n++] = static_cast<wchar_t>(lead);
                    ++i;
                    continue;
                }
                bool valid = false;
                unsigned int const length = static_cast<unsigned int>(UTF8Sequence::length(bytes + i, size - i, valid));
                std::uint32_t c = 0xFFFD;
                if (valid)
                {
                    c = length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
                    for (unsigned int k = 1; k < length; ++k)
                        c = c << 6 | (bytes[i + k] & 0x3Fu);
                }
                if (sizeof(wchar_t) == 2 && c >= 0x10000)
                {
                    wide[n++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
                    wide[n++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                }
                else
                    wide[n++] = static_cast<wchar_t>(c);
                i += length;
            }
        sink(static_cast<wchar_t const*>(wide), n);
        if (wide != local)
            MemoryManagement::deallocateArray(wide);
    }
} // namespace Quarnel::Common::Helpers::Utf8Wire
