// Float levels, the smallest-three quaternion word and 64-bit splits, against vectors worked out by hand.
#include "src/kestro_word_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace KestroWordFormat;

namespace
{
float from_bits(uint32_t p_bits) { return std::bit_cast<float>(p_bits); }

struct FloatCase {
    int32_t level;
    float value;
    uint32_t word;
    float decoded;
};

TEST(WordFormat, FloatLevelsRoundHalfAwayFromZeroAndDecode)
{
    const FloatCase cases[] = {
        {2, 1.005f, 100u, 1.0f},               // 1.005f is 1.00499999..., below the tie
        {3, 0.0005f, 1u, 0.001f},
        {3, -0.0004f, 0u, 0.0f},
        {1, -1.25f, 0xFFFFFFF3u, -1.3f},       // -12.5 goes away from zero
        {1, 0.25f, 3u, 0.3f},
        {1, 2.5f, 25u, 2.5f},
        {3, -2.0f, 0xFFFFF830u, -2.0f},        // -2000
        {-1, 0.1f, 0x3DCCCCCDu, 0.1f},         // raw bits
        {-1, -0.0f, 0x80000000u, -0.0f},
    };
    for (const FloatCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " value " << c.value);
        EXPECT_EQ(encode_float_at_level(c.level, c.value), c.word);
        EXPECT_EQ(std::bit_cast<uint32_t>(decode_float_at_level(c.word, c.level)), std::bit_cast<uint32_t>(c.decoded));
    }
}

TEST(WordFormat, FloatLevelsSaturateAndMapNaNToZero)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const FloatCase cases[] = {
        {3, inf, 0x7FFFFFFFu, 2147483.647f},
        {3, -inf, 0x80000000u, -2147483.648f},
        {1, 3.0e9f, 0x7FFFFFFFu, 214748364.7f},
        {1, -3.0e9f, 0x80000000u, -214748364.8f},
        {2, 21474836.0f, 2147483600u, 21474836.0f}, // just inside the range
        {3, nan, 0u, 0.0f},
        {1, -nan, 0u, 0.0f},
    };
    for (const FloatCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " value " << c.value);
        EXPECT_EQ(encode_float_at_level(c.level, c.value), c.word);
        EXPECT_FLOAT_EQ(decode_float_at_level(c.word, c.level), c.decoded);
    }
    // Raw NaN stays the peer's own bits.
    EXPECT_EQ(encode_float_at_level(-1, from_bits(0x7FC00001u)), 0x7FC00001u);
}

TEST(WordFormat, LevelFromCompressionAndProject)
{
    struct Case {
        int32_t compression, project, level;
    } const cases[] = {
        {COMPRESSION_PROJECT_DEFAULT, 3, 3}, {COMPRESSION_PROJECT_DEFAULT, 1, 1}, {COMPRESSION_PROJECT_DEFAULT, 4, -1},
        {COMPRESSION_HIGH, 4, 1},            {COMPRESSION_MEDIUM, 1, 2},          {COMPRESSION_LOW, 1, 3},
        {COMPRESSION_UNCOMPRESSED, 3, -1},   {7, 3, -1},                          {-2, 3, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(resolve_float_level(c.compression, c.project), c.level) << c.compression << "/" << c.project;
    }
}

struct QuaternionCase {
    float x, y, z, w;
    uint32_t word;
};

TEST(WordFormat, SmallestThreeWords)
{
    const float h = 0.70710677f;
    const QuaternionCase cases[] = {
        {0, 0, 0, 1, 0xE0080200u},
        {0, 0, 0, -1, 0xE0080200u},
        {h, 0, 0, h, 0xE00803FFu},          // x and w tie: w is sent, x field 1023
        {0, h, 0, h, 0xE00FFE00u},
        {-0.5f, 0.5f, 0.5f, 0.5f, 0xF6ADA895u}, // fields 149, 874, 874
        {0.5f, 0.5f, 0.5f, -0.5f, 0xC9525495u}, // largest negative: the others flip to 149
        {1, 0, 0, 0, 0x20080200u},          // index 0, fields y z w
        {0, 0, 1, 0, 0xA0080200u},          // index 2
        // Slightly long input: 0.70710688 would give field 1024 and carry into y.
        {from_bits(0x3F3504F5u), 0, 0, from_bits(0x3F3504F5u), 0xE00803FFu},
        // A component below -1/sqrt(2) that is not the largest clamps at 0 instead of wrapping.
        {-0.72f, 0, 0, 0.73f, 0xE0080000u},
    };
    for (const QuaternionCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z << "," << c.w);
        uint32_t words[4] = {1, 2, 3, 4};
        encode_quaternion(c.x, c.y, c.z, c.w, true, words);
        EXPECT_EQ(words[0], c.word);
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(words[2], 0u);
        EXPECT_EQ(words[3], 0u);
    }
}

