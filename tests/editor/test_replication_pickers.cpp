// The dock's node and property pickers: what they list, in which order, and what choosing adds.
#include "src/editor/kestro_replication_editor.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_reset_info.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace godot;

namespace
{
std::string text(const String &p_text) { return p_text.utf8().get_data(); }

// Starts each test from the same scene: Player holds Arm, Replicator and Pet, Arm holds Hand, and
// Pet holds Tail. The tests drive the dock through its button, trees and dialogs, then read the
// outcome from the tree rows, the replicator's config and the undo history.
class Pickers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Messages captured before this point must go, since one test reads the last error.
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroStateResetInfo>();
        ClassDB::register_class<KestroReplicator>();
        ClassDB::register_internal_class<KestroReplicationEditor>();
        root = memnew(Node2D);
        root->set_name("Player");
        Node2D *arm = memnew(Node2D);
        arm->set_name("Arm");
        root->add_child(arm);
        hand = memnew(Node2D);
        hand->set_name("Hand");
        arm->add_child(hand);
        replicator = memnew(KestroReplicator);
        replicator->set_name("Replicator");
        root->add_child(replicator);
        // The path starts at the replicator, so ".." is Player. Picked paths are relative to that
        // node, which is why the tests expect "." for Player and "Arm/Hand" for Hand.
        replicator->set_root_path(NodePath(".."));
        // A nested replicator's subtree belongs to it, not to this one.
        KestroReplicator *nested = memnew(KestroReplicator);
        nested->set_name("Pet");
        Node2D *under = memnew(Node2D);
        under->set_name("Tail");
        nested->add_child(under);
        root->add_child(nested);

        dock = memnew(KestroReplicationEditor);
        undo = memnew(EditorUndoRedoManager);
        dock->set_undo_redo(undo);
        dock->edit_replicator(replicator);
    }
    void TearDown() override
    {
        // The dock and the undo manager have no parent, so they are freed by hand, the dock first
        // because it was given the other one. Freeing root also frees its children, replicator and
        // hand included, so those must not be deleted again.
        memdelete(dock);
        memdelete(undo);
        memdelete(root);
    }
    // Each row as indented text: "name" for nodes, "[name]" for groups.
    static std::vector<std::string> listing(Tree *p_tree)
    {
        std::vector<std::string> out;
        for (TreeItem *item : p_tree->_standin_rows()) {
            std::string indent;
            // Adds two spaces for each ancestor below the tree's root item. Hand sits under Arm
            // and Player, so it becomes "    Hand", while Player gets no indent.
            for (TreeItem *p = item->get_parent(); p && p != p_tree->get_root(); p = p->get_parent()) {
                indent += "  ";
            }
            // Node and property rows keep their path in column 0's metadata; a group row has none,
            // and that is what tells them apart.
            const bool group = item->get_metadata(0).get_type() == Variant::NIL;
            out.push_back(indent + (group ? "[" + text(item->get_text(0)) + "]" : text(item->get_text(0))));
        }
        return out;
    }
    // Returns the first row whose column 0 text matches exactly, group rows included, or nullptr,
    // which the tests use to prove a row is absent. Look rows up again after a filter or an add
    // instead of keeping the pointer.
    TreeItem *find(Tree *p_tree, const char *p_text)
    {
        for (TreeItem *item : p_tree->_standin_rows()) {
            if (text(item->get_text(0)) == p_text) {
                return item;
            }
        }
        return nullptr;
    }

    // Being a member, the host exists before SetUp registers classes and outlives the nodes that
    // TearDown frees.
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    Node2D *root = nullptr;
    Node2D *hand = nullptr;
    KestroReplicator *replicator = nullptr;
    KestroReplicationEditor *dock = nullptr;
    EditorUndoRedoManager *undo = nullptr;
};

TEST_F(Pickers, NodePickerSkipsNestedReplicatorsAndFilters)
{
    dock->get_pick_button()->_standin_click();
    EXPECT_TRUE(dock->get_node_pick_dialog()->is_visible());
    EXPECT_EQ(listing(dock->get_node_pick_tree()), (std::vector<std::string>{"Player", "  Arm", "    Hand"}));
    // The first level starts open and Arm starts closed. The listing above shows Hand all the
    // same, so it covers rows under collapsed items too.
    EXPECT_FALSE(find(dock->get_node_pick_tree(), "Player")->is_collapsed());
    EXPECT_TRUE(find(dock->get_node_pick_tree(), "Arm")->is_collapsed());
    EXPECT_EQ(text(find(dock->get_node_pick_tree(), "Player")->get_metadata(0)), ".");
    EXPECT_EQ(text(find(dock->get_node_pick_tree(), "Hand")->get_metadata(0)), "Arm/Hand");

    // Matching ignores case. Player and Arm do not match "HAN" but stay as the way to Hand, and
    // Arm opens so that the match can be seen.
    dock->get_node_filter_edit()->_standin_type("HAN");
    EXPECT_EQ(listing(dock->get_node_pick_tree()), (std::vector<std::string>{"Player", "  Arm", "    Hand"}));
    EXPECT_FALSE(find(dock->get_node_pick_tree(), "Arm")->is_collapsed());
    // Tail exists in the scene but under Pet, so nothing matches and not even the root row
    // remains.
    dock->get_node_filter_edit()->_standin_type("tail");
    EXPECT_TRUE(listing(dock->get_node_pick_tree()).empty());
}

