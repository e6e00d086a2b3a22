/*
 * Classifies UTF-8 sequences and counts what decoding them will yield. One routine judges a single
 * sequence, and the other two walk a buffer by stepping over the size it reports: one stops at the
 * first ill-formed sequence, the other counts those as well. Because that size is at least 1, both
 * walks advance and end.
 */
#include "common/Helpers/UTF8Sequence.h"

#include <cstdint>
#include <cstring>

namespace Quarnel::Common::Helpers
{
    std::size_t UTF8Sequence::length(unsigned char const* bytes, std::size_t remaining, bool& valid)
    {
        unsigned char const lead = bytes[0];
        valid = false;
        if (lead < 0x80)
        {
            valid = true;
            return 1;
        }
        std::size_t need;
        // Only the second byte's range depends on the lead. E0 80 fails because lo is A0, so the
        // ill-formed part is E0 alone and 80 is judged next on its own.
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (lead < 0xC2)
            return 1; // continuation byte or overlong two-byte lead
        else if (lead < 0xE0)
            need = 2;
        else if (lead < 0xF0)
        {
            need = 3;
            if (lead == 0xE0)
                lo = 0xA0; // overlong
            else if (lead == 0xED)
                hi = 0x9F; // surrogates
        }
        else if (lead < 0xF5)
        {
            need = 4;
            if (lead == 0xF0)
                lo = 0x90; // overlong
            else if (lead == 0xF4)
                hi = 0x8F; // above U+10FFFF
        }
        else
            return 1;

        // Ends at the first byte out of range or at the end of the input: E2 82 41 gives 2 with
        // valid false, and 41 is left to be read as its own character.
        std::size_t got = 1;
        while (got < need && got < remaining)
        {
            unsigned char const c = bytes[got];
            bool const ok = got == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok)
                break;
            ++got;
        }
        valid = got == need;
        return got;
    }

    std::size_t UTF8Sequence::validPrefix(unsigned char const* bytes, std::size_t size)
    {
        std::size_t pos = 0;
        while (pos < size)
        {
            if (bytes[pos] < 0x80)
            {
                ++pos;
                continue;
            }
            bool valid;
            std::size_t const n = length(bytes + pos, size - pos, valid);
            if (!valid)
                break;
            pos += n;
        }
        return pos;
    }

    unsigned int UTF8Sequence::decodedLength(char const* bytes, std::size_t size)
    {
        if (!bytes)
            return 0;
        auto const* p = reinterpret_cast<unsigned char const*>(bytes);
        std::size_t pos = 0;
        unsigned int units = 0;
        while (pos < size)
        {
            // ASCII, the bulk of most text: eight bytes a step, one unit each.
            while (size - pos >= 8)
            {
                std::uint64_t word;
                std::memcpy(&word, p + pos, sizeof word);
                // Tests the top bit of eight bytes at once. The result does not depend on byte
                // order, and memcpy avoids an unaligned read.
                if (word & 0x8080808080808080ull)
                    break;
                units += 8;
                pos += 8;
            }
            if (pos >= size)
                break;
            if (p[pos] < 0x80)
            {
                ++units;
                ++pos;
                continue;
            }
            bool valid;
            std::size_t const n = length(p + pos, size - pos, valid);
            units += (sizeof(wchar_t) == 2 && valid && n == 4) ? 2 : 1;
            pos += n;
        }
        return units;
    }
} // namespace Quarnel::Common::Helpers
