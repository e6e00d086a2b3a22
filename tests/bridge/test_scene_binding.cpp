// A ready scene's replicated nodes become scene objects whose identifiers every client derives
// alike, and its spawners follow the scene's sequence; single-player rooms on the stand-in.
#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_scene_handler.h"
#include "src/kestro_spawner.h"
#include "src/register_types.h"
#include "tests/bridge/signal_recorder.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

namespace
{
// Expected value of the hash the bridge takes over a scene path: start at 5381, then multiply by
// 33 and add each code point. The arithmetic is unsigned 32-bit, so long paths wrap modulo 2^32
// instead of overflowing. Input is UTF-32, so one character is one step whatever its encoded
// length.
uint32_t djb2(const std::u32string &p_text)
{
    uint32_t h = 5381;
    for (char32_t c : p_text) {
        h = h * 33u + static_cast<uint32_t>(c);
    }
    return h;
}

// The node comes back outside any tree and owns its replicator child; whoever calls this must
// parent or free it. The replicator's root path stays at its default, unlike Lost in arena_scene.
Node2D *with_replicator(const char *p_name)
{
    Node2D *node = memnew(Node2D);
    node->set_name(p_name);
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_name("Replicator");
    node->add_child(replicator);
    return node;
}

// Arena{Replicator, Props/Crate{Replicator}, Props/Barrel{Replicator}, Spawns(spawner), Lost(replicator rooted nowhere)}
Node *arena_scene()
{
    Node2D *root = with_replicator("Arena");
    Node2D *props = memnew(Node2D);
    props->set_name("Props");
    props->add_child(with_replicator("Crate"));
    props->add_child(with_replicator("Barrel"));
    root->add_child(props);
    KestroSpawner *spawner = memnew(KestroSpawner);
    spawner->set_name("Spawns");
    // The spawner hangs under Props, not directly under the root, so the test finds it at
    // Props/Spawns.
    props->add_child(spawner);
    KestroReplicator *lost = memnew(KestroReplicator);
    lost->set_name("Lost");
    // The path is relative to Lost itself, so it asks for a sibling named Nowhere. No child of
    // Arena has that name, which makes this the one replicator that cannot be bound.
    lost->set_root_path(NodePath("../Nowhere"));
    root->add_child(lost);
    return root;
}

class SceneBinding : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::register_scene("res://arena.tscn", arena_scene);
        // Set before the extension loads, because project settings are read once at start-up.
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        // A fatal failure here makes gtest skip the test body, so the tests can use kestro without
        // checking it again.
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        signals.attach(kestro);
        // Drops whatever start-up reported, so that errors() holds only what the test itself
        // caused.
        kestro_standin::clear_capture();
    }
    void TearDown() override
    {
        host.stop();
        kestro_standin::clear_scenes();
    }
    Ref<PackedScene> arena() { return ResourceLoader::get_singleton()->load("res://arena.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE); }
    // Two lookups: node to engine instance id, then instance id to network identifier. The node is
    // dereferenced, so it must not be null; one that was never filed gives a default ObjectId.
    KestroCore::ObjectId id_of(Node *p_node) { return kestro->get_object_registry()->get_object_id(p_node->get_instance_id()); }
    // Drains the recorder, so each call covers only the signals since the last one. Lines are cut
    // at the first comma: "scene_load_requested(5, ..." becomes "scene_load_requested(5", without
    // its bracket, while "scene_ready(5)" has no comma and stays whole. Signals of other kinds are
    // thrown away.
    Lines scene_signals()
    {
        Lines out;
        for (const std::string &line : signals.take()) {
            if (line.rfind("scene_", 0) == 0) {
                out.push_back(line.substr(0, line.find(',')));
            }
        }
        return out;
    }
    // Joins condition and message as "error | message", or gives the error alone when there is no
    // message. Reading also clears the capture, so a report is seen once.
    Lines errors()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(report.error + (report.message.empty() ? "" : " | " + report.message));
        }
        kestro_standin::clear_capture();
        return out;
    }
    // Returns the first child of the tree root named Arena, or null. After a second load this
    // still finds the first instance.
    Node *loaded_root()
    {
        Window *root = host.tree()->get_root();
        for (int32_t i = 0; i < root->get_child_count(); ++i) {
            if (root->get_child(i)->get_name() == StringName("Arena")) {
                return root->get_child(i);
            }
        }
        return nullptr;
    }

    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    kestro_test::SignalRecorder signals;
};

