// Spawners and the scene handler over a real simulation core: the singleton's client is player 1
// of an in-process room with the plug-in, player 2 is a bare core driven by the test. The test
// forwards the core's object events to the spawner, as the singleton does in a game.
#include "src/kestro.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_scene_handler.h"
#include "src/kestro_spawner.h"
#include "src/register_types.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"
#include "tests/bridgesim/core_frames.h"
#include "tests/bridgesim/core_room.h"
#include "tests/bridge/signal_recorder.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

// Puts a client into the singleton and takes it out by hand, setting the state flags beside it, so
// a test can join an in-process room without going through the plug-in's own connect calls.
struct KestroTestAccess {
    // Ownership of the client moves to the singleton here. Raw pointers the tests read through
    // get_client() are good until leave_room moves it out again.
    static void enter_room(::Kestro &p_kestro, std::unique_ptr<KestroCore::Client> p_client)
    {
        p_kestro.client = std::move(p_client);
        p_kestro.kestro_running = true;
        p_kestro.singleplayer = false;
    }
    static void maps_changed(::Kestro &p_kestro) { p_kestro._on_maps_changed(); }
    static std::unique_ptr<KestroCore::Client> leave_room(::Kestro &p_kestro)
    {
        // The running flag drops before the client is moved out, because the move leaves the
        // singleton with a null client.
        p_kestro.kestro_running = false;
        return std::move(p_kestro.client);
    }
};

namespace
{
// Computes the expected hash independently of the plug-in: h starts at 5381 and each character
// gives h * 33 + c, wrapping at 32 bits. For "." (46) that is 5381 * 33 + 46 = 177619. The tests
// use it for type ids, from the scene path, and for scene object ids, from the node path.
uint32_t djb2(const std::u32string &p_text)
{
    uint32_t h = 5381;
    for (char32_t c : p_text) {
        h = h * 33u + static_cast<uint32_t>(c);
    }
    return h;
}

// Builds a fresh tree on each call and hands it to the caller. The position (10, 20) differs from
// the (-3, 4) a test later sends, so a node left at its scene default would be noticed.
Node *mover_scene()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Mover");
    root->set_position(Vector2(10, 20));
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    root->add_child(replicator);
    return root;
}

// Each test calls start() itself, because room configuration, player number and master differ from
// test to test. After that, frame() or until() moves both cores, while host.step() alone moves the
// engine side.
class SpawnerCore : public ::testing::Test
{
protected:
    // p_kestro_player is the number the singleton's client gets in the room, and p_master the
    // player that is master. With (2, 1) the singleton is a plain client and the bare core is the
    // master.
    void start(const char *p_config, int32_t p_kestro_player, int32_t p_master)
    {
        kestro_standin::register_scene("res://mover.tscn", mover_scene);
        // Set before host.load, so the value is already there when the plug-in initialises.
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = ::Kestro::get_singleton();
        room = std::make_unique<CoreRoom>(p_config, p_kestro_player, p_master);
        other = &room->other();
        // The room gives up ownership of this client but keeps the other one, which is why `other`
        // is a plain pointer and must not outlive `room`.
        std::unique_ptr<KestroCore::Client> own = room->take_mine();
        KestroTestAccess::enter_room(*kestro, std::move(own));
        spawner = memnew(KestroSpawner);
        host.tree()->get_root()->add_child(spawner);
        spawner->add_spawnable_scene(mover());
        // The handler's return value says whether the spawner took the object, and claimed counts
        // just those. The lambda holds `this` and uses the spawner, so the subscription must end
        // before either goes away.
        ready = kestro->get_client()->OnObjectReady.Subscribe([this](KestroCore::ObjectRoot *p_root) {
            if (spawner->_on_remote_object_created(p_root)) {
                ++claimed;
            }
        });
        // Drops whatever was reported during start-up, so the first errors() call in a test sees
        // its own reports.
        kestro_standin::clear_capture();
    }
    void TearDown() override
    {
        // Unsubscribes first, so no object event can reach the spawner while the room and host are
        // being taken down.
        ready = {};
        core_frames::leave<KestroTestAccess>(host, kestro, room);
    }
    Ref<PackedScene> mover() { return ResourceLoader::get_singleton()->load("res://mover.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE); }
    // Steps the host, the room and both cores together. A change made on one side needs several of
    // these to cross the room, so tests wait with until() and not for a fixed number of frames.
    void frame()
    {
        core_frames::step(host, *room, *kestro->get_client(), *other, [] {});
    }
    template <typename F>
    bool until(F p_done, int p_frames = 600)
    {
        return core_frames::until([this] { frame(); }, p_done, p_frames);
    }
    // Returns each report as "error | message", or just the error when the message is empty, and
    // clears the capture. Each call thus covers what came since the last one, and a call with its
    // result dropped serves to discard expected noise.
    Lines errors()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(report.error + (report.message.empty() ? "" : " | " + report.message));
        }
        kestro_standin::clear_capture();
        return out;
    }

