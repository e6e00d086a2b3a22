// The replication dock on a stand-in editor: adding by typed path, the kinds of entries, the rows and
// their warnings, and every undo/redo action done, undone and redone.
#include "src/editor/kestro_replication_editor.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_reset_info.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace godot;

namespace
{
// Gives the assertions a type that gtest compares by content and prints readably.
std::string text(const String &p_text) { return p_text.utf8().get_data(); }

class Dock : public ::testing::Test
{
protected:
    // The config and reset info classes are registered along with the replicator and the dock,
    // since the dock creates configs itself. The scene is finished, root path included, before a
    // test hands the replicator to the dock.
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroStateResetInfo>();
        ClassDB::register_class<KestroReplicator>();
        ClassDB::register_internal_class<KestroReplicationEditor>();
        PackedStringArray icons;
        for (const char *name : {"Node2D", "Script", "Vector2", "float"}) {
            icons.push_back(name);
        }
        Control::_standin_set_theme_icons(icons);

        root = memnew(Node2D);
        root->set_name("Player");
        body = memnew(Node2D);
        body->set_name("Body");
        root->add_child(body);
        Ref<Script> script;
        script.instantiate();
        // One script variable for each kind the dock tells apart: packed array, array of a
        // built-in type, array of a class, untyped array, untyped variable and an unsupported
        // type.
        TypedArray<Dictionary> members;
        members.push_back(member("points", Variant::PACKED_VECTOR3_ARRAY));
        // The element type is in the hint, not in the variable's type, which is plain ARRAY in all
        // three array cases. "2:" is read as an element type of INT, and the next line names the
        // class "Node".
        members.push_back(member("scores", Variant::ARRAY, PROPERTY_HINT_TYPE_STRING, "2:"));
        members.push_back(member("targets", Variant::ARRAY, PROPERTY_HINT_ARRAY_TYPE, "Node"));
        members.push_back(member("bag", Variant::ARRAY));
        members.push_back(member("loose", Variant::NIL));
        members.push_back(member("table", Variant::DICTIONARY));
        script->_standin_set_script_property_list(members);
        body->set_script(script);
        replicator = memnew(KestroReplicator);
        replicator->set_name("Replicator");
        root->add_child(replicator);
        // The replicator is a child of Player, so ".." makes Player the node that entry paths
        // start from: ":position" is Player's own property and "Body:points" is one of its child.
        replicator->set_root_path(NodePath(".."));

