// KestroSpawner on the stand-in: the spawnable list and its hashes, single-player spawning,
// automatic networking, despawn, the sub-spawner binding, and the receiving side (remote roots
// and sub-objects, destroys, interest) fed with objects made here.
#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"
#include "src/kestro_state_sync.h"
#include "src/register_types.h"
#include "tests/bridge/signal_recorder.h"

#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

namespace
{
// djb2 over the code points, as the engine hashes strings; written out here so a change in the
// bridge's hashing cannot pass unnoticed.
uint32_t djb2(const std::u32string &p_text)
{
    // The arithmetic is unsigned 32-bit, so long paths wrap modulo 2^32 instead of overflowing.
    // The result is the same width as the hash it is compared with.
    uint32_t h = 5381;
    // Each step takes a whole code point. The ü in one of the test paths therefore adds a single
    // term, where a loop over UTF-8 bytes would add two and end at another value.
    for (char32_t c : p_text) {
        h = h * 33u + static_cast<uint32_t>(c);
    }
    return h;
}

// A root with one replicator child, as a networked scene is saved.
Node *player_scene()
{
    // The caller owns the returned tree. The root's name matters, because reports about a
    // networked root quote it, as in "'Second' under 'Player'".
    Node2D *root = memnew(Node2D);
    root->set_name("Player");
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_name("KestroReplicator");
    root->add_child(replicator);
    return root;
}

// A scene without a replicator. It can be listed and instantiated but not networked, which is what
// the refusal tests need.
Node *plain_scene()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Plain");
    return root;
}

// Builds on player_scene and adds the extra replicator last, so child order decides which of the
// two counts as the first and gets bound.
Node *twin_scene()
{
    Node *root = player_scene();
    KestroReplicator *second = memnew(KestroReplicator);
    second->set_name("Second");
    root->add_child(second);
    return root;
}

// Gives each test a running host with the tree root/Level/Spawner, a recorder on the spawner's
// signals and a few scenes registered by path. Tests drive the spawner either through spawn() and
// despawn() or through its _on_... handlers with objects made by remote_root and remote_child,
// then read back the signals, the captured errors and the object registry.
class Spawner : public ::testing::Test
{
protected:
    // The order matters. Scenes and the log level are in place before the extension loads, and the
    // singleton is fetched after the host has started. Level enters the tree first, so the spawner
    // enters it on its own add_child. Clearing the capture last keeps setup output out of the
    // first errors() call.
    void SetUp() override
    {
        kestro_standin::register_scene("res://player.tscn", player_scene);
        kestro_standin::register_scene("res://plain.tscn", plain_scene);
        kestro_standin::register_scene("res://twin.tscn", twin_scene);
        // Stands for a scene that loads but cannot be instantiated. The cast gives the lambda the
        // return type Node *; a bare nullptr would make it std::nullptr_t.
        kestro_standin::register_scene("res://broken.tscn", [] { return static_cast<Node *>(nullptr); });
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        level = memnew(Node);
        level->set_name("Level");
        host.tree()->get_root()->add_child(level);
        spawner = memnew(KestroSpawner);
        spawner->set_name("Spawner");
        level->add_child(spawner);
        // The recorder is attached once and not cleared in between, so the signal counts in a test
        // are running totals since its start.
        signals.attach(spawner);
        kestro_standin::clear_capture();
    }
    void TearDown() override
    {
        host.stop();
        kestro_standin::clear_scenes();
    }

