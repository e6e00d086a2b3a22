// The exporter's deliveries against a stub schema compiler: a real program at the path the
// exporter computes, which records its arguments, copies the JSON it is given, prints on both
// streams and exits with a chosen code.
#include "src/editor/kestro_schema_exporter.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/folders.hpp>
#include <kestro_standin/host.hpp>

#include "src/kestro_replicator.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/resource_loader.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace godot;
namespace fs = std::filesystem;

namespace
{
// Every test gets a fresh project folder and user folder under one temporary base. A test places
// the stub at tool, calls the exporter, and then judges it by what is left on disk (args,
// copy.json, the user folder) and by the captured console and error lines.
class SchemaExporter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // console_has and error_has search everything captured so far, so lines from earlier work
        // have to go first.
        kestro_standin::clear_capture();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kestro_exporter_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        res = base + "/project";
        user = base + "/user";
        fs::create_directories(res);
        fs::create_directories(user);
        kestro_standin::set_project_folders(res, user);
        // This must equal the path that _find_cli_path computes, or no test would reach the stub;
        // ResultsAndOutput compares the two.
        tool = res + "/addons/kestro/tools/schema-compiler/KestroSchemaCompiler";
        setting("");
    }
    void TearDown() override
    {
        // The error_code overload reports through its argument instead of throwing, so a folder
        // that a test has already removed cannot break the teardown.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    void setting(const char *p_value)
    {
        ProjectSettings::get_singleton()->set_setting("kestro/schema/dll_output_path", p_value);
    }
    // A stub that prints two lines (and an empty one) on standard output and one on standard error.
    void stub(int p_exit_code, bool p_executable = true)
    {
        fs::create_directories(fs::path(tool).parent_path());
        // Opening truncates the file, so a second stub() call in one test replaces the first
        // program.
        std::ofstream out(tool);
        // The shell's printf repeats its format for each argument, which gives args one line per
        // argument. The JSON must be copied while the stub runs, because the exporter deletes the
        // temporary file before it returns.
        out << "#!/bin/sh\n"
            << "printf '%s\\n' \"$@\" > '" << base << "/args'\n"
            << "cp \"$1\" '" << base << "/copy.json'\n"
            << "printf 'compiled one\\n\\ncompiled two\\n'\n"
            << "printf 'a warning\\n' >&2\n"
            << "exit " << p_exit_code << "\n";
        out.close();
        // Without the execute bit the file exists but cannot be started, a different failure from
        // a missing tool.
        fs::permissions(tool, p_executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    // If the stub never ran, the file is absent, the stream fails at once and the result is empty.
    // Callers therefore check the size before they index.
    std::vector<std::string> recorded_arguments() const
    {
        std::ifstream in(base + "/args");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Binary mode keeps the bytes exact for whole-document comparisons; a file that cannot be
    // opened reads as an empty string.
    static std::string read(const std::string &p_path)
    {
        std::ifstream in(p_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // is_empty throws when the folder does not exist, so this cannot be called once a test has
    // removed user.
    bool user_folder_empty() const { return fs::is_empty(user); }
    // Compares whole lines, prefix included, which is how ResultsAndOutput can ask for a line that
    // is nothing but the prefix.
    static bool console_has(const std::string &p_line)
    {
        for (const std::string &line : kestro_standin::console()) {
            if (line == p_line) {
                return true;
            }
        }
        return false;
    }
    // Searches for a fragment in both the error and the message of a report, so callers need not
    // know which of them carries the text.
    static bool error_has(const std::string &p_text)
    {
        for (const kestro_standin::ErrorReport &report : kestro_standin::errors()) {
            if (report.error.find(p_text) != std::string::npos || report.message.find(p_text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // One object with a field and one with none. Expected documents are built from the first
    // alone, so passing both also checks that the exporter drops an object without fields.
    static std::vector<KestroSchema::ObjectInfo> objects()
    {
        KestroSchema::ObjectInfo info;
        info.name = "CrateBox";
        info.scene_path = "res://crate_box.tscn";
        info.hash = info.scene_path.hash();
        info.fields.push_back({"position", "vec2<float32>", 0});
        info.words = 2;
        KestroSchema::ObjectInfo empty;
        empty.name = "Nothing";
        return {info, empty};
    }

    // As a member the host exists before SetUp runs and is destroyed after TearDown, so both can
    // use the singletons.
    kestro_standin::Host host;
    std::string base, res, user, tool;
};

TEST_F(SchemaExporter, CommandLinesPerModeAndOutputSetting)
{
    struct Case {
        int mode;
        // Stored as the project setting. Mode 1 takes its folder from dir instead, as the
        // "../ignored" row shows.
        const char *setting;
        const char *dir;
        bool confirmed;
        std::vector<std::string> tail; // the arguments after the JSON path, "@" standing for base
    };
    // Relative settings start at the project folder and are normalised: "out/./lib/" gives
    // base/project/out/lib, and "../native" climbs out to base/native and so needs confirmed. Mode
    // 5 behaves as mode 0. In mode 1 the folder "@/gen" lies outside the project and still passes
    // unconfirmed.
    const std::vector<Case> cases = {
        {0, "", "", false, {"--output-dir", "@/project"}},
        {5, "", "", false, {"--output-dir", "@/project"}},
        {0, "res://lib", "", false, {"--output-dir", "@/project/lib"}},
        {0, "out/./lib/", "", false, {"--output-dir", "@/project/out/lib"}},
        {0, "../native", "", true, {"--output-dir", "@/native"}},
        {0, "user://out", "", true, {"--output-dir", "@/user/out"}},
        {0, "@/elsewhere", "", true, {"--output-dir", "@/elsewhere"}},
        {1, "../ignored", "@/gen", false, {"--output-dir", "@/gen", "--source-only"}},
        {1, "", "res://gen", false, {"--output-dir", "@/project/gen", "--source-only"}},
    };
    stub(0);
    // Replaces a leading "@" only, so "@/gen" becomes base + "/gen". It is needed because base is
    // not known until the test runs.
    const auto expand = [&](std::string p_text) {
        if (!p_text.empty() && p_text[0] == '@') {
            p_text = base + p_text.substr(1);
        }
        return p_text;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " setting " + c.setting);
        // Without this, a case whose stub did not start would be checked against the previous
        // case's arguments.
        fs::remove(base + "/args");
        setting(expand(c.setting).c_str());
        const Error result = KestroSchemaExporter::export_objects(c.mode, String::utf8(expand(c.dir).c_str()), objects(), c.confirmed);
        EXPECT_EQ(result, OK);
        const std::vector<std::string> args = recorded_arguments();
        // The extra argument is the JSON path in front of the tail. A mismatch stops the test
        // here, before the loop could index past the end.
        ASSERT_EQ(args.size(), c.tail.size() + 1);
        EXPECT_TRUE(std::regex_match(args[0], std::regex(user + "/kestro_schema_[0-9a-f]{32}\\.g\\.json")));
        for (size_t i = 0; i < c.tail.size(); ++i) {
            EXPECT_EQ(args[i + 1], expand(c.tail[i]));
        }
        // The compiler was given the document; the temporary file is gone.
        EXPECT_EQ(read(base + "/copy.json"),
                  std::string(KestroSchema::document_text(KestroSchema::build_document({objects()[0]})).utf8().get_data()));
        EXPECT_TRUE(user_folder_empty());
    }
}

// The confirmation argument is left out, so its default applies. The refusal must come with no run
// of the tool and no temporary file left behind.
TEST_F(SchemaExporter, FoldersOutsideTheProjectNeedConfirmation)
{
    stub(0);
    // The last value starts inside the project and climbs out again: base/project/lib/../../x is
    // base/x. A check of the text's beginning alone would let it through.
    for (const char *value : {"../native", "user://out", "/tmp", "lib/../../x"}) {
        SCOPED_TRACE(value);
        // Each value has to raise its own error, so the previous one's report is dropped.
        kestro_standin::clear_capture();
        setting(value);
        EXPECT_EQ(KestroSchemaExporter::export_objects(0, "", objects()), ERR_UNAUTHORIZED);
        EXPECT_TRUE(error_has("lies outside the project"));
        EXPECT_FALSE(fs::exists(base + "/args"));
        EXPECT_TRUE(user_folder_empty());
    }
}

TEST_F(SchemaExporter, ResultsAndOutput)
{
    // A non-zero exit code becomes ERR_COMPILATION_FAILED, with the number itself kept in the
    // error text.
    stub(3);
    EXPECT_EQ(KestroSchemaExporter::export_objects(0, "", objects()), ERR_COMPILATION_FAILED);
    EXPECT_TRUE(error_has("[Kestro Godot] CLI tool failed with exit code 3"));
    for (const char *line : {"[Kestro Godot] compiled one", "[Kestro Godot] compiled two", "[Kestro Godot] a warning"}) {
        EXPECT_TRUE(console_has(line)) << line;
    }
    // The stub's empty output line must not be echoed as a bare prefix.
    EXPECT_FALSE(console_has("[Kestro Godot] "));
    EXPECT_TRUE(console_has("[Kestro Godot]   CrateBox (2 words, 1 fields)"));
    // Two objects went in, but the one without fields is not counted.
    EXPECT_TRUE(console_has("[Kestro Godot] Schema: 1 objects, 0 structs, 0 interfaces"));
    EXPECT_TRUE(user_folder_empty());

    stub(0, false); // present but cannot be started
    EXPECT_EQ(KestroSchemaExporter::export_objects(1, "res://gen", objects()), ERR_COMPILATION_FAILED);
    EXPECT_TRUE(user_folder_empty());

    fs::remove(tool);
    kestro_standin::clear_capture();
    EXPECT_TRUE(KestroSchemaExporter::_find_cli_path().is_empty());
    for (int mode : {0, 1}) {
        EXPECT_EQ(KestroSchemaExporter::export_objects(mode, "res://gen", objects()), ERR_FILE_NOT_FOUND);
        EXPECT_TRUE(error_has("[Kestro Godot] CLI tool not found. Build the KestroSchemaCompiler first."));
        EXPECT_TRUE(user_folder_empty());
    }

    stub(0);
    EXPECT_EQ(KestroSchemaExporter::_find_cli_path(), String::utf8(tool.c_str()));
    // The stub that exited with 3 left its arguments here; they must go so that the last check
    // speaks for this run alone.
    fs::remove(base + "/args");
    fs::remove_all(user); // no place for the temporary file
    EXPECT_EQ(KestroSchemaExporter::export_objects(0, "", objects()), ERR_FILE_CANT_WRITE);
    EXPECT_TRUE(error_has("[Kestro Godot] Failed to open temp file: user://kestro_schema_"));
    EXPECT_FALSE(fs::exists(base + "/args"));
}

TEST_F(SchemaExporter, JsonModeWritesTheFixedFileAndRunsNothing)
{
    // A stub that could run is in place, so a missing args file shows that mode 2 did not start
    // it.
    stub(0);
    const std::string target = res + "/KestroCustomPlugin.Generated.g.json";
    { std::ofstream(target) << "old"; }
    EXPECT_EQ(KestroSchemaExporter::export_objects(2, "res://", objects()), OK);
    EXPECT_EQ(read(target),
              std::string(KestroSchema::document_text(KestroSchema::build_document({objects()[0]})).utf8().get_data()));
    EXPECT_TRUE(console_has("[Kestro Godot] Exported JSON: res://KestroCustomPlugin.Generated.g.json"));
    EXPECT_FALSE(fs::exists(base + "/args"));
    // A missing target folder is not created; the write fails and the message names the full path.
    EXPECT_EQ(KestroSchemaExporter::export_objects(2, "res://missing/folder", objects()), ERR_FILE_CANT_WRITE);
    EXPECT_TRUE(error_has("[Kestro Godot] Failed to write: res://missing/folder/KestroCustomPlugin.Generated.g.json"));
}
// Scenes under res:// found by case-sensitive extension, .godot skipped, a replicator counted only
// as a direct child of the scene root.
TEST_F(SchemaExporter, DiscoveryAndExport)
{
    ClassDB::register_class<KestroReplicationConfig>();
    ClassDB::register_class<KestroReplicator>();
    // Makes both halves of a scene: an empty file for the folder scan to find and a PackedScene
    // for the loader to return. Depth 0 puts the replicator directly under the root, 1 puts one
    // node between them, and -1 leaves it out.
    const auto place = [&](const std::string &p_file, int p_depth) {
        fs::create_directories(fs::path(res + "/" + p_file).parent_path());
        std::ofstream(res + "/" + p_file) << "";
        Ref<PackedScene> scene;
        scene.instantiate();
        // The builder runs after place has returned, so it captures the depth by value.
        scene->_standin_set_builder([p_depth]() -> Node * {
            Node2D *root = memnew(Node2D);
            Node *parent = root;
            for (int i = 0; i < p_depth; ++i) {
                Node *middle = memnew(Node);
                parent->add_child(middle);
                parent = middle;
            }
            if (p_depth >= 0) {
                KestroReplicator *replicator = memnew(KestroReplicator);
                replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
                parent->add_child(replicator);
            }
            return root;
        });
        ResourceLoader::get_singleton()->_standin_place(String::utf8(("res://" + p_file).c_str()), scene);
    };
    place("levels/crate_box.tscn", 0);
    place("addons/pack/enemy_ship.scn", 0);
    // This scene and the next would count but for one thing each: the skipped folder here, the
    // upper-case extension there.
    place(".godot/hidden.tscn", 0);
    place("UPPER.TSCN", 0);
    place("deep.tscn", 1);
    place("plain.tscn", -1);
    // A file with no resource behind it: loading gives no scene, and the export must carry on and
    // still return OK.
    std::ofstream(res + "/broken.tscn") << "";

    const size_t objects_before = kestro_standin::live_object_count();
    EXPECT_EQ(KestroSchemaExporter::export_schema(2, "res://"), OK);
    EXPECT_EQ(kestro_standin::live_object_count(), objects_before); // every instance freed
    EXPECT_TRUE(console_has("[Kestro Godot] Found 2 scenes with KestroReplicator"));
    EXPECT_TRUE(console_has("[Kestro Godot]   CrateBox (4 words, 3 fields)"));
    EXPECT_TRUE(console_has("[Kestro Godot]   EnemyShip (4 words, 3 fields)"));
    EXPECT_TRUE(console_has("[Kestro Godot] Schema: 2 objects, 0 structs, 1 interfaces"));
    const std::string text = read(res + "/KestroCustomPlugin.Generated.g.json");
    for (const char *name : {"\"name\": \"CrateBoxObj\"", "\"name\": \"EnemyShipObj\""}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    // Object names come from file names, crate_box giving CrateBoxObj, so the skipped hidden.tscn
    // would have shown up as "Hidden".
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
}
} // namespace
