// The editor tooling's scaling: the schema export per scene over 1000 fixture scenes against 100,
// a traffic report of 1000 objects with 500 rows selected against none, the dock's rebuild per row
// at 256 entries against 16, and undoing 100 dock actions against doing them.
#include "RatioReporter.h"

#include "src/editor/kestro_editor_plugin.h"
#include "src/editor/kestro_network_inspector.h"
#include "src/editor/kestro_replication_editor.h"
#include "src/editor/kestro_schema_exporter.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_reset_info.h"

#include <kestro_standin/folders.hpp>
#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/tree_item.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

using namespace godot;
namespace fs = std::filesystem;

namespace
{
    // Both objects are function-local statics, so the host is built on the first call and shared
    // by every later one. They are initialised in the order written: the classes are registered
    // after the host exists, and just once however often the benchmarks call this.
    kestro_standin::Host& host()
    {
        static kestro_standin::Host h{kestro_standin::Host::Options{true}};
        static bool const registered = [] {
            ClassDB::register_class<KestroReplicationConfig>();
            ClassDB::register_class<KestroStateResetInfo>();
            ClassDB::register_class<KestroReplicator>();
            ClassDB::register_internal_class<KestroReplicationEditor>();
            ClassDB::register_internal_class<KestroNetworkInspector>();
            return true;
        }();
        (void)registered;
        return h;
    }

