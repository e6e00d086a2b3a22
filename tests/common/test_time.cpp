/*
 * Checks three helpers: the wrapping 32-bit millisecond time, the system clock reading that feeds
 * it, and the floating-point rounding and word-access functions. The JTime tests build times from
 * plain ints and expect order to follow the distance between two readings, not their raw values,
 * for times less than a day apart. The clock tests turn readings into JTime values and compare
 * them across a sleep. The rounding and word tests run literal doubles against results worked out
 * by hand. The tests share no state, so they can run in whatever order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <thread>

#include "common/Helpers/JTime.h"
#include "common/Helpers/MathHelper.h"
#include "common/JString.h"

using namespace Quarnel::Common;
using Helpers::MathHelper;

TEST(JTime, OrdersWithinOneDay)
{
    JTime a(100), b(200);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a >= b);

    // Equal times are neither before nor after each other, yet satisfy both inclusive comparisons.
    JTime same(5);
    EXPECT_FALSE(same < JTime(5));
    EXPECT_FALSE(same > JTime(5));
    EXPECT_TRUE(same <= JTime(5));
    EXPECT_TRUE(same >= JTime(5));
    EXPECT_FALSE(same.overflowed(JTime(5)));
}

TEST(JTime, ComparisonsHoldAcrossTheWrap)
{
    JTime b(INT_MAX - 10);
    // 2147483637 + 20 is 2147483657, which as a 32-bit int is -2147483639. A raw comparison would
    // put it before b, but the distance of 20 ms puts it after.
    JTime a = b + 20; // wraps past INT_MAX to a negative value
    EXPECT_LT(static_cast<int>(a), 0);
    EXPECT_TRUE(a > b);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(b < a);

    // And across the unsigned wrap 0xFFFFFFFF -> 0.
    JTime late(-5), early(3);
    // As unsigned values these are 3 and 0xFFFFFFFB, yet the difference 3 - (-5) = 8 makes early
    // the later time.
    EXPECT_TRUE(early > late);
    EXPECT_EQ(static_cast<int>(early - late), 8);
}

TEST(JTime, ExactlyOneDayApartIsOverflowed)
{
    // 86400000 is 24 * 60 * 60 * 1000, one day in milliseconds. At that distance less-than holds
    // both ways and greater-than neither way, so the order means nothing and overflowed is what
    // tells a caller so.
    JTime a(1000), b(1000 + 86400000);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(b > a);
    EXPECT_TRUE(a.overflowed(b));
    EXPECT_TRUE(b.overflowed(a));
    // One millisecond less than a day: an ordinary ordering.
    JTime c(1000 + 86400000 - 1);
    EXPECT_TRUE(c > a);
    EXPECT_FALSE(c < a);
    EXPECT_FALSE(c.overflowed(a));
}

TEST(JTime, ArithmeticAndIntOperands)
{
    EXPECT_EQ(static_cast<int>(5 + JTime(10)), 15);
    EXPECT_EQ(static_cast<int>(JTime(10) + 5), 15);
    EXPECT_EQ(static_cast<int>(5 - JTime(10)), -5);
    // Passing the ends of the int range must wrap modulo 2^32; the same sums on plain signed ints
    // would be undefined behaviour.
    EXPECT_EQ(static_cast<int>(JTime(INT_MIN) - 1), INT_MAX);
    EXPECT_EQ(static_cast<int>(JTime(INT_MAX) + JTime(1)), INT_MIN);

    JTime t(10);
    t += 5;
    t -= JTime(3);
    EXPECT_EQ(static_cast<int>(t), 12);
    t = 7;
    EXPECT_EQ(static_cast<int>(t), 7);
    int i = INT_MAX;
    // With a plain int on the left the compound operators must wrap as well.
    i += JTime(1);
    EXPECT_EQ(i, INT_MIN);
    i -= JTime(1);
    EXPECT_EQ(i, INT_MAX);

    EXPECT_TRUE(JTime(100) < 200);
    EXPECT_TRUE(200 > JTime(100));
    EXPECT_TRUE(JTime(7) == 7);
    EXPECT_TRUE(7 != JTime(8));
    EXPECT_TRUE(100 <= JTime(100));
    EXPECT_TRUE(JTime(100) >= 100);
}

TEST(JTime, Text)
{
    // The text starts out non-empty to show that toString appends instead of replacing.
    JString text(L"t=");
    JTime(-42).toString(text);
    EXPECT_EQ(std::wstring(text.cstr()), L"t=-42");
}

TEST(TimeUnix, MonotonicMillisecondsIn32Bits)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened to 64 bits before the multiplication, and only the finished sum is cut
    // to 32 bits for the comparison.
    std::uint64_t expected = static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // Read after the expected value, so the unsigned difference is small and not negative, even if
    // the low 32 bits wrap in between.
    unsigned int reading = getTimeUnix();
    // The reading is the low 32 bits of the clock's milliseconds, taken just after.
    EXPECT_LE(static_cast<std::uint32_t>(reading - static_cast<std::uint32_t>(expected)), 1000u);

    JTime before(static_cast<int>(getTimeUnix()));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    JTime after(static_cast<int>(getTimeUnix()));
    EXPECT_TRUE(after > before);
    EXPECT_GE(static_cast<int>(after - before), 25);
}

TEST(MathHelperRounding, TiesAndSpecialValues)
{
    struct Case
    {
        double x, rint, round;
    };
    // rint sends ties to the even neighbour (2.5 to 2, 3.5 to 4), round sends them away from zero
    // (-2.5 to -3). 0.49999999999999994 is the largest double below 0.5, and 4503599627370497 is
    // 2^52 + 1; adding 0.5 and taking the floor would get both wrong.
    for (Case c : {Case{2.5, 2, 3},
                   {3.5, 4, 4},
                   {-2.5, -2, -3},
                   {0.5, 0, 1},
                   {-0.5, -0.0, -1},
                   {1.4, 1, 1},
                   {-1.6, -2, -2},
                   {0.49999999999999994, 0, 0},
                   {4503599627370497.0, 4503599627370497.0, 4503599627370497.0},
                   {1e300, 1e300, 1e300},
                   {123.0, 123, 123}})
    {
        EXPECT_EQ(MathHelper::rint(c.x), c.rint) << c.x;
        EXPECT_EQ(MathHelper::round(c.x), c.round) << c.x;
    }
    // -0.0 compares equal to 0.0, so the table above can't see a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(MathHelper::rint(-0.4)));
    EXPECT_TRUE(std::signbit(MathHelper::round(-0.4)));
    EXPECT_TRUE(std::signbit(MathHelper::rint(-0.0)));
    EXPECT_TRUE(std::signbit(MathHelper::round(-0.0)));
    EXPECT_FALSE(std::signbit(MathHelper::round(0.3)));
    EXPECT_EQ(MathHelper::rint(INFINITY), INFINITY);
    EXPECT_EQ(MathHelper::round(-INFINITY), -INFINITY);
    EXPECT_TRUE(std::isnan(MathHelper::rint(NAN)));
    EXPECT_TRUE(std::isnan(MathHelper::round(NAN)));
}

TEST(MathHelperWords, HighAndLowWords)
{
    int high = 0;
    unsigned int low = 0;
    Helpers::EXTRACT_WORDS(high, low, 1.0);
    EXPECT_EQ(high, 0x3FF00000);
    EXPECT_EQ(low, 0u);
    Helpers::EXTRACT_WORDS(high, low, -2.0000000000000004); // 0xC000000000000001
    EXPECT_EQ(static_cast<unsigned int>(high), 0xC0000000u);
    EXPECT_EQ(low, 1u);

    double d = 0;
    Helpers::INSERT_WORDS(d, 0x40080000, 0); // 3.0
    EXPECT_EQ(d, 3.0);
    // Each setter must leave the other half alone. The low word becomes 1, the high word is
    // replaced, and clearing the low word then gives exactly -1.0.
    Helpers::SET_LOW_WORD(d, 1);
    int lowWord = 0;
    Helpers::GET_LOW_WORD(lowWord, d);
    EXPECT_EQ(lowWord, 1);
    Helpers::SET_HIGH_WORD(d, static_cast<int>(0xBFF00000u));
    Helpers::GET_HIGH_WORD(high, d);
    EXPECT_EQ(static_cast<unsigned int>(high), 0xBFF00000u);
    Helpers::SET_LOW_WORD(d, 0);
    EXPECT_EQ(d, -1.0);
}

#if defined(_WIN32)
#include <windows.h>

#include "common/Helpers/TimeUnix.h"

// Windows builds read the system's millisecond timer since start-up, the full 32 bits of it, so the
// clock wraps at 2^32 exactly as the Linux clock does (JTime compares across the wrap).
TEST(WindowsClock, IsTheMillisecondTimer)
{
    unsigned int const before = static_cast<unsigned int>(timeGetTime());
    unsigned int const ours = Quarnel::Common::getTimeUnix();
    unsigned int const after = static_cast<unsigned int>(timeGetTime());
    EXPECT_LE(ours - before, after - before); // between the two readings, modulo 2^32
    Sleep(30);
    // The bound sits 10 ms under the sleep, which leaves room for a coarse timer.
    EXPECT_GE(Quarnel::Common::getTimeUnix() - ours, 20u);
}
#endif
