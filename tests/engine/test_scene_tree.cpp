// The node tree and the main loop: tree notifications, the busy-parent refusal, frame stepping,
// process priorities, freeing at the end of the frame, and the tree's shut-down.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>

#include <climits>

using namespace godot;
using namespace standin_test;

namespace
{
// Builds small node trees and checks what the nodes report, and in which order, when the tree
// changes or a frame is stepped. The fixture hands each test an initialized tree; tests hang
// tagged probes below a root and then trigger the change. The probes write to a shared journal
// that is compared as a whole, so an extra entry fails like a misplaced one. Refused calls are
// counted through the captured errors.
class SceneTreeTest : public StandIn
{
protected:
    void SetUp() override
    {
        StandIn::SetUp();
        tree = memnew(SceneTree);
        tree->initialize();
    }
    void TearDown() override { memdelete(tree); }
    // The tag goes into the journal entries and the name is what the tree sees; both start equal,
    // but a later set_name leaves the tag alone. The node comes back without a parent, so the test
    // must add it to a tree or delete it.
    TreeProbe *make(const char *p_tag)
    {
        auto *node = memnew(TreeProbe);
        node->tag = p_tag;
        node->set_name(p_tag);
        return node;
    }
    SceneTree *tree = nullptr;
};
using Journal = std::vector<std::string>;

TEST_F(SceneTreeTest, EnterTopDownReadyBottomUpExitBottomUp)
{
    // Taken after SetUp has built the tree, so the count compared at the end covers just the two
    // probes.
    const size_t baseline = kestro_standin::live_object_count();
    TreeProbe *parent = make("p");
    TreeProbe *child = make("c");
    parent->add_child(child);
    EXPECT_FALSE(child->is_inside_tree());
    tree->get_root()->add_child(parent);
    EXPECT_TRUE(child->is_inside_tree());
    EXPECT_EQ(child->get_parent(), parent);
    EXPECT_EQ(parent->get_child_count(), 1);
    // The journal was not cleared after the first add_child, so these four entries also show that
    // joining a parent outside the tree reports nothing.
    EXPECT_EQ(journal(), (Journal{"p:enter", "c:enter", "c:ready", "p:ready"}));
    journal().clear();
    tree->get_root()->remove_child(parent);
    EXPECT_EQ(journal(), (Journal{"c:exit", "p:exit"}));
    EXPECT_FALSE(child->is_inside_tree());
    memdelete(parent); // takes its child along
    EXPECT_EQ(kestro_standin::live_object_count(), baseline);
}

// Uses a tree of its own: the scene has to be below the root before initialize(), and the
// fixture's tree is already past that point.
TEST_F(SceneTreeTest, BusyParentRefusesNewChildren)
{
    // The main scene's _ready runs while the root readies its children: adding to the root fails.
    SceneTree *startup = memnew(SceneTree);
    TreeProbe *scene = make("scene");
    TreeProbe *late = make("late");
    scene->adopt_on_ready = late;
    scene->adopt_target = startup->get_root();
    startup->get_root()->add_child(scene);
    startup->initialize();
    EXPECT_EQ(startup->get_current_scene(), scene);
    // The refused node keeps no parent, which is why the same node can be added again below.
    EXPECT_EQ(late->get_parent(), nullptr);
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(kestro_standin::errors()[0].error, "Condition \"data.blocked > 0\" is true.");
    EXPECT_EQ(kestro_standin::errors()[0].message,
              "Parent node is busy setting up children, `add_child()` failed. Consider using "
              "`add_child.call_deferred(child)` instead.");
    // Deferred, it works; and later, added at run time, a node's _ready may add to the root.
    startup->get_root()->call_deferred("add_child", late);
    // A frame with zero delta is enough to run the deferred add_child.
    startup->step(0.0);
    EXPECT_EQ(late->get_parent(), startup->get_root());
    TreeProbe *runtime = make("runtime");
    TreeProbe *sibling = make("sibling");
    runtime->adopt_on_ready = sibling;
    runtime->adopt_target = startup->get_root();
    startup->get_root()->add_child(runtime);
    EXPECT_EQ(sibling->get_parent(), startup->get_root());
    EXPECT_EQ(kestro_standin::errors().size(), 1u);
    // Frees the four probes too, since all of them ended up below this root.
    memdelete(startup);
}

TEST_F(SceneTreeTest, OtherAddChildRefusals)
{
    TreeProbe *a = make("a");
    TreeProbe *b = make("b");
    a->add_child(a);
    a->add_child(nullptr);
    a->add_child(b);
    tree->get_root()->add_child(b);
    // One error each for adding a node to itself, adding null, and adding b while a is its parent;
    // a->add_child(b) itself succeeds.
    EXPECT_EQ(kestro_standin::errors().size(), 3u);
    EXPECT_EQ(b->get_parent(), a);
    memdelete(a);
}

TEST_F(SceneTreeTest, ARenameInsideTheTreeIsAnnounced)
{
    // The watcher stays outside the tree, so its own enter and ready do not mix into the journal
    // and the test has to delete it.
    TreeProbe *watcher = make("w");
    tree->connect("node_renamed", callable_mp(watcher, &TreeProbe::note_renamed));
    tree->connect("tree_changed", callable_mp(watcher, &TreeProbe::note_tree_changed));
    TreeProbe *node = make("a");
    journal().clear();
    node->set_name("b");
    EXPECT_EQ(journal(), Journal{}) << "outside the tree";
    tree->get_root()->add_child(node);
    journal().clear();
    node->set_name("c");
    // "w" is the watcher's tag and "c" the node's new name; node_renamed arrives before
    // tree_changed.
    EXPECT_EQ(journal(), (Journal{"w:renamed:c", "w:tree_changed"}));
    memdelete(watcher);
}

TEST_F(SceneTreeTest, FramesRunPhysicsThenProcessByPriorityThenTreeOrder)
{
    TreeProbe *late = make("late");
    TreeProbe *first = make("first");
    TreeProbe *tie_a = make("tie_a");
    TreeProbe *tie_b = make("tie_b");
    for (TreeProbe *node : {late, first, tie_a, tie_b}) {
        tree->get_root()->add_child(node);
        node->set_process(true);
    }
    // Nodes were added as late, first, tie_a, tie_b. With 5 for late and INT_MIN for first, the
    // two untouched priorities fall between them and keep their tree order.
    late->set_process_priority(5);
    first->set_process_priority(INT_MIN);
    first->set_physics_process(true);
    journal().clear();
    // Two physics ticks of 0.25 run before the single process frame of 0.5; just first asked for
    // physics, hence two physics entries.
    tree->step(0.5, 2, 0.25);
    EXPECT_EQ(journal(), (Journal{"first:physics", "first:physics", "first:process:0.500000", "tie_a:process:0.500000",
                                  "tie_b:process:0.500000", "late:process:0.500000"}));
    EXPECT_DOUBLE_EQ(first->get_process_delta_time(), 0.5);
    EXPECT_DOUBLE_EQ(first->get_physics_process_delta_time(), 0.25);
}

TEST_F(SceneTreeTest, QueueFreeWaitsForTheEndOfTheFrame)
{
    TreeProbe *node = make("n");
    tree->get_root()->add_child(node);
    // The id is kept because the pointer must not be used once the node is freed; looking it up
    // tells whether the object still exists.
    const uint64_t id = node->get_instance_id();
    node->queue_free();
    node->queue_free(); // once is enough
    EXPECT_TRUE(node->is_queued_for_deletion());
    EXPECT_EQ(ObjectDB::get_instance(id), node);
    journal().clear();
    tree->step(0.1);
    EXPECT_EQ(ObjectDB::get_instance(id), nullptr);
    EXPECT_EQ(journal(), (Journal{"n:exit"}));
    EXPECT_EQ(tree->get_root()->get_child_count(), 0);
}

TEST_F(SceneTreeTest, FinalizeTakesEveryNodeOutOfTheTree)
{
    TreeProbe *node = make("n");
    tree->get_root()->add_child(node);
    const uint64_t id = node->get_instance_id();
    journal().clear();
    tree->finalize();
    EXPECT_EQ(journal(), (Journal{"n:exit"}));
    EXPECT_EQ(ObjectDB::get_instance(id), nullptr);
    EXPECT_EQ(tree->get_root(), nullptr);
}

TEST_F(SceneTreeTest, EngineSingletonsAndMainLoop)
{
    Engine *engine = Engine::get_singleton();
    ASSERT_NE(engine, nullptr);
    Probe *probe = memnew(Probe);
    engine->register_singleton("Probe", probe);
    // The second registration of a name and the second removal below are refused, which makes the
    // two errors counted later.
    engine->register_singleton("Probe", probe);
    EXPECT_EQ(engine->get_singleton("Probe"), probe);
    EXPECT_TRUE(engine->has_singleton("Probe"));
    engine->unregister_singleton("Probe");
    engine->unregister_singleton("Probe");
    EXPECT_FALSE(engine->has_singleton("Probe"));
    EXPECT_EQ(kestro_standin::errors().size(), 2u);
    // Unregistering leaves the object alive, so the test deletes it.
    memdelete(probe);
    EXPECT_EQ(engine->get_main_loop(), nullptr); // the host's main loop starts with the extension
}
} // namespace
