// Linux body of the ANSI converter: glibc iconv between "UTF-32LE" and "CP1252".

#include "common/Helpers/ANSIConverter.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/Helpers/Linux/IconvConversion.h"

namespace Quarnel::Common::Helpers
{
    static_assert(sizeof(wchar_t) == 4 && std::endian::native == std::endian::little,
                  "the iconv body reads wchar_t as UTF-32LE");

    namespace
    {
        constexpr char WIDE[] = "UTF-32LE";
        constexpr char ANSI[] = "CP1252";

        // The five bytes code page 1252 leaves undefined; glibc refuses them, the Windows code-page
        // functions map them to the C1 controls of the same value. We do the same both ways.
        bool undefinedIn1252(std::uint32_t c)
        {
            return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
        }

        // glibc loads the code page as a shared module on iconv_open and may unload it on the last
        // iconv_close. Holding one descriptor per direction for the life of the process keeps the
        // module loaded, so concurrent calls never race the loader's dlopen/dlclose. The held
        // descriptors are never used for conversion: every call still opens its own.
        void keepCodePageLoaded()
        {
            static iconv_t const held[2] = {iconv_open(ANSI, WIDE), iconv_open(WIDE, ANSI)};
            (void)held;
        }
    } // namespace

    char* ANSIConverter::Unicode2ANSI(wchar_t const* src, unsigned int srcLen, char* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        std::size_t inLeft = srcLen ? static_cast<std::size_t>(srcLen - 1) * sizeof(wchar_t) : 0;
        if (src && inLeft)
        {
            keepCodePageLoaded();
            Linux::IconvDescriptor cd(ANSI, WIDE);
            if (cd.valid())
            {
                char* in = const_cast<char*>(reinterpret_cast<char const*>(src));
                char* out = dst;
                std::size_t outLeft = dstLen - 1;
                // A character outside the code page becomes '?' instead of ending the text.
                Linux::convertSubstituting(cd.get(), in, inLeft, out, outLeft,
                                           [](char*& i, std::size_t& il, char*& o, std::size_t& ol)
                                           {
                                               if (ol < 1 || il < sizeof(wchar_t))
                                                   return false;
                                               std::uint32_t c;
                                               std::memcpy(&c, i, sizeof c);
                                               *o++ = undefinedIn1252(c) ? static_cast<char>(c) : '?';
                                               --ol;
                                               i += sizeof(wchar_t);
                                               il -= sizeof(wchar_t);
                                               return true;
                                           });
            }
        }
        dst[dstLen - 1] = 0;
        return dst;
    }

    wchar_t* ANSIConverter::ANSI2Unicode(char const* src, unsigned int srcLen, wchar_t* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        std::size_t inLeft = srcLen ? srcLen - 1 : 0;
        if (src && inLeft)
        {
            keepCodePageLoaded();
            Linux::IconvDescriptor cd(WIDE, ANSI);
            if (cd.valid())
            {
                char* in = const_cast<char*>(src);
                char* out = reinterpret_cast<char*>(dst);
                std::size_t outLeft = static_cast<std::size_t>(dstLen - 1) * sizeof(wchar_t);
                Linux::convertSubstituting(cd.get(), in, inLeft, out, outLeft,
                                           [](char*& i, std::size_t& il, char*& o, std::size_t& ol)
                                           {
                                               if (ol < sizeof(wchar_t))
                                                   return false;
                                               auto const b = static_cast<unsigned char>(*i);
                                               wchar_t const c = undefinedIn1252(b) ? static_cast<wchar_t>(b) : 0xFFFD;
                                               std::memcpy(o, &c, sizeof c);
                                               o += sizeof c;
                                               ol -= sizeof c;
                                               ++i;
                                               --il;
                                               return true;
                                           });
            }
        }
        dst[dstLen - 1] = 0;
        return dst;
    }
} // namespace Quarnel::Common::Helpers