    std::unique_ptr<CoreRoom> room;
    KestroCore::Client *other = nullptr;
    kestro_standin::Host host;
    ::Kestro *kestro = nullptr;
    KestroSpawner *spawner = nullptr;
    KestroCore::Subscription ready;
    int claimed = 0;
};

TEST_F(SpawnerCore, SpawnedRootsCarryTheirHashAndWordsBothWays)
{
    start(R"({"ClientSendRate":30,"RoomSendRate":30})", 1, 1);
    // No scene is named, so the spawner has to fall back on the one registered in start().
    Node *mine = spawner->spawn(Ref<PackedScene>());
    ASSERT_NE(mine, nullptr);
    const KestroCore::ObjectId id = kestro->get_object_registry()->get_object_id(mine->get_instance_id());
    // The origin part of an id is the number of the player that created the object.
    EXPECT_EQ(id.origin, 1);
    KestroCore::ObjectRoot *local = kestro->get_client()->FindObjectRoot(id);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->engineAttached);
    const int32_t words = Kestro::replicator_of(mine)->compute_word_count(mine);
    ASSERT_GT(words, 0);

    KestroCore::ObjectRoot *seen = nullptr;
    // Finding the root is not enough: its words are compared below, so the wait also needs the
    // ready flag.
    ASSERT_TRUE(until([&] { return (seen = other->FindObjectRoot(id)) != nullptr && seen->ready; }));
    EXPECT_EQ(seen->typeRef.typeId, djb2(U"res://mover.tscn"));
    EXPECT_EQ(seen->typeRef.userWordCount, static_cast<uint32_t>(words));
    // Compares just the user words. Anything the core keeps behind them in the buffer is left out.
    EXPECT_EQ(std::vector<int32_t>(seen->words.begin(), seen->words.begin() + words),
              std::vector<int32_t>(local->words.begin(), local->words.begin() + words));

    // The other player makes one of the same scene from its own words, moved: this side builds the node.
    std::vector<int32_t> theirs(local->words.begin(), local->words.begin() + words);
    // The probe never enters the tree, so the spawner does not see it. It exists to produce the
    // bytes of a moved node.
    Node *probe = mover()->instantiate();
    Object::cast_to<Node2D>(probe)->set_position(Vector2(-3, 4));
    const PackedByteArray moved = Kestro::replicator_of(probe)->capture_initial_state(probe);
    memdelete(probe);
    KestroCore::ObjectRoot *made = other->CreateObject(static_cast<unsigned long>(words), KestroCore::TypeRef{djb2(U"res://mover.tscn"), static_cast<uint32_t>(words)},
                                                       nullptr, 0, 0, KestroCore::ObjectOwnerModes::Transaction, 0, 0, KestroCore::ObjectId{});
    ASSERT_NE(made, nullptr);
    // A word is four bytes, so the copy is capped at words * 4 to stay within the object's user
    // words. No frame runs between creation and this copy, so the first state sent already holds
    // the moved position.
    std::memcpy(made->words.data(), moved.ptr(), static_cast<size_t>(std::min<int64_t>(moved.size(), int64_t(words) * 4)));
    const KestroCore::ObjectId made_id = made->id;
    // The registry answers 0 until a node is bound to the id.
    ASSERT_TRUE(until([&] { return kestro->get_object_registry()->get_godot_id(made_id) != 0; }));
    auto *node = Object::cast_to<Node2D>(ObjectDB::get_instance(kestro->get_object_registry()->get_godot_id(made_id)));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->get_position(), Vector2(-3, 4));
    // One claim for two objects: the locally spawned root was not offered to the spawner and
    // claimed as a remote one.
    EXPECT_EQ(claimed, 1);

    // Despawning destroys the local object; the other core loses it.
    spawner->despawn(mine);
    // Looks the object up by id, since `seen` may dangle once the core has destroyed it.
    ASSERT_TRUE(until([&] { return other->FindObjectRoot(id) == nullptr; }));
    EXPECT_TRUE(errors().empty());
}