    // The reuse cache mode hands out the same resource for the same path, which is why tests can
    // compare the pointers of two separate scene() calls.
    Ref<PackedScene> scene(const char *p_path)
    {
        return ResourceLoader::get_singleton()->load(p_path, "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    }
    // Returns what was reported since the last clear and empties the capture, so each call covers
    // just the steps since the one before. A report with a message becomes "error | message"; one
    // without stays the bare error text.
    Lines errors()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(report.error + (report.message.empty() ? "" : " | " + report.message));
        }
        kestro_standin::clear_capture();
        return out;
    }
    int count(const std::string &p_prefix)
    {
        int n = 0;
        // rfind with start 0 can match at the front alone, which makes it a starts-with test.
        // "despawned(" contains "spawned(" but does not start with it, so the two totals stay
        // apart.
        for (const std::string &line : signals.seen()) {
            n += line.rfind(p_prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Goes through the registry by instance id, so the result is what the bridge recorded for the
    // node. The node must be non-null and not yet freed.
    KestroCore::ObjectId registered(Node *p_node) { return kestro->get_object_registry()->get_object_id(p_node->get_instance_id()); }
    static KestroReplicator *replicator(Node *p_node) { return Kestro::replicator_of(p_node); }
    // Measures the word count on a throwaway instance instead of fixing a number, so the tests
    // follow the replicator's layout when it changes. The probe stays out of the tree, so no
    // spawner sees it as a new child.
    int32_t player_words()
    {
        Node *probe = scene("res://player.tscn")->instantiate();
        const int32_t words = replicator(probe)->compute_word_count(probe);
        memdelete(probe);
        return words;
    }
    // Owned by the fixture, so they outlive the nodes bound to them (freed when the host stops).
    KestroCore::ObjectRoot *remote_root(const char *p_path, int64_t p_words, KestroCore::ObjectId p_id)
    {
        // The 32-bit path hash is widened to the 64-bit type id, leaving the upper half zero. One
        // test sets a bit there on purpose.
        const uint64_t type = KestroSpawner::type_hash_of(p_path);
        auto root = std::make_unique<KestroCore::ObjectRoot>(nullptr, KestroCore::TypeRef{type, static_cast<uint32_t>(p_words)},
                                                             static_cast<uint64_t>(p_words));
        root->id = p_id;
        // The vector may reallocate as it grows, but the objects sit behind unique_ptr, so
        // pointers handed out earlier stay valid. The static_cast back is sound because the
        // element just pushed has exactly that type.
        kept.push_back(std::move(root));
        return static_cast<KestroCore::ObjectRoot *>(kept.back().get());
    }
    // Same steps as remote_root for a sub-object. Both kinds share one list through their base
    // class, so they also share one lifetime.
    KestroCore::ObjectChild *remote_child(const char *p_path, int64_t p_words, KestroCore::ObjectId p_id)
    {
        const uint64_t type = KestroSpawner::type_hash_of(p_path);
        auto child = std::make_unique<KestroCore::ObjectChild>(nullptr, KestroCore::TypeRef{type, static_cast<uint32_t>(p_words)},
                                                               static_cast<uint64_t>(p_words));
        child->id = p_id;
        kept.push_back(std::move(child));
        return static_cast<KestroCore::ObjectChild *>(kept.back().get());
    }

    // Members are destroyed in reverse order of declaration. Standing before host, this list is
    // released after it, so nodes that still point at these objects go first. Moving it below host
    // would turn that round.
    std::vector<std::unique_ptr<KestroCore::Object>> kept;

    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    Node *level = nullptr;
    KestroSpawner *spawner = nullptr;
    kestro_test::SignalRecorder signals;
};

TEST_F(Spawner, TypeHashesAreTheEngineStringHashOfThePath)
{
    struct Case {
        const char *path;
        uint32_t expected;
    };
    // "." is 5381 * 33 + '.', the hash every scene root's own path gets.
    const std::vector<Case> cases = {
        {"", 0},
        {".", 177619u},
        {"res://player.tscn", djb2(U"res://player.tscn")},
        {"res://ü.tscn", djb2(U"res://ü.tscn")},
    };
    // The paths are decoded from UTF-8 into code points before hashing, to match the U"" literals
    // given to djb2. Passing the raw bytes on as characters would break the ü case.
    for (const Case &c : cases) {
        EXPECT_EQ(KestroSpawner::type_hash_of(String::utf8(c.path)), c.expected) << c.path;
    }
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    KestroSpawner other;
    other.add_spawnable_scene(scene("res://player.tscn"));
    EXPECT_EQ(spawner->get_spawnable_entries().front().type_hash, djb2(U"res://player.tscn"));
    // Two unrelated spawners, one of them outside the tree, agree on the hash. It depends on the
    // path alone, which lets one peer's type id be matched against another peer's list.
    EXPECT_EQ(other.get_spawnable_entries().front().type_hash, spawner->get_spawnable_entries().front().type_hash);
}

TEST_F(Spawner, SpawnableListKeepsSlotsOrderAndRefusesWhatItCannotName)
{
    // This scene exists but was not loaded from a path, so there is nothing to hash into a type
    // id, and the spawner has to refuse it just as it refuses a null reference.
    Ref<PackedScene> unsaved;
    unsaved.instantiate();
    spawner->add_spawnable_scene(Ref<PackedScene>());
    spawner->add_spawnable_scene(unsaved);
    EXPECT_EQ(errors(), (Lines{"Condition \"p_scene.is_null()\" is true. | Cannot register a null scene.",
                               "Condition \"path.is_empty()\" is true. | Scene has no resource path (must be saved to disk)."}));
    // Adding a scene that is already listed changes nothing, unlike the list setter below, which
    // keeps duplicates.
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    EXPECT_EQ(spawner->get_spawnable_scene_count(), 1);

    Array list;
    list.push_back(Variant());
    list.push_back(scene("res://player.tscn"));
    list.push_back(scene("res://player.tscn"));
    list.push_back(String("res://plain.tscn"));
    list.push_back(String(""));
    list.push_back(String("res://missing.tscn"));
    // The setter replaces the old list. Of the six entries, four become slots: 0 is the null, 1
    // and 2 are the two player scenes and 3 is the scene loaded from its path string. The empty
    // string and the path that fails to load get no slot.
    spawner->set_spawnable_scenes_list(list);
    ASSERT_EQ(spawner->get_spawnable_scene_count(), 4);
    EXPECT_TRUE(spawner->get_spawnable_scene(0).is_null());
    EXPECT_EQ(spawner->get_spawnable_scene(1).ptr(), scene("res://player.tscn").ptr());
    EXPECT_EQ(spawner->get_spawnable_scene(2).ptr(), scene("res://player.tscn").ptr());
    EXPECT_EQ(spawner->get_spawnable_scene(3)->get_path(), String("res://plain.tscn"));
    EXPECT_EQ(spawner->get_spawnable_scenes_list().size(), 4);
    // An unfilled slot keeps its place with hash 0, so the indices of the slots after it do not
    // shift.
    EXPECT_EQ(spawner->get_spawnable_entries()[0].type_hash, 0u);
    Lines got = errors();
    ASSERT_FALSE(got.empty());
    // Just the last report is compared, which leaves room for others that a failed load may bring
    // before it.
    EXPECT_EQ(got.back(), "[Kestro Godot] KestroSpawner: failed to load spawnable scene 'res://missing.tscn'.");

    // Valid indices are 0 to 3, so 4 is the first one out of range. It gives a null reference and
    // exactly one report.
    EXPECT_TRUE(spawner->get_spawnable_scene(4).is_null());
    got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("p_index"), std::string::npos);

    // Removal takes out one matching slot, not both: the count goes from 4 to 3 and slot 1 still
    // holds the player scene. Removing a scene that is not listed, as below, leaves the count
    // alone.
    spawner->remove_spawnable_scene(scene("res://player.tscn"));
    EXPECT_EQ(spawner->get_spawnable_scene_count(), 3);
    EXPECT_EQ(spawner->get_spawnable_scene(1).ptr(), scene("res://player.tscn").ptr());
    spawner->remove_spawnable_scene(scene("res://twin.tscn"));
    EXPECT_EQ(spawner->get_spawnable_scene_count(), 3);

    // The sequence is kept to 16 bits, so a larger value wraps: 70000 - 65536 = 4464.
    spawner->set_bound_map_sequence(70000);
    EXPECT_EQ(spawner->get_bound_map_sequence(), 4464);
}

TEST_F(Spawner, SpawnRefusalsReportTheirConditionAndLeaveNothing)
{
    // The same null call is repeated as the state improves, which pins the order of the checks:
    // first the room, then an empty list, then the instance. Each errors() call expects the report
    // of the first failing check and no later one.
    EXPECT_EQ(spawner->spawn(Ref<PackedScene>()), nullptr);
    EXPECT_EQ(errors(), Lines{"Condition \"!client->is_in_room()\" is true. Returning: nullptr | Must be in a room to spawn objects."});
    kestro->create_singleplayer_room();
    EXPECT_EQ(spawner->spawn(Ref<PackedScene>()), nullptr);
    EXPECT_EQ(errors(), Lines{"Condition \"spawnable_scenes.empty()\" is true. Returning: nullptr | No spawnable scenes registered."});

    Array list;
    list.push_back(Variant());
    list.push_back(scene("res://plain.tscn"));
    spawner->set_spawnable_scenes_list(list);
    // A null argument stands for the first slot. That slot is empty here, and spawn fails on it
    // instead of moving on to the filled slot 1, which would have given the replicator report.
    EXPECT_EQ(spawner->spawn(Ref<PackedScene>()), nullptr);
    EXPECT_EQ(errors(), Lines{"Parameter \"instance\" is null. | Failed to instantiate scene."});
    EXPECT_EQ(spawner->spawn(scene("res://player.tscn")), nullptr);
    EXPECT_EQ(errors(), Lines{"Parameter \"spawnable\" is null. | Scene 'res://player.tscn' is not registered as spawnable."});

    // Counted before the call so that the comparison afterwards shows a leaked instance: this
    // scene does get instantiated and fails later, when it is to be networked. The inner check
    // reports first, then spawn itself.
    const size_t live = kestro_standin::live_object_count();
    EXPECT_EQ(spawner->spawn(scene("res://plain.tscn")), nullptr);
    EXPECT_EQ(errors(), (Lines{"Condition \"!child_replicator\" is true. Returning: false | Spawned object scene must have a KestroReplicator child.",
                               "Method/function failed. Returning: nullptr | Failed to create Kestro object."}));
    EXPECT_EQ(kestro_standin::live_object_count(), live);
    EXPECT_TRUE(spawner->get_spawned_nodes().empty());
    EXPECT_TRUE(signals.seen().empty());
}

TEST_F(Spawner, SinglePlayerIdsCountFromOneInEveryRoomAndFollowTheMapMode)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    // The bound map sequence becomes the middle part of each id, as in {1, 7, 1}. In unbound mode
    // that part is 0.
    spawner->set_bound_map_sequence(7);
    kestro->create_singleplayer_room();
    std::vector<KestroCore::ObjectId> ids;
    for (int i = 0; i < 3; ++i) {
        Node *node = spawner->spawn(Ref<PackedScene>());
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->is_inside_tree());
        EXPECT_EQ(node->get_parent(), level);
        ids.push_back(registered(node));
    }
    EXPECT_EQ(ids, (std::vector<KestroCore::ObjectId>{{1, 7, 1}, {1, 7, 2}, {1, 7, 3}}));
    EXPECT_EQ(count("spawned("), 3);
    spawner->set_spawn_map_mode(KestroSpawner::SPAWN_MAP_UNBOUND);
    // Changing the map mode does not restart the counter: after 1, 2 and 3 the next id ends in 4,
    // though its middle part is now 0.
    EXPECT_EQ(registered(spawner->spawn(Ref<PackedScene>())), (KestroCore::ObjectId{1, 0, 4}));

