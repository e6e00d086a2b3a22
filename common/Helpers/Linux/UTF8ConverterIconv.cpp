// Linux body of the UTF-8 converter: glibc iconv between "UTF-32LE" and "UTF-8".

#include "common/Helpers/UTF8Converter.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/Helpers/Linux/IconvConversion.h"
#include "common/Helpers/UTF8Sequence.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common::Helpers
{
    static_assert(sizeof(wchar_t) == 4 && std::endian::native == std::endian::little,
                  "the iconv body reads wchar_t as UTF-32LE");

    namespace
    {
        // Naming the byte order keeps iconv from writing a byte order mark into the output, as
        // plain UTF-32 would.
        constexpr char WIDE[] = "UTF-32LE";
        constexpr char UTF8[] = "UTF-8";

        // Encodes units wide characters into at most space bytes; returns the bytes written.
        std::size_t encode(wchar_t const* src, std::size_t units, char* dst, std::size_t space)
        {
            if (!src || !units || !space)
                return 0;
            Linux::IconvDescriptor cd(UTF8, WIDE);
            if (!cd.valid())
                return 0;
            // iconv takes a non-const pointer but only reads the input, so the cast does not lead
            // to writes into src.
            char* in = const_cast<char*>(reinterpret_cast<char const*>(src));
            std::size_t inLeft = units * sizeof(wchar_t);
            char* out = dst;
            std::size_t outLeft = space;
            // Surrogates, negative values and values above U+10FFFF become U+FFFD.
            Linux::convertSubstituting(cd.get(), in, inLeft, out, outLeft,
                                       [](char*& i, std::size_t& il, char*& o, std::size_t& ol)
                                       {
                                           static constexpr char replacement[] = "\xEF\xBF\xBD";
                                           // U+FFFD takes three bytes in UTF-8; with less room,
                                           // stop rather than write part of it.
                                           if (ol < 3)
                                               return false;
                                           std::memcpy(o, replacement, 3);
                                           o += 3;
                                           ol -= 3;
                                           // Never step past the end: subtracting a full unit from
                                           // a shorter rest would wrap il around.
                                           std::size_t const skip = il < sizeof(wchar_t) ? il : sizeof(wchar_t);
                                           i += skip;
                                           il -= skip;
                                           return true;
                                       });
            // outLeft drops by each byte written, so with space 16 and 13 left the result is 3.
            return space - outLeft;
        }
    } // namespace

    // Both lengths count a terminator: srcLen 6 encodes five characters, and dstLen 16 leaves 15
    // bytes for them.
    char* UTF8Converter::Unicode2UTF8(wchar_t const* src, unsigned int srcLen, char* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        encode(src, srcLen ? srcLen - 1 : 0, dst, dstLen - 1);
        // The terminator goes into the last slot, not straight behind the text; the two coincide
        // when dstLen is the encoded size plus one.
        dst[dstLen - 1] = 0;
        return dst;
    }

    wchar_t* UTF8Converter::UTF82Unicode(char const* src, unsigned int srcLen, wchar_t* dst, unsigned int dstLen)
    {
        if (!dst || dstLen == 0)
            return dst;
        std::size_t inLeft = srcLen ? srcLen - 1 : 0;
        if (src && inLeft)
        {
            Linux::IconvDescriptor cd(WIDE, UTF8);
            if (cd.valid())
            {
                char* in = const_cast<char*>(src);
                char* out = reinterpret_cast<char*>(dst);
                // iconv counts bytes, and one wchar_t is held back for the terminator: dstLen 5
                // gives 16 bytes.
                std::size_t outLeft = static_cast<std::size_t>(dstLen - 1) * sizeof(wchar_t);
                // Each maximal ill-formed subpart becomes one U+FFFD, exactly as UTF8Sequence counts.
                auto substitute = [](char*& i, std::size_t& il, char*& o, std::size_t& ol)
                {
                    if (ol < sizeof(wchar_t))
                        return false;
                    wchar_t const replacement = 0xFFFD;
                    std::memcpy(o, &replacement, sizeof replacement);
                    o += sizeof replacement;
                    ol -= sizeof replacement;
                    bool valid;
                    // Only the length is needed here; the verdict in valid is ignored.
                    std::size_t const skip = UTF8Sequence::length(reinterpret_cast<unsigned char*>(i), il, valid);
                    i += skip;
                    il -= skip;
                    return true;
                };
                // Only runs our own validator accepts reach iconv, so its verdict and the count agree.
                while (inLeft > 0)
                {
                    // For "ab", a stray 0xFF and "c", the first pass converts two bytes and
                    // replaces the third, and the second pass converts the last.
                    std::size_t run = UTF8Sequence::validPrefix(reinterpret_cast<unsigned char*>(in), inLeft);
                    if (run)
                    {
                        // convertSubstituting advances in and counts run down, so run is taken off
                        // first and inLeft then covers just the bytes behind it.
                        inLeft -= run;
                        if (!Linux::convertSubstituting(cd.get(), in, run, out, outLeft, substitute))
                            break;
                    }
                    // Input that remains here starts with a sequence the validator refused; false
                    // means there is no room for another character.
                    if (inLeft && !substitute(in, inLeft, out, outLeft))
                        break;
                }
            }
        }
        dst[dstLen - 1] = 0;
        return dst;
    }

    // Measures by really encoding into a scratch buffer, so replacements are counted as
    // Unicode2UTF8 would write them. Here length is taken in full, with no terminator deducted:
    // "a", U+00E9 and U+20AC get 12 bytes of space and yield 1 + 2 + 3 = 6.
    unsigned int UTF8Converter::SizeOfWStrAsUTF8(wchar_t const* src, unsigned int length)
    {
        if (!src || !length)
            return 0;
        // Four bytes per character always suffice, also for U+FFFD replacements.
        std::size_t const space = static_cast<std::size_t>(length) * 4;
        char* scratch = MemoryManagement::allocateArray<char>(space + 4);
        if (!scratch)
            return 0;
        std::size_t const produced = encode(src, length, scratch, space);
        MemoryManagement::deallocateArray(scratch);
        return static_cast<unsigned int>(produced);
    }
} // namespace Quarnel::Common::Helpers