TEST_F(SceneBinding, EveryReplicatedNodeGetsTheHashOfItsPathInTheScene)
{
    kestro->create_singleplayer_room();
    EXPECT_EQ(kestro->load_scene(arena()), 5);
    // load_scene only hands out the sequence; the instance, its bindings and its signals arrive in
    // this step.
    host.step(0.016);
    Node *arena_node = loaded_root();
    ASSERT_NE(arena_node, nullptr);
    // Order matters in this comparison: the scene is announced as ready before the load request is
    // reported.
    EXPECT_EQ(scene_signals(), (Lines{"scene_ready(5)", "scene_load_requested(5"}));
    struct Case {
        const char *path;
        std::u32string key;
    };
    // The scene root's own path is ".", hashed 177619.
    const std::vector<Case> cases = {{".", U"."}, {"Props/Crate", U"Props/Crate"}, {"Props/Barrel", U"Props/Barrel"}};
    for (const Case &c : cases) {
        Node *node = arena_node->get_node_or_null(NodePath(c.path));
        ASSERT_NE(node, nullptr) << c.path;
        // The identifier is made of 0, the scene's sequence and the hash of the path from the
        // scene root. Nothing in it depends on load order or engine instance ids.
        EXPECT_EQ(id_of(node), (KestroCore::ObjectId{0, 5, djb2(c.key)})) << c.path;
        EXPECT_TRUE(Kestro::replicator_of(node)->is_scene_object()) << c.path;
    }
    // Pins the helper to a value worked out by hand: 5381 * 33 = 177573, plus 46 for the full
    // stop, is 177619.
    EXPECT_EQ(djb2(U"."), 177619u);
    auto *spawner = Object::cast_to<KestroSpawner>(arena_node->get_node_or_null(NodePath("Props/Spawns")));
    ASSERT_NE(spawner, nullptr);
    EXPECT_EQ(spawner->get_bound_map_sequence(), 5);
    const Lines got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "[Kestro Godot] KestroReplicator at '' has no valid root node, skipping.");

    // The same scene again, under the next sequence: the same counters.
    EXPECT_EQ(kestro->load_scene(arena()), 6);
    host.step(0.016);
    scene_signals();
    int found = 0;
    Window *root = host.tree()->get_root();
    for (int32_t i = 0; i < root->get_child_count(); ++i) {
        Node *child = root->get_child(i);
        // The second instance is told apart by its file path, since the first one is still in the
        // tree under the name Arena and Godot renames a sibling that clashes.
        if (child != arena_node && child->get_scene_file_path() == String("res://arena.tscn")) {
            EXPECT_EQ(id_of(child->get_node_or_null(NodePath("Props/Crate"))), (KestroCore::ObjectId{0, 6, djb2(U"Props/Crate")}));
            ++found;
        }
    }
    // Without this count the test would pass even if the loop matched no node at all.
    EXPECT_EQ(found, 1);
}