    // Leaving the room ends all four spawned nodes, and the step gives deferred work a frame to
    // finish. The spawner and its list survive, and the next room counts from 1 again.
    kestro->leave_room();
    host.step(0.016);
    EXPECT_EQ(count("despawned("), 4);
    EXPECT_TRUE(spawner->get_spawned_nodes().empty());
    kestro->create_singleplayer_room();
    spawner->set_spawn_map_mode(KestroSpawner::SPAWN_MAP_BOUND);
    EXPECT_EQ(registered(spawner->spawn(Ref<PackedScene>())), (KestroCore::ObjectId{1, 7, 1}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(Spawner, PreSpawnFunctionSeesTheInstanceBeforeTheTreeAndMayPlaceIt)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    kestro->create_singleplayer_room();
    Node *elsewhere = memnew(Node);
    host.tree()->get_root()->add_child(elsewhere);
    bool called = false;
    struct Probe : public Object {
    };
    // Runs inside spawn(), when the instance already has its replicator but no parent. Adding it
    // under another node here decides its place: spawn() leaves it there instead of moving it
    // under Level, and still reports it once.
    std::function<void(KestroReplicator *, Node *)> check = [&](KestroReplicator *p_replicator, Node *p_instance) {
        called = true;
        EXPECT_EQ(p_replicator, replicator(p_instance));
        EXPECT_FALSE(p_instance->is_inside_tree());
        elsewhere->add_child(p_instance);
    };
    // Adapts a std::function to an engine Callable. It stores a plain pointer, so the function
    // must outlive each call. Here it is a local that lives until the test ends, and spawn()
    // invokes it before returning.
    class PreSpawn : public CallableCustom
    {
    public:
        explicit PreSpawn(std::function<void(KestroReplicator *, Node *)> *p_check) : check(p_check) {}
        void call(const Variant **p_args, int p_count, Variant &r_ret, GDExtensionCallError &r_error) const override
        {
            // A failed ASSERT returns from the enclosing function, which works here because call()
            // returns void. It guards the two argument reads that follow.
            ASSERT_EQ(p_count, 2);
            (*check)(Object::cast_to<KestroReplicator>(p_args[0]->operator Object *()), Object::cast_to<Node>(p_args[1]->operator Object *()));
            r_ret = Variant();
            r_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        std::function<void(KestroReplicator *, Node *)> *check;
    };
    // The Callable takes ownership of the new object, so the test does not delete it.
    Node *node = spawner->spawn(Ref<PackedScene>(), Callable(new PreSpawn(&check)));
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(called);
    EXPECT_EQ(node->get_parent(), elsewhere);
    EXPECT_EQ(count("spawned("), 1);
}

TEST_F(Spawner, ChildrenPlacedUnderTheSpawnParentAreNetworkedOnce)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    kestro->create_singleplayer_room();
    // Nothing calls spawn() here. Entering the tree under the spawn parent is enough, and the
    // signal has already been sent when add_child returns, without a host step.
    Node *by_script = scene("res://player.tscn")->instantiate();
    level->add_child(by_script);
    EXPECT_EQ(count("spawned("), 1);
    EXPECT_EQ(registered(by_script), (KestroCore::ObjectId{1, 0, 1}));
    // A scene not in the list, and a node without a scene file, stay local.
    level->add_child(scene("res://plain.tscn")->instantiate());
    level->add_child(memnew(Node));
    EXPECT_EQ(count("spawned("), 1);
    // spawn() puts its instance under the same parent that is being watched for new children. The
    // total goes from 1 to 2 and not 3, so the instance is not networked a second time through
    // that route.
    spawner->spawn(Ref<PackedScene>());
    EXPECT_EQ(count("spawned("), 2);
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 2u);

    // A scene that cannot be networked stays in the tree, unbound, with its replicators still pending.
    Array list;
    // The list now holds just the plain scene, so the next child is recognised as spawnable and
    // fails one step later, for want of a replicator. The node belongs to the caller here, so it
    // is left in place, whereas a failed spawn() frees its own instance.
    list.push_back(scene("res://plain.tscn"));
    spawner->set_spawnable_scenes_list(list);
    kestro_standin::clear_capture();
    Node *plain = scene("res://plain.tscn")->instantiate();
    level->add_child(plain);
    EXPECT_TRUE(plain->is_inside_tree());
    EXPECT_EQ(errors(), Lines{"Condition \"!child_replicator\" is true. Returning: false | Spawned object scene must have a KestroReplicator child."});
}

TEST_F(Spawner, DespawnForgetsTheNodeAndFreesItOnlyInsideTheTree)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    kestro->create_singleplayer_room();
    // This node was instantiated by the test and not networked, so despawn has nothing to forget:
    // no signal, no report, and the node is still there for the test to free.
    Node *stranger = scene("res://player.tscn")->instantiate();
    spawner->despawn(stranger);
    EXPECT_TRUE(signals.seen().empty());
    memdelete(stranger);
    spawner->despawn(nullptr);
    EXPECT_EQ(errors(), Lines{"Parameter \"p_node\" is null."});

