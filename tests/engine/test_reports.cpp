// What the engine prints and reports: console lines, error macro texts, the test clock.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/time.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

using namespace godot;

namespace
{
using ReportsTest = standin_test::StandIn;

// The expected reports quote the source text of the condition and of the return value, so renaming
// p_value or rewriting the comparison changes the message the test looks for.
bool fail_cond_v(int p_value)
{
    ERR_FAIL_COND_V_MSG(p_value > 1, false, "too big");
    return true;
}
// The message has a character outside ASCII, so the report must keep its UTF-8 bytes.
Variant fail_null_v(Object *p_object)
{
    ERR_FAIL_NULL_V_MSG(p_object, Variant(), String::utf8("no object \xe2\x80\x94 none"));
    return Variant(1);
}
int fail_v() { ERR_FAIL_V_MSG(-1, "always"); }
void fail_cond(bool p_flag) { ERR_FAIL_COND(p_flag); }
// Valid indexes are 0 to 2, so 3 is the first one past the end.
void fail_index(int p_index) { ERR_FAIL_INDEX(p_index, 3); }

TEST_F(ReportsTest, PrintJoinsArgumentsWithoutSeparators)
{
    UtilityFunctions::print("[Kestro Godot] ", "room ", 7, " full: ", true, " ", 0.5);
    UtilityFunctions::print(String::utf8("\xc2\xb5s"));
    EXPECT_EQ(kestro_standin::console(),
              (std::vector<std::string>{"[Kestro Godot] room 7 full: true 0.5", "\xc2\xb5s"}));
    EXPECT_TRUE(kestro_standin::errors().empty());
}

// Seven of the eight calls report. fail_cond_v(1) passes its check and adds nothing, so reports
// follow the order of the remaining calls.
TEST_F(ReportsTest, ErrorMacrosQuoteTheirConditionAsTheEngineDoes)
{
    EXPECT_FALSE(fail_cond_v(2));
    EXPECT_TRUE(fail_cond_v(1));
    EXPECT_EQ(fail_null_v(nullptr).get_type(), Variant::NIL);
    EXPECT_EQ(fail_v(), -1);
    fail_cond(true);
    fail_index(3);
    WARN_PRINT("careful");
    ERR_PRINT("plain");
    const auto &reports = kestro_standin::errors();
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0].error, "Condition \"p_value > 1\" is true. Returning: false");
    EXPECT_EQ(reports[0].message, "too big");
    EXPECT_EQ(reports[0].function, "fail_cond_v");
    EXPECT_NE(reports[0].file.find("test_reports.cpp"), std::string::npos);
    // Only checked to be positive, so edits that move the helper do not break the test.
    EXPECT_GT(reports[0].line, 0);
    EXPECT_EQ(reports[1].error, "Parameter \"p_object\" is null.");
    EXPECT_EQ(reports[1].message, "no object \xe2\x80\x94 none");
    EXPECT_EQ(reports[2].error, "Method/function failed. Returning: -1");
    EXPECT_EQ(reports[3].error, "Condition \"p_flag\" is true.");
    // Both the index and the limit appear as source text followed by value; the limit is a
    // literal, hence 3 = 3.
    EXPECT_EQ(reports[4].error, "Index p_index = 3 is out of bounds (3 = 3).");
    EXPECT_EQ(reports[5].error, "careful");
    EXPECT_TRUE(reports[5].warning);
    EXPECT_FALSE(reports[6].warning);
}

// set_ticks_usec gives an absolute time and advance_usec adds to it. After 1,500,000 + 2,500 =
// 1,502,500 microseconds, the millisecond reading is cut to 1,502, not rounded up.
TEST_F(ReportsTest, TimeFollowsTheTestClock)
{
    kestro_standin::set_ticks_usec(1'500'000);
    EXPECT_EQ(Time::get_singleton()->get_ticks_usec(), 1'500'000u);
    EXPECT_EQ(Time::get_singleton()->get_ticks_msec(), 1'500u);
    kestro_standin::advance_usec(2'500);
    EXPECT_EQ(Time::get_singleton()->get_ticks_msec(), 1'502u);
}
} // namespace
