/*
 * Tests the logger from text formatting through level masking to delivery. Recording sinks append
 * each call to one shared list, so a single comparison checks text, level and the order across
 * sinks. Log filters by the mask, formats the pieces and swallows exceptions from sinks, while
 * LogMessage delivers directly, without the mask and without catching. Most tests use a local
 * Logger; those on the process-wide one go through a fixture that restores its mask and removes
 * its sink, since later tests expect the defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/Logger.h"
#include "tests/session/SessionTestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The allocation hooks exist only in the sanitizer runtimes. The feature test sits in an #if of
// its own because a preprocessor without __has_feature could not parse the call, even behind a
// defined() check on the same line.
#define KESTRO_HAS_MALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Covers compilers that announce a sanitizer through predefined macros. If both branches apply,
// the second definition is identical to the first, which the preprocessor accepts.
#define KESTRO_HAS_MALLOC_HOOKS 1
#endif
#ifdef KESTRO_HAS_MALLOC_HOOKS
// The sanitizer runtimes report every heap allocation to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(void const volatile*, std::size_t),
                                                         void (*onFree)(void const volatile*));
#endif

using namespace SorvicCore::Common;

namespace
{
    // One call received by a sink. The text is an owned copy, so an entry stays valid after the
    // logger's buffer is gone, and the defaulted equality lets whole lists be compared.
    struct Delivery
    {
        int sink;
        LogLevel level;
        std::u8string text;
        bool operator==(Delivery const&) const = default;
    };

    // Records every call, in the order the logger makes them, into a list shared by all sinks.
    class RecordingSink : public LogOutput
    {
    public:
        RecordingSink(int id, std::vector<Delivery>& log, bool throws = false) : mThrows(throws), mId(id), mLog(log) {}
        void Trace(char8_t const* text) override { record(LogLevel::Trace, text); }
        void Debug(char8_t const* text) override { record(LogLevel::Debug, text); }
        void Info(char8_t const* text) override { record(LogLevel::Info, text); }
        void Warning(char8_t const* text) override { record(LogLevel::Warning, text); }
        void Error(char8_t const* text) override { record(LogLevel::Error, text); }
        // Public so that a test can switch the failure on and off while the sink stays attached.
        bool mThrows;

    private:
        void record(LogLevel level, char8_t const* text)
        {
            // Recorded before the throw, so a failing call still appears in the list. Building the
            // string needs a non-null pointer, so the tests that log nullptr also depend on the
            // logger passing on an empty text.
            mLog.push_back({mId, level, text});
            if (mThrows)
                throw std::runtime_error("sink failed");
        }
        int mId;
        std::vector<Delivery>& mLog;
    };

    // Stands in for a networked object's identifier: only an explicit conversion to text.
    struct ObjectIdStandIn
    {
        int player;
        unsigned long long counter;
        // Counts conversions to show whether a disabled message was formatted anyway. It is
        // mutable because the conversion operator is const.
        mutable int conversions = 0;
        explicit operator std::u8string() const
        {
            ++conversions;
            auto n = [](long long v)
            {
                std::string s = std::to_string(v);
                return std::u8string(s.begin(), s.end());
            };
            return u8"[" + n(player) + u8":" + n(static_cast<long long>(counter)) + u8"]";
        }
    };

    // The global logger is process-wide; every test that touches it leaves it as it found it.
    class GlobalLoggerTest : public ::testing::Test
    {
    protected:
        // Saved before the test body runs, which also lets a test check the mask the logger
        // started with.
        void SetUp() override { savedMask = GlobalLogger->GetLogLevelBitmask(); }
        void TearDown() override
        {
            GlobalLogger->SetLogLevelsFromBitmask(savedMask);
            // The global logger holds a pointer to a member of this fixture, so it has to go
            // before the fixture is destroyed. A test that already removed the sink just gets an
            // ignored false here.
            RemoveLogOutput(&sink);
        }
        // Declared before the sink, which keeps a reference to it; members are built in this order
        // and destroyed in reverse.
        std::vector<Delivery> log;
        RecordingSink sink{1, log};
        std::uint8_t savedMask = 0;
    };

    // Reinterprets the bytes unchanged, so expected UTF-8 can be written with hex escapes in
    // ordinary literals.
    std::u8string u8(char const* text)
    {
        return std::u8string(reinterpret_cast<char8_t const*>(text));
    }
} // namespace

TEST(SessionLogFormat, RendersEveryPieceKind)
{
    // A char array is read up to its first null, so this one gives "ab" and drops "cd".
    char const embedded[] = {'a', 'b', '\0', 'c', 'd', '\0'};
    // Without a null the array's own size is the limit, so the text is "xyz" and nothing past the
    // third element is read.
    char const unterminated[3] = {'x', 'y', 'z'};
    char const* nullText = nullptr;
    ObjectIdStandIn id{-1, 42};
    struct Case
    {
        // Filled in while the table is built. The rows separate types that are easily confused:
        // std::uint8_t 65 prints as the number and not as 'A', while a plain char prints as a
        // character. Floating-point values get six decimals, so 1234567.0000004 loses its last
        // digit.
        std::u8string got;
        char const* want;
    } const cases[] = {
        {Logger::Format("joined ", 5, u8" players, ready=", true), "joined 5 players, ready=True"},
        {Logger::Format(-12), "-12"},
        {Logger::Format(std::uint8_t{65}), "65"},
        {Logger::Format(false), "False"},
        {Logger::Format(std::numeric_limits<unsigned int>::max()), "4294967295"},
        {Logger::Format(std::numeric_limits<std::size_t>::max()), "18446744073709551615"},
        {Logger::Format(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Logger::Format(std::int16_t{-7}), "-7"},
        {Logger::Format(std::string("std"), std::u8string(u8"u8"), std::u8string_view(u8"v")), "stdu8v"},
        {Logger::Format(embedded, "|"), "ab|"},
        {Logger::Format(unterminated, "|"), "xyz|"},
        {Logger::Format(nullText, "after null"), "after null"},
        {Logger::Format(1.5), "1.500000"},
        {Logger::Format(-0.25f), "-0.250000"},
        {Logger::Format(1234567.0000004), "1234567.000000"},
        {Logger::Format(u8"\u00e9t\u00e9 ", 'c'), "\xc3\xa9t\xc3\xa9 c"},
        {Logger::Format(u8"object ", id, " gone"), "object [-1:42] gone"},
        {Logger::Format(), ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.got, u8(c.want)) << c.want;
}

TEST(SessionLogFormat, SecretsAreMasked)
{
    struct Case
    {
        // Eight characters or fewer are hidden completely; longer secrets show their first four.
        // The last row has nine characters in 18 bytes and must keep four of them, that is 8
        // bytes, where a cut after four bytes would leave only two.
        std::u8string_view secret;
        char const* want;
    } const cases[] = {
        {u8"", "***"},
        {u8"short", "***"},
        {u8"12345678", "***"},
        {u8"a1b2c3d4-e5f6-7890-abcd-ef0123456789", "a1b2***"},
        // Characters, not bytes, so a multi-byte character is never cut.
        {u8"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9***"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Logger::Format(u8"app_id=", Secret{c.secret}), u8"app_id=" + u8(c.want)) << c.want;
}

TEST(SessionLogger, DisabledLevelConvertsNothingAndAllocatesNothing)
{
    std::vector<Delivery> log;
    RecordingSink sink(1, log);
    Logger logger;
    logger.AddLogOutput(&sink);
    ObjectIdStandIn id{3, 9};

    // Trace is not in the default mask, so the arguments must not be turned into text. The next
    // call, at an enabled level, proves that the counter works.
    logger.Log(LogLevel::Trace, "object ", id, " at ", 2.5);
    EXPECT_EQ(id.conversions, 0);
    EXPECT_TRUE(log.empty());

    logger.Log(LogLevel::Debug, "object ", id);
    EXPECT_EQ(id.conversions, 1);
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Debug, u8"object [3:9]"}}));

#ifdef KESTRO_HAS_MALLOC_HOOKS
    // Static so that the lambdas can reach it without a capture; a capturing lambda would not
    // convert to the plain function pointer the hooks need. The reset below matters when the test
    // is repeated in one process.
    static int allocations;
    allocations = 0;
    auto onMalloc = [](void const volatile*, std::size_t) { ++allocations; };
    auto onFree = [](void const volatile*) {};
    ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree), 1);
    logger.Log(LogLevel::Trace, "a long enough piece of text to need the heap ", std::string(100, 'x'), 12, id);
    // Read into a local at once, so that allocations made by the enabled call and by the test
    // macros do not count against the disabled one.
    int const whileDisabled = allocations;
    // Serves as the control: without a call that does allocate, a hook that never fires would pass
    // unnoticed.
    logger.Log(LogLevel::Info, "a long enough piece of text to need the heap ", 12);
    int const whileEnabled = allocations - whileDisabled;
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    // The std::string argument itself is built before the call; only that one is allowed.
    EXPECT_LE(whileDisabled, 1);
    EXPECT_GE(whileEnabled, 1) << "the hook sees allocations";
#endif
}

TEST(SessionLogger, MaskOperationsWorkBitByBit)
{
    Logger logger;
    // 30 is binary 11110: Debug 2, Info 4, Warning 8 and Error 16 are on, and Trace 1 is off.
    EXPECT_EQ(logger.GetLogLevelBitmask(), 30);
    EXPECT_FALSE(logger.IsLogEnabled(LogLevel::Trace));
    EXPECT_TRUE(logger.IsLogEnabled(LogLevel::Debug));
    logger.SetLogLevelsFromBitmask(8);
    EXPECT_TRUE(logger.IsLogEnabled(LogLevel::Warning | LogLevel::Error)) << "either bit enables";
    EXPECT_FALSE(logger.IsLogEnabled(LogLevel::Info | LogLevel::Error));
    // Adds bits to the 8 already set: 8 + 1 + 16 = 25. The disable below then takes 8 and 1 away
    // and leaves 16.
    logger.LogEnable(LogLevel::Trace | LogLevel::Error);
    EXPECT_EQ(logger.GetLogLevelBitmask(), 25);
    logger.LogDisable(LogLevel::Warning | LogLevel::Trace);
    EXPECT_EQ(logger.GetLogLevelBitmask(), 16);
    logger.SetLogLevelsFromBitmask(0xE0);
    EXPECT_EQ(logger.GetLogLevelBitmask(), 0xE0) << "bits 5 to 7 are kept";
    // 31 covers the five levels and shares no bit with 0xE0, so none of them counts as enabled.
    EXPECT_FALSE(logger.IsLogEnabled(static_cast<LogLevel>(31)));
}

TEST(SessionLogger, DeliversEachSinkEveryBitInOrder)
{
    std::vector<Delivery> log;
    RecordingSink first(1, log), second(2, log);
    Logger logger;
    logger.AddLogOutput(&first);
    // A null sink is ignored, so the count stays at 2.
    logger.AddLogOutput(nullptr);
    logger.AddLogOutput(&second);
    EXPECT_EQ(logger.LogOutputCount(), 2u);

    // A message with two levels goes out once per bit, lowest bit first, and one sink receives
    // both before the next sink gets the first.
    logger.Log(LogLevel::Warning | LogLevel::Error, "disk ", 90, "%");
    logger.Log(LogLevel::Info, "next");
    logger.Log(static_cast<LogLevel>(0x20), "no level bit");
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Warning, u8"disk 90%"},
                                          {1, LogLevel::Error, u8"disk 90%"},
                                          {2, LogLevel::Warning, u8"disk 90%"},
                                          {2, LogLevel::Error, u8"disk 90%"},
                                          {1, LogLevel::Info, u8"next"},
                                          {2, LogLevel::Info, u8"next"}}));

    log.clear();
    // LogMessage skips the mask check, so Trace arrives although it is disabled. A null text
    // arrives as an empty one.
    logger.LogMessage(LogLevel::Trace, u8"trace while masked");
    logger.LogMessage(LogLevel::Debug, nullptr);
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Trace, u8"trace while masked"},
                                          {2, LogLevel::Trace, u8"trace while masked"},
                                          {1, LogLevel::Debug, u8""},
                                          {2, LogLevel::Debug, u8""}}));
}

TEST(SessionLogger, RepeatedSinkIsServedTwiceAndRemovedTogether)
{
    std::vector<Delivery> log;
    RecordingSink twice(1, log), other(2, log);
    Logger logger;
    logger.AddLogOutput(&twice);
    logger.AddLogOutput(&other);
    logger.AddLogOutput(&twice);
    logger.Log(LogLevel::Info, "x");
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Info, u8"x"}, {2, LogLevel::Info, u8"x"}, {1, LogLevel::Info, u8"x"}}));

    // One call removes both entries of the sink, taking the count from 3 to 1, so a second attempt
    // finds nothing.
    EXPECT_TRUE(logger.RemoveLogOutput(&twice));
    EXPECT_EQ(logger.LogOutputCount(), 1u);
    EXPECT_FALSE(logger.RemoveLogOutput(&twice));
    EXPECT_FALSE(logger.RemoveLogOutput(nullptr));
    log.clear();
    logger.Log(LogLevel::Info, "y");
    EXPECT_EQ(log, (std::vector<Delivery>{{2, LogLevel::Info, u8"y"}}));
    // The list still links both ways after removals at either end.
    logger.AddLogOutput(&twice);
    EXPECT_TRUE(logger.RemoveLogOutput(&other));
    // Removing the head and adding it again puts it at the tail, so sink 1 is now served before
    // sink 2.
    logger.AddLogOutput(&other);
    log.clear();
    logger.Log(LogLevel::Info, "z");
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Info, u8"z"}, {2, LogLevel::Info, u8"z"}}));
}

TEST(SessionLogger, ThrowingSinkStopsOnlyThatMessage)
{
    std::vector<Delivery> log;
    // The throwing sink sits in the middle, so the list shows both what happens before the failure
    // and what is skipped after it.
    RecordingSink first(1, log), thrower(2, log, true), last(3, log);
    Logger logger;
    logger.AddLogOutput(&first);
    logger.AddLogOutput(&thrower);
    logger.AddLogOutput(&last);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(logger.Log(LogLevel::Warning | LogLevel::Error, "bad"));
    std::string const stderrText = testing::internal::GetCapturedStderr();
    // The text appears once although the message carried two levels, because the first exception
    // ends the whole call.
    EXPECT_EQ(stderrText, "SorvicCore::Common::Logger: log call failed (exception suppressed)\n");
    // The thrower got its first bit only; the sink after it got nothing.
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Warning, u8"bad"},
                                          {1, LogLevel::Error, u8"bad"},
                                          {2, LogLevel::Warning, u8"bad"}}));
    // The failure removes no sink and changes no mask bit, so the next message reaches all three
    // once the sink stops throwing.
    EXPECT_EQ(logger.LogOutputCount(), 3u);
    EXPECT_EQ(logger.GetLogLevelBitmask(), 30);

    thrower.mThrows = false;
    log.clear();
    logger.Log(LogLevel::Info, "good");
    EXPECT_EQ(log.size(), 3u);

    thrower.mThrows = true;
    // The direct path has no such guard and lets the sink's exception reach the caller.
    EXPECT_THROW(logger.LogMessage(LogLevel::Info, u8"direct"), std::runtime_error);
}

TEST(SessionLogger, LevelNamesAreExact)
{
    struct Case
    {
        char8_t const* name;
        bool found;
        LogLevel level;
    } const cases[] = {
        {u8"trace", true, LogLevel::Trace},     {u8"debug", true, LogLevel::Debug},
        {u8"info", true, LogLevel::Info},       {u8"warning", true, LogLevel::Warning},
        {u8"error", true, LogLevel::Error},     {u8"Info", false, LogLevel::Debug},
        {u8"warn", false, LogLevel::Debug},     {u8" info", false, LogLevel::Debug},
        {u8"", false, LogLevel::Debug},         {nullptr, false, LogLevel::Debug},
    };
    for (auto const& c : cases)
    {
        // Starts at Debug, the value the failing rows expect, so a lookup that fails must leave
        // the output alone.
        LogLevel level = LogLevel::Debug;
        // char8_t text cannot be streamed into the failure message, so the name's length is
        // printed instead, or 0 for null.
        EXPECT_EQ(TryGetLogLevelFromString(c.name, level), c.found) << (c.name ? u8(reinterpret_cast<char const*>(c.name)).size() : 0);
        EXPECT_EQ(level, c.level);
    }
}

TEST_F(GlobalLoggerTest, StartsWithDefaultMaskAndNoSinks)
{
    // Holds only if tests that ran earlier in the process put the global mask back, as the fixture
    // does.
    EXPECT_EQ(savedMask, 30);
    EXPECT_EQ(LogOutputCount(), 0u);
}

TEST_F(GlobalLoggerTest, FreeFunctionsActOnTheGlobalLogger)
{
    AddLogOutput(&sink);
    EXPECT_EQ(LogOutputCount(), 1u);
    // Clearing the mask first means that each later check depends only on the enable and disable
    // calls in this test.
    SetLogLevelsFromBitmask(0);
    LogEnable(LogLevel::Error);
    EXPECT_TRUE(IsLogEnabled(LogLevel::Error));
    LogDisable(LogLevel::Error);
    EXPECT_FALSE(IsLogEnabled(LogLevel::Error));
    LogEnable(LogLevel::Warning);
    Log(LogLevel::Warning, u8"w");
    Log(LogLevel::Warning, nullptr);
    Log(LogLevel::Error, u8"masked");
    EXPECT_EQ(log, (std::vector<Delivery>{{1, LogLevel::Warning, u8"w"}, {1, LogLevel::Warning, u8""}}));
    EXPECT_TRUE(RemoveLogOutput(&sink));
    EXPECT_EQ(LogOutputCount(), 0u);
}

TEST_F(GlobalLoggerTest, PrintLogLevelsDescribesTheMask)
{
    AddLogOutput(&sink);
    // Sets the global mask, prints it through the recording sink and returns the texts. The list
    // is cleared first so that calls do not add up.
    auto printed = [&](std::uint8_t mask)
    {
        log.clear();
        SetLogLevelsFromBitmask(mask);
        PrintLogLevels();
        std::vector<std::u8string> texts;
        for (auto const& d : log)
        {
            EXPECT_EQ(d.level, LogLevel::Info);
            texts.push_back(d.text);
        }
        return texts;
    };
    // The bit string starts with the highest bit, so 30 reads 00011110 and Trace is the rightmost
    // digit.
    EXPECT_EQ(printed(30), (std::vector<std::u8string>{u8"Trace   : False", u8"Debug   : True", u8"Info    : True",
                                                       u8"Warning : True", u8"Error   : True",
                                                       u8"Bitset  : 00011110"}));
    EXPECT_EQ(printed(255), (std::vector<std::u8string>{u8"Trace   : True", u8"Debug   : True", u8"Info    : True",
                                                        u8"Warning : True", u8"Error   : True",
                                                        u8"Bitset  : 11111111"}));
    EXPECT_TRUE(printed(0).empty()) << "its own lines are Info lines";

    // A local logger's mask is printed through the global one.
    Logger local;
    // 0x81 sets Trace and bit 7, which belongs to no level but still has to show up in the bit
    // string.
    local.SetLogLevelsFromBitmask(0x81);
    log.clear();
    // The global mask needs only Info, bit 4, for the lines to pass. It differs from the local
    // mask, so printing the wrong one would show.
    SetLogLevelsFromBitmask(4);
    local.PrintLogLevels();
    // Ends the test on a wrong count, because log[5] would otherwise be read out of range.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].text, u8"Trace   : True");
    EXPECT_EQ(log[5].text, u8"Bitset  : 10000001");
}
