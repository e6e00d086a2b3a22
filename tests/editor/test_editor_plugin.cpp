// The editor plug-in: the dock installed on entering the tree and removed on leaving it, selection,
// pinning, and the edited replicator leaving the scene.
#include "src/editor/kestro_editor_plugin.h"
#include "src/editor/kestro_network_inspector.h"
#include "src/editor/kestro_replication_editor.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_server_replicator.h"
#include "src/kestro_shared_replicator.h"
#include "src/kestro_state_reset_info.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

using namespace godot;

namespace
{
// Fixture that puts the plug-in and a plain scene node side by side under the root. Replicators go
// under the scene node, so one can leave the tree while the plug-in stays in it.
class Plugin : public ::testing::Test
{
protected:
    // The plug-in enters the tree last, because entering is what installs the dock and the classes
    // must be registered by then.
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroStateResetInfo>();
        ClassDB::register_class<KestroReplicator>();
        ClassDB::register_class<KestroServerReplicator>();
        ClassDB::register_class<KestroSharedReplicator>();
        ClassDB::register_internal_class<KestroReplicationEditor>();
        ClassDB::register_internal_class<KestroNetworkDebugger>();
        ClassDB::register_internal_class<KestroNetworkInspector>();
        ClassDB::register_internal_class<KestroSettingsTooltips>();
        ClassDB::register_internal_class<KestroEditorPlugin>();
        tree = memnew(SceneTree);
        tree->initialize();
        scene = memnew(Node2D);
        scene->set_name("Scene");
        tree->get_root()->add_child(scene);
        plugin = memnew(KestroEditorPlugin);
        tree->get_root()->add_child(plugin);
    }
    // The host is a member, so it is built before SetUp and destroyed after this has run, and the
    // tree is torn down while it still exists.
    void TearDown() override
    {
        tree->finalize();
        memdelete(tree);
    }
    // A missing dock counts as closed, so a false result alone does not prove that a dock is
    // installed.
    bool open() const { return plugin->get_dock() && plugin->get_dock()->_standin_is_open(); }
    // Hands back the pointer it was given, so a test can create, parent and keep a replicator in
    // one expression. The scene owns it until it is removed.
    KestroReplicator *add_replicator(KestroReplicator *p_replicator)
    {
        scene->add_child(p_replicator);
        return p_replicator;
    }

    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    SceneTree *tree = nullptr;
    Node2D *scene = nullptr;
    KestroEditorPlugin *plugin = nullptr;
};

TEST_F(Plugin, EnteringInstallsAClosedDockAndLeavingRemovesIt)
{
    ASSERT_NE(plugin->get_dock(), nullptr);
    EXPECT_EQ(plugin->_standin_docks().size(), 1u);
    EXPECT_FALSE(open());
    // Removing a child does not free it, so the plug-in can still be queried and called while it
    // is outside the tree.
    tree->get_root()->remove_child(plugin);
    EXPECT_EQ(plugin->get_dock(), nullptr);
    EXPECT_TRUE(plugin->_standin_docks().empty());
    // Calls from the editor without a dock do nothing.
    plugin->_edit(nullptr);
    plugin->_make_visible(true);
    // Entering again must give one dock, not two, and it also returns the plug-in to the tree that
    // frees it.
    tree->get_root()->add_child(plugin);
    EXPECT_EQ(plugin->_standin_docks().size(), 1u);
}

TEST_F(Plugin, SelectionOpensTheDockForEveryKindOfReplicator)
{
    KestroReplicator *kinds[] = {add_replicator(memnew(KestroReplicator)), add_replicator(memnew(KestroServerReplicator)),
                                 add_replicator(memnew(KestroSharedReplicator))};
    // Nothing is deselected between rounds, so the second and third also check the change from one
    // replicator straight to another.
    for (KestroReplicator *replicator : kinds) {
        plugin->_standin_select(replicator);
        EXPECT_TRUE(open());
        EXPECT_EQ(plugin->get_dock()->get_edited_replicator(), replicator);
    }
    plugin->_standin_select(scene);
    EXPECT_FALSE(open());
    // Pinned, the dock stays while another node is selected.
    plugin->_standin_select(kinds[0]);
    // One click pins, so the same selection that closed the dock a moment ago now leaves it open.
    plugin->get_dock()->get_pin_button()->_standin_click();
    plugin->_standin_select(scene);
    EXPECT_TRUE(open());
}

TEST_F(Plugin, UnpinningClosesOnlyAnEmptyDock)
{
    KestroReplicator *replicator = add_replicator(memnew(KestroReplicator));
    plugin->_standin_select(replicator);
    Button *pin = plugin->get_dock()->get_pin_button();
    // The two clicks pin and then unpin while a replicator is still being edited, so the dock must
    // stay open.
    pin->_standin_click();
    pin->_standin_click();
    EXPECT_TRUE(open());
    // Only the edited object is cleared here, with no call to _make_visible(false). The next pair
    // of clicks therefore pins and unpins a dock with nothing to edit, which must close.
    plugin->_edit(nullptr);
    pin->_standin_click();
    pin->_standin_click();
    EXPECT_FALSE(open());
}

TEST_F(Plugin, TheEditedReplicatorLeavingEmptiesClosesAndUnpins)
{
    KestroReplicator *replicator = add_replicator(memnew(KestroReplicator));
    Node2D *other = memnew(Node2D);
    scene->add_child(other);
    plugin->_standin_select(replicator);
    plugin->get_dock()->get_pin_button()->_standin_click();
    // Another node leaving the same parent must not disturb the dock. Once removed it belongs to
    // the test, which has to free it.
    scene->remove_child(other);
    memdelete(other);
    EXPECT_TRUE(open());
    EXPECT_EQ(plugin->get_dock()->get_edited_replicator(), replicator);
    // The replicator is only removed here and freed at the end, so the dock must react to the node
    // leaving the tree, not to its deletion. Being pinned does not keep the dock open in this
    // case.
    scene->remove_child(replicator);
    EXPECT_EQ(plugin->get_dock()->get_edited_replicator(), nullptr);
    EXPECT_FALSE(open());
    EXPECT_FALSE(plugin->get_dock()->get_pin_button()->is_pressed());
    memdelete(replicator);
}
} // namespace