    // A project of n replicated scenes in a temporary folder, each a 2D root with two properties.
    struct Project
    {
        // Holds both the project and the user folder, so the destructor has a single path to
        // remove.
        std::string folder;
        explicit Project(int64_t n)
        {
            // mkdtemp replaces the X's in place, so this has to be a writable array and not a
            // pointer to a literal.
            char pattern[] = "/tmp/kestro_bench_schema_XXXXXX";
            folder = mkdtemp(pattern);
            fs::create_directories(folder + "/project/scenes");
            fs::create_directories(folder + "/user");
            kestro_standin::set_project_folders(folder + "/project", folder + "/user");
            // Cleared before placing as well as in the destructor, because projects of different
            // sizes reuse the same paths: crate_0 is in both the 100 and the 1000 scene project.
            ResourceLoader::get_singleton()->_standin_clear();
            for (int64_t i = 0; i < n; ++i)
            {
                std::string const file = "scenes/crate_" + std::to_string(i) + ".tscn";
                // The temporary stream creates an empty file and closes it at the end of the
                // statement. The file only has to exist on disk; the scene's nodes come from the
                // factory below.
                std::ofstream(folder + "/project/" + file) << "";
                Ref<PackedScene> scene;
                scene.instantiate();
                // Captures nothing and builds new nodes and a new config on each call, so no two
                // instances share state.
                scene->_standin_set_factory([] {
                    Node2D* root = memnew(Node2D);
                    KestroReplicator* replicator = memnew(KestroReplicator);
                    Ref<KestroReplicationConfig> config;
                    config.instantiate();
                    config->add_property(NodePath(":modulate"));
                    config->add_property(NodePath(":visible"));
                    replicator->set_replication_config(config);
                    root->add_child(replicator);
                    return static_cast<Node*>(root);
                });
                ResourceLoader::get_singleton()->_standin_place(String::utf8(("res://" + file).c_str()), scene);
            }
        }
        ~Project()
        {
            ResourceLoader::get_singleton()->_standin_clear();
            // With an error code, a folder that can't be removed is ignored instead of throwing a
            // filesystem error out of the destructor.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    };

    void BM_ExportSchema(benchmark::State& state)
    {
        // Has to come before the project, whose constructor already uses the ResourceLoader
        // singleton.
        host();
        Project project(state.range(0));
        for (auto _ : state)
        {
            if (KestroSchemaExporter::export_schema(KestroSchemaExporter::MODE_JSON, "res://") != OK)
                state.SkipWithError("the export failed");
            // Runs after each export and within the timed loop, so its cost is part of both sizes'
            // results.
            kestro_standin::clear_capture();
        }
        // An item is one scene: 3 iterations over 1000 scenes count as 3000 items, which makes the
        // two sizes comparable per scene.
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    // Builds the positional array that update_stats takes. The values depend only on the index:
    // object 5 gets sync_root_id 1005, owner 2, auth false, sent_bps 15 and recv_bps 25.
    Array report(int p_objects)
    {
        Array objects;
        for (int i = 0; i < p_objects; ++i)
        {
            Dictionary d;
            d["sync_root_id"] = int64_t(1000 + i);
            d["path"] = String("/root/Main/Object") + String::num_int64(i);
            d["owner"] = 1 + i % 4;
            d["auth"] = i % 2 == 0;
            d["words"] = 24;
            d["sent_bps"] = 10.0 + i;
            d["recv_bps"] = 20.0 + i;
            objects.push_back(d);
        }
        Array a;
        a.push_back(1);
        a.push_back(true);
        a.push_back(30.0);
        // The count at index 3 must agree with the length of the object list that follows at index
        // 4.
        a.push_back(p_objects);
        a.push_back(objects);
        a.push_back(5);
        a.push_back(6);
        return a;
    }

    void BM_InspectorReport(benchmark::State& state)
    {
        host();
        KestroNetworkInspector* inspector = memnew(KestroNetworkInspector);
        // Built once and passed to every update, so the timed loop leaves out the cost of filling
        // 1000 dictionaries.
        Array const data = report(1000);
        // This first update is untimed and creates the rows; without it there would be nothing to
        // select below.
        inspector->update_stats(data);
        Tree* tree = inspector->get_object_tree();
        int64_t const selected = state.range(0);
        int64_t i = 0;
        // Selects the first rows up to the argument: with 500, the rows numbered 0 to 499, and
        // with 0 none.
        for (TreeItem* item : tree->_standin_rows())
            if (i++ < selected)
                tree->_standin_multi_select(item, 0, true);
        for (auto _ : state)
            inspector->update_stats(data);
        // An item is a whole report here, since both cases carry the same 1000 objects and differ
        // only in the selection.
        state.SetItemsProcessed(state.iterations());
        memdelete(inspector);
    }

    struct DockScene
    {
        SceneTree* tree = nullptr;
        Node2D* root = nullptr;
        KestroReplicator* replicator = nullptr;
        KestroEditorPlugin* plugin = nullptr;
        KestroReplicationEditor* dock = nullptr;
        Ref<KestroReplicationConfig> config;
        DockScene()
        {
            // Must run before the registrations and the memnew calls below.
            host();
            ClassDB::register_internal_class<KestroNetworkDebugger>();
            ClassDB::register_internal_class<KestroSettingsTooltips>();
            ClassDB::register_internal_class<KestroEditorPlugin>();
            tree = memnew(SceneTree);
            tree->initialize();
            root = memnew(Node2D);
            replicator = memnew(KestroReplicator);
            root->add_child(replicator);
            // The path is relative to the replicator, so it names the parent, the Node2D added
            // above.
            replicator->set_root_path(NodePath(".."));
            config.instantiate();
            replicator->set_replication_config(config);
            tree->get_root()->add_child(root);
            plugin = memnew(KestroEditorPlugin);
            tree->get_root()->add_child(plugin);
            // Selecting comes after the replicator has its config and the plugin is in the tree,
            // so the dock has something to edit when it is fetched.
            plugin->_standin_select(replicator);
            dock = plugin->get_dock();
        }
        ~DockScene()
        {
            // The nodes hang under the tree's root window and are not deleted one by one; the tree
            // is finalized before it is deleted.
            tree->finalize();
            memdelete(tree);
            kestro_standin::clear_capture();
        }
    };

    void BM_DockUpdateConfig(benchmark::State& state)
    {
        DockScene scene;
        for (int64_t i = 0; i < state.range(0); ++i)
            scene.config->add_property(NodePath(String(":p") + String::num_int64(i)));
        for (auto _ : state)
            scene.dock->_update_config();
        // Counts rows, so a rebuild of 256 entries is 256 items and the ratio compares the cost
        // per row.
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }

    // Doing 100 additions, then undoing them, timed apart.
    void BM_DockActions(benchmark::State& state)
    {
        // Argument 1 times the undoing, argument 0 the doing.
        bool const undo = state.range(0) == 1;
        DockScene scene;
        EditorUndoRedoManager* history = scene.plugin->get_undo_redo();
        for (auto _ : state)
        {
            // Untimed: both modes start every iteration from an empty history and an empty config,
            // otherwise actions and properties would pile up.
            state.PauseTiming();
            history->_standin_clear();
            while (scene.config->get_property_count() > 0)
                scene.config->remove_property(0);
            // The undo case needs 100 actions in the history before the clock starts, made through
            // the same edit field and button as the timed additions.
            if (undo)
                for (int i = 0; i < 100; ++i)
                {
                    scene.dock->get_path_edit()->set_text(String(":p") + String::num_int64(i));
                    scene.dock->get_add_button()->_standin_click();
                }
            state.ResumeTiming();
            for (int i = 0; i < 100; ++i)
            {
                if (undo)
                    history->_standin_undo();
                else
                {
                    // The names run from :p0 to :p99, so no addition repeats a path already in the
                    // config.
                    scene.dock->get_path_edit()->set_text(String(":p") + String::num_int64(i));
                    scene.dock->get_add_button()->_standin_click();
                }
            }
        }
        state.SetItemsProcessed(state.iterations() * 100);
    }
} // namespace

// The arguments are repeated as text in the name mapping in main, so changing one here means
// changing it there too.
BENCHMARK(BM_ExportSchema)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectorReport)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DockUpdateConfig)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DockActions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // Each ratio is the first run's throughput over the second's: the cost of the larger (or the
    // undo) case per item, relative to the smaller (or the do) case.
    KestroBench::RatioReporter reporter(
        [](std::string const& name) {
            // The slash or the exact match is needed because "BM_ExportSchema/1000" also begins
            // with "BM_ExportSchema/100". The 19 characters replaced are the whole prefix, and
            // whatever follows it in the name is kept.
            if (name.rfind("BM_ExportSchema/100/", 0) == 0 || name == "BM_ExportSchema/100")
                return std::string(name).replace(0, 19, "BM_ExportSchema/1000");
            if (name.rfind("BM_InspectorReport/0", 0) == 0)
                return std::string(name).replace(0, 20, "BM_InspectorReport/500");
            if (name.rfind("BM_DockUpdateConfig/16", 0) == 0)
                return std::string(name).replace(0, 22, "BM_DockUpdateConfig/256");
            if (name.rfind("BM_DockActions/0", 0) == 0)
                return std::string(name).replace(0, 16, "BM_DockActions/1");
            // An empty name means no partner, which is the answer for the larger and the undo
            // cases.
            return std::string();
        },
        "cost larger/smaller", 36);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