        dock = memnew(KestroReplicationEditor);
        undo = memnew(EditorUndoRedoManager);
        dock->set_undo_redo(undo);
    }
    void TearDown() override
    {
        // The dock goes before the undo manager it was given. Deleting root also frees its
        // children body and replicator, so they must not be deleted separately.
        memdelete(dock);
        memdelete(undo);
        memdelete(root);
    }
    // Builds a property description in the dictionary form of a script's property list, with the
    // usage flags that mark it as a script variable.
    static Dictionary member(const char *p_name, Variant::Type p_type, PropertyHint p_hint = PROPERTY_HINT_NONE,
                             const char *p_hint_string = "")
    {
        Dictionary d;
        d["name"] = p_name;
        d["type"] = int64_t(p_type);
        d["usage"] = int64_t(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
        d["hint"] = int64_t(p_hint);
        d["hint_string"] = p_hint_string;
        return d;
    }
    // Goes through the line edit and the button as a user would, so the dock's own checks and path
    // handling are part of each add.
    void add(const char *p_text)
    {
        dock->get_path_edit()->set_text(p_text);
        dock->get_add_button()->_standin_click();
    }
    Ref<KestroReplicationConfig> config() const { return replicator->get_replication_config(); }
    // What the config stores: every entry's full data, or null without a config.
    Variant stored() const
    {
        Ref<KestroReplicationConfig> c = config();
        if (c.is_null()) {
            return Variant();
        }
        Array entries;
        for (int32_t i = 0; i < c->get_property_count(); ++i) {
            entries.push_back(c->get_property_data(i));
        }
        return entries;
    }
    std::vector<TreeItem *> rows() const { return dock->get_tree_widget()->_standin_rows(); }
    // Looks the row up afresh on every call, because an edit can rebuild the tree and leave an
    // older TreeItem pointer dangling. A bad index throws instead of reading past the end.
    TreeItem *row(int p_index) const { return rows().at(size_t(p_index)); }
    std::string last_error() const
    {
        const auto &errors = kestro_standin::errors();
        // Prefers the message of the latest entry and falls back to its error text when the
        // message is empty; with no entries at all the result is empty.
        return errors.empty() ? "" : errors.back().message.empty() ? errors.back().error : errors.back().message;
    }

    // Built before the other members and destroyed after them; the objects behind the raw pointers
    // are already freed in TearDown.
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    Node2D *root = nullptr;
    Node2D *body = nullptr;
    KestroReplicator *replicator = nullptr;
    KestroReplicationEditor *dock = nullptr;
    EditorUndoRedoManager *undo = nullptr;
};

TEST_F(Dock, NewDockLayoutAndMenus)
{
    EXPECT_EQ(text(dock->get_name()), "Kestro Replication");
#if KESTRO_HAS_EDITOR_DOCK
    EXPECT_EQ(dock->get_default_slot(), 8);
#endif
    Tree *tree = dock->get_tree_widget();
    ASSERT_EQ(tree->get_columns(), 6);
    const char *titles[] = {"Properties", "Capacity", "Interpolate", "Compression", "Interface", ""};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(text(tree->get_column_title(c)), titles[c]);
        // The property path column alone takes up spare width.
        EXPECT_EQ(tree->is_column_expanding(c), c == 0);
    }
    const std::vector<std::pair<const char *, int>> interpolate = {{"None", 0}, {"Interpolate", 1}, {"Interpolate Angle", 2}};
    const std::vector<std::pair<const char *, int>> compression = {
        {"Default", 0}, {"High (1 decimal)", 1}, {"Medium (2 decimals)", 2}, {"Low (3 decimals)", 3}, {"Uncompressed", 4}};
    ASSERT_EQ(dock->get_interpolate_menu()->get_item_count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text(dock->get_interpolate_menu()->get_item_text(i)), interpolate[size_t(i)].first);
        // Ids equal the item indexes, so the value chosen in the menu and the value stored in the
        // config are the same number.
        EXPECT_EQ(dock->get_interpolate_menu()->get_item_id(i), interpolate[size_t(i)].second);
    }
    ASSERT_EQ(dock->get_compression_menu()->get_item_count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(text(dock->get_compression_menu()->get_item_text(i)), compression[size_t(i)].first);
        EXPECT_EQ(dock->get_compression_menu()->get_item_id(i), compression[size_t(i)].second);
    }
    // No replicator, then one without config: empty, hint shown, no words.
    dock->_update_config();
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(dock->get_empty_hint_label()->is_visible());
    EXPECT_EQ(text(dock->get_words_label()->get_text()), "Words: 0");
    dock->edit_replicator(replicator);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(text(dock->get_words_label()->get_text()), "Words: 0");
}

TEST_F(Dock, AddFromPathNormalisesAndRefusesWhatCannotBeAdded)
{
    add("position");
    EXPECT_EQ(last_error(), "[Kestro Godot] Please select a KestroReplicator first.");
    dock->edit_replicator(replicator);
    add("");
    EXPECT_EQ(last_error(), "[Kestro Godot] Property/path must not be empty.");
    // Neither refused add may leave a config behind; the first successful add creates it.
    EXPECT_TRUE(config().is_null());

    add("position");
    ASSERT_TRUE(config().is_valid());
    // A bare property name is stored with a leading colon, as a property of the root node itself.
    EXPECT_EQ(text(String(config()->get_property_path(0))), ":position");
    EXPECT_EQ(text(dock->get_path_edit()->get_text()), "position"); // the line edit keeps its text
    kestro_standin::clear_capture();
    // ".:position" is the same property as ":position" written another way. Paths are normalised
    // before the duplicate check, otherwise it would be added twice.
    add(".:position");
    EXPECT_EQ(last_error(), "[Kestro Godot] Property is already being synchronized.");
    dock->get_path_edit()->set_text("rotation");
    // Pressing Enter in the line edit does the same as the add button.
    dock->get_path_edit()->_standin_submit();
    add("Body:position");
    ASSERT_EQ(config()->get_property_count(), 3);
    EXPECT_EQ(text(String(config()->get_property_path(1))), ":rotation");
    EXPECT_EQ(text(String(config()->get_property_path(2))), "Body:position");
    // Three successful adds, three history entries; the refused ones recorded nothing.
    EXPECT_EQ(undo->_standin_history().size(), 3);
    EXPECT_FALSE(dock->get_empty_hint_label()->is_visible());
    EXPECT_EQ(text(dock->get_words_label()->get_text()), "Words: " + std::to_string(config()->get_total_word_count()));
    EXPECT_GT(config()->get_total_word_count(), 0);

    // Without a root path there is no node to resolve against, so the add is refused even though
    // "scale" is a real property.
    replicator->set_root_path(NodePath());
    add("scale");
    EXPECT_EQ(last_error(), "[Kestro Godot] The KestroReplicator needs a root path.");
}

