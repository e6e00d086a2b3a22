// Log lines of the session logger reaching the engine console, and the bridge's own lines.
#include "session/Logger.h"
#include "src/godot_kestro_log_output.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/project_settings.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace godot;
using SorvicCore::Common::LogLevel;
using Lines = std::vector<std::string>;

namespace
{
// Compares captured console lines with exact expectations at three points: calls made straight on
// a GodotKestroLogOutput, lines sent through the global logger once the output is installed, and
// the bridge's own print functions. The fixture owns the host and empties the capture before each
// test, so a test sees just its own lines. Installation lasts for the whole process, so the test
// that checks it needs a process in which nothing has been installed before.
class LogOutputTest : public ::testing::Test
{
protected:
    void SetUp() override { kestro_standin::clear_capture(); }
    void set_log_level(int p_level)
    {
        host.project_settings().set_setting("kestro/debug/log_level", p_level);
        // The setting has to be stored before this call, which is what brings the new level into
        // effect.
        KestroProjectSettings::load_settings();
    }
    kestro_standin::Host host;
};

TEST_F(LogOutputTest, EveryLevelHasItsPrefix)
{
    GodotKestroLogOutput output;
    output.Trace(u8"t");
    output.Debug(u8"d");
    output.Info(u8"i \u00e9");
    output.Warning(u8"w");
    output.Error(u8"e");
    // Null text still gives a line: the prefix and its trailing space with nothing after it.
    output.Error(nullptr);
    EXPECT_EQ(kestro_standin::console(), (Lines{"[Kestro Core TRACE] t", "[Kestro Core DEBUG] d",
                                                "[Kestro Core INFO] i \xc3\xa9", "[Kestro Core WARN] w",
                                                "[Kestro Core ERROR] e", "[Kestro Core ERROR] "}));
    EXPECT_TRUE(kestro_standin::errors().empty()); // warnings and errors are ordinary lines
}

TEST_F(LogOutputTest, InfoDropsReceivedTrafficOnlyWhenTheTextBeginsExactly)
{
    GodotKestroLogOutput output;
    output.Info(u8"recv 12 bytes");
    // The match is on "recv" plus a space, so this text is dropped although nothing follows, while
    // the bare "recv" below is printed.
    output.Info(u8"recv ");
    output.Info(u8"recv");
    output.Info(u8"Recv 12 bytes");
    output.Info(u8" recv 12 bytes");
    output.Info(nullptr);
    output.Debug(u8"recv 12 bytes");
    EXPECT_EQ(kestro_standin::console(),
              (Lines{"[Kestro Core INFO] recv", "[Kestro Core INFO] Recv 12 bytes", "[Kestro Core INFO]  recv 12 bytes",
                     "[Kestro Core INFO] ", "[Kestro Core DEBUG] recv 12 bytes"}));
}

// One process, one installation: the first sets the mask, a second finds the output and changes nothing.
TEST_F(LogOutputTest, InstalledOnceWithTheMaskOfTheSetting)
{
    ASSERT_EQ(GodotKestroLogOutput::installed(), nullptr);
    // Counting from the present number keeps the test independent of outputs that others have
    // registered.
    const size_t sinks = SorvicCore::Common::LogOutputCount();
    set_log_level(2); // Warning
    GodotKestroLogOutput::install();
    ASSERT_NE(GodotKestroLogOutput::installed(), nullptr);
    EXPECT_EQ(SorvicCore::Common::LogOutputCount(), sinks + 1);

    SorvicCore::Common::GlobalLogger->Log(LogLevel::Debug, "hidden ", 1);
    SorvicCore::Common::GlobalLogger->Log(LogLevel::Info, "hidden too");
    SorvicCore::Common::GlobalLogger->Log(LogLevel::Warning, "slow ack after ", 250, " ms");
    // A Secret is logged as its first four characters and three asterisks, so abcd1234efgh becomes
    // abcd***.
    SorvicCore::Common::GlobalLogger->Log(LogLevel::Error, "token ", SorvicCore::Common::Secret{u8"abcd1234efgh"});
    EXPECT_EQ(kestro_standin::console(),
              (Lines{"[Kestro Core WARN] slow ack after 250 ms", "[Kestro Core ERROR] token abcd***"}));

    // A second set-up (the singleton made again) adds no output and keeps the mask.
    kestro_standin::clear_capture();
    // At level 5 the bridge prints even its trace lines, so the Debug line staying hidden below
    // shows that the second install did not apply the new setting.
    set_log_level(5);
    GodotKestroLogOutput::install();
    EXPECT_EQ(SorvicCore::Common::LogOutputCount(), sinks + 1);
    SorvicCore::Common::GlobalLogger->Log(LogLevel::Warning, "once");
    SorvicCore::Common::GlobalLogger->Log(LogLevel::Debug, "still hidden");
    EXPECT_EQ(kestro_standin::console(), (Lines{"[Kestro Core WARN] once"}));
}

TEST_F(LogOutputTest, BridgeLinesFollowTheLogLevel)
{
    // Ordinary bridge lines start at level 3 and trace lines at 5, so level 4 prints the same as
    // 3.
    const struct {
        int level;
        Lines expected;
    } cases[] = {
        {0, {}},
        {2, {}},
        {3, {"[Kestro Godot] joined room 7"}},
        {4, {"[Kestro Godot] joined room 7"}},
        {5, {"[Kestro Godot] joined room 7", "[Kestro Godot] detail"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        kestro_standin::clear_capture();
        set_log_level(c.level);
        kestro_godot_print("joined room ", 7);
        kestro_godot_print_trace("detail");
        EXPECT_EQ(kestro_standin::console(), c.expected);
    }
}
} // namespace