TEST_F(SceneBinding, CustomLoadBindsWhenTheGameReportsTheSceneReady)
{
    kestro->create_singleplayer_room();
    // Must come before the load: in this mode the step below yields the request alone, with no
    // "scene_ready", and building the scene is left to the test.
    kestro->set_scene_load_mode(Kestro::SCENE_LOAD_CUSTOM);
    EXPECT_EQ(kestro->load_scene(arena()), 5);
    host.step(0.016);
    EXPECT_EQ(scene_signals(), Lines{"scene_load_requested(5"});
    Node *mine = arena()->instantiate();
    host.tree()->get_root()->add_child(mine);
    // The game's own root, already in the tree, is bound as it stands; nothing is bound twice.
    kestro->notify_scene_ready(mine, 5);
    kestro->notify_scene_ready(mine, 5);
    // Each report is announced, including the repeated one; only the binding happens once.
    EXPECT_EQ(scene_signals(), (Lines{"scene_ready(5)", "scene_ready(5)"}));
    EXPECT_EQ(id_of(mine->get_node_or_null(NodePath("Props/Barrel"))), (KestroCore::ObjectId{0, 5, djb2(U"Props/Barrel")}));
    // Read only to empty the capture; the texts are checked in the test above.
    errors();

    // Unloading frees the scene's networked nodes and forgets their objects.
    Node *barrel = mine->get_node_or_null(NodePath("Props/Barrel"));
    kestro->unload_scene(5);
    EXPECT_EQ(scene_signals(), Lines{"scene_unloaded(5"});
    // The pointer is still good here because the node is only queued, and no step has run since to
    // free it.
    EXPECT_TRUE(barrel->is_queued_for_deletion());
    // A scene with no filed objects gives null, not an empty set.
    EXPECT_EQ(kestro->get_object_registry()->get_object_ids_for_scene(5), nullptr);
}
} // namespace

namespace
{
// An engine that runs no scene tree and a scene parent that is gone: the loaded instance has
// nowhere to go. It is reported and freed before anything sees it: no "scene_ready", nothing
// filed in the registry and no replicator bound to nodes that no longer exist.
TEST(SceneWithoutParent, IsNeitherBoundNorAnnounced)
{
    kestro_standin::Host host; // never started: there is no SceneTree
    kestro_standin::register_scene("res://arena.tscn", arena_scene);
    host.project_settings().set_setting("kestro/debug/log_level", 2);
    // The module is initialised by hand, since starting the host would create the SceneTree this
    // test must do without.
    initialize_kestro_module(MODULE_INITIALIZATION_LEVEL_SCENE);
    Kestro *kestro = Kestro::get_singleton();
    ASSERT_NE(kestro, nullptr);
    kestro_test::SignalRecorder signals;
    signals.attach(kestro);
    kestro->create_singleplayer_room();
    ASSERT_TRUE(kestro->is_singleplayer());
    Node *gone = memnew(Node);
    // Set while alive and freed on the next line, so the load meets a parent that has gone, not
    // one that was never given.
    kestro->set_scene_parent(gone);
    memdelete(gone);
    kestro->set_scene_load_mode(Kestro::SCENE_LOAD_CUSTOM); // the load below is driven by hand
    const Ref<PackedScene> scene = ResourceLoader::get_singleton()->load("res://arena.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    ASSERT_EQ(kestro->load_scene(scene), 5);
    // Discards the signals from joining the room and requesting the load, so the loop below sees
    // only what the hand-driven load emits.
    signals.take();
    kestro_standin::clear_capture();

    // Called directly, as no host step runs here to flush deferred calls.
    kestro->_deferred_scene_load(5, scene);
    for (const std::string &line : signals.take()) {
        // rfind with position 0 returns 0 only when the line starts with the text, so this demands
        // that it does not.
        EXPECT_NE(line.rfind("scene_ready", 0), 0u) << line;
        EXPECT_NE(line.rfind("scene_load_requested", 0), 0u) << line;
    }
    std::vector<std::string> messages;
    for (const auto &report : kestro_standin::errors()) {
        messages.push_back(report.message);
    }
    // The whole list is compared, so a report about the Lost replicator, which binding would
    // cause, would fail here too.
    EXPECT_EQ(messages, std::vector<std::string>{"No scene parent set and no SceneTree available."});
    EXPECT_EQ(kestro->get_object_registry()->get_object_ids_for_scene(5), nullptr);
    EXPECT_TRUE(KestroReplicator::get_pending_replicators().empty());

    kestro_standin::clear_capture();
    // Pairs with the initialisation by hand above; there is no host.stop() to do it.
    uninitialize_kestro_module(MODULE_INITIALIZATION_LEVEL_SCENE);
    kestro_standin::clear_scenes();
}
} // namespace