    Node *inside = spawner->spawn(Ref<PackedScene>());
    // The id is taken now because the pointer cannot be used once the step below has freed the
    // node. Looking the id up afterwards shows whether it is gone.
    const uint64_t inside_id = inside->get_instance_id();
    spawner->despawn(inside);
    EXPECT_EQ(count("despawned("), 1);
    // The registry entry goes at once, but the node is merely queued, so it can still be read
    // until the end of the frame.
    EXPECT_TRUE(inside->is_queued_for_deletion());
    EXPECT_FALSE(kestro->get_object_registry()->has_godot_id(inside_id));
    host.step(0.016);
    EXPECT_EQ(ObjectDB::get_instance(inside_id), nullptr);

    Node *outside = spawner->spawn(Ref<PackedScene>());
    // Outside the tree the node is reported and forgotten but not queued, so freeing it remains
    // the job of whoever took it out.
    level->remove_child(outside);
    spawner->despawn(outside);
    EXPECT_EQ(count("despawned("), 2);
    EXPECT_FALSE(outside->is_queued_for_deletion());
    EXPECT_TRUE(spawner->get_spawned_nodes().empty());
    memdelete(outside);
}

TEST_F(Spawner, SubSpawnerBindingFollowsTheNearestAncestorsReplicator)
{
    // Level/Holder{Replicator A, Inner{Replicator B, Sub}}: B is the sibling's replicator and wins.
    Node *holder = memnew(Node2D);
    KestroReplicator *a = memnew(KestroReplicator);
    holder->add_child(a);
    Node *inner = memnew(Node2D);
    KestroReplicator *b = memnew(KestroReplicator);
    inner->add_child(b);
    holder->add_child(inner);
    KestroSpawner *sub = memnew(KestroSpawner);
    sub->set_spawn_as_sub_object(true);
    // The flag alone binds nothing. The search for a replicator needs ancestors and happens when
    // the spawner enters the tree, which is when holder is added to level.
    EXPECT_FALSE(sub->is_sub_spawner());
    inner->add_child(sub);
    level->add_child(holder);
    EXPECT_EQ(sub->get_root_replicator(), b);
    EXPECT_EQ(b->get_sub_spawners(), std::vector<KestroSpawner *>{sub});

    // Adding a spawner that is already listed does not list it twice, and removing one that a does
    // not hold changes nothing. Binding to a then moves it: it leaves b's list and joins a's, so
    // one spawner is in one list at a time.
    b->add_sub_spawner(sub);
    EXPECT_EQ(b->get_sub_spawners().size(), 1u);
    a->remove_sub_spawner(sub);
    sub->bind_root_replicator(a);
    EXPECT_TRUE(b->get_sub_spawners().empty());
    EXPECT_EQ(a->get_sub_spawners(), std::vector<KestroSpawner *>{sub});
    sub->set_spawn_as_sub_object(false);
    EXPECT_FALSE(sub->is_sub_spawner());
    EXPECT_TRUE(a->get_sub_spawners().empty());

    kestro_standin::clear_capture();
    spawner->set_spawn_as_sub_object(true);
    EXPECT_FALSE(spawner->is_sub_spawner());
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] KestroSpawner '/root/Level/Spawner' has spawn_as_sub_object=true but no KestroReplicator "
                              "was found in any ancestor. Staying in global-spawner mode."});
    // Bound by hand once more, so that taking the subtree out of the tree has something to undo.
    // Both sides must let go: the spawner's own state and b's list.
    sub->bind_root_replicator(b);
    holder->remove_child(inner);
    EXPECT_FALSE(sub->is_sub_spawner());
    EXPECT_TRUE(b->get_sub_spawners().empty());
    // inner is no longer in the tree, so stopping the host would not free it. Deleting it takes b
    // and sub with it.
    memdelete(inner);
}

