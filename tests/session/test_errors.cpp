/*
 * Pins down how raw server codes, queue statuses and debug levels turn into the session layer's
 * error codes, warnings, log levels and message texts. Raw codes first go through a translation
 * table; MakeServerError then keeps the result if the requested error kind defines it, and
 * otherwise yields -1 and appends the raw code to the message. The expected values are literals
 * written into the tests, which share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/Error.h"

using namespace SorvicCore::Matchmaking;
using SorvicCore::Common::Error;

namespace
{
    // Copies byte by byte without converting, so UTF-8 messages can be compared with ordinary
    // literals.
    std::string text(std::u8string const& s) { return std::string(s.begin(), s.end()); }
}

// Every row of the translation table, written out by hand, plus neighbours that must not map.
TEST(ErrorCodes, ServerCodesTranslateByTable)
{
    struct Row
    {
        int raw;
        int session;
    };
    // A result of -1 means no translation, whereas the raw code -1 is an entry of its own and
    // gives 40. Raw codes may share a result: 32746, 32749 and 32750 all give 25.
    std::vector<Row> const rows = {
        {-3, 30},    {-2, 31},    {-1, 40},    {0, 0},      {32667, 15}, {32742, 26}, {32743, 32}, {32746, 25},
        {32749, 25}, {32750, 25}, {32747, 63}, {32748, 62}, {32752, 41}, {32753, 12}, {32755, 11}, {32756, 14},
        {32757, 13}, {32758, 22}, {32760, 24}, {32762, 4},  {32764, 21}, {32765, 20}, {32766, 23}, {32767, 10},
        // not in the table
        {-4, -1},    {1, -1},     {32666, -1}, {32744, -1}, {32745, -1}, {32751, -1}, {32754, -1}, {32759, -1},
        {32761, -1}, {32763, -1}, {32768, -1}, {10, -1},    {-32768, -1},
    };
    for (auto const& row : rows)
        EXPECT_EQ(MapServerErrorCode(row.raw), row.session) << "raw " << row.raw;
}

TEST(ErrorCodes, JoinKindDefinesItsCodes)
{
    std::vector<int> defined = {-1, 0, 2, 20, 21, 22, 23, 24, 25, 26, 30, 31, 32, 40, 41, 50, 58, 59, 60, 61, 62, 63};
    // Runs past both ends of the list, -1 and 63, so gaps and out-of-range codes are checked too.
    // For example 10, which connecting uses, is not defined for joining.
    for (int code = -5; code <= 70; ++code)
    {
        bool const expected = std::find(defined.begin(), defined.end(), code) != defined.end();
        EXPECT_EQ(IsDefinedErrorCode(code), expected) << "code " << code;
    }
}

TEST(ErrorCodes, MakeServerErrorKeepsDefinedCodesAndTagsTheRest)
{
    // 32760 translates to 24, which the join kind defines, so the message stays as given.
    auto join = MakeServerError<JoinRoomError>(32760, u8"no match");
    EXPECT_EQ(join.Code, JoinRoomError::NoMatchFound);
    EXPECT_EQ(static_cast<int>(join.Code), 24);
    EXPECT_EQ(text(join.Message), "no match");

    // The same raw code fares differently for connecting: 24 is not one of its codes, so the
    // result is -1 and the message gains the raw number.
    auto connect = MakeServerError<ConnectError>(32760, u8"no match");
    EXPECT_EQ(static_cast<int>(connect.Code), -1);
    EXPECT_EQ(text(connect.Message), "no match (Tarvex error 32760)");

    // The raw code, not the translated one, closes the message.
    auto client = MakeServerError<ClientError>(32767, ServerErrorText(32767));
    EXPECT_EQ(static_cast<int>(client.Code), -1);
    EXPECT_EQ(text(client.Message), "Server error: 32767 (Tarvex error 32767)");

    // -2 translates to 31, which this kind defines, so no suffix is added.
    auto invalid = MakeServerError<ClientError>(-2, ServerErrorText(-2));
    EXPECT_EQ(invalid.Code, ClientError::InvalidOperation);
    EXPECT_EQ(text(invalid.Message), "Server error: -2");

    auto unknown = MakeServerError<JoinRoomError>(-7, u8"x");
    EXPECT_EQ(static_cast<int>(unknown.Code), -1);
    EXPECT_EQ(text(unknown.Message), "x (Tarvex error -7)");

    // Kinds that only produce their guard codes translate nothing.
    auto region = MakeServerError<RegionError>(0, u8"r");
    // Even raw 0, which the table maps to 0 and the five kinds below keep, ends as -1 here.
    EXPECT_EQ(static_cast<int>(region.Code), -1);
    EXPECT_EQ(text(region.Message), "r (Tarvex error 0)");

    struct Row
    {
        // The columns after this one hold the code expected for each error kind, with -1 where the
        // kind does not define the translated code.
        int raw;
        int connect, create, join, leave, client;
    };
    // 32752 translates to 41, which four kinds keep and connecting does not; 32758 gives 22 for
    // joining alone.
    std::vector<Row> const rows = {
        {32767, 10, -1, -1, -1, -1}, {32755, 11, -1, -1, -1, -1}, {32753, 12, -1, -1, -1, -1},
        {32757, 13, -1, -1, -1, -1}, {32756, 14, -1, -1, -1, -1}, {32667, 15, -1, -1, -1, -1},
        {32762, 4, -1, -1, -1, -1},  {32766, -1, 23, 23, -1, -1}, {32742, -1, 26, 26, -1, -1},
        {32743, -1, 32, 32, -1, 32}, {32752, -1, 41, 41, 41, 41}, {32758, -1, -1, 22, -1, -1},
        {32748, -1, -1, 62, -1, -1}, {32747, -1, -1, 63, -1, -1}, {-3, 30, 30, 30, 30, 30},
        {-1, 40, 40, 40, 40, 40},    {0, 0, 0, 0, 0, 0},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(static_cast<int>(MakeServerError<ConnectError>(row.raw, u8"").Code), row.connect) << row.raw;
        EXPECT_EQ(static_cast<int>(MakeServerError<CreateRoomError>(row.raw, u8"").Code), row.create) << row.raw;
        EXPECT_EQ(static_cast<int>(MakeServerError<JoinRoomError>(row.raw, u8"").Code), row.join) << row.raw;
        EXPECT_EQ(static_cast<int>(MakeServerError<LeaveRoomError>(row.raw, u8"").Code), row.leave) << row.raw;
        EXPECT_EQ(static_cast<int>(MakeServerError<ClientError>(row.raw, u8"").Code), row.client) << row.raw;
    }
}

TEST(ErrorCodes, WarningsByQueueStatus)
{
    struct Row
    {
        int status;
        int kind;
        char const* message;
    };
    // The statuses with a text of their own are the odd numbers from 1027 to 1037. 1030 lies
    // between two of them and must fall back to kind -1 and the generic text.
    std::vector<Row> const rows = {
        {1027, 1, "Outgoing reliable queue is filling up. Send more often. (code 1027)"},
        {1029, 2, "Outgoing unreliable queue is filling up. Send more often. (code 1029)"},
        {1031, 3, "Outgoing acknowledgement queue is filling up. Send more often. (code 1031)"},
        {1033, 4, "Incoming reliable queue is filling up. Dispatch more often. (code 1033)"},
        {1035, 5, "Incoming unreliable queue is filling up. Dispatch more often. (code 1035)"},
        {1037, 6, "Sent queue is filling up. Check why the server does not acknowledge reliable commands. (code 1037)"},
        {1030, -1, "Warning (code 1030)"},
        {-5, -1, "Warning (code -5)"},
    };
    for (auto const& row : rows)
    {
        Warning const w = MakeWarning(row.status);
        EXPECT_EQ(w.Kind, row.kind) << row.status;
        EXPECT_EQ(text(w.Message), row.message);
    }
}

TEST(ErrorCodes, ReportTexts)
{
    EXPECT_EQ(text(ConnectionErrorText(1040)), "Connection error: 1040");
    EXPECT_EQ(text(ClientErrorText(-12)), "Client error: -12");
    EXPECT_EQ(text(ServerErrorText(-2)), "Server error: -2");
    // With an empty server message, the colon and the text after it are left out.
    EXPECT_EQ(text(OperationFailureText(226, -3, u8"")), "Operation 226 failed with error -3");
    EXPECT_EQ(text(OperationFailureText(255, 32758, u8"gone")), "Operation 255 failed with error 32758: gone");
    EXPECT_EQ(text(EventSizeMismatchText(200, -1, 16, 0)), "Event size mismatch: code=200 sender=-1 expected=16 actual=0");
    // The expected size is the largest 64-bit value, 2^64 - 1, which would print as -1 if it
    // passed through a signed type.
    EXPECT_EQ(text(EventSizeMismatchText(7, 3, 18446744073709551615ull, 4)),
              "Event size mismatch: code=7 sender=3 expected=18446744073709551615 actual=4");
}

TEST(ErrorCodes, DebugReturnLevels)
{
    using SorvicCore::Common::LogLevel;
    struct Row
    {
        int level;
        LogLevel expected;
    };
    // Levels 0 and 1 both count as errors, and values outside 0 to 3, negative ones included,
    // become Trace.
    std::vector<Row> const rows = {{0, LogLevel::Error}, {1, LogLevel::Error},  {2, LogLevel::Warning},
                                   {3, LogLevel::Info},  {4, LogLevel::Trace},  {5, LogLevel::Trace},
                                   {-1, LogLevel::Trace}, {1000, LogLevel::Trace}};
    for (auto const& row : rows)
        EXPECT_EQ(LogLevelForDebugReturn(row.level), row.expected) << row.level;
}
