// The plug-in's tools beside the dock: the debugger plug-in, the tooltips, the three schema entries
// of the Tools menu with their one folder dialog, and the confirmation before the compiler runs.
#include "src/editor/kestro_editor_plugin.h"
#include "src/editor/kestro_network_debugger.h"
#include "src/editor/kestro_network_inspector.h"
#include "src/editor/kestro_replication_editor.h"
#include "src/editor/kestro_settings_tooltips.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_reset_info.h"

#include <kestro_standin/folders.hpp>
#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace godot;
namespace fs = std::filesystem;

namespace
{
// The string is copied out before the temporary UTF-8 buffer dies at the end of the statement.
std::string text(const String &p_text) { return p_text.utf8().get_data(); }

// Compares whole lines, so an expected message must match exactly, including its prefix.
bool console_has(const std::string &p_line)
{
    for (const std::string &line : kestro_standin::console()) {
        if (line == p_line) {
            return true;
        }
    }
    return false;
}

// Looks for a fragment in both text fields of each report, so a test need not know which of them
// carries the message.
bool error_has(const std::string &p_text)
{
    for (const kestro_standin::ErrorReport &report : kestro_standin::errors()) {
        if (report.message.find(p_text) != std::string::npos || report.error.find(p_text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Fixture that gives each test its own temporary project on disk, because the exports and the
// compile step touch real files. The project is a subfolder, which leaves room beside it for the
// user folder, the marker written by the stub and an output folder outside the project.
class PluginTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kestro_plugin_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        res = folder + "/project";
        fs::create_directories(res + "/out");
        fs::create_directories(folder + "/user");
        kestro_standin::set_project_folders(res, folder + "/user");
        // Set explicitly because the compile test writes other values to the same key.
        ProjectSettings::get_singleton()->set_setting("kestro/schema/dll_output_path", "");
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroStateResetInfo>();
        ClassDB::register_class<KestroReplicator>();
        ClassDB::register_internal_class<KestroReplicationEditor>();
        ClassDB::register_internal_class<KestroNetworkDebugger>();
        ClassDB::register_internal_class<KestroNetworkInspector>();
        ClassDB::register_internal_class<KestroSettingsTooltips>();
        ClassDB::register_internal_class<KestroEditorPlugin>();
        tree = memnew(SceneTree);
        tree->initialize();
        base = memnew(Control);
        tree->get_root()->add_child(base);
        // The folder dialog is expected to become a child of this control, so it is in place
        // before a menu entry can be invoked.
        EditorInterface::get_singleton()->_standin_set_base_control(base);
        plugin = memnew(KestroEditorPlugin);
        tree->get_root()->add_child(plugin);
    }
    void TearDown() override
    {
        // The base control is freed with the tree, so the editor interface must let go of it first
        // or it would keep a dangling pointer.
        EditorInterface::get_singleton()->_standin_set_base_control(nullptr);
        tree->finalize();
        memdelete(tree);
        // With an error code, a failed clean-up does not throw out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A stand-in for the user's schema compiler that notes that it ran.
    void stub()
    {
        // This is the place where the plug-in looks for the compiler, and the confirmation test
        // also expects this exact path in the question.
        tool = res + "/addons/kestro/tools/schema-compiler/KestroSchemaCompiler";
        fs::create_directories(fs::path(tool).parent_path());
        std::ofstream out(tool);
        // The script writes its arguments, one per line, to a marker file beside the project. The
        // redirection creates the file even if there are no arguments, so its existence alone
        // shows that the script ran.
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << folder << "/ran'\n";
        // Closing flushes the script, and Linux refuses to execute a file that is still open for
        // writing.
        out.close();
        // A file made by a stream has no execute permission, so it is added here.
        fs::permissions(tool, fs::perms::owner_all);
    }
    // The marker is not deleted during a test, so once this is true it stays true.
    bool ran() const { return fs::exists(folder + "/ran"); }

    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    std::string folder, res, tool;
    SceneTree *tree = nullptr;
    Control *base = nullptr;
    KestroEditorPlugin *plugin = nullptr;
};

TEST_F(PluginTools, EnteringInstallsEveryToolAndLeavingRemovesThemAll)
{
    const std::vector<String> menu = plugin->_standin_tool_menu();
    // A fatal check, because the next lines index the list.
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(text(menu[0]), "Kestro Schema - Compile DLL");
    EXPECT_EQ(text(menu[1]), "Kestro Schema - Export as C#");
    EXPECT_EQ(text(menu[2]), "Kestro Schema - Export as JSON");
    EXPECT_EQ(plugin->_standin_debugger_plugins(), 1u);
    ASSERT_NE(plugin->get_debugger(), nullptr);
    EXPECT_NE(plugin->get_tooltips(), nullptr);
    EXPECT_EQ(plugin->_standin_docks().size(), 1u);

    // A game started now gets its tab from the installed debugger.
    Ref<EditorDebuggerSession> session = EditorDebuggerSession::_standin_open(1);
    EXPECT_EQ(session->_standin_tabs().size(), 1u);

    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Export as JSON"));
    // The id is kept instead of the pointer, since the dialog is to be freed and an id can still
    // be looked up afterwards.
    const uint64_t dialog = plugin->get_file_dialog()->get_instance_id();
    tree->get_root()->remove_child(plugin);
    EXPECT_TRUE(plugin->_standin_tool_menu().empty());
    EXPECT_EQ(plugin->_standin_debugger_plugins(), 0u);
    EXPECT_TRUE(plugin->_standin_docks().empty());
    EXPECT_EQ(plugin->get_debugger(), nullptr);
    EXPECT_EQ(plugin->get_tooltips(), nullptr);
    EXPECT_EQ(plugin->get_file_dialog(), nullptr);
    // The getter is already null at this point. The step lets a deferred deletion happen before
    // the object itself is checked.
    tree->step(0.0);
    EXPECT_EQ(ObjectDB::get_instance(dialog), nullptr);
    // A game started after the plug-in left gets nothing from it.
    Ref<EditorDebuggerSession> later = EditorDebuggerSession::_standin_open(2);
    // Session 1 got a tab while the plug-in was installed, so an empty list here shows that the
    // debugger is really detached.
    EXPECT_TRUE(later->_standin_tabs().empty());
    tree->get_root()->add_child(plugin);
    EXPECT_EQ(plugin->_standin_tool_menu().size(), 3u);
}

TEST_F(PluginTools, OneFolderDialogServesBothExportsWithTheLastTitle)
{
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Export as JSON"));
    FileDialog *dialog = plugin->get_file_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->is_visible());
    EXPECT_EQ(text(dialog->get_title()), "Export Kestro Schema as JSON");
    EXPECT_EQ(dialog->get_file_mode(), FileDialog::FILE_MODE_OPEN_DIR);
    EXPECT_EQ(text(dialog->get_current_dir()), "res://");
    EXPECT_EQ(dialog->get_parent(), base);
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Export as C#"));
    EXPECT_EQ(plugin->get_file_dialog(), dialog);
    // A second dialog under the base control would show up here even if the getter still returned
    // the first.
    EXPECT_EQ(base->get_child_count(), 1);
    EXPECT_EQ(text(dialog->get_title()), "Export Kestro Schema as C#");
    // Reopening must not connect the signal again, or one chosen folder would start more than one
    // export.
    EXPECT_EQ(dialog->get_signal_connection_list("dir_selected").size(), 1);

    // Chosen now, the folder goes to the compiler's source mode: with no compiler there, nothing
    // is written and no success is printed.
    dialog->_standin_choose_dir("res://out");
    EXPECT_TRUE(error_has("CLI tool not found"));
    // The dialog was first opened for JSON and then for C#. A JSON file here would mean that the
    // earlier choice was still in force.
    EXPECT_FALSE(fs::exists(res + "/out/KestroCustomPlugin.Generated.g.json"));
    EXPECT_FALSE(console_has("[Kestro Godot] Export complete: res://out"));

    // The same dialog and folder now succeed with no compiler installed, so the JSON export does
    // not depend on one.
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Export as JSON"));
    dialog->_standin_choose_dir("res://out");
    EXPECT_TRUE(fs::exists(res + "/out/KestroCustomPlugin.Generated.g.json"));
    EXPECT_TRUE(console_has("[Kestro Godot] Export complete: res://out"));
}

TEST_F(PluginTools, CancellingTheFolderDialogExportsNothing)
{
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Export as JSON"));
    // Cleared after the dialog is open, so the empty console below speaks only for the cancelling.
    kestro_standin::clear_capture();
    plugin->get_file_dialog()->_standin_cancel();
    EXPECT_FALSE(plugin->get_file_dialog()->is_visible());
    EXPECT_TRUE(kestro_standin::console().empty());
    // SetUp creates this folder empty, so any entry in it would come from the export.
    EXPECT_TRUE(fs::is_empty(res + "/out"));
}

TEST_F(PluginTools, CompilingAsksFirstShowingTheProgramAndTheFolder)
{
    stub();
    // The relative path is resolved against the project folder: "../native" from folder/project
    // gives folder/native, which is the form the question must show. It lies outside the project,
    // so the question must say so.
    ProjectSettings::get_singleton()->set_setting("kestro/schema/dll_output_path", "../native");
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Compile DLL"));
    ConfirmationDialog *ask = plugin->get_compile_dialog();
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(ask->is_visible());
    const std::string question = text(ask->get_text());
    EXPECT_NE(question.find("Program: " + tool), std::string::npos) << question;
    EXPECT_NE(question.find("Output folder: " + folder + "/native"), std::string::npos) << question;
    EXPECT_NE(question.find("outside the project"), std::string::npos) << question;
    // Checked before any answer and again after cancelling, so neither asking nor declining may
    // start the program.
    EXPECT_FALSE(ran());
    ask->_standin_cancel();
    EXPECT_FALSE(ran());
    EXPECT_FALSE(console_has("[Kestro Godot] Compile complete."));

    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Compile DLL"));
    // The dialog is reused, which keeps the ask pointer valid for the rest of the test.
    EXPECT_EQ(plugin->get_compile_dialog(), ask);
    ask->_standin_confirm();
    // The marker is checked right after confirming, with no step of the tree between, so the run
    // has to finish within the confirmation.
    EXPECT_TRUE(ran());
    EXPECT_TRUE(console_has("[Kestro Godot] Compile complete."));

    // Inside the project the question says nothing about leaving it.
    ProjectSettings::get_singleton()->set_setting("kestro/schema/dll_output_path", "res://lib");
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Compile DLL"));
    // The reused dialog must have its text rebuilt on each request, or the remark from the first
    // path would remain.
    EXPECT_EQ(text(ask->get_text()).find("outside"), std::string::npos);
}

TEST_F(PluginTools, CompilingWithoutACompilerReportsItAndRunsNothing)
{
    // No stub is installed in this test, so the lookup fails before anything is asked: the
    // confirmation dialog is not even created, and an error is reported in its place.
    ASSERT_TRUE(plugin->_standin_invoke_tool_menu("Kestro Schema - Compile DLL"));
    EXPECT_EQ(plugin->get_compile_dialog(), nullptr);
    EXPECT_TRUE(error_has("CLI tool not found"));
    EXPECT_FALSE(console_has("[Kestro Godot] Compile complete."));
}
} // namespace
