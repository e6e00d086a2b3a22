/*
 * Works on integers and on the bit layout of doubles. bitsOf and fromBits copy the 64 bits of a
 * double across, and the word functions split those bits into two halves or join them. rint rounds
 * by adding and subtracting 2^52, round by integer arithmetic on the bits; both first return
 * infinities, NaN and numbers too large to have a fraction. log2 uses a byte table built at
 * compile time.
 */
#include "common/Helpers/MathHelper.h"

#include <cstdint>
#include <cstring>

namespace Quarnel::Common::Helpers
{
    namespace
    {
        struct Log2Table
        {
            // Entry i is floor(log2(i)): 1 gives 0 and 255 gives 7. The -1 at index 0 is what
            // log2(0) returns.
            signed char values[256];
            constexpr Log2Table() : values()
            {
                values[0] = -1;
                for (int i = 1; i < 256; ++i)
                {
                    int l = 0;
                    while ((i >> (l + 1)) != 0)
                        ++l;
                    values[i] = static_cast<signed char>(l);
                }
            }
        };
        constexpr Log2Table log2Table;

        std::uint64_t bitsOf(double d)
        {
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return bits;
        }

        double fromBits(std::uint64_t bits)
        {
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }

        constexpr double TWO52 = 4503599627370496.0; // 2^52
    }                                                // namespace

    int MathHelper::log2(std::size_t x)
    {
        // Stays 0 when x is below 256. For 0x1234 the highest non-zero byte is byte 1, 0x12 = 18,
        // whose entry is 4, so the result is 4 + 8 = 12.
        int byteIndex = 0;
        for (int i = static_cast<int>(sizeof(std::size_t)) - 1; i > 0; --i)
            if ((x >> (8 * i)) & 0xFF)
            {
                byteIndex = i;
                break;
            }
        return log2Table.values[(x >> (8 * byteIndex)) & 0xFF] + 8 * byteIndex;
    }

    double MathHelper::rint(double x)
    {
        int high;
        GET_HIGH_WORD(high, x);
        int exponent = ((high >> 20) & 0x7FF) - 0x3FF;
        if (exponent == 0x400)
            return x + x; // infinity unchanged, NaN quieted
        if (exponent >= 52)
            return x; // already integral
        // volatile keeps the compiler from folding the add and subtract away.
        volatile double shifted = x < 0 ? x - TWO52 : x + TWO52;
        // Doubles from 2^52 to 2^53 lie 1 apart, so the addition itself rounds, ties going to even
        // in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
        double r = x < 0 ? shifted + TWO52 : shifted - TWO52;
        // Results of magnitude < 1 keep the sign of x (-0.4 gives -0).
        std::uint64_t sign = bitsOf(x) & 0x8000000000000000ull;
        return fromBits((bitsOf(r) & 0x7FFFFFFFFFFFFFFFull) | sign);
    }

    double MathHelper::round(double x)
    {
        std::uint64_t bits = bitsOf(x);
        std::uint64_t sign = bits & 0x8000000000000000ull;
        int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 0x3FF;
        if (exponent == 0x400)
            return x + x; // infinity unchanged, NaN quieted
        // Magnitudes from 0.5 up to 1 give 1 and smaller ones 0, both with the sign of x.
        if (exponent < 0)
            return exponent == -1 ? fromBits(sign | 0x3FF0000000000000ull) : fromBits(sign);
        if (exponent >= 52)
            return x;
        std::uint64_t fractionMask = 0x000FFFFFFFFFFFFFull >> exponent;
        if ((bits & fractionMask) == 0)
            return x;
        // Adding half in the representation carries into the integer part for halves and above.
        bits += 0x0008000000000000ull >> exponent;
        // For 2.5 the exponent is 1 and the added half is bit 50, which carries into bit 51 and
        // gives 3.
        bits &= ~fractionMask;
        return fromBits(bits);
    }

    void EXTRACT_WORDS(int& high, unsigned int& low, double d)
    {
        std::uint64_t bits = bitsOf(d);
        high = static_cast<int>(static_cast<std::uint32_t>(bits >> 32));
        low = static_cast<unsigned int>(bits & 0xFFFFFFFFu);
    }

    void GET_HIGH_WORD(int& high, double d)
    {
        high = static_cast<int>(static_cast<std::uint32_t>(bitsOf(d) >> 32));
    }

    void GET_LOW_WORD(int& low, double d)
    {
        low = static_cast<int>(static_cast<std::uint32_t>(bitsOf(d) & 0xFFFFFFFFu));
    }

    void INSERT_WORDS(double& d, int high, unsigned int low)
    {
        d = fromBits((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
    }

    void SET_HIGH_WORD(double& d, int high)
    {
        d = fromBits((bitsOf(d) & 0xFFFFFFFFu) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32));
    }

    void SET_LOW_WORD(double& d, int low)
    {
        // Without the cast to 32 bits a negative low would sign-extend and set the whole high
        // word.
        d = fromBits((bitsOf(d) & 0xFFFFFFFF00000000ull) | static_cast<std::uint32_t>(low));
    }
} // namespace Quarnel::Common::Helpers