TEST_F(Spawner, RemoteRootsAreClaimedByTypeHashAndCheckedBeforeBinding)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    spawner->add_spawnable_scene(scene("res://broken.tscn"));
    const int32_t words = player_words();
    struct Case {
        const char *what;
        KestroCore::ObjectRoot *object;
        bool claimed;
        bool node;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"unknown type", remote_root("res://other.tscn", words, {2, 0, 1}), false, false, ""});
    cases.push_back({"scene object", remote_root("res://player.tscn", words, {0, 5, 9}), false, false, ""});
    KestroCore::ObjectRoot *wide = remote_root("res://player.tscn", words, {2, 0, 2});
    // The low 32 bits still equal the hash of a listed scene. A lookup that cut the id to 32 bits
    // would claim this object; comparing the full width refuses it and reports the whole number,
    // 2^32 plus the hash.
    wide->typeRef.typeId |= 1ull << 32;
    cases.push_back({"type above 32 bits", wide, false, false,
                     "[Kestro Godot] Remote object [2:2] has type id " +
                         std::to_string((1ull << 32) | KestroSpawner::type_hash_of("res://player.tscn")) + ", which names no spawnable scene."});
    cases.push_back({"failed instantiation", remote_root("res://broken.tscn", 0, {2, 0, 3}), false, false,
                     "[Kestro Godot] Failed to instantiate scene for remote object."});
    // claimed and node differ in this case: the type is recognised, so the call returns true, but
    // a layout two words too long must not be bound, so no node is kept.
    cases.push_back({"word count mismatch", remote_root("res://player.tscn", words + 2, {2, 0, 4}), true, false,
                     "[Kestro Godot] Word count mismatch for 'res://player.tscn': local expects " + std::to_string(words) +
                         ", remote has " + std::to_string(words + 2) + "."});
    cases.push_back({"matching", remote_root("res://player.tscn", words, {2, 0, 5}), true, true, ""});
    for (Case &c : cases) {
        // Taken afresh for each case, since the spawner is shared and its node list carries over
        // from one row to the next.
        const size_t before = spawner->get_spawned_nodes().size();
        EXPECT_EQ(spawner->_on_remote_object_created(c.object), c.claimed) << c.what;
        EXPECT_EQ(spawner->get_spawned_nodes().size(), before + (c.node ? 1 : 0)) << c.what;
        const Lines got = errors();
        if (c.error.empty()) {
            EXPECT_TRUE(got.empty()) << c.what << ": " << (got.empty() ? "" : got[0]);
        } else {
            EXPECT_EQ(got, Lines{c.error}) << c.what;
        }
    }
    // Offered again, the claimed root makes no second node.
    EXPECT_TRUE(spawner->_on_remote_object_created(cases.back().object));
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 1u);
    EXPECT_EQ(count("spawned("), 1);
    Node *node = Object::cast_to<Node>(ObjectDB::get_instance(kestro->get_object_registry()->get_godot_id({2, 0, 5})));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_parent(), level);
    // Compares pointers: the replicator works on the very object it was offered, not on a copy.
    EXPECT_EQ(replicator(node)->get_kestro_object(), cases.back().object);
    // The guard kept the spawner's own child handler from networking it twice.
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 1u);
}