TEST_F(Pickers, PickerNeedsAReplicatorWithARootPath)
{
    dock->edit_replicator(nullptr);
    dock->get_pick_button()->_standin_click();
    // Stops the test here when nothing was captured, because back() on an empty container is
    // undefined.
    ASSERT_FALSE(kestro_standin::errors().empty());
    EXPECT_EQ(kestro_standin::errors().back().message, "[Kestro Godot] Please select a KestroReplicator first.");
    EXPECT_FALSE(dock->get_node_pick_dialog()->is_visible());
}

TEST_F(Pickers, PropertyPickerOrdersFiltersAndAdds)
{
    Ref<Script> script;
    script.instantiate();
    TypedArray<Dictionary> members;
    // Two of these types must be offered (INT and OBJECT) and two must be held back (STRING_NAME
    // and NODE_PATH).
    for (const auto &[name, type] : {std::pair{"health", Variant::INT}, std::pair{"label", Variant::STRING_NAME},
                                     std::pair{"target", Variant::OBJECT}, std::pair{"where", Variant::NODE_PATH}}) {
        Dictionary member;
        member["name"] = name;
        member["type"] = int64_t(type);
        member["usage"] = int64_t(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
        members.push_back(member);
    }
    script->_standin_set_script_property_list(members);
    hand->set_script(script);

    dock->get_pick_button()->_standin_click();
    // Activating a node row moves on to the second picker: the node dialog closes and the property
    // dialog opens for that node.
    dock->get_node_pick_tree()->_standin_activate(find(dock->get_node_pick_tree(), "Hand"));
    EXPECT_FALSE(dock->get_node_pick_dialog()->is_visible());
    EXPECT_TRUE(dock->get_prop_pick_dialog()->is_visible());
    EXPECT_EQ(text(dock->get_picked_node_path()), "Arm/Hand");
    Tree *props = dock->get_prop_pick_tree();
    const std::vector<std::string> shown = listing(props);
    // Category blocks from the last to the first: Node2D's block comes before CanvasItem's and Node's.
    std::vector<std::string> groups;
    for (const std::string &line : shown) {
        // Property rows are indented below their group, so a leading bracket marks a group row.
        if (line.front() == '[') {
            groups.push_back(line);
        }
    }
    ASSERT_GE(groups.size(), 1u);
    EXPECT_EQ(groups.front(), "[Node2D]");
    // Script variables join the last block and so come first within it; names and paths are offered
    // only for replicable types, an object reference among them.
    TreeItem *health = find(props, "health");
    ASSERT_NE(health, nullptr);
    EXPECT_EQ(text(health->get_metadata(0)), "Arm/Hand:health");
    EXPECT_EQ(health->get_parent(), find(props, "Node2D"));
    EXPECT_NE(find(props, "target"), nullptr);
    EXPECT_EQ(find(props, "label"), nullptr);
    EXPECT_EQ(find(props, "where"), nullptr);
    ASSERT_NE(find(props, "position"), nullptr);

    // Activating adds and keeps the picker open; the property leaves the list.
    props->_standin_activate(find(props, "position"));
    // SetUp gives the replicator no config, so the first add has to create one; position then
    // lands at index 0.
    ASSERT_TRUE(replicator->get_replication_config().is_valid());
    EXPECT_EQ(replicator->get_replication_config()->find_property_index(NodePath("Arm/Hand:position")), 0);
    EXPECT_TRUE(dock->get_prop_pick_dialog()->is_visible());
    EXPECT_EQ(find(props, "position"), nullptr);

    // A filter no group matches prunes every group.
    dock->get_prop_filter_edit()->_standin_type("HEAL");
    EXPECT_EQ(listing(props), (std::vector<std::string>{"[Node2D]", "  health"}));
    props->_standin_select(find(props, "health"));
    // Confirming adds the selected row and closes the dialog, unlike activation, which leaves it
    // open.
    dock->get_prop_pick_dialog()->_standin_confirm();
    EXPECT_FALSE(dock->get_prop_pick_dialog()->is_visible());
    EXPECT_EQ(replicator->get_replication_config()->get_property_count(), 2);
    // One history entry for position and one for health, so each add can be undone by itself.
    EXPECT_EQ(undo->_standin_history().size(), 2);
}

TEST_F(Pickers, RootPropertiesArePathsOfAColonAndTheName)
{
    dock->get_pick_button()->_standin_click();
    dock->get_node_pick_tree()->_standin_select(find(dock->get_node_pick_tree(), "Player"));
    dock->get_node_pick_dialog()->_standin_confirm();
    EXPECT_EQ(text(dock->get_picked_node_path()), ".");
    TreeItem *rotation = find(dock->get_prop_pick_tree(), "rotation");
    ASSERT_NE(rotation, nullptr);
    // The root's node path "." is not put before the colon: the result is ":rotation", not
    // ".:rotation".
    EXPECT_EQ(text(rotation->get_metadata(0)), ":rotation");
    // A group row selected and confirmed adds nothing.
    Tree *props = dock->get_prop_pick_tree();
    for (TreeItem *item : props->_standin_rows()) {
        if (item->get_metadata(0).get_type() == Variant::NIL) {
            // Makes the group row selectable so that the selection really reaches the confirm
            // step.
            item->set_selectable(0, true);
            props->_standin_select(item);
            break;
        }
    }
    dock->get_prop_pick_dialog()->_standin_confirm();
    // Stronger than an empty property list: no config may even be created when there is nothing to
    // add.
    EXPECT_TRUE(replicator->get_replication_config().is_null());
}
} // namespace
