#pragma once

// The word-level rules of replicated properties: float levels, the smallest-three quaternion and
// 64-bit splits. Pure functions over 32-bit words, shared by the property codec and its tests.

#include <bit>
#include <cmath>
#include <cstdint>

// Float compression of a replicated property; 0 follows the project setting.
enum FloatCompression : int32_t {
    COMPRESSION_PROJECT_DEFAULT = 0,
    COMPRESSION_HIGH = 1,
    COMPRESSION_MEDIUM = 2,
    COMPRESSION_LOW = 3,
    COMPRESSION_UNCOMPRESSED = 4,
};

namespace KestroWordFormat
{
// 1, 2 or 3 decimals for a quantised level, -1 for raw bits. p_project_level is the level the
// project setting gives (1 to 4).
int32_t resolve_float_level(int32_t p_compression, int32_t p_project_level);

// Nearest integer to value x 10^level, ties away from zero, saturated to int32; NaN gives 0.
// Raw levels carry the float's bit pattern.
// Inline: every float slot of every replicated object goes through these each tick.
inline constexpr double kFloatLevelScales[4] = {1.0, 10.0, 100.0, 1000.0};
inline uint32_t encode_float_at_level(int32_t p_level, float p_value)
{
    if (p_level < 1 || p_level > 3) {
        return std::bit_cast<uint32_t>(p_value);
    }
    if (std::isnan(p_value)) {
        return 0;
    }
    double scaled = static_cast<double>(p_value) * kFloatLevelScales[p_level];
    scaled += p_value >= 0.0f ? 0.5 : -0.5;
    int32_t quantised;
    if (!(scaled < 2147483648.0)) {
        quantised = INT32_MAX;
    } else if (!(scaled > -2147483649.0)) {
        quantised = INT32_MIN;
    } else {
        quantised = static_cast<int32_t>(scaled);
    }
    return static_cast<uint32_t>(quantised);
}
inline float decode_float_at_level(uint32_t p_word, int32_t p_level)
{
    if (p_level < 1 || p_level > 3) {
        return std::bit_cast<float>(p_word);
    }
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(p_word)) / kFloatLevelScales[p_level]);
}

// Smallest-three packing into word 0 (words 1 to 3 zero) when p_compress, else four raw floats.
// Fields are clamped to 0..1023, so a slightly non-unit input never spills into its neighbour.
void encode_quaternion(float p_x, float p_y, float p_z, float p_w, bool p_compress, uint32_t r_words[4]);
void decode_quaternion(const uint32_t p_words[4], bool p_compress, float r_xyzw[4]);

inline void split_int64(int64_t p_value, uint32_t &r_low, uint32_t &r_high)
{
    const uint64_t bits = static_cast<uint64_t>(p_value);
    r_low = static_cast<uint32_t>(bits);
    r_high = static_cast<uint32_t>(bits >> 32);
}
inline int64_t join_int64(uint32_t p_low, uint32_t p_high)
{
    return static_cast<int64_t>((static_cast<uint64_t>(p_high) << 32) | p_low);
}

uint32_t float_bits(float p_value);
float bits_float(uint32_t p_word);
} // namespace KestroWordFormat