TEST_F(Spawner, RemoteRootsOfOneSceneAreLaidOutAlikeAndAChangedInstanceIsLaidOutAfresh)
{
    // A scene whose root is a Node2D or a Node3D as the test asks: the same path, other layouts.
    static bool three_d = false;
    // The flag is static so that the capture-free lambda can read it. Static storage outlives the
    // test, so it is reset here in case the test runs more than once in a process.
    three_d = false;
    kestro_standin::register_scene("res://shifting.tscn", [] {
        Node *root = three_d ? static_cast<Node *>(memnew(Node3D)) : static_cast<Node *>(memnew(Node2D));
        root->set_name("Shifting");
        KestroReplicator *replicator = memnew(KestroReplicator);
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        root->add_child(replicator);
        return root;
    });
    // Reads the flag as it stands at the time of the call, so it must be called again after each
    // change.
    const auto words_now = [&] {
        Node *probe = scene("res://shifting.tscn")->instantiate();
        const int32_t words = replicator(probe)->compute_word_count(probe);
        memdelete(probe);
        return words;
    };
    spawner->add_spawnable_scene(scene("res://shifting.tscn"));
    const int32_t flat = words_now();
    for (uint64_t counter = 1; counter <= 3; ++counter) {
        EXPECT_TRUE(spawner->_on_remote_object_created(remote_root("res://shifting.tscn", flat, {2, 0, counter}))) << counter;
    }
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 3u);
    three_d = true;
    const int32_t deep = words_now();
    // The test would prove nothing if both layouts had the same size. With different counts,
    // reusing the flat layout for the 3D root would show up as a word count mismatch.
    ASSERT_NE(deep, flat);
    EXPECT_TRUE(spawner->_on_remote_object_created(remote_root("res://shifting.tscn", deep, {2, 0, 4})));
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 4u);
    Node *node = Object::cast_to<Node>(ObjectDB::get_instance(kestro->get_object_registry()->get_godot_id({2, 0, 4})));
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->is_class("Node3D"));
    // And back: the flat layout again, not the one seen last.
    three_d = false;
    EXPECT_TRUE(spawner->_on_remote_object_created(remote_root("res://shifting.tscn", flat, {2, 0, 5})));
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 5u);
    EXPECT_TRUE(errors().empty());
}

// Fresh roots of one scene share their built-in layout only while the replicator's root settings
// match: a root in global coordinates lays out the global paths, of the same size.
TEST_F(Spawner, RemoteRootsReuseTheirBuiltInLayoutOnlyUnderTheSameRootSettings)
{
    static bool global = false;
    global = false;
    kestro_standin::register_scene("res://global.tscn", [] {
        Node2D *root = memnew(Node2D);
        root->set_name("Mover");
        KestroReplicator *replicator = memnew(KestroReplicator);
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        replicator->set_root_global_coordinates(global);
        root->add_child(replicator);
        return static_cast<Node *>(root);
    });
    spawner->add_spawnable_scene(scene("res://global.tscn"));
    // Gives an empty list when the id has no live node, so the comparison fails with a readable
    // difference instead of a null access.
    const auto slot_paths = [&](const KestroCore::ObjectId &p_id) {
        std::vector<String> paths;
        Node *node = Object::cast_to<Node>(ObjectDB::get_instance(kestro->get_object_registry()->get_godot_id(p_id)));
        if (node) {
            for (const KestroStateSync::Slot &slot : replicator(node)->get_state_sync().get_slots()) {
                paths.push_back(String(slot.path));
            }
        }
        return paths;
    };
    // Measured once in local coordinates and used for both settings. As the sizes agree, the word
    // count check cannot notice a wrongly reused layout, which is why the test compares the slot
    // paths themselves.
    Node *probe = scene("res://global.tscn")->instantiate();
    const int32_t words = replicator(probe)->compute_word_count(probe);
    memdelete(probe);
    const std::vector<String> local{":position", ":rotation"};
    const std::vector<String> world{":global_position", ":global_rotation"};
    struct Case {
        bool global;
        uint64_t counter;
        const std::vector<String> &paths;
    } const cases[] = {{false, 1, local}, {false, 2, local}, {true, 3, world}, {true, 4, world}, {false, 5, local}};
    // Rows 2 and 4 repeat the setting before them and may reuse a layout; rows 3 and 5 switch it
    // and must not. The flag is set before each creation because the scene function reads it while
    // instantiating.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.counter);
        global = c.global;
        ASSERT_TRUE(spawner->_on_remote_object_created(remote_root("res://global.tscn", words, {2, 0, c.counter})));
        EXPECT_EQ(slot_paths({2, 0, c.counter}), c.paths);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(Spawner, TwinReplicatorsOnARemoteRootBindOnlyTheFirst)
{
    spawner->add_spawnable_scene(scene("res://twin.tscn"));
    Node *probe = scene("res://twin.tscn")->instantiate();
    // The count comes from the first replicator alone. The remote object has to match it, or the
    // word count check would stop the test before any binding.
    const int32_t words = replicator(probe)->compute_word_count(probe);
    memdelete(probe);
    ASSERT_TRUE(spawner->_on_remote_object_created(remote_root("res://twin.tscn", words, {2, 0, 1})));
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] A networked root takes one KestroReplicator: 'Second' under 'Player' is left unbound."});
    Node *node = Object::cast_to<Node>(ObjectDB::get_instance(kestro->get_object_registry()->get_godot_id({2, 0, 1})));
    ASSERT_NE(node, nullptr);
    auto *second = Object::cast_to<KestroReplicator>(node->get_node_or_null(NodePath("Second")));
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(replicator(node)->is_bound());
    EXPECT_FALSE(second->is_bound());
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(second), 0u);
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(replicator(node)), 0u);
}