TEST_F(SpawnerCore, ADespawnTheCoreRefusesRaisesNoSignalAndKeepsTheNode)
{
    start(R"({"ClientSendRate":30,"RoomSendRate":30})", 1, 1);
    kestro_test::SignalRecorder signals;
    signals.attach(spawner);
    const auto despawned = [&] {
        // rfind with position 0 matches at the start of the line and nowhere else, so a line that
        // merely contains the text is not counted.
        return std::count_if(signals.seen().begin(), signals.seen().end(),
                             [](const std::string &p_line) { return p_line.rfind("despawned(", 0) == 0; });
    };
    Node *probe = mover()->instantiate();
    const int32_t words = Kestro::replicator_of(probe)->compute_word_count(probe);
    memdelete(probe);
    // The other player's object, first come: this player may not destroy it.
    KestroCore::ObjectRoot *made = other->CreateObject(static_cast<unsigned long>(words), KestroCore::TypeRef{djb2(U"res://mover.tscn"), static_cast<uint32_t>(words)},
                                                       nullptr, 0, 0, KestroCore::ObjectOwnerModes::Transaction, 0, 0, KestroCore::ObjectId{});
    ASSERT_NE(made, nullptr);
    const KestroCore::ObjectId made_id = made->id;
    ASSERT_TRUE(until([&] { return kestro->get_object_registry()->get_godot_id(made_id) != 0; }));
    // The instance id is kept beside the pointer, so the node's survival can be tested later
    // without touching a freed object.
    const uint64_t theirs_id = kestro->get_object_registry()->get_godot_id(made_id);
    auto *theirs = Object::cast_to<Node>(ObjectDB::get_instance(theirs_id));
    ASSERT_NE(theirs, nullptr);
    errors();

    spawner->despawn(theirs);
    EXPECT_EQ(despawned(), 0);
    EXPECT_EQ(errors(), Lines{"Condition \"object && !core->CanModify(object)\" is true. | [Kestro Godot] KestroSpawner::despawn: this player cannot modify the networked object of '" +
                              std::string(String(theirs->get_name()).utf8().get_data()) + "'; it is not despawned."});
    // Still held, registered, bound and alive on both cores.
    EXPECT_EQ(spawner->get_spawned_nodes().count(theirs_id), 1u);
    EXPECT_EQ(kestro->get_object_registry()->get_godot_id(made_id), theirs_id);
    EXPECT_NE(Kestro::replicator_of(theirs)->get_kestro_object(), nullptr);
    // Gives a deferred deletion or a destroy message time to take effect. Checking right after the
    // call would miss both.
    for (int i = 0; i < 10; ++i) {
        frame();
    }
    ASSERT_NE(ObjectDB::get_instance(theirs_id), nullptr);
    EXPECT_FALSE(theirs->is_queued_for_deletion());
    EXPECT_NE(kestro->get_client()->FindObjectRoot(made_id), nullptr);
    EXPECT_NE(other->FindObjectRoot(made_id), nullptr);

    // Its own object despawns as before, with the signal.
    Node *mine = spawner->spawn(Ref<PackedScene>());
    ASSERT_NE(mine, nullptr);
    spawner->despawn(mine);
    // The recorder has been attached since the start, so a total of 1 also confirms that the
    // refused despawn never raised the signal later.
    EXPECT_EQ(despawned(), 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SpawnerCore, ClientServerRoomsTakeRootsOnlyFromTheMaster)
{
    start(R"({"SimulationMode":"Authority","AuthoritySendRate":30,"RoomSendRate":30})", 2, 1);
    ASSERT_FALSE(kestro->is_master_client());
    EXPECT_EQ(spawner->spawn(Ref<PackedScene>()), nullptr);
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] KestroSpawner::spawn: in client-server authority mode only the master/server can spawn."});
    // Nor by placing a child under the spawn parent.
    Node *placed = mover()->instantiate();
    // The spawner shares this parent, and a child with a known scene placed here could otherwise
    // be taken up as a spawn.
    host.tree()->get_root()->add_child(placed);
    EXPECT_TRUE(spawner->get_spawned_nodes().empty());
    errors();

    Node *probe = mover()->instantiate();
    const int32_t words = Kestro::replicator_of(probe)->compute_word_count(probe);
    memdelete(probe);
    const KestroCore::TypeRef type{djb2(U"res://mover.tscn"), static_cast<uint32_t>(words)};
    // A root claiming another player as its creator is refused and claimed, so it is not queued.
    KestroCore::ObjectRoot forged(nullptr, type, static_cast<uint64_t>(words));
    // Origin 3 is neither the master (1) nor this player (2). The refusal message prints the first
    // and last parts of the id, hence [3:1].
    forged.id = {3, 0, 1};
    EXPECT_TRUE(spawner->_on_remote_object_created(&forged));
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] Refused remote object [3:1] of 'res://mover.tscn': in client-server authority mode "
                              "only the master/server can spawn."});
    EXPECT_TRUE(spawner->get_spawned_nodes().empty());

    // Same type and word count as the refused root, but created by the master, so the creator
    // alone decides the different outcome.
    KestroCore::ObjectRoot *made = other->CreateObject(static_cast<unsigned long>(words), type, nullptr, 0, 0,
                                                       KestroCore::ObjectOwnerModes::MasterClient, 0, 0, KestroCore::ObjectId{});
    ASSERT_NE(made, nullptr);
    const KestroCore::ObjectId made_id = made->id;
    ASSERT_TRUE(until([&] { return kestro->get_object_registry()->get_godot_id(made_id) != 0; }));
    EXPECT_EQ(spawner->get_spawned_nodes().size(), 1u);
}

