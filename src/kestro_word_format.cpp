/*
 * Packs floats and rotations into 32-bit words and unpacks them. A compressed quaternion fills one
 * word: the top two bits name the largest component, and three ten-bit fields hold the others in
 * x, y, z, w order. The decoder rebuilds the largest one from the unit length. Encoder and decoder
 * share this layout and a pair of inverse scales, so they must change together.
 */
#include "src/kestro_word_format.h"

#include <bit>
#include <cmath>

namespace KestroWordFormat
{
namespace
{
// Just below 512 * sqrt(2), so a component of +-1/sqrt(2) stays inside ten bits, and its inverse.
const float kQuaternionScale = std::bit_cast<float>(0x443504F1u);
const float kQuaternionStep = std::bit_cast<float>(0x3AB504F5u);

uint32_t quaternion_field(float p_value)
{
    // Single precision on purpose: every peer must land on the same field.
    const float product = p_value * kQuaternionScale;
    // 0 maps to 512. 0.5 gives about 874.04, cut to 874, which decodes to 362 steps, about
    // 0.49995.
    const float field = 512.0f + product;
    // NaN would fail both range tests below and reach the integer cast, which is undefined for it.
    if (std::isnan(field)) {
        return 512;
    }
    if (field <= 0.0f) {
        return 0;
    }
    if (field >= 1023.0f) {
        return 1023;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(field));
}
} // namespace

uint32_t float_bits(float p_value) { return std::bit_cast<uint32_t>(p_value); }
float bits_float(uint32_t p_word) { return std::bit_cast<float>(p_word); }

int32_t resolve_float_level(int32_t p_compression, int32_t p_project_level)
{
    const int32_t level = p_compression != COMPRESSION_PROJECT_DEFAULT ? p_compression : p_project_level;
    // COMPRESSION_UNCOMPRESSED is 4, so it falls outside the range and gives -1 from either
    // source.
    return level >= 1 && level <= 3 ? level : -1;
}

void encode_quaternion(float p_x, float p_y, float p_z, float p_w, bool p_compress, uint32_t r_words[4])
{
    if (!p_compress) {
        r_words[0] = float_bits(p_x);
        r_words[1] = float_bits(p_y);
        r_words[2] = float_bits(p_z);
        r_words[3] = float_bits(p_w);
        return;
    }
    const float components[4] = {p_x, p_y, p_z, p_w};
    float magnitudes[4];
    for (int i = 0; i < 4; ++i) {
        magnitudes[i] = std::fabs(components[i]);
    }
    // The strict comparisons let the higher index win a tie: four equal components choose w.
    const int first = magnitudes[0] > magnitudes[1] ? 0 : 1;
    const int second = magnitudes[2] > magnitudes[3] ? 2 : 3;
    const int largest = magnitudes[first] > magnitudes[second] ? first : second;
    // q and -q are one rotation: send the form whose largest component is positive.
    const bool negate = components[largest] < 0.0f;

    uint32_t word = static_cast<uint32_t>(largest) << 30;
    int shift = 0;
    for (int i = 0; i < 4; ++i) {
        if (i == largest) {
            continue;
        }
        const float value = negate ? -components[i] : components[i];
        word |= quaternion_field(value) << shift;
        shift += 10;
    }
    r_words[0] = word;
    r_words[1] = 0;
    r_words[2] = 0;
    r_words[3] = 0;
}

void decode_quaternion(const uint32_t p_words[4], bool p_compress, float r_xyzw[4])
{
    if (!p_compress) {
        for (int i = 0; i < 4; ++i) {
            r_xyzw[i] = bits_float(p_words[i]);
        }
        return;
    }
    const uint32_t word = p_words[0];
    const int largest = static_cast<int>(word >> 30);
    float others[3];
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const int32_t field = static_cast<int32_t>((word >> (10 * i)) & 0x3FFu);
        others[i] = static_cast<float>(field - 512) * kQuaternionStep;
        const float square = others[i] * others[i];
        sum += square;
    }
    double rest = 1.0 - static_cast<double>(sum);
    // The sum can exceed 1: three fields of 0 give about 1.5. Clamping keeps the square root from
    // returning NaN.
    if (!(rest > 0.0)) {
        rest = 0.0;
    }
    int next = 0;
    for (int i = 0; i < 4; ++i) {
        r_xyzw[i] = i == largest ? static_cast<float>(std::sqrt(rest)) : others[next++];
    }
}
} // namespace KestroWordFormat