TEST_F(Dock, EntryKindsFollowTheDeclaredType)
{
    dock->edit_replicator(replicator);
    struct Case {
        const char *path;
        int capacity;
        int element_type;
        const char *element_class;
    };
    // The starting capacity follows from the declared type: 10 for a packed array, 8 for a typed
    // array, and 0 for an untyped array or a plain value. An element type is stored for typed
    // arrays, and a class name when the elements are objects.
    const Case cases[] = {
        {"Body:points", 10, Variant::NIL, ""},
        {"Body:scores", 8, Variant::INT, ""},
        {"Body:targets", 8, Variant::OBJECT, "Node"},
        {"Body:bag", 0, Variant::NIL, ""},
        {"position", 0, Variant::NIL, ""},
    };
    for (const Case &c : cases) {
        add(c.path);
    }
    // Entries are appended in the order they were added, so index i in the config matches
    // cases[i].
    ASSERT_EQ(config()->get_property_count(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(config()->get_property_max_array_capacity(i), cases[i].capacity);
        EXPECT_EQ(config()->get_property_element_type(i), cases[i].element_type);
        EXPECT_EQ(text(config()->get_property_element_class_name(i)), cases[i].element_class);
    }
}

TEST_F(Dock, RowsShowWarningsAndCells)
{
    Ref<KestroReplicationConfig> c;
    c.instantiate();
    // Written straight into the config rather than through the dock, so that paths which do not
    // resolve can get in, as with a config whose scene has changed since. Body:points also keeps
    // capacity 0 this way.
    for (const char *path : {":position", "Body:points", "Missing:x", "Body:nothing", "Body:loose", "Body:table", "Body",
                             "Body:scores"}) {
        c->add_property(NodePath(path));
    }
    // Index 7 is Body:scores. Its valid capacity of 5 gives a row without a warning, next to
    // Body:points at 0.
    c->set_property_max_array_capacity(7, 5);
    c->set_property_interpolate(0, 1);
    c->set_property_compression(0, COMPRESSION_HIGH);
    // Neither 9 here nor the 9 below is a menu value; interpolation ends at 2 and compression at
    // 4. The row must fall back to the first label instead of indexing past the names.
    c->set_property_interpolate(1, 9);
    c->set_property_compression(1, static_cast<FloatCompression>(9));
    replicator->set_replication_config(c);
    dock->edit_replicator(replicator);
    ASSERT_EQ(rows().size(), 8u);
    struct Expect {
        const char *label;
        const char *warning;
        // Whether the capacity cell can be edited, which is separate from the warning: Body:points
        // has both, Body:table has just the warning.
        bool capacity;
    };
    const Expect expect[] = {
        {"Player:position", "", false},
        {"Body:points", "Capacity is 0: the array is not replicated. Set a capacity from 1 to 256.", true},
        {"Missing:x", "Child node could not be resolved by path \"Missing\".", false},
        {"Body:nothing", "Property \"nothing\" could not be found within node \"Body\"", false},
        {"Body:loose", "Dynamically typed variables are not supported by KestroSerializer.", false},
        {"Body:table", "Property type \"Dictionary\" not supported by KestroSerializer.", false},
        {"Body:", "", false},
        {"Body:scores", "", true},
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        TreeItem *r = row(i);
        // The row's metadata is its index in the config, which ties a clicked row to the entry it
        // edits.
        EXPECT_EQ(int64_t(r->get_metadata(0)), i);
        EXPECT_EQ(text(r->get_text(0)), expect[i].label);
        EXPECT_EQ(text(r->get_tooltip_text(0)), expect[i].warning);
        // An empty string starts with its terminating zero, so this is true exactly when a warning
        // text is expected.
        const bool warned = *expect[i].warning != 0;
        EXPECT_EQ(r->_standin_has_custom_color(0), warned);
        if (warned) {
            EXPECT_EQ(text(r->get_icon(0)->get_name()), "StatusWarning");
            EXPECT_EQ(r->get_custom_color(0), Color(1.0f, 0.6f, 0.6f, 1.0f));
        }
        EXPECT_EQ(r->is_editable(1), expect[i].capacity);
        if (expect[i].capacity) {
            EXPECT_EQ(r->get_cell_mode(1), TreeItem::CELL_MODE_RANGE);
            // The lower limit is normally 1. Row 1 gets 0 because its stored capacity is 0, and a
            // minimum of 1 would show a value the config does not hold.
            EXPECT_EQ(double(r->get_range_config(1)["min"]), i == 1 ? 0.0 : 1.0);
            EXPECT_EQ(double(r->get_range_config(1)["max"]), 256.0);
        } else {
            EXPECT_EQ(text(r->get_text(1)), "-");
            EXPECT_EQ(text(r->get_tooltip_text(1)), "Capacity only applies to Typed Array and Packed Array types.");
        }
        EXPECT_TRUE(r->is_editable(4));
        EXPECT_EQ(r->get_button_count(5), 1);
    }
    EXPECT_EQ(text(row(0)->get_icon(0)->get_name()), "Node2D");
    EXPECT_EQ(text(row(0)->get_text(2)), "Interpolate");
    // The cell uses a shorter name than the menu, whose entry reads "High (1 decimal)".
    EXPECT_EQ(text(row(0)->get_text(3)), "High");
    EXPECT_EQ(text(row(1)->get_text(2)), "None");
    EXPECT_EQ(text(row(1)->get_text(3)), "Default");
    EXPECT_EQ(row(1)->get_range(1), 0.0); // a packed array stored with capacity 0 shows what is stored
    EXPECT_EQ(row(7)->get_range(1), 5.0);

    // Without a root path every row warns and keeps its stored path.
    replicator->set_root_path(NodePath());
    dock->_update_config();
    EXPECT_EQ(text(row(0)->get_text(0)), ":position");
    EXPECT_EQ(text(row(0)->get_tooltip_text(0)),
              "Root node could not be resolved. Try refreshing the Kestro Replication panel.");
    // This row was editable above; with no root node its type can no longer be resolved.
    EXPECT_FALSE(row(1)->is_editable(1));
}

// Each action done, undone and redone: the config equals the one before, then the one after, and
// the history names it.
TEST_F(Dock, EveryActionUndoesAndRedoes)
{
    dock->edit_replicator(replicator);
    add("position");
    add("Body:points");
    struct Action {
        const char *name;
        // Run later, inside the loop, so each row() call sees the tree as the previous actions
        // left it.
        std::function<void()> perform;
    };
    // The actions build on each other, since each one ends redone. Adding rotation gives position,
    // Body:points, rotation; removing row 0 leaves Body:points at row 0 and rotation at row 1,
    // which the later entries rely on. Reordering the list would aim the capacity edit at a
    // property without one.
    const std::vector<Action> actions = {
        {"Add property to replicator", [&] { add("rotation"); }},
        {"Remove Property",
         [&] {
             // Column 5 holds the remove button. The click merely opens the dialog; the entry goes
             // when the dialog is confirmed.
             dock->get_tree_widget()->_standin_click_button(row(0), 5, 0, MOUSE_BUTTON_LEFT);
             EXPECT_EQ(text(dock->get_delete_dialog()->get_text()), "Delete Property?\n\"Player:position\"");
             dock->get_delete_dialog()->_standin_confirm();
         }},
        {"Set array capacity", [&] { dock->get_tree_widget()->_standin_edit_range(row(0), 1, 33); }},
        {"Set interface tag", [&] { dock->get_tree_widget()->_standin_edit_text(row(1), 4, "IMove, IHit"); }},
        {"Set property interpolation",
         [&] {
             dock->get_tree_widget()->_standin_click_button(row(1), 2, 0, MOUSE_BUTTON_LEFT);
             EXPECT_TRUE(dock->get_interpolate_menu()->is_visible());
             dock->get_interpolate_menu()->_standin_choose(2);
         }},
        {"Set property compression",
         [&] {
             dock->get_tree_widget()->_standin_click_button(row(1), 3, 0, MOUSE_BUTTON_LEFT);
             dock->get_compression_menu()->_standin_choose(4);
         }},
    };
    for (const Action &action : actions) {
        SCOPED_TRACE(action.name);
        const Variant before = stored();
        const int64_t history = undo->_standin_history().size();
        action.perform();
        const Variant after = stored();
        // An action that changed nothing would make the undo and redo comparisons below pass
        // without proving anything.
        ASSERT_NE(before, after);
        ASSERT_EQ(undo->_standin_history().size(), history + 1);
        // The old history size is the index of the entry just added.
        EXPECT_EQ(text(undo->_standin_history()[history]), action.name);
        ASSERT_TRUE(undo->_standin_undo());
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(undo->_standin_history().size(), history);
        ASSERT_TRUE(undo->_standin_redo());
        EXPECT_EQ(stored(), after);
        // The rows are rebuilt from what the config now holds.
        EXPECT_EQ(rows().size(), size_t(config()->get_property_count()));
    }
}

TEST_F(Dock, FirstAddAssignsAConfigAndItsUndoTakesItAway)
{
    dock->edit_replicator(replicator);
    add("position");
    Ref<KestroReplicationConfig> made = config();
    ASSERT_TRUE(made.is_valid());
    // Assigning the new config and adding the property form one action, so a single undo takes
    // back both.
    ASSERT_EQ(undo->_standin_action_count(), 1);
    ASSERT_TRUE(undo->_standin_undo());
    EXPECT_TRUE(config().is_null());
    // The reference held in made keeps the detached config alive, so it can be seen that undo also
    // emptied it rather than just unassigning it.
    EXPECT_EQ(made->get_property_count(), 0);
    ASSERT_TRUE(undo->_standin_redo());
    // Redo puts back the very same config object, not a fresh one with equal contents.
    EXPECT_EQ(config().ptr(), made.ptr());
    EXPECT_EQ(made->get_property_count(), 1);
}

TEST_F(Dock, NoOpEditsRecordOnlyTheCapacity)
{
    dock->edit_replicator(replicator);
    add("Body:points");
    const int64_t history = undo->_standin_history().size();
    // The tag is already empty, and 0 is already the stored interpolation and compression, so none
    // of these three edits may reach the history.
    dock->get_tree_widget()->_standin_edit_text(row(0), 4, "");
    dock->get_tree_widget()->_standin_click_button(row(0), 2, 0, MOUSE_BUTTON_LEFT);
    dock->get_interpolate_menu()->_standin_choose(0);
    dock->get_tree_widget()->_standin_click_button(row(0), 3, 0, MOUSE_BUTTON_LEFT);
    dock->get_compression_menu()->_standin_choose(0);
    EXPECT_EQ(undo->_standin_history().size(), history);
    // Body:points was added with capacity 10, so this sets the value it already has. Unlike the
    // edits above, it still records an action.
    dock->get_tree_widget()->_standin_edit_range(row(0), 1, 10);
    EXPECT_EQ(undo->_standin_history().size(), history + 1);
    // A right click or a click on another column does nothing.
    dock->get_tree_widget()->_standin_click_button(row(0), 5, 0, 2);
    // An index of -1 means that no delete is waiting for confirmation.
    EXPECT_EQ(dock->get_pending_remove_index(), -1);
}

TEST_F(Dock, CancelledOrStaleDeleteRemovesNothing)
{
    dock->edit_replicator(replicator);
    add("position");
    add("rotation");
    dock->get_tree_widget()->_standin_click_button(row(1), 5, 0, MOUSE_BUTTON_LEFT);
    EXPECT_EQ(dock->get_pending_remove_index(), 1);
    // Cancelling must leave both entries in place.
    dock->get_delete_dialog()->_standin_cancel();
    EXPECT_EQ(config()->get_property_count(), 2);
    // An undo while the dialog is open rebuilds the rows and forgets the pending index.
    dock->get_tree_widget()->_standin_click_button(row(1), 5, 0, MOUSE_BUTTON_LEFT);
    // Takes back the add of rotation, so the remembered index 1 no longer names an entry.
    ASSERT_TRUE(undo->_standin_undo());
    dock->get_delete_dialog()->_standin_confirm();
    // The one entry left is the work of the undo; the confirm that followed removed nothing more.
    EXPECT_EQ(config()->get_property_count(), 1);
    // A menu left open across an undo acts on nothing either.
    add("rotation");
    dock->get_tree_widget()->_standin_click_button(row(1), 2, 0, MOUSE_BUTTON_LEFT);
    ASSERT_TRUE(undo->_standin_undo());
    // Taken after the undo, so a difference could come only from the menu choice.
    const Variant before = stored();
    dock->get_interpolate_menu()->_standin_choose(1);
    EXPECT_EQ(stored(), before);
}

TEST_F(Dock, MissingUndoRedoIsReported)
{
    dock->set_undo_redo(nullptr);
    dock->edit_replicator(replicator);
    add("position");
    // Searches for a part of the message, so the wording around it may change.
    EXPECT_NE(last_error().find("\"undo_redo\" is null"), std::string::npos) << last_error();
    // The missing manager is noticed before a config is assigned, so the failed add leaves the
    // replicator as it was.
    EXPECT_TRUE(config().is_null());
}
} // namespace
