#include "common/Helpers/ASCIIConverter.h"

#include <type_traits>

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
        for (unsigned int i = 0; i < count; ++i)
            dst[i] = static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
        return dst;
    }
} // namespace Quarnel::Common::Helpers