TEST_F(Spawner, TwinReplicatorsOnOneRootBindOnlyTheFirst)
{
    spawner->add_spawnable_scene(scene("res://twin.tscn"));
    kestro->create_singleplayer_room();
    Node *node = spawner->spawn(Ref<PackedScene>());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] A networked root takes one KestroReplicator: 'Second' under 'Player' is left unbound."});
    auto *second = Object::cast_to<KestroReplicator>(node->get_node_or_null(NodePath("Second")));
    ASSERT_NE(second, nullptr);
    // One id is used up for the whole root, the first of the room; the unbound twin does not take
    // one of its own.
    EXPECT_EQ(registered(node), (KestroCore::ObjectId{1, 0, 1}));
    // Neither is left pending: a scene that loads later must not bind the second to the same root.
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(second), 0u);
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(replicator(node)), 0u);
}

TEST_F(Spawner, InterestExitDespawnsAndEnterRecreatesFromTheCurrentWords)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    KestroCore::ObjectRoot *object = remote_root("res://player.tscn", player_words(), {2, 0, 7});
    ASSERT_TRUE(spawner->_on_remote_object_created(object));
    // Kept as an id, since the node is freed on the first exit. The last lookup shows that the
    // later enter made a new node instead of bringing this one back.
    const uint64_t first = kestro->get_object_registry()->get_godot_id(object->id);

    // One event and the state expected after it. spawned and despawned are totals since the test
    // began, and the creation above has already set spawned to 1.
    struct Step {
        const char *what;
        std::function<bool()> call;
        bool result;
        int spawned, despawned;
        bool out;
    };
    const std::vector<Step> steps = {
        {"exit", [&] { return spawner->_on_object_interest_exit(object); }, true, 1, 1, true},
        {"exit again", [&] { return spawner->_on_object_interest_exit(object); }, false, 1, 1, true},
        {"enter", [&] { return spawner->_on_object_interest_enter(object); }, true, 2, 1, false},
        {"enter again", [&] { return spawner->_on_object_interest_enter(object); }, false, 2, 1, false},
        {"exit once more", [&] { return spawner->_on_object_interest_exit(object); }, true, 2, 2, true},
        {"destroyed while out", [&] { spawner->_on_remote_object_destroyed(object); return false; }, false, 2, 2, false},
        {"enter after destroy", [&] { return spawner->_on_object_interest_enter(object); }, false, 2, 2, false},
    };
    // The rows share state and must run in this order. Repeating an exit or enter returns false
    // and sends nothing. Destroying the object while it is out sends no second despawned signal,
    // as there is no node left, but clears the out mark, so the enter after it finds nothing to
    // recreate. The step after each row lets queued nodes be freed.
    for (const Step &s : steps) {
        EXPECT_EQ(s.call(), s.result) << s.what;
        EXPECT_EQ(count("spawned("), s.spawned) << s.what;
        EXPECT_EQ(count("despawned("), s.despawned) << s.what;
        EXPECT_EQ(spawner->is_out_of_interest(object->id), s.out) << s.what;
        host.step(0.016);
    }
    EXPECT_EQ(ObjectDB::get_instance(first), nullptr);
    EXPECT_TRUE(spawner->get_spawned_nodes().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(Spawner, RemoteSubObjectsGoToTheFirstSubSpawnerThatListsThem)
{
    Node *holder = memnew(Node2D);
    holder->set_name("Holder");
    KestroReplicator *root_replicator = memnew(KestroReplicator);
    holder->add_child(root_replicator);
    KestroSpawner *one = memnew(KestroSpawner);
    KestroSpawner *two = memnew(KestroSpawner);
    one->add_spawnable_scene(scene("res://player.tscn"));
    two->add_spawnable_scene(scene("res://player.tscn"));
    two->add_spawnable_scene(scene("res://plain.tscn"));
    holder->add_child(one);
    holder->add_child(two);
    level->add_child(holder);
    kestro_test::SignalRecorder second;
    second.attach(two);

    // Neither spawner has asked to be a sub-spawner, so the replicator's list is still empty and
    // the call ends in the report, even without an object.
    root_replicator->_on_remote_sub_object_created(nullptr);
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] No sub-spawner handles this sub-object type hash."});

    // Binding order is the order of the search. Both list the player scene, so the one bound first
    // gets it; just the second lists the plain scene, so that one passes on to it.
    one->bind_root_replicator(root_replicator);
    two->bind_root_replicator(root_replicator);
    const int32_t words = player_words();
    KestroCore::ObjectChild *child = remote_child("res://player.tscn", words, {2, 0, 11});
    EXPECT_TRUE(root_replicator->_on_remote_sub_object_created(child));
    EXPECT_EQ(one->get_spawned_nodes().size(), 1u);
    EXPECT_TRUE(two->get_spawned_nodes().empty());

    KestroCore::ObjectChild *bare = remote_child("res://plain.tscn", 0, {2, 0, 12});
    const size_t live = kestro_standin::live_object_count();
    // Returns true because a listed scene was found, although no node results. The equal object
    // count shows that the instance made on the way was freed again.
    EXPECT_TRUE(root_replicator->_on_remote_sub_object_created(bare));
    EXPECT_EQ(kestro_standin::live_object_count(), live);
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] Sub-object scene 'res://plain.tscn' has no KestroReplicator child."});

    one->_on_remote_sub_object_destroyed(nullptr);
    EXPECT_EQ(one->get_spawned_nodes().size(), 1u);
    root_replicator->_on_remote_sub_object_destroyed(child);
    EXPECT_TRUE(one->get_spawned_nodes().empty());
    // The second spawner did take the bare sub-object, but since no node came of it, it has sent
    // no signal either.
    EXPECT_TRUE(second.seen().empty());
}