TEST_F(SpawnerCore, TheRunningSceneRegistersUnderTheMastersSequence)
{
    start(R"({"ClientSendRate":30,"RoomSendRate":30})", 2, 1);
    const std::string first = "res://lobby.tscn";
    // The numbers 5 and 6 are the sequences the core hands out for the first two maps. The path
    // goes over as bytes with a length, without a terminator.
    ASSERT_EQ(other->MapAdd(reinterpret_cast<const uint8_t *>(first.data()), first.size()), 5);
    ASSERT_EQ(other->MapAdd(reinterpret_cast<const uint8_t *>("."), 1), 6);
    ASSERT_TRUE(until([&] { return kestro->get_client()->MapTable().count(6) != 0; }));
    // The local client takes the sequence of the master's "." entry, 6, and not that of the lobby
    // scene or a new one. The second call shows that registering again changes nothing.
    EXPECT_EQ(kestro->register_current_scene(), 6);
    EXPECT_EQ(kestro->register_current_scene(), 6);
}

TEST_F(SpawnerCore, SceneObjectsGetTheSameIdentifiersOnBothCores)
{
    start(R"({"ClientSendRate":30,"RoomSendRate":30})", 1, 1);
    ASSERT_TRUE(kestro->is_master_client());
    kestro_standin::register_scene("res://room.tscn", [] {
        // mover_scene names each root "Mover", so both are renamed. The crate's name matters most,
        // as its identifier is the hash of its path.
        Node *root = mover_scene();
        root->set_name("Room");
        Node *crate = mover_scene();
        crate->set_name("Crate");
        root->add_child(crate);
        return root;
    });
    const Ref<PackedScene> scene = ResourceLoader::get_singleton()->load("res://room.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    EXPECT_EQ(kestro->load_scene(scene), 5);
    host.step(1.0 / 60);
    // Scene objects have origin 0, then the scene's sequence, then the hash of the node's path
    // from the scene root, "." being the root itself. No player number enters, so two cores that
    // load the same scene get equal ids without exchanging them.
    const KestroCore::ObjectId root_id{0, 5, djb2(U".")};
    const KestroCore::ObjectId crate_id{0, 5, djb2(U"Crate")};
    EXPECT_NE(kestro->get_object_registry()->get_godot_id(root_id), 0u);
    EXPECT_NE(kestro->get_object_registry()->get_godot_id(crate_id), 0u);
    KestroCore::ObjectRoot *crate = kestro->get_client()->FindObjectRoot(crate_id);
    ASSERT_NE(crate, nullptr);
    EXPECT_TRUE(crate->engineAttached);
    // The other player's table names the scene, which it loads and binds the same way.
    ASSERT_TRUE(until([&] { return other->MapTable().count(5) != 0; }));
    const auto &entry = other->MapTable().at(5);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.Data()), entry.Length()), "res://room.tscn");
    // Never offered to spawners as roots of their own, whatever their type hash.
    spawner->add_spawnable_scene(scene);
    // With the scene spawnable and the type hash matching it, nothing about the type could make
    // the spawner decline. The false below must come from the object belonging to a scene.
    crate->typeRef.typeId = djb2(U"res://room.tscn");
    EXPECT_FALSE(spawner->_on_remote_object_created(crate));
    EXPECT_EQ(claimed, 0);
}

