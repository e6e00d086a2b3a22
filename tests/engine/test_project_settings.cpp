// The engine's project settings: values, revert targets, editor records and the project file.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/project_settings.hpp>

using namespace godot;

namespace
{
using ProjectSettingsStandIn = standin_test::StandIn;

// The fallback passed to get_setting is returned only while the setting is missing, and it is not
// stored: after asking with 7, a plain read still gives null.
TEST_F(ProjectSettingsStandIn, ValuesDefaultsAndRemoval)
{
    ProjectSettings *settings = ProjectSettings::get_singleton();
    // The singleton and the fixture's host must be one object, or values set through one would be
    // missed through the other.
    ASSERT_EQ(settings, &host.project_settings());
    EXPECT_FALSE(settings->has_setting("a/b"));
    EXPECT_EQ(int64_t(settings->get_setting("a/b", 7)), 7);
    EXPECT_EQ(settings->get_setting("a/b").get_type(), Variant::NIL);
    settings->set_setting("a/b", 3);
    EXPECT_TRUE(settings->has_setting("a/b"));
    EXPECT_EQ(int64_t(settings->get_setting("a/b", 7)), 3);
    settings->set_setting("a/b", Variant()); // null removes, as in the engine
    EXPECT_FALSE(settings->has_setting("a/b"));
    EXPECT_TRUE(kestro_standin::errors().empty());
}

// Initial value, basic flag and property info are kept on the record of an existing setting.
// Before x/y has a value, the three calls for it are refused with one error each, and the info
// without a name makes the fourth.
TEST_F(ProjectSettingsStandIn, EditorRecordsNeedAnExistingSetting)
{
    ProjectSettings *settings = ProjectSettings::get_singleton();
    settings->set_initial_value("x/y", 1);
    settings->set_as_basic("x/y", true);
    Dictionary info;
    info["name"] = "x/y";
    info["type"] = 2;
    settings->add_property_info(info);
    Dictionary nameless;
    nameless["type"] = 2;
    settings->add_property_info(nameless);
    ASSERT_EQ(kestro_standin::errors().size(), 4u);
    EXPECT_EQ(kestro_standin::errors()[0].message, "Request for nonexistent project setting: 'x/y'.");
    EXPECT_EQ(kestro_standin::errors()[3].error, "Condition \"!p_hint.has(\"name\")\" is true.");

    // The value comes first, since it creates the record the other three calls write to. Value 5
    // and initial 1 differ, so a mix-up between the two fields would show.
    settings->set_setting("x/y", 5);
    settings->set_initial_value("x/y", 1);
    settings->set_as_basic("x/y", true);
    settings->add_property_info(info);
    const ProjectSettings::Record *record = settings->find("x/y");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(int64_t(record->value), 5);
    EXPECT_EQ(int64_t(record->initial), 1);
    EXPECT_TRUE(record->basic);
    EXPECT_EQ(record->property_info, info);
}

// A key is stored under its section and a slash; config_version stands before any section and gets
// no prefix.
TEST_F(ProjectSettingsStandIn, ProjectFileValuesAndRefusedLines)
{
    const int refused = host.project_settings().load_project_text(String::utf8(
        "; comment\n"
        "config_version=5\n"
        "\n"
        "[application]\n"
        "config/name=\"Demo \\\"quoted\\\" \xc3\xa9\"\n"
        "[kestro]\n"
        "simulation/input_rate=30\n"
        "interest_management/area_of_interest_cell_size=12.5\n"
        "debug/flag=true\n"
        "broken line\n"
        "bad/value=Vector2(1, 2)\n"
        "[unterminated\n"
        "after=1\r\n"));
    // The refused lines are the one without an equals sign, the Vector2 value and the section
    // header with no closing bracket. Each is counted and reported once, and loading goes on after
    // it.
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(kestro_standin::errors().size(), 3u);
    const ProjectSettings &settings = host.project_settings();
    EXPECT_EQ(int64_t(settings.get_setting("config_version")), 5);
    EXPECT_EQ(String(settings.get_setting("application/config/name")), String::utf8("Demo \"quoted\" \xc3\xa9"));
    // The literal's form picks the type: 30 becomes INT, 12.5 becomes FLOAT and true becomes BOOL.
    const Variant rate = settings.get_setting("kestro/simulation/input_rate");
    EXPECT_EQ(rate.get_type(), Variant::INT);
    EXPECT_EQ(int64_t(rate), 30);
    EXPECT_EQ(settings.get_setting("kestro/interest_management/area_of_interest_cell_size").get_type(), Variant::FLOAT);
    EXPECT_EQ(settings.get_setting("kestro/debug/flag").get_type(), Variant::BOOL);
    EXPECT_FALSE(settings.has_setting("kestro/bad/value"));
    // This line ends in CR LF, so the carriage return must not spoil the number.
    EXPECT_EQ(int64_t(settings.get_setting("kestro/after")), 1); // a bad section header keeps the last good one
}
} // namespace
