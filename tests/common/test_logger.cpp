/*
 * Checks the text and level that a Logger hands to its listener, from the level filter through the
 * optional columns to the formatted message. A capturing listener stores the lines so that they
 * can be compared exactly, mostly with the timestamp switched off because it varies. Further tests
 * cover padding, equality and text of the options, the QL_LOG macro with its platform-dependent
 * function names, and the shared logger in Base. That shared logger outlives the test using it, so
 * its listener has to be detached again.
 */
#include <gtest/gtest.h>

#include <functional>

#include <regex>
#include <string>
#include <vector>

#include "common/Base.h"
#include "common/JString.h"
#include "common/Logger.h"

using namespace Quarnel::Common;

namespace
{
    struct Line
    {
        int level;
        std::wstring text;
    };

    // Records each delivered line in order. The text is copied by length into a std::wstring, so
    // it can be inspected after the callback has returned.
    class CapturingListener : public BaseListener
    {
    public:
        void debugReturn(int level, JString const& text) override
        {
            lines.push_back({level, std::wstring(text.cstr(), text.length())});
        }
        std::vector<Line> lines;
    };

    std::wstring spaces(std::size_t n)
    {
        return std::wstring(n, L' ');
    }

    // Selects the columns of a line and always drops the timestamp, so the expected texts can be
    // constant. The namespace limit stays at its default.
    LogFormatOptions only(bool level, bool file, bool function, bool line)
    {
        LogFormatOptions options;
        options.setAddDateTime(false);
        options.setAddLevel(level);
        options.setAddFile(file);
        options.setAddFunction(function);
        options.setAddLine(line);
        return options;
    }

    // Gives each test a fresh logger at level 2 with a listener attached, so level or format
    // changes do not leak into other tests.
    class LoggerTest : public ::testing::Test
    {
    protected:
        LoggerTest() : logger(DebugLevel::WARNINGS) { logger.setListener(listener); }

        // Logs one message and returns its text. The message goes through "%ls", so percent signs
        // in it are not read as conversions. If the level is filtered out or several lines arrive,
        // the marker text is returned and the caller's comparison fails.
        std::wstring logOne(int level, wchar_t const* file, wchar_t const* function, bool brackets, unsigned int line,
                            wchar_t const* message)
        {
            listener.lines.clear();
            logger.log(level, file, function, brackets, line, L"%ls", message);
            return listener.lines.size() == 1 ? listener.lines[0].text : L"<no single line>";
        }

        // Declared before the logger, so it is constructed first and destroyed last; the logger
        // never outlives the listener it refers to.
        CapturingListener listener;
        Logger logger;
    };
} // namespace