TEST_F(SpawnerCore, AScenePastTheMastersUnloadIsNotLoadedAgainFromAnOlderTable)
{
    start(R"({"ClientSendRate":30,"RoomSendRate":30})", 1, 1);
    ASSERT_TRUE(kestro->is_master_client());
    kestro_standin::register_scene("res://room.tscn", [] {
        Node *root = mover_scene();
        root->set_name("Room");
        return root;
    });
    const Ref<PackedScene> scene = ResourceLoader::get_singleton()->load("res://room.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
    ASSERT_EQ(kestro->load_scene(scene), 5);
    host.step(1.0 / 60);
    KestroSceneHandler *handler = kestro->get_scene_handler();
    // The handler reports a loaded scene's own sequence, and 0 for one it does not hold, as
    // checked after the unload.
    ASSERT_EQ(handler->get_scene_sequence(5), 5u);
    // The room's table lists the scene; the master unloads it before the room has heard.
    ASSERT_TRUE(until([&] { return kestro->get_client()->MapTable().count(5) != 0; }));
    kestro->unload_scene(5);
    // Steps the host alone. With frame() the cores would exchange data and the client's table
    // could drop entry 5, losing the stale state this test needs.
    host.step(1.0 / 60);
    // The last argument is false so that nodes without an owner are found too, which is the case
    // for trees built in code.
    const auto rooms = [&] { return host.tree()->get_root()->find_children("Room", "", true, false).size(); };
    EXPECT_EQ(rooms(), 0);
    // Replays the table change while entry 5 is still listed. A handler that trusted the table
    // alone would load the room again here.
    KestroTestAccess::maps_changed(*kestro);
    host.step(1.0 / 60);
    EXPECT_EQ(handler->get_scene_sequence(5), 0u);
    EXPECT_EQ(rooms(), 0);
    // Once the table drops it, the unload is settled.
    ASSERT_TRUE(until([&] { return kestro->get_client()->MapTable().count(5) == 0; }));
    KestroTestAccess::maps_changed(*kestro);
    // The pending unload is remembered just as long as the table can contradict it. Left in place,
    // the entry would go on blocking that sequence.
    EXPECT_TRUE(handler->get_unloaded_unconfirmed().empty());
    EXPECT_EQ(handler->get_scene_sequence(5), 0u);
    EXPECT_TRUE(errors().empty());
}
} // namespace
