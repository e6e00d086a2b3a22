#pragma once

#include <cstddef>

namespace Quarnel::Common::Helpers
{
    class MathHelper
    {
    public:
        // floor(log2(x)) for x >= 1, -1 for x = 0.
        static int log2(std::size_t x);
        // Nearest integer, ties to even; keeps the sign of zero; infinities and NaN unchanged.
        static double rint(double x);
        // Nearest integer, ties away from zero; keeps the sign of zero; infinities and NaN unchanged.
        static double round(double x);
    };

    // IEEE-754 double words: high = sign, exponent and top of the mantissa; low = the lower 32 bits.
    void EXTRACT_WORDS(int& high, unsigned int& low, double d);
    void GET_HIGH_WORD(int& high, double d);
    void GET_LOW_WORD(int& low, double d);
    void INSERT_WORDS(double& d, int high, unsigned int low);
    void SET_HIGH_WORD(double& d, int high);
    void SET_LOW_WORD(double& d, int low);
} // namespace Quarnel::Common::Helpers
