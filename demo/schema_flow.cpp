#include "demo/schema_flow.h"

#include "src/editor/kestro_schema_exporter.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/register_types.h"

#include <kestro_standin/folders.hpp>
#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include <unistd.h>

using namespace godot;
namespace fs = std::filesystem;

namespace Kestro::Demo
{
    namespace
    {
        std::string u(String const& p_text) { return p_text.utf8().get_data(); }

        void place(std::string const& p_res, std::string const& p_file, std::function<Node*()> p_build)
        {
            std::ofstream(p_res + "/" + p_file) << "";
            Ref<PackedScene> scene;
            scene.instantiate();
            scene->_standin_set_factory(std::move(p_build));
            ResourceLoader::get_singleton()->_standin_place(String::utf8(("res://" + p_file).c_str()), scene);
        }
    } // namespace

    int runSchemaFlow()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char pattern[] = "/tmp/kestro_demo_schema_XXXXXX";
        if (!mkdtemp(pattern))
        {
            std::printf("  FAILED: no temporary folder\n");
            return 1;
        }
        std::string const folder = pattern;
        fs::create_directories(folder + "/project");
        fs::create_directories(folder + "/user");
        int result = 0;
        {
            kestro_standin::Host host(kestro_standin::Host::Options{true});
            kestro_standin::set_project_folders(folder + "/project", folder + "/user");
            if (!host.load(&kestro_init))
            {
                std::printf("  FAILED: the extension did not load on the stand-in\n");
                return 1;
            }
            host.start();
            // A rigid crate, and a 2D marker that also replicates its scale.
            place(folder + "/project", "crate.tscn", [] {
                // The factory makes a new tree on each call and hands the root to the caller; the
                // replicator goes with it as a child.
                RigidBody3D* root = memnew(RigidBody3D);
                KestroReplicator* replicator = memnew(KestroReplicator);
                replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
                root->add_child(replicator);
                return static_cast<Node*>(root);
            });
            place(folder + "/project", "marker_flag.tscn", [] {
                Node2D* root = memnew(Node2D);
                KestroReplicator* replicator = memnew(KestroReplicator);
                replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
                Ref<KestroReplicationConfig> config;
                config.instantiate();
                config->add_property(NodePath(":scale"));
                // Index 0 is the property added just above, the first in a new config. Its type is
                // given by hand: a 2D scale is a VECTOR2.
                config->set_property_type(0, Variant::VECTOR2);
                replicator->set_replication_config(config);
                root->add_child(replicator);
                return static_cast<Node*>(root);
            });
            if (KestroSchemaExporter::export_schema(KestroSchemaExporter::MODE_JSON, "res://") != OK)
            {
                std::printf("  FAILED: the export did not complete\n");
                // Recorded rather than returned, so the remaining checks still run and the folder
                // is removed at the end.
                result = 1;
            }
            if (!fs::exists(folder + "/project/KestroCustomPlugin.Generated.g.json"))
            {
                std::printf("  FAILED: no schema document written\n");
                result = 1;
            }
            // What the document holds, object by object.
            std::vector<String> const scenes = KestroSchemaExporter::_find_replicated_scenes();
            for (String const& path : scenes)
            {
                KestroSchema::ObjectInfo const object = KestroSchemaExporter::_build_object_info(path);
                std::printf("  %s (%s): %d words\n", u(object.name).c_str(), u(path).c_str(), object.words);
                for (KestroSchema::FieldInfo const& field : object.fields)
                {
                    // The newline is printed separately, so that the decimals can still join this
                    // line; a field with 0 decimals shows none.
                    std::printf("    %-16s %-18s offset %d", u(field.name).c_str(), u(field.type).c_str(), field.offset);
                    // Quantised float words: the decimals a reader divides by.
                    if (field.decimals > 0)
                        std::printf(" decimals %d", field.decimals);
                    std::printf("\n");
                }
            }
            if (scenes.size() != 2)
            {
                std::printf("  FAILED: %zu replicated scenes, 2 expected\n", scenes.size());
                result = 1;
            }
        }
        // With an error_code, a failed removal is reported there instead of thrown, and the result
        // of the checks stands either way.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return result;
    }
} // namespace Kestro::Demo
