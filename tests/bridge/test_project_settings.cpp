// The "kestro/" project settings: registration with the engine, tooltips and the read-once values.
#include "src/kestro_project_settings.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/project_settings.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace godot;

namespace
{
// One expected row of the settings table. The first test compares each field with what
// registration left in the engine: the name, default and property info of one record. A row's type
// must agree with the variant type of its own default, because both are checked.
struct Expected {
    const char *name;
    int type; // variant type number: String 4, int 2, float 3
    Variant default_value;
    int hint; // 0 none, 1 range, 2 enumeration, 14 directory, 27 save file
    const char *hint_string;
};

// The order of the rows matters, since record i is compared with row i. A setting added, removed
// or moved in the registration code needs the same change here, or the size check or the name
// check fails.
const Expected kSettings[] = {
    {"kestro/connection/app_id", 4, String(""), 0, ""},
    {"kestro/connection/default_region", 4, String("us"), 2, "best,us,eu,asia,jp,au,sa,kr,in,ru,cae,cn"},
    {"kestro/connection/app_version", 4, String("1.0"), 0, ""},
    {"kestro/connection/mode", 2, 0, 2, "Cloud,Local"},
    {"kestro/connection/local_server_address", 4, String("127.0.0.1:5058"), 0, ""},
    {"kestro/simulation/mode", 2, 0, 2, "Shared Authority,Client Server"},
    {"kestro/simulation/process_mode", 2, 1, 2, "Process,Physics Process"},
    {"kestro/simulation/input_rate", 2, 60, 1, "1,1000,1"},
    {"kestro/debug/log_level", 2, 3, 2, "None,Error,Warning,Info,Debug,Trace"},
    {"kestro/interest_management/area_of_interest_cell_size", 3, 50.0, 1, "1,10000,1,or_greater"},
    {"kestro/serialization/max_nesting_depth", 2, 4, 1, "1,16,1"},
    {"kestro/serialization/scene_load_mode", 2, 0, 2, "Auto,Custom"},
    {"kestro/serialization/float_compression", 2, 2, 2,
     "High (1 decimal),Medium (2 decimals),Low (3 decimals),Uncompressed"},
    {"kestro/schema/output_path", 4, String("res://kestro_schema.g.json"), 27, "*.g.json"},
    {"kestro/schema/dll_output_path", 4, String("../../KestroNative-Core/KestroCustomPlugin"), 14, ""},
};

// Each test gets its own host, but the values under test are reached through static calls on
// KestroProjectSettings. A test therefore loads what it needs first: either boot() runs the whole
// extension start, or the test stores a setting and calls load_settings() itself.
class ProjectSettingsTest : public ::testing::Test
{
protected:
    // The captured errors outlive a single test, and two tests check them, one for none and one
    // for exactly two. The fixture's host is constructed before SetUp runs, so anything captured
    // during that is dropped as well.
    void SetUp() override { kestro_standin::clear_capture(); }
    // Loads the project text before the extension, so that registration meets values which are
    // already there, as it would in a saved project. The ASSERT leaves only boot() when the load
    // fails: start() is then skipped, but the calling test still goes on with its own checks.
    void boot(const char *p_project)
    {
        EXPECT_EQ(host.project_settings().load_project_text(String::utf8(p_project)), 0);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
    }
    kestro_standin::Host host;
};

TEST_F(ProjectSettingsTest, EmptyProjectGetsAllFifteenWithTypesHintsAndDefaults)
{
    boot("");
    const ProjectSettings &settings = host.project_settings();
    // This has to stop the test on a mismatch, because the loop indexes the records by the table's
    // size.
    ASSERT_EQ(settings.records().size(), std::size(kSettings));
    for (size_t i = 0; i < std::size(kSettings); ++i) {
        const Expected &expected = kSettings[i];
        SCOPED_TRACE(expected.name);
        const ProjectSettings::Record &record = settings.records()[i]; // in the table's order
        EXPECT_EQ(record.name, expected.name);
        // The type is checked apart from the value, so an int 50 registered for the float default
        // 50.0 fails here even if the two compare as equal.
        EXPECT_EQ(record.value.get_type(), expected.default_value.get_type());
        EXPECT_EQ(record.value, expected.default_value);
        ASSERT_TRUE(record.has_initial);
        EXPECT_EQ(record.initial, expected.default_value);
        // Godot shows basic settings in the dialog without the advanced switch.
        EXPECT_TRUE(record.basic);
        ASSERT_TRUE(record.has_property_info);
        const Dictionary &info = record.property_info;
        // Exactly four entries, in insertion order, so an additional key or a changed order in the
        // registration code fails the test.
        EXPECT_EQ(info.size(), 4);
        const Array keys = info.keys();
        ASSERT_EQ(keys.size(), 4);
        EXPECT_EQ(String(keys[0]), "name");
        EXPECT_EQ(String(keys[1]), "type");
        EXPECT_EQ(String(keys[2]), "hint");
        EXPECT_EQ(String(keys[3]), "hint_string");
        EXPECT_EQ(String(info["name"]), expected.name);
        EXPECT_EQ(int64_t(info["type"]), expected.type);
        EXPECT_EQ(int64_t(info["hint"]), expected.hint);
        EXPECT_EQ(String(info["hint_string"]), expected.hint_string);
    }
    EXPECT_EQ(KestroProjectSettings::get_tooltips().size(), 15u);
    EXPECT_TRUE(kestro_standin::errors().empty());
}

TEST_F(ProjectSettingsTest, ProjectValuesStayAndAreReadOnce)
{
    // The section name becomes the first part of the path: connection/app_version under [kestro]
    // is the setting kestro/connection/app_version. Each value differs from its registered
    // default, so a getter that returned the default would be noticed.
    boot("[kestro]\n"
         "connection/app_version=\"2.3\"\n"
         "connection/app_id=\"a1b2-\xc3\xa9\"\n"
         "connection/default_region=\"eu\"\n"
         "connection/mode=1\n"
         "connection/local_server_address=\"10.0.0.2:7000\"\n"
         "simulation/mode=1\n"
         "simulation/process_mode=0\n"
         "simulation/input_rate=30\n"
         "debug/log_level=2\n"
         "serialization/scene_load_mode=1\n"
         "interest_management/area_of_interest_cell_size=12.5\n"
         "serialization/float_compression=0\n");
    const ProjectSettings &settings = host.project_settings();
    EXPECT_EQ(String(settings.get_setting("kestro/connection/app_version")), "2.3");
    // Registration keeps the project's 2.3 as the value but still records 1.0 as the initial
    // value.
    EXPECT_EQ(settings.find("kestro/connection/app_version")->initial, Variant("1.0"));

    EXPECT_EQ(KestroProjectSettings::get_app_version(), "2.3");
    EXPECT_EQ(KestroProjectSettings::get_app_id(), "a1b2-\xc3\xa9"); // UTF-8 both ways
    EXPECT_EQ(KestroProjectSettings::get_default_region(), "eu");
    EXPECT_EQ(KestroProjectSettings::get_connection_mode(), 1);
    EXPECT_EQ(KestroProjectSettings::get_local_server_address(), "10.0.0.2:7000");
    EXPECT_EQ(KestroProjectSettings::get_simulation_mode(), 1);
    EXPECT_EQ(KestroProjectSettings::get_process_mode(), 0);
    EXPECT_EQ(KestroProjectSettings::get_input_rate(), 30);
    EXPECT_EQ(KestroProjectSettings::get_log_level(), 2);
    EXPECT_EQ(KestroProjectSettings::get_scene_load_mode(), 1);
    EXPECT_FLOAT_EQ(KestroProjectSettings::get_cell_size(), 12.5f);
    // The stored choice 0 is the first entry of the enumeration, and the codec level is one
    // higher.
    EXPECT_EQ(KestroProjectSettings::get_float_compression(), 1);
    // Log level 2 is Warning, which gives 16 + 8 = 24.
    EXPECT_EQ(KestroProjectSettings::get_sdk_log_mask(), 24);

    // Later changes do not reach the read-once values.
    host.project_settings().set_setting("kestro/connection/app_version", "9.9");
    // The getter returns the copy taken during boot. Only another load_settings() would bring in
    // 9.9, which is what the two mapping tests below rely on.
    EXPECT_EQ(KestroProjectSettings::get_app_version(), "2.3");
}

// Choices 0 to 3 become levels 1 to 4 by adding one. Anything outside that range gives 3, the
// level of the default choice 2, so 7 and -1 do not become 8 and 0.
TEST_F(ProjectSettingsTest, FloatCompressionMapsToCodecLevels)
{
    const std::pair<const char *, int> cases[] = {{"0", 1}, {"1", 2}, {"2", 3}, {"3", 4}, {"7", 3}, {"-1", 3}};
    for (const auto &[stored, level] : cases) {
        SCOPED_TRACE(stored);
        host.project_settings().set_setting("kestro/serialization/float_compression", String(stored).to_int());
        // Needed after each change, because the getter reads the stored copy and not the project
        // settings.
        KestroProjectSettings::load_settings();
        EXPECT_EQ(KestroProjectSettings::get_float_compression(), level);
    }
}

// Each level adds the next lower bit to a five-bit mask that starts at 16: level 1 is 16, level 2
// is 16 + 8 = 24, level 3 is 28, level 4 is 30 and level 5 is 31. Level 0 clears the mask, and
// values outside 0 to 5 give 28, the mask of the default level 3.
TEST_F(ProjectSettingsTest, LogLevelMasks)
{
    const std::pair<int, int> cases[] = {{0, 0}, {1, 16}, {2, 24}, {3, 28}, {4, 30}, {5, 31}, {6, 28}, {-1, 28}};
    for (const auto &[level, mask] : cases) {
        SCOPED_TRACE(level);
        host.project_settings().set_setting("kestro/debug/log_level", level);
        KestroProjectSettings::load_settings();
        EXPECT_EQ(KestroProjectSettings::get_sdk_log_mask(), mask);
    }
}

TEST_F(ProjectSettingsTest, OddValuesGiveTheEngineConversionsOrAClearError)
{
    // Wrong types are converted as the engine converts variants; values outside an enumeration are
    // kept as read; a rate or cell size that later divisions cannot take falls back with an error.
    boot("[kestro]\n"
         "connection/app_id=42\n"
         "connection/mode=\"1\"\n"
         "simulation/process_mode=7\n"
         "simulation/mode=2.9\n"
         "debug/log_level=\"verbose\"\n"
         "simulation/input_rate=0\n"
         "interest_management/area_of_interest_cell_size=-3\n"
         "serialization/scene_load_mode=true\n");
    EXPECT_EQ(KestroProjectSettings::get_app_id(), "42");
    EXPECT_EQ(KestroProjectSettings::get_connection_mode(), 1);
    EXPECT_EQ(KestroProjectSettings::get_process_mode(), 7);
    // The fraction is cut off, not rounded: 2.9 gives 2, which is also outside the two listed
    // modes and is kept.
    EXPECT_EQ(KestroProjectSettings::get_simulation_mode(), 2);
    // Text without digits converts to 0, which is the level None and not the default 3.
    EXPECT_EQ(KestroProjectSettings::get_log_level(), 0);
    EXPECT_EQ(KestroProjectSettings::get_scene_load_mode(), 1);
    EXPECT_EQ(KestroProjectSettings::get_input_rate(), 60);
    EXPECT_FLOAT_EQ(KestroProjectSettings::get_cell_size(), 50.0f);
    // Only the rate and the cell size report an error; the conversions above are silent. The order
    // is that of reading, the rate first.
    ASSERT_EQ(kestro_standin::errors().size(), 2u);
    EXPECT_NE(kestro_standin::errors()[0].error.find("kestro/simulation/input_rate"), std::string::npos);
    EXPECT_NE(kestro_standin::errors()[1].error.find("area_of_interest_cell_size"), std::string::npos);
}

TEST_F(ProjectSettingsTest, EmptyTooltipAddsNoEntryAndLaterTextReplaces)
{
    boot("");
    const size_t before = KestroProjectSettings::get_tooltips().size();
    KestroProjectSettings::add_setting("kestro/test/no_tip", 1, 2, 0, "", "");
    EXPECT_EQ(KestroProjectSettings::get_tooltips().size(), before);
    // The setting itself is registered even though its tooltip was left out.
    EXPECT_TRUE(host.project_settings().has_setting("kestro/test/no_tip"));
    KestroProjectSettings::add_setting("kestro/test/tip", 1, 2, 0, "", "first");
    KestroProjectSettings::add_setting("kestro/test/tip", 1, 2, 0, "", String::utf8("second \xe2\x80\x94"));
    // Tooltips are held as UTF-8 bytes, so the dash is compared as its three bytes.
    EXPECT_EQ(KestroProjectSettings::get_tooltips().at("kestro/test/tip"), "second \xe2\x80\x94");

    const std::string &app_id_tip = KestroProjectSettings::get_tooltips().at("kestro/connection/app_id");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check. The link target that follows is not compared.
    EXPECT_EQ(app_id_tip.rfind("The Tarvex App ID for the Kestro application, taken from your [url=", 0), 0u);
    EXPECT_NE(app_id_tip.find("]Tarvex Dashboard[/url]. Required to connect to Tarvex Cloud."), std::string::npos);
    EXPECT_EQ(KestroProjectSettings::get_tooltips().at("kestro/debug/log_level"),
              "Verbosity of Kestro SDK log output forwarded to the Godot console. Each level includes the ones above it.");
    EXPECT_NE(KestroProjectSettings::get_tooltips().at("kestro/connection/app_version").find("get a \"Game not found\" error."),
              std::string::npos);
}
} // namespace
