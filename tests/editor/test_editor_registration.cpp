// The editor level: the editor tooling's six classes registered after the runtime's, in order, all
// internal but the exporter, and the plug-in handed to the editor; a game registers none of them.
#include "src/editor/kestro_editor_registration.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/editor_plugin_registration.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace godot;

namespace
{
// The order is part of the check: the list is compared element by element with the last six
// registered classes. A further editor class goes here at its registration position, and the
// literal 6 in the slice below has to grow with it.
const std::vector<std::string> kEditorClasses = {"KestroReplicationEditor", "KestroNetworkDebugger",
                                                 "KestroNetworkInspector",  "KestroSettingsTooltips",
                                                 "KestroSchemaExporter",    "KestroEditorPlugin"};

std::vector<std::string> names(const std::vector<StringName> &p_names)
{
    std::vector<std::string> out;
    for (const StringName &name : p_names) {
        out.push_back(name.str().utf8().get_data());
    }
    return out;
}

TEST(EditorRegistration, TheEditorRegistersTheSixClassesAfterTheRuntimesAndThePlugin)
{
    ASSERT_TRUE(kestro_editor_level_linked());
    // Options{true} is what sets this host apart from the default one in the game test; with it
    // the editor level is registered as well.
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    const std::vector<std::string> all = names(ClassDB::get_extension_classes());
    // 16 runtime classes plus these six make 22. This has to be an ASSERT, because stepping back
    // six from the end of a shorter vector would be undefined.
    ASSERT_EQ(all.size(), 16u + kEditorClasses.size());
    EXPECT_EQ(std::vector<std::string>(all.end() - 6, all.end()), kEditorClasses);
    for (const std::string &name : kEditorClasses) {
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(StringName(name.c_str()));
        // Stops the test here, since the lines below dereference info.
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->level, GDEXTENSION_INITIALIZATION_EDITOR) << name;
        EXPECT_EQ(info->is_exposed, name == "KestroSchemaExporter") << name;
    }
    EXPECT_EQ(names(EditorPlugins::_standin_plugin_classes()), std::vector<std::string>{"KestroEditorPlugin"});
    EXPECT_TRUE(kestro_standin::errors().empty());
    host.stop();
    // Stopping the host must also withdraw the plug-in, not just unregister the classes.
    EXPECT_TRUE(EditorPlugins::_standin_plugin_classes().empty());
}

TEST(EditorRegistration, AGameRegistersNoEditorClass)
{
    kestro_standin::Host host;
    ASSERT_TRUE(host.load(&kestro_init));
    host.start();
    const std::vector<std::string> all = names(ClassDB::get_extension_classes());
    // The same 16 as in the editor test, so the runtime count does not depend on the level
    // reached.
    EXPECT_EQ(all.size(), 16u);
    for (const std::string &name : kEditorClasses) {
        EXPECT_EQ(ClassDB::get_class_info(StringName(name.c_str())), nullptr) << name;
    }
    EXPECT_TRUE(EditorPlugins::_standin_plugin_classes().empty());
    host.stop();
}
} // namespace