TEST(WordFormat, SmallestThreeDecodes)
{
    float q[4];
    const uint32_t identity[4] = {0xE0080200u, 0, 0, 0};
    decode_quaternion(identity, true, q);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[1], 0.0f);
    EXPECT_EQ(q[2], 0.0f);
    EXPECT_EQ(q[3], 1.0f);

    // x field 1023 = 511 steps; w is what is left of the unit length.
    const uint32_t half[4] = {0xE00803FFu, 0, 0, 0};
    decode_quaternion(half, true, q);
    const float x = 511.0f * from_bits(0x3AB504F5u);
    EXPECT_EQ(q[0], x);
    EXPECT_EQ(q[1], 0.0f);
    EXPECT_EQ(q[3], static_cast<float>(std::sqrt(1.0 - static_cast<double>(x * x))));

    // The clamped long input keeps x positive and y untouched.
    const uint32_t clamped[4] = {0xE00803FFu, 0, 0, 0};
    decode_quaternion(clamped, true, q);
    EXPECT_GT(q[0], 0.7f);
    EXPECT_EQ(q[1], 0.0f);

    // Fields far from a unit quaternion (index 0, three fields of 1023): the largest is 0, never NaN.
    const uint32_t wild[4] = {0x3FFFFFFFu, 0xFFFFFFFFu, 0, 0};
    decode_quaternion(wild, true, q);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[3], 511.0f * from_bits(0x3AB504F5u));

    // 149 / 874 fields come back within one step of +-0.5.
    const uint32_t mixed[4] = {0xF6ADA895u, 0, 0, 0};
    decode_quaternion(mixed, true, q);
    EXPECT_NEAR(q[0], -0.5f, 0.0014f);
    EXPECT_NEAR(q[1], 0.5f, 0.0014f);
    EXPECT_NEAR(q[2], 0.5f, 0.0014f);
    EXPECT_NEAR(q[3], 0.5f, 0.0014f);
}

TEST(WordFormat, RawQuaternionAndSplits)
{
    uint32_t words[4];
    encode_quaternion(0.1f, -0.2f, 0.3f, 0.9f, false, words);
    EXPECT_EQ(words[0], 0x3DCCCCCDu);
    EXPECT_EQ(words[1], 0xBE4CCCCDu);
    EXPECT_EQ(words[2], 0x3E99999Au);
    EXPECT_EQ(words[3], 0x3F666666u);
    float q[4];
    decode_quaternion(words, false, q);
    EXPECT_EQ(q[1], -0.2f);

    uint32_t low = 0, high = 0;
    split_int64(-2, low, high);
    EXPECT_EQ(low, 0xFFFFFFFEu);
    EXPECT_EQ(high, 0xFFFFFFFFu);
    split_int64(0x123456789ABCDEF0LL, low, high);
    EXPECT_EQ(low, 0x9ABCDEF0u);
    EXPECT_EQ(high, 0x12345678u);
    EXPECT_EQ(join_int64(0x9ABCDEF0u, 0x12345678u), 0x123456789ABCDEF0LL);
    EXPECT_EQ(join_int64(0, 0x80000000u), std::numeric_limits<int64_t>::min());
}
} // namespace