TEST_F(Spawner, HandlersThatFreeTheSpawnerOrTheNodeEndTheCallSafely)
{
    spawner->add_spawnable_scene(scene("res://player.tscn"));
    kestro->create_singleplayer_room();
    // A spawned handler that frees the node it is told about, then one that frees the spawner.
    class FreeArgument : public CallableCustom
    {
    public:
        void call(const Variant **p_args, int, Variant &r_ret, GDExtensionCallError &r_error) const override
        {
            // Deletes the node at once, not at the end of the frame, so the pointer spawn() holds
            // is dead when the signal returns. It has to look the node up again and hand back
            // nullptr.
            if (Object *object = p_args[0]->operator Object *()) {
                memdelete(object);
            }
            r_ret = Variant();
            r_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }
    };
    spawner->connect("spawned", Callable(new FreeArgument()));
    EXPECT_EQ(spawner->spawn(Ref<PackedScene>()), nullptr);
    EXPECT_EQ(spawner->spawn(Ref<PackedScene>()), nullptr);

    // The handler is still connected, so the receiving path loses its node in the same way. The
    // object still counts as claimed, and the destroy that follows has to cope with a node that is
    // already gone.
    KestroCore::ObjectRoot *object = remote_root("res://player.tscn", player_words(), {2, 0, 21});
    EXPECT_TRUE(spawner->_on_remote_object_created(object));
    spawner->_on_remote_object_destroyed(object);

    class FreeSpawner : public CallableCustom
    {
    public:
        // Holds an instance id instead of a pointer, so a later call after the spawner is gone
        // finds nothing and does not delete twice.
        explicit FreeSpawner(uint64_t p_id) : id(p_id) {}
        void call(const Variant **, int, Variant &r_ret, GDExtensionCallError &r_error) const override
        {
            if (Object *object = ObjectDB::get_instance(id)) {
                memdelete(object);
            }
            r_ret = Variant();
            r_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        uint64_t id;
    };
    KestroSpawner *doomed = memnew(KestroSpawner);
    doomed->add_spawnable_scene(scene("res://player.tscn"));
    level->add_child(doomed);
    const uint64_t doomed_id = doomed->get_instance_id();
    doomed->connect("despawned", Callable(new FreeSpawner(doomed_id)));
    Node *node = doomed->spawn(Ref<PackedScene>());
    ASSERT_NE(node, nullptr);
    // The spawner is deleted while its own despawn() is still running. Nothing in that method may
    // touch the spawner's members after the signal has been sent.
    doomed->despawn(node);
    EXPECT_EQ(ObjectDB::get_instance(doomed_id), nullptr);
    host.step(0.016);
}
TEST_F(Spawner, ClassReferenceDescribesEveryBinding)
{
    std::ifstream file(std::string(KESTRO_SOURCE_DIR) + "/doc_classes/KestroSpawner.xml");
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    const std::string xml = text.str();
    // Collects the name of each such element in the XML; name has to be its first attribute to
    // match. The pattern is a named local because the regex iterators keep a pointer to it while
    // they run.
    const auto documented = [&xml](const char *p_element) {
        std::set<std::string> names;
        const std::regex pattern(std::string("<") + p_element + " name=\"([A-Za-z0-9_]+)\"");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern); it != std::sregex_iterator(); ++it) {
            names.insert((*it)[1]);
        }
        return names;
    };
    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroSpawner");
    ASSERT_NE(info, nullptr);
    std::set<std::string> methods, members, constants, signal_names;
    for (const StringName &method : info->method_order) {
        methods.insert(method.str().utf8().get_data());
    }
    for (const auto &record : info->properties) {
        members.insert(record.info.name.str().utf8().get_data());
        if (record.info.name == StringName("spawnable_scenes")) {
            // An array of PackedScene slots: OBJECT (24) elements with the resource-type hint (17).
            EXPECT_EQ(record.info.hint, PROPERTY_HINT_ARRAY_TYPE);
            EXPECT_EQ(record.info.hint_string, String("24/17:PackedScene"));
        }
        if (record.info.name == StringName("spawn_map_mode")) {
            EXPECT_EQ(record.info.hint, PROPERTY_HINT_ENUM);
            EXPECT_EQ(record.info.hint_string, String("Unbound,Bound"));
        }
    }
    for (const auto &constant : info->constants) {
        constants.insert(constant.name.str().utf8().get_data());
    }
    for (const MethodInfo &signal : info->signals) {
        signal_names.insert(signal.name.str().utf8().get_data());
    }
    // The fixed number makes a newly bound or dropped method fail here, even when the XML was
    // changed along with it.
    EXPECT_EQ(methods.size(), 19u);
    // Comparing whole sets catches both directions: a binding without a description and a
    // description whose binding no longer exists.
    EXPECT_EQ(documented("method"), methods);
    EXPECT_EQ(documented("member"), members);
    EXPECT_EQ(members, (std::set<std::string>{"spawn_path", "spawn_as_sub_object", "spawn_map_mode", "spawnable_scenes"}));
    EXPECT_EQ(documented("constant"), constants);
    EXPECT_EQ(documented("signal"), signal_names);
    EXPECT_EQ(signal_names, (std::set<std::string>{"spawned", "despawned"}));
}
} // namespace
