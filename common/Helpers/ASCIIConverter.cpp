#include "common/Helpers/ASCIIConverter.h"

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quarnel::Common::Helpers
{
    namespace
    {
        using WideUnit = std::make_unsigned_t<wchar_t>;
    }

    char* ASCIIConverter::Unicode2ASCII(wchar_t const* src, char* dst, unsigned int count)
    {
        // Characters above one byte would otherwise alias unrelated ASCII (U+0131 into '1').
        for (unsigned int i = 0; i < count; ++i)
        {
            WideUnit const c = static_cast<WideUnit>(src[i]);
            dst[i] = c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
        }
        return dst;
    }

    wchar_t* ASCIIConverter::ASCII2Unicode(char const* src, wchar_t* dst, unsigned int count)
    {
        // Unsigned widening: a byte above 127 keeps its Latin-1 meaning instead of becoming a negative,
        // invalid code point.
#if defined(__SSE2__)
        if constexpr (sizeof(wchar_t) == 4)
            if (count >= 8)
            {
                // Eight bytes a step, the last step overlapping the one before it.
                auto step = [src, dst](unsigned int at)
                {
                    __m128i const zero = _mm_setzero_si128();
                    __m128i const units =
                        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(src + at)), zero);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm_unpacklo_epi16(units, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at + 4), _mm_unpackhi_epi16(units, zero));
                };
                for (unsigned int i = 0; count - i > 8; i += 8)
                    step(i);
                step(count - 8);
                return dst;
            }
#endif
        for (unsigned int i = 0; i < count; ++i)
            dst[i] = static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
        return dst;
    }
} // namespace Quarnel::Common::Helpers