TEST_F(LoggerTest, FullLineHasEveryColumn)
{
    logger.log(DebugLevel::ERRORS, L"/work/src/peer.cpp", L"service", true, 42, L"value %d of %ls", 7, L"x");
    ASSERT_EQ(listener.lines.size(), 1u);
    EXPECT_EQ(listener.lines[0].level, 1);
    std::wstring const& text = listener.lines[0].text;

    // "YYYY-MM-DD HH:MM:SS,uuuuuu " (milliseconds, ",mmm", on Windows builds) then the fixed columns.
#if defined(_WIN32)
    std::size_t const stampSize = 24;
    std::regex const stampForm(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
#else
    // Six fractional digits instead of three make the stamp 27 characters long.
    std::size_t const stampSize = 27;
    std::regex const stampForm(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{6} )");
#endif
    ASSERT_GE(text.size(), stampSize);
    // Narrowing character by character is enough here, because a valid stamp is plain ASCII and
    // anything else fails the match.
    std::string stamp(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(stampSize));
    EXPECT_TRUE(std::regex_match(stamp, stampForm)) << stamp;
    std::wstring expected = L"ERROR" + spaces(2) + L" " + L"peer.cpp" + spaces(22) + L" " + L"service()" + spaces(51) +
                            L" " + L"42" + spaces(3) + L" " + L"value 7 of x";
    EXPECT_EQ(text.substr(stampSize), expected);
}

TEST_F(LoggerTest, LevelFilter)
{
    // The threshold is 2, so levels 0, 1 and 2 are delivered while 3 and 4 are dropped. Lower
    // numbers are more severe.
    for (int level = 0; level <= 4; ++level)
        logger.log(level, L"f", L"g", true, 1, L"m%d", level);
    ASSERT_EQ(listener.lines.size(), 3u);
    EXPECT_EQ(listener.lines[2].level, 2);

    // A rejected value leaves the previous level in force. The value -1 is accepted and silences
    // even level 0.
    EXPECT_FALSE(logger.setDebugOutputLevel(5));
    EXPECT_EQ(logger.getDebugOutputLevel(), 2);
    EXPECT_TRUE(logger.setDebugOutputLevel(-1));
    listener.lines.clear();
    logger.log(0, L"f", L"g", true, 1, L"fatal");
    EXPECT_TRUE(listener.lines.empty());

    // The constructor takes a level that the setter would refuse, which lets level 6 through the
    // filter. Levels without a name, above or below the known range, print UNKNOWN, which fills
    // the 7 characters exactly.
    Logger wide(9);
    wide.setListener(listener);
    wide.setFormatOptions(only(true, false, false, false));
    wide.log(6, L"f", L"g", true, 1, L"x");
    ASSERT_EQ(listener.lines.size(), 1u);
    EXPECT_EQ(listener.lines[0].text, L"UNKNOWN x");
    wide.log(-3, L"f", L"g", true, 1, L"x");
    EXPECT_EQ(listener.lines[1].text, L"UNKNOWN x");

    Logger silent(4);
    silent.log(0, L"f", L"g", true, 1, L"nobody listens"); // no listener: dropped
}

TEST_F(LoggerTest, LevelColumnPadding)
{
    // The fixture starts at level 2; without raising it, the cases for levels 3 and 4 would
    // produce no line.
    logger.setDebugOutputLevel(DebugLevel::ALL);
    logger.setFormatOptions(only(true, false, false, false));
    struct Case
    {
        int level;
        std::wstring expected;
    };
    for (Case const& c :
         {Case{0, L"FATAL   m"}, {1, L"ERROR   m"}, {2, L"WARNING m"}, {3, L"INFO    m"}, {4, L"DEBUG   m"}})
        EXPECT_EQ(logOne(c.level, L"f", L"g", true, 1, L"m"), c.expected);
}

TEST_F(LoggerTest, FileColumnKeepsTheNameAfterTheLastSeparator)
{
    logger.setFormatOptions(only(false, true, false, false));
    struct Case
    {
        wchar_t const* file;
        std::wstring shown;
    };
    // Slash and backslash both count, and the later one wins: "a\b/c.cpp" gives "c.cpp". A
    // separator at the very start with no other after it is kept, so "/peer" stays whole. The name
    // is padded to 30, for example 4 + 26 for "peer".
    for (Case const& c : {Case{L"dir/sub/peer", L"peer"},
                          {L"c:\\src\\peer", L"peer"},
                          {L"/peer", L"/peer"},
                          {L"\\peer", L"\\peer"},
                          {L"a\\b/c.cpp", L"c.cpp"},
                          {L"plain.cpp", L"plain.cpp"}})
        EXPECT_EQ(logOne(1, c.file, L"g", true, 1, L"m"), c.shown + spaces(30 - c.shown.size()) + L" m") << c.file;

    // A name wider than the column is not cut; its 40 characters are followed directly by the
    // separating space.
    std::wstring longName(40, L'n');
    EXPECT_EQ(logOne(1, (L"x/" + longName).c_str(), L"g", true, 1, L"m"), longName + L" m");
}

TEST_F(LoggerTest, FunctionColumnTrimsLeadingNamespaces)
{
    LogFormatOptions options = only(false, false, true, false);
    struct Case
    {
        unsigned int maxNamespaces;
        bool brackets;
        std::wstring shown;
    };
    // The limit counts the qualifiers kept in front of the function name, dropping the outermost
    // first: 2 leaves "B::C::service" and 0 only the name. A limit at or above the actual number
    // changes nothing. Brackets count towards the width, so "C::service()" with 12 characters gets
    // 48 spaces.
    for (Case const& c : {Case{1, true, L"C::service()"},
                          {0, true, L"service()"},
                          {0xFFFFFFFFu, true, L"A::B::C::service()"},
                          {2, false, L"B::C::service"},
                          {3, true, L"A::B::C::service()"}})
    {
        options.setMaxNumberOfNamespaces(c.maxNamespaces);
        logger.setFormatOptions(options);
        EXPECT_EQ(logOne(1, L"f", L"A::B::C::service", c.brackets, 1, L"m"),
                  c.shown + spaces(60 - c.shown.size()) + L" m")
            << c.maxNamespaces;
    }
}

TEST_F(LoggerTest, LineColumnAndBareMessage)
{
    logger.setFormatOptions(only(false, false, false, true));
    // The number is left-aligned in 5 characters, so 7 gets four spaces plus the separator. A
    // six-digit number overflows the column and keeps all its digits.
    EXPECT_EQ(logOne(1, L"f", L"g", true, 7, L"m"), L"7    " + std::wstring(L" m"));
    EXPECT_EQ(logOne(1, L"f", L"g", true, 123456, L"m"), L"123456 m");

    logger.setFormatOptions(only(false, false, false, false));
    EXPECT_EQ(logOne(1, L"f", L"g", true, 7, L"just this"), L"just this");
}

TEST_F(LoggerTest, LongMessagesArriveWhole)
{
    logger.setFormatOptions(only(false, false, false, false));
    // The different last character makes a lost or repeated tail visible, which a run of equal
    // letters could hide.
    std::wstring message(3000, L'q');
    message[2999] = L'!';
    EXPECT_EQ(logOne(1, L"f", L"g", true, 1, message.c_str()), message);
    std::wstring huge(70000, L'z');
    EXPECT_EQ(logOne(1, L"f", L"g", true, 1, huge.c_str()), huge);
}

// In the C locale vswprintf cannot widen a narrow byte above 127 and fails on every buffer size;
// the line still arrives whole: narrow strings are widened as UTF-8, a byte that is none becomes
// U+FFFD, and every other conversion reads as vswprintf writes it.
TEST_F(LoggerTest, NarrowNonAsciiArgumentsKeepTheLine)
{
    // The level column stays on so that the prefix can be seen even in the cases where the message
    // part is omitted.
    logger.setFormatOptions(only(true, false, false, false));
    // Holds the call itself, since each case passes its own argument list. Broken sequences are
    // replaced per byte: "\xe2\x82" before "z" lacks its third byte, becomes two U+FFFD, and the
    // "z" is kept.
    struct Case
    {
        char const* name;
        std::wstring expected;
        std::function<void()> log;
    } const cases[] = {
        {"invalid bytes", L"ERROR   bad \uFFFD\uFFFD!",
         [&] { logger.log(1, L"f", L"g", true, 1, L"bad %s!", "\xff\xfe"); }},
        {"UTF-8", L"ERROR   caf\u00E9 \u20AC",
         [&] { logger.log(1, L"f", L"g", true, 1, L"%s", "caf\xc3\xa9 \xe2\x82\xac"); }},
        {"every other conversion", L"ERROR   -3|  2.50|wide|%|x|  7|ab  |1099511627776|ff|\u00FCber",
         [&]
         {
             // The non-ASCII text at the end puts the whole format on the widening path, so the
             // other conversions are checked there too. "%*d" consumes two arguments, width 3 and
             // value 7, and must not shift those after it. The last literal is split because
             // "\xbc" would otherwise absorb the "be" of "ber" as hex digits.
             logger.log(1, L"f", L"g", true, 1, L"%d|%6.2f|%ls|%%|%c|%*d|%-4s|%llu|%x|%s", -3, 2.5, L"wide", 'x', 3, 7,
                        "ab", 1ull << 40, 255u,
                        "\xc3\xbc"
                        "ber");
         }},
        {"truncated sequence", L"ERROR   [\uFFFD\uFFFDz]",
         [&] { logger.log(1, L"f", L"g", true, 1, L"[%s]", "\xe2\x82z"); }},
        // Positional arguments are not walked: the message part is omitted, the prefix stays.
        {"positional", L"ERROR   ", [&] { logger.log(1, L"f", L"g", true, 1, L"%1$s", "\xff"); }},
        {"no format", L"ERROR   ", [&] { logger.log(1, L"f", L"g", true, 1, nullptr); }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Lines of the previous case must go, or the size check below would count them too.
        listener.lines.clear();
        c.log();
        ASSERT_EQ(listener.lines.size(), 1u);
        EXPECT_EQ(listener.lines[0].text, c.expected);
    }
}

TEST(LoggerPad, CountsUtf8Bytes)
{
    // The width is a minimum: 4 bytes get 3 spaces to reach 7, while text that already fills or
    // exceeds the width comes back unchanged.
    EXPECT_EQ(std::wstring(Logger::padString(JString(L"INFO"), 7).cstr()), L"INFO   ");
    EXPECT_EQ(std::wstring(Logger::padString(JString(L"WARNING"), 7).cstr()), L"WARNING");
    EXPECT_EQ(std::wstring(Logger::padString(JString(L"toolongtext"), 4).cstr()), L"toolongtext");
    // é is 2 bytes, € 3, U+1F600 4.
    EXPECT_EQ(std::wstring(Logger::padString(JString(L"\u00e9"), 5).cstr()), L"\u00e9   ");
    // Padding is the width minus the encoded size, not minus the character count: 5 - 3 leaves two
    // spaces here, and 5 - 4 leaves one for the next case.
    EXPECT_EQ(std::wstring(Logger::padString(JString(L"\u20ac"), 5).cstr()), L"\u20ac  ");
    EXPECT_EQ(std::wstring(Logger::padString(JString(L"\U0001F600"), 5).cstr()), L"\U0001F600 ");
    EXPECT_EQ(std::wstring(Logger::padString(JString(), 3).cstr()), L"   ");
    EXPECT_EQ(Logger::padString(JString(), 100).length(), 100u);
}

TEST(LoggerFormat, OptionsAndLoggerTexts)
{
    LogFormatOptions options;
    EXPECT_EQ(std::wstring(options.toString().cstr()),
              L"{addTime: true, addLevel: true, addFile: true, addFunction: true, addLine: true}");
    // The default limit is the largest 32-bit value, so in practice no namespace is trimmed.
    EXPECT_EQ(options.getMaxNumberOfNamespaces(), 0xFFFFFFFFu);

    LogFormatOptions other;
    EXPECT_TRUE(options == other);
    other.setMaxNumberOfNamespaces(2); // not shown in the text, but compared
    EXPECT_TRUE(options != other);
    // Copying also resets the namespace limit to the default, so from here on the two differ only
    // in the line flag.
    other = options;
    other.setAddLine(false);
    EXPECT_EQ(std::wstring(other.toString().cstr()),
              L"{addTime: true, addLevel: true, addFile: true, addFunction: true, addLine: false}");

    Logger logger(3);
    EXPECT_EQ(std::wstring(logger.toString().cstr()),
              L"{debugLevel: 3, formatOptions: {addTime: true, addLevel: true, addFile: true, addFunction: true, "
              L"addLine: true}}");
    Logger same(3);
    EXPECT_TRUE(logger == same);
    // Loggers with equal level and options still differ when only one has a listener, although the
    // listener does not appear in their text.
    CapturingListener listener;
    same.setListener(listener);
    EXPECT_TRUE(logger != same);
    // Detaching first makes the listeners equal again, so the next inequality can come only from
    // the format options.
    same.setListener(nullptr);
    same.setFormatOptions(other);
    EXPECT_TRUE(logger != same);
    EXPECT_TRUE(same.getFormatOptions() == other);
}

namespace
{
    int argumentsBuilt = 0;
    // Counts its own calls, which reveals whether the macro evaluated its arguments.
    int buildArgument()
    {
        return ++argumentsBuilt;
    }
} // namespace

TEST(LoggerMacro, BuildsArgumentsOnlyForProducedMessages)
{
    CapturingListener listener;
    Logger logger(DebugLevel::WARNINGS);
    logger.setListener(listener);
    LogFormatOptions options = only(false, true, true, false);
    logger.setFormatOptions(options);

    argumentsBuilt = 0;
    // INFO lies above the threshold of WARNINGS, so the macro has to test the level before
    // evaluating the argument. A plain function call would always build it.
    QL_LOG(logger, DebugLevel::INFO, L"%d", buildArgument());
    EXPECT_EQ(argumentsBuilt, 0);
    EXPECT_TRUE(listener.lines.empty());

    QL_LOG(logger, DebugLevel::ERRORS, L"n=%d", buildArgument());
    EXPECT_EQ(argumentsBuilt, 1);
    ASSERT_EQ(listener.lines.size(), 1u);
#if defined(_WIN32)
    // The test body is a member of the class that the TEST macro generates, so the qualified name
    // contains that class. At 67 characters it exceeds the column of 60.
    std::wstring const function = L"LoggerMacro_BuildsArgumentsOnlyForProducedMessages_Test::TestBody()";
#else
    std::wstring const function = L"TestBody()";
#endif
    // The size check prevents 60 - size from wrapping around in unsigned arithmetic when the name
    // is longer than the column.
    std::wstring expected = std::wstring(L"test_logger.cpp") + spaces(15) + L" " + function +
                            spaces(function.size() < 60 ? 60 - function.size() : 0) + L" n=1";
    EXPECT_EQ(listener.lines[0].text, expected);
}

namespace Kestro::LogProbe
{
    // Logs from a member of a class template, so that the function column has to deal with
    // template parameters in the name.
    template <typename T> struct Emitter
    {
        Logger& logger;
        int emit(T value) const
        {
            // The macro call has to stay on one line directly above the return: __LINE__ - 1
            // reports this line to the caller, which expects it in the line column.
            QL_LOG(logger, DebugLevel::WARNINGS, L"%ls=%d %s", L"v", static_cast<int>(value), "ok");
            return __LINE__ - 1;
        }
    };

    int emitFree(Logger& logger)
    {
        // The return below refers to this line by __LINE__ - 1, so nothing may be placed between
        // the two.
        QL_LOG(logger, DebugLevel::ERRORS, L"free");
        return __LINE__ - 1;
    }
} // namespace Kestro::LogProbe

// Lines of the log macro, byte for byte: the function column holds the plain name on Linux and the
// name with its namespaces and class on Windows builds (derived there, since mingw's __func__ is
// the plain name), and the namespace limit trims the same text on both.
TEST(LoggerMacro, LinesAreExactPerPlatform)
{
    CapturingListener listener;
    Logger logger(DebugLevel::WARNINGS);
    logger.setListener(listener);
    LogFormatOptions options;
    options.setAddDateTime(false);
    logger.setFormatOptions(options);

    int const line1 = Kestro::LogProbe::Emitter<short>{logger}.emit(7);
    int const line2 = Kestro::LogProbe::emitFree(logger);
    // Applies only to the third line, since the first two were already formatted and delivered.
    options.setMaxNumberOfNamespaces(1);
    logger.setFormatOptions(options);
    Kestro::LogProbe::Emitter<short>{logger}.emit(8);
    ASSERT_EQ(listener.lines.size(), 3u);

    // Builds the expected columns with the same rule as the logger: pad to the width, leave longer
    // text uncut, then add one space.
    auto column = [](std::wstring const& text, std::size_t width)
    { return text + spaces(text.size() < width ? width - text.size() : 0) + L" "; };
    auto lineText = [&](wchar_t const* level, std::wstring const& function, int line, wchar_t const* message)
    {
        return column(level, 7) + column(L"test_logger.cpp", 30) + column(function + L"()", 60) +
               column(std::to_wstring(line), 5) + message;
    };
#if defined(_WIN32)
    // The template appears with its parameter name T, not with the short it was instantiated with.
    std::wstring const method = L"Kestro::LogProbe::Emitter<T>::emit";
    std::wstring const free = L"Kestro::LogProbe::emitFree";
    // A limit of 1 keeps only the class as qualifier.
    std::wstring const trimmed = L"Emitter<T>::emit";
#else
    std::wstring const method = L"emit";
    std::wstring const free = L"emitFree";
    std::wstring const trimmed = L"emit";
#endif
    EXPECT_EQ(listener.lines[0].text, lineText(L"WARNING", method, line1, L"v=7 ok"));
    EXPECT_EQ(listener.lines[1].text, lineText(L"ERROR", free, line2, L"free"));
    // Both emit calls run the same source line, so line1 is expected here again.
    EXPECT_EQ(listener.lines[2].text, lineText(L"WARNING", trimmed, line1, L"v=8 ok"));
}

TEST(LoggerMacro, QualifiedNamesFromPrettyFunctionTexts)
{
    // Pairs a compiler's function signature with the qualified name to extract. Return type,
    // qualifiers in front, parameter list, trailing const and the "[with ...]" part must go.
    // Spaces and commas inside angle brackets do not end the name, as in "Ns::C<A, B>::f".
    // Constructors have no return type to skip, "operator==" stays whole, and null gives an empty
    // text like "" does.
    struct Case
    {
        char const* pretty;
        wchar_t const* name;
    } const cases[] = {
        {"void Quarnel::Tarvex::Internal::PeerBase::service(bool)", L"Quarnel::Tarvex::Internal::PeerBase::service"},
        {"static bool Quarnel::Common::Helpers::Thread::create(void (*)(void*), void*)",
         L"Quarnel::Common::Helpers::Thread::create"},
        {"Quarnel::Common::JString Quarnel::Common::Logger::padString(const Quarnel::Common::JString&, unsigned int)",
         L"Quarnel::Common::Logger::padString"},
        {"std::vector<std::pair<int, int> > Ns::C<A, B>::f(int) const [with A = int; B = char]", L"Ns::C<A, B>::f"},
        {"Ns::Peer::Peer(int)", L"Ns::Peer::Peer"},
        {"bool Ns::Id::operator==(const Ns::Id&) const", L"Ns::Id::operator=="},
        {"int main()", L"main"},
        {"", L""},
        {nullptr, L""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(std::wstring(Internal::QualifiedFunctionName(c.pretty).cstr()), c.name) << (c.pretty ? c.pretty : "null");
}

TEST(BaseLogger, SharedLevelTwoLoggerWithoutListener)
{
    Logger& shared = Base::mLogger;
    // The comparison is by address: both ways of access must reach the same object, not equal
    // copies.
    EXPECT_EQ(&shared, &Base::getLogger());
    EXPECT_EQ(shared.getDebugOutputLevel(), 2);
    EXPECT_EQ(shared.getListener(), nullptr);

    CapturingListener listener;
    shared.setListener(listener);
    shared.log(1, L"SequenceContainer", L"verifyIndex", true, 1, L"Index Out Of Bounds");
    // Must come before the ASSERT, which leaves the function on failure; the shared logger would
    // then keep pointing to a destroyed local listener.
    shared.setListener(nullptr);
    ASSERT_EQ(listener.lines.size(), 1u);
    EXPECT_NE(listener.lines[0].text.find(L"Index Out Of Bounds"), std::wstring::npos);
}
