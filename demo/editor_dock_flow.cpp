/*
 * Runs the replication dock without a real editor, from selecting a node to undoing an edit. It
 * builds a small scene with a replicator and the plug-in, types two property paths into the dock
 * and undoes the last one. It then reads the result back from two places, the replicator's
 * configuration and the undo history, which must agree that one addition is left.
 */
#include "demo/editor_dock_flow.h"

#include "src/editor/kestro_editor_plugin.h"
#include "src/editor/kestro_replication_editor.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>

#include <cstdio>

using namespace godot;

namespace Kestro::Demo
{
    int runEditorDockFlow()
    {
        kestro_standin::Host host(kestro_standin::Host::Options{true});
        if (!host.load(&kestro_init))
        {
            std::printf("  FAILED: the extension did not load on the stand-in\n");
            return 1;
        }
        host.start();
        // Both classes must be registered before memnew creates the plug-in below.
        ClassDB::register_internal_class<KestroReplicationEditor>();
        ClassDB::register_internal_class<KestroEditorPlugin>();
        int result = 0;
        {
            SceneTree* tree = host.tree();
            Node2D* player = memnew(Node2D);
            player->set_name("Player");
            KestroReplicator* replicator = memnew(KestroReplicator);
            player->add_child(replicator);
            // The path is relative to the replicator, so ".." is its parent, the Player node that
            // has the two properties.
            replicator->set_root_path(NodePath(".."));
            tree->get_root()->add_child(player);
            KestroEditorPlugin* plugin = memnew(KestroEditorPlugin);
            tree->get_root()->add_child(plugin);

            // Comes before the clicks, since nothing else in this flow tells the plug-in which
            // replicator to edit.
            plugin->_standin_select(replicator);
            KestroReplicationEditor* dock = plugin->get_dock();
            for (char const* path : {"position", "rotation"})
            {
                dock->get_path_edit()->set_text(path);
                dock->get_add_button()->_standin_click();
                std::printf("  added \"%s\"\n", path);
            }
            // Takes back the latest addition, "rotation", and leaves "position".
            plugin->get_undo_redo()->_standin_undo();
            std::printf("  undone once\n");

            // This reference ends with the enclosing block, so it is released before host.stop().
            // It may be null, which counts as 0 entries.
            Ref<KestroReplicationConfig> config = replicator->get_replication_config();
            int const count = config.is_valid() ? config->get_property_count() : 0;
            std::printf("  stored configuration: %d entr%s\n", count, count == 1 ? "y" : "ies");
            for (int i = 0; i < count; ++i)
            {
                Dictionary const data = config->get_property_data(i);
                std::printf("    %d: %s\n", i, String(Variant(data)).utf8().get_data());
            }
            PackedStringArray const history = plugin->get_undo_redo()->_standin_history();
            std::printf("  history:\n");
            for (int64_t i = 0; i < history.size(); ++i)
                std::printf("    %s\n", history[i].utf8().get_data());
            std::printf("  %s\n", String(dock->get_words_label()->get_text()).utf8().get_data());
            // The count is tested first, so config is not dereferenced when it is null. The path
            // typed as "position" is expected back as ":position", a node path with only a
            // property part.
            if (count != 1 || history.size() != 1 || String(config->get_property_path(0)) != ":position")
            {
                std::printf("  FAILED: expected one entry \":position\" and one done action\n");
                result = 1;
            }
            // Detached first, because memdelete frees the plug-in while the tree would still list
            // it as a child. The dock's label has been read by now.
            tree->get_root()->remove_child(plugin);
            memdelete(plugin);
        }
        host.stop();
        return result;
    }
} // namespace Kestro::Demo
