// Windows body of the UTF-8 converter: the code-page functions with the UTF-8 code page.

#include "common/Helpers/UTF8Converter.h"

#include "common/Helpers/UTF8Sequence.h"
#include "common/Helpers/Windows/CodePageConversion.h"

namespace Quarnel::Common::Helpers
{
    char* UTF8Converter::Unicode2UTF8(wchar_t const* src, unsigned int srcLen, char* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        // Unpaired surrogates become U+FFFD (EF BF BD), one per unit, as on the other builds.
        Windows::narrow(CP_UTF8, 0, src, srcLen ? srcLen - 1 : 0, dst, dstLen - 1);
        dst[dstLen - 1] = 0;
        return dst;
    }

    wchar_t* UTF8Converter::UTF82Unicode(char const* src, unsigned int srcLen, wchar_t* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        unsigned int left = srcLen ? srcLen - 1 : 0;
        unsigned int space = dstLen - 1;
        // Callers size the text with UTF8Sequence::decodedLength, so ill-formed input is replaced
        // here by exactly that count of U+FFFD, one per maximal ill-formed subpart, instead of by
        // whatever count the system's decoder picks; only well-formed runs reach the system.
        auto const* in = reinterpret_cast<unsigned char const*>(src);
        wchar_t* out = dst;
        // Well-formed text, the usual case, in one call: the strict decoder refuses every
        // ill-formed sequence, and the count must be the one the caller sized for.
        if (src && left > 0 && space > 0)
        {
            int const n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, static_cast<int>(left), dst,
                                              static_cast<int>(space));
            if (n > 0 && static_cast<unsigned int>(n) == space)
            {
                dst[dstLen - 1] = 0;
                return dst;
            }
            if (n > 0)
                for (int i = 0; i < n; ++i)
                    dst[i] = 0;
        }
        while (src && left > 0)
        {
            auto const run = static_cast<unsigned int>(UTF8Sequence::validPrefix(in, left));
            if (run)
            {
                bool complete;
                unsigned int const n = Windows::widenUtf8(reinterpret_cast<char const*>(in), run, out, space, complete);
                if (!complete)
                    break;
                out += n;
                space -= n;
                in += run;
                left -= run;
            }
            if (left > 0)
            {
                if (space == 0)
                    break;
                bool valid;
                auto const skip = static_cast<unsigned int>(UTF8Sequence::length(in, left, valid));
                *out++ = static_cast<wchar_t>(0xFFFD);
                --space;
                in += skip;
                left -= skip;
            }
        }
        dst[dstLen - 1] = 0;
        return dst;
    }

    unsigned int UTF8Converter::SizeOfWStrAsUTF8(wchar_t const* src, unsigned int length)
    {
        if (!src || !length)
            return 0;
        int const n = WideCharToMultiByte(CP_UTF8, 0, src, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        return n > 0 ? static_cast<unsigned int>(n) : 0;
    }
} // namespace Quarnel::Common::Helpers
