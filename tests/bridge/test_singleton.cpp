// The singleton as scripts see it on the stand-in: refusals with their exact texts, the
// single-player room, the processor node and its frames, smoothing, the scene requests over
// registered scenes, and the object registry.
#include "src/kestro.h"
#include "src/kestro_client_processor.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replicator.h"
#include "src/kestro_scene_handler.h"
#include "src/register_types.h"
#include "tests/bridge/signal_recorder.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/packed_scene.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

namespace
{
class Singleton : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must precede host.load(), because the settings are read once at start-up.
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        signals.attach(kestro);
        kestro_standin::clear_capture();
    }
    void TearDown() override { host.stop(); }

    // Builds the "condition | message" form in which the expected texts below are written, and
    // empties the capture so the next call starts afresh.
    Lines errors()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(report.error + (report.message.empty() ? "" : " | " + report.message));
        }
        kestro_standin::clear_capture();
        return out;
    }
    // Goes through the instance id, so with no processor in the tree the id is 0 and the result is
    // null.
    Node *processor() { return Object::cast_to<Node>(ObjectDB::get_instance(processor_id())); }
    // Looks only at the direct children of the root window, which is where the processor is
    // attached, and recognises it by type. Returns 0 when there is none.
    uint64_t processor_id()
    {
        Window *root = host.tree()->get_root();
        for (int32_t i = 0; i < root->get_child_count(); ++i) {
            if (Object::cast_to<KestroClientProcessor>(root->get_child(i))) {
                return root->get_child(i)->get_instance_id();
            }
        }
        return 0;
    }

    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    kestro_test::SignalRecorder signals;
};

// The cases share one singleton and run in order, so each refused call must leave it as it was: no
// room, no connection and no app id. One call that got through would change the message of the
// cases after it.
TEST_F(Singleton, RefusalsReportTheirConditionAndMessage)
{
    struct Case {
        const char *what;
        std::function<void(Kestro *)> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty app id", [](Kestro *k) { k->set_app_id(""); },
         "Condition \"p_app_id.is_empty()\" is true. | set_app_id: app_id must not be empty."},
        {"join unconnected", [](Kestro *k) { k->join_room("a"); },
         "Condition \"!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected\" is true. | Must be connected to join a room."},
        {"join or create unconnected", [](Kestro *k) { k->join_or_create_room("a"); },
         "Condition \"!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected\" is true. | Must be connected to join or create a room."},
        {"create unconnected", [](Kestro *k) { k->create_room("a"); },
         "Condition \"!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected\" is true. | Must be connected to create a room."},
        {"room list unconnected", [](Kestro *k) { EXPECT_EQ(k->get_room_list().size(), 0); },
         "Condition \"!matchmaker || matchmaker->get_state() != KestroMatchmaker::State::Connected\" is true. Returning: results | Must be connected to a master server to get the room list."},
        {"load outside a room", [](Kestro *k) { EXPECT_EQ(k->load_scene(Ref<PackedScene>()), -1); },
         "Condition \"!is_in_room()\" is true. Returning: -1 | Must be in a room to load a scene."},
        {"register outside a room", [](Kestro *k) { EXPECT_EQ(k->register_current_scene(), -1); },
         "Condition \"!is_in_room()\" is true. Returning: -1 | Must be in a room to register the current scene."},
        {"unload outside a room", [](Kestro *k) { k->unload_scene(5); },
         "Condition \"!is_in_room()\" is true. | Must be in a room to unload a scene."},
        {"destroy null", [](Kestro *k) { k->destroy_scene_object(nullptr); }, "Parameter \"p_node\" is null."},
        {"ready null", [](Kestro *k) { k->notify_scene_ready(nullptr, 5); },
         "Parameter \"p_scene_root\" is null. | Scene root cannot be null."},
        {"ready unknown", [](Kestro *k) {
             // A local node is enough: sequence 9 was never given out by load_scene, so the call
             // is refused, and the node is destroyed when the lambda returns.
             Node node;
             k->notify_scene_ready(&node, 9);
         },
         "Condition \"scene_handler->get_scene_sequence(static_cast<uint32_t>(p_sequence)) == 0\" is true. | No scene change has been initiated for this index. Call load_scene() first."},
        {"connect without app id", [](Kestro *k) { k->connect_to_tarvex(); },
         "Condition \"settings_app_id.is_empty()\" is true. | Cannot connect: kestro/connection/app_id is not set in Project Settings. Either set it in Project Settings > Kestro > Connection, or call Kestro.set_app_id() before Kestro.connect_to_tarvex()."},
        {"auth step before connect", [](Kestro *k) { EXPECT_FALSE(k->send_auth_intermediate_step_data(Ref<RefCounted>())); },
         "Condition \"!matchmaker\" is true. Returning: false | send_auth_intermediate_step_data: connect_to_tarvex() has not been called."},
    };
    for (const Case &c : cases) {
        c.call(kestro);
        Lines got = errors();
        // The connect without an app id also says it could not initialize.
        ASSERT_FALSE(got.empty()) << c.what;
        // Only the first report is compared, since a refusal may be followed by a second one from
        // its caller.
        EXPECT_EQ(got.front(), c.expected) << c.what;
    }
    // Not one of the refused calls may have run the one-time set-up, including the connect that
    // stopped at the missing app id.
    EXPECT_FALSE(kestro->is_initialized());
    EXPECT_EQ(kestro->get_connection_status(), Kestro::STATUS_DISCONNECTED);
}

TEST_F(Singleton, AppIdIsTakenOnceThenRefused)
{
    // A valid app id does more than store a string: it runs the set-up, which is why every later
    // attempt is refused.
    kestro->set_app_id("app-1");
    EXPECT_TRUE(kestro->is_initialized());
    EXPECT_TRUE(errors().empty());
    // The same empty id that gave "must not be empty" before set-up now meets the "already
    // initialized" condition, so that check comes first.
    kestro->set_app_id("");
    EXPECT_EQ(errors(), Lines{"Condition \"initialized\" is true. | Kestro is already initialized. Call set_app_id() before the first "
                              "connect_to_tarvex()."});
    kestro->initialize("other", "2");
    EXPECT_EQ(errors(), Lines{"Condition \"initialized\" is true. | Kestro is already initialized."});
    // Idle matchmaker: a single-player room may start; a connect while it runs is refused.
    kestro->create_singleplayer_room();
    EXPECT_TRUE(errors().empty());
    kestro->connect_to_tarvex("", "eu");
    EXPECT_EQ(errors(), Lines{"Condition \"is_singleplayer()\" is true. | Cannot connect to Tarvex while in a singleplayer room."});
    // The running room itself counts as Kestro running, so a second one is refused without
    // touching the first.
    kestro->create_singleplayer_room();
    EXPECT_EQ(errors(), Lines{"Condition \"kestro_running\" is true. | Cannot create a singleplayer room while Kestro is running."});
}

TEST_F(Singleton, SingleplayerRoomDrivesFramesAndSignals)
{
    kestro->create_singleplayer_room();
    EXPECT_TRUE(kestro->is_in_room());
    EXPECT_TRUE(kestro->is_singleplayer());
    EXPECT_TRUE(kestro->is_master_client());
    EXPECT_EQ(kestro->get_local_player_id(), 1);
    EXPECT_TRUE(kestro->get_room().is_null());
    // The room state above is already true at this point, yet scripts hear of it only once the
    // deferred calls are flushed.
    EXPECT_TRUE(signals.seen().empty()) << "signals are deferred";

    host.step(0.25);
    // The processor joins the tree with the deferred flush; its first frame is the next one.
    EXPECT_NE(processor_id(), 0u);
    EXPECT_EQ(signals.take(), Lines{"room_joined()"});
    // The second argument is the number of physics steps. With 0 only idle frames run, and they
    // must not advance the network time.
    host.step(0.25, 0);
    host.step(0.25, 0);
    // Physics process by default: frames come from physics steps.
    EXPECT_EQ(kestro->get_network_time(), 0.0);
    // Two physics steps of 0.5 s each, which add up to the network time of 1.0 checked below.
    host.step(0.0, 2, 0.5);
    EXPECT_EQ(signals.take(), Lines{"connection_status_changed(4)"}) << "one status signal, on its first frame";
    EXPECT_DOUBLE_EQ(kestro->get_network_time(), 1.0);

    // Disconnecting leaves a single-player room running and says nothing.
    kestro->disconnect_from_tarvex();
    // A physics step is run before looking, so a signal the disconnect had deferred would show up.
    host.step(0.0, 1, 0.5);
    EXPECT_TRUE(signals.take().empty());
    EXPECT_TRUE(kestro->is_in_room());

    kestro->leave_room();
    // Leaving takes effect at once, while its signals wait for the next step.
    EXPECT_FALSE(kestro->is_in_room());
    EXPECT_TRUE(signals.seen().empty());
    host.step(0.0, 1, 0.5);
    // The status signal is emitted in the frame, the deferred room_left after it.
    EXPECT_EQ(signals.take(), (Lines{"connection_status_changed(0)", "room_left()"}));
    // A second leave reports nothing more: once per room.
    kestro->leave_room();
    host.step(0.0, 1, 0.5);
    EXPECT_TRUE(signals.take().empty());
}

// A main scene whose _ready starts networking, as games do.
class ConnectingScene : public Node
{
public:
    // Runs while the root is still adding its children, when Godot refuses another add_child on
    // it. The processor can therefore only join through a deferred call.
    void _ready() override { Kestro::get_singleton()->create_singleplayer_room(); }
};

// Uses its own host instead of the fixture because the main scene has to be set between load() and
// start().
TEST(SingletonFromReady, ProcessorAddedWhileTheRootIsBusyStillDrivesFrames)
{
    kestro_standin::Host host;
    ASSERT_TRUE(host.load(&kestro_init));
    ConnectingScene *scene = memnew(ConnectingScene);
    host.set_main_scene(scene);
    host.start();
    Kestro *kestro = Kestro::get_singleton();
    kestro_test::SignalRecorder signals;
    signals.attach(kestro);
    // Two steps, because the first may do no more than let the processor join; its frames then
    // come with the next.
    host.step(0.0, 1, 0.5);
    host.step(0.0, 1, 0.5);
    // Nothing is cleared in this test, so a complaint from the engine about adding the node during
    // _ready turns into a failure here.
    for (const auto &report : kestro_standin::errors()) {
        ADD_FAILURE() << report.error << " " << report.message;
    }
    EXPECT_GT(kestro->get_network_time(), 0.0);
    host.stop();
}

TEST_F(Singleton, RemovingTheProcessorDisconnects)
{
    // A server that never answers keeps the connect pending, however slow the machine: a closed
    // port would end it as soon as the refusal comes back.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    // Zero-initialised, so the port is 0 and bind() picks a free one. That keeps test runs from
    // fighting over a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Writes the port that was really chosen back into address. It is in network byte order, hence
    // the ntohs() where the setting is built.
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    host.project_settings().set_setting("kestro/connection/local_server_address",
                                        String("127.0.0.1:") + String::num_int64(ntohs(address.sin_port)));
    host.project_settings().set_setting("kestro/connection/mode", 1);
    // Settings are read once at start-up: read them again, as a project that had them would.
    KestroProjectSettings::load_settings();
    kestro->set_app_id("app");
    kestro->connect_to_tarvex("ann", "", "");
    // The processor joins in one step and does its first work in the next, so two are needed
    // before the status means anything.
    host.step(0.0, 1, 1.0 / 60);
    host.step(0.0, 1, 1.0 / 60);
    // Proves the connect is still pending; otherwise the check after the removal would hold for
    // the wrong reason.
    EXPECT_EQ(kestro->get_connection_status(), Kestro::STATUS_CONNECTING_TO_TARVEX);
    Node *node = processor();
    ASSERT_NE(node, nullptr);
    // Taking the node out of the tree is the whole trigger: no frame is stepped between this and
    // the status check, so the disconnect must happen during the removal.
    node->get_parent()->remove_child(node);
    EXPECT_NE(kestro->get_connection_status(), Kestro::STATUS_CONNECTING_TO_TARVEX);
    // A removed node has no parent left to free it, so the test does.
    memdelete(node);
    ::close(silent);
}

TEST(Smoothing, WeightsAndTypes)
{
    struct Case {
        Variant current, target;
        // Also set for the Vector2 row, whose expected value is the plain per-component result:
        // the flag makes no difference to vectors.
        bool angle;
        float decay, delta;
        Variant expected;
    };
    // The share of the distance covered is 1 - exp(-delta / decay). With delta 0.5 and decay 1
    // that is 1 - 0.6065 = 0.3935, so going from 0 to 10 lands near 3.935 and the vector (2, 4)
    // gives about (0.787, 1.574).
    const float w = 1.0f - static_cast<float>(std::exp(-0.5 / 1.0));
    const std::vector<Case> cases = {
        {Variant(0.0), Variant(10.0), false, 1.0f, 0.5f, Variant(std::fma(10.0f, w, 0.0f))},
        {Variant(1.0), Variant(3.0), false, 0.0f, 0.0f, Variant(3.0)}, // decay 0, delta 0: the target, not NaN
        {Variant(1.0), Variant(3.0), false, 0.0f, 0.1f, Variant(3.0)},
        {Variant(Vector2(0, 0)), Variant(Vector2(2, 4)), true, 1.0f, 0.5f, Variant(Vector2(std::fma(2.0f, w, 0.0f), std::fma(4.0f, w, 0.0f)))},
        // From 0.1 to 6.2 the short way is backwards, across zero.
        {Variant(0.1), Variant(6.2), true, 0.0f, 1.0f, Variant(0.1f + (std::fmod(2.0f * std::fmod(6.1f, 6.2831855f), 6.2831855f) - std::fmod(6.1f, 6.2831855f)))},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Variant got = Kestro::_interpolate_exponential_dispatch(c.current, c.target, c.angle, c.decay, c.delta);
        // Compares the printed forms, which lets one check serve numbers and vectors alike. The
        // row's index is printed on failure.
        EXPECT_EQ(std::string(got.stringify().utf8().get_data()), std::string(c.expected.stringify().utf8().get_data())) << i;
    }
    // The plain difference is 6.1, more than half a turn. fmod(12.2, 6.2832) is 5.9168, and less
    // 6.1 that leaves -0.1832, so the result is 0.1 - 0.1832 = -0.0832. Decay 0 takes the whole
    // distance in one go.
    const double angle = Kestro::_interpolate_exponential_dispatch(Variant(0.1), Variant(6.2), true, 0.0f, 1.0f);
    EXPECT_LT(angle, 0.0) << "the short way round";
}

TEST_F(Singleton, SmoothingAnUnsupportedTypeSnaps)
{
    // Called by name, as a script would, so the bound method and its argument conversion are
    // covered and not just the static dispatch. Type 4 in the report is Godot's String.
    const Variant got = kestro->call("interpolate_exponential", String("a"), String("b"), 1.0, 0.5);
    EXPECT_EQ(String(got), String("b"));
    EXPECT_EQ(errors(), Lines{"Kestro.interpolate_exponential: type 4 not supported, snapping to target"});
}

TEST_F(Singleton, ScenesInASingleplayerRoom)
{
    kestro_standin::register_scene("res://level.tscn", [] {
        Node *root = memnew(Node);
        root->set_name("Level");
        return root;
    });
    Ref<PackedScene> level = ResourceLoader::get_singleton()->load("res://level.tscn");
    ASSERT_TRUE(level.is_valid());
    kestro->create_singleplayer_room();
    // Lets the room's own deferred signals out, so the next line can discard them before the scene
    // signals are counted.
    host.step(0.0);
    signals.take();

    EXPECT_EQ(kestro->load_scene(level), 5);
    // A sequence is given out on each call, before anything is loaded, so two requests for the
    // same scene in one frame get different numbers.
    EXPECT_EQ(kestro->load_scene(level), 6);
    host.step(0.0);
    const Lines seen = signals.take();
    // Two signals for each of the two loads, all delivered in the single step above.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "scene_ready(5)");
    // Only the start is compared, because further arguments follow the sequence.
    EXPECT_EQ(seen[1].rfind("scene_load_requested(5, ", 0), 0u);
    EXPECT_EQ(kestro->get_loaded_scenes().size(), 2);

    kestro->unload_scene(9);
    EXPECT_EQ(errors(), Lines{"Condition \"!loaded_scenes.has(p_sequence)\" is true. | No scene loaded at index 9."});
    kestro->unload_scene(5);
    // No step is needed: unloading emits its signal during the call, unlike the deferred room
    // signals.
    EXPECT_EQ(signals.take(), Lines{"scene_unloaded(5, res://level.tscn)"});

    Ref<PackedScene> unsaved;
    // Creates an empty PackedScene that was never saved. It is a valid reference without a path,
    // so the load passes the room check and fails on the path. A path is what names a scene to
    // other clients.
    unsaved.instantiate();
    EXPECT_EQ(kestro->load_scene(unsaved), -1);
    EXPECT_EQ(errors(), Lines{"Condition \"p_scene.is_valid() && p_scene->get_path().is_empty()\" is true. Returning: -1 | Scene has no resource path."});

    // The room's end unloads the rest and restarts the numbering.
    kestro->leave_room();
    // Only scene 6 is left, as 5 was unloaded above. "room_left" is absent because it is deferred
    // and no step has run.
    EXPECT_EQ(signals.take(), Lines{"scene_unloaded(6, res://level.tscn)"});
    kestro->create_singleplayer_room();
    // Back to 5, not 7: the counter belongs to the room and not to the singleton.
    EXPECT_EQ(kestro->load_scene(level), 5);
}

TEST_F(Singleton, ScriptSceneModeSurvivesSetUp)
{
    // Chosen before the set-up has run. That set-up must not put a default over a mode a script
    // has already picked.
    kestro->set_scene_load_mode(Kestro::SCENE_LOAD_CUSTOM);
    kestro->set_app_id("app"); // runs the one-time set-up
    EXPECT_EQ(kestro->get_scene_load_mode(), Kestro::SCENE_LOAD_CUSTOM);
}

TEST_F(Singleton, RemoteScenePathsOnlyFromTheProject)
{
    kestro_standin::register_scene("res://arena.tscn", [] { return memnew(Node); });
    struct Case {
        const char *path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"res://arena.tscn", true}, {".", true},
        {"res://missing.tscn", false}, {"user://arena.tscn", false}, {"/etc/arena.tscn", false},
        {"res://../arena.tscn", false}, {"res://arena.gd", false}, {"res://x/http://arena.tscn", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KestroSceneHandler::is_allowed_remote_path(String::utf8(c.path)), c.allowed) << c.path;
    }
    // A separate handler, driven directly, so a remote scene change can be fed in without a
    // connection or a room.
    KestroSceneHandler handler(kestro);
    const std::string bad = "user://evil.tscn";
    // The path arrives as raw bytes with a length, so the handler must not count on a terminating
    // zero.
    handler.on_scene_change(7, reinterpret_cast<const uint8_t *>(bad.data()), bad.size());
    EXPECT_EQ(errors(), Lines{"[Kestro Godot] Refused scene 'user://evil.tscn' for remote scene change: not a scene of this project."});
    // Sequence 0 stands for "no such scene": a refused change must leave no entry that
    // notify_scene_ready() would later accept.
    EXPECT_EQ(handler.get_scene_sequence(7), 0u);
    const std::string good = "res://arena.tscn";
    handler.on_scene_change(7, reinterpret_cast<const uint8_t *>(good.data()), good.size());
    // The same sequence is accepted once its path is allowed, so the earlier refusal does not
    // block it.
    EXPECT_EQ(handler.get_scene_sequence(7), 7u);
    EXPECT_TRUE(errors().empty());
}

TEST(ObjectRegistry, KeepsBothDirectionsAndScenes)
{
    using Id = KestroCore::ObjectId;
    KestroObjectRegistry registry;
    // The middle number is the scene: a and b are filed under 5, c under 6.
    const Id a{0, 5, 1}, b{0, 5, 2}, c{3, 6, 9};
    registry.add(10, a);
    registry.add(11, b);
    registry.add(12, c);
    EXPECT_EQ(registry.get_godot_id(b), 11u);
    EXPECT_EQ(registry.get_object_id(12), c);
    // Unknown keys give a default identifier in one direction and 0 in the other, so neither
    // lookup needs a check beforehand.
    EXPECT_EQ(registry.get_object_id(99), Id{});
    EXPECT_EQ(registry.get_godot_id(Id{1, 1, 1}), 0u);
    ASSERT_NE(registry.get_object_ids_for_scene(5), nullptr);
    EXPECT_EQ(registry.get_object_ids_for_scene(5)->size(), 2u);
    // The same pair again (a spawned root is filed, then bound) keeps one entry each way.
    registry.add(12, c);
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry.get_godot_id(c), 12u);
    ASSERT_NE(registry.get_object_ids_for_scene(6), nullptr);
    EXPECT_EQ(registry.get_object_ids_for_scene(6)->size(), 1u);

    // An identifier never added changes nothing, even with others of its scene filed.
    registry.remove_by_object_id(Id{0, 5, 77});
    // Removal goes by the full identifier. Matching on the scene alone would have cost a or b its
    // place.
    EXPECT_EQ(registry.get_object_ids_for_scene(5)->size(), 2u);

    // Re-adding a node with a new identifier drops the old one: its destroy cannot reach the node.
    registry.add(10, Id{0, 6, 4});
    EXPECT_EQ(registry.get_godot_id(a), 0u);
    // Only b is left under scene 5; node 10 now counts towards scene 6.
    EXPECT_EQ(registry.get_object_ids_for_scene(5)->size(), 1u);
    // And an identifier moved to another node leaves the first node unbound.
    registry.add(13, b);
    EXPECT_FALSE(registry.has_godot_id(11));
    EXPECT_EQ(registry.get_godot_id(b), 13u);

    // b was the last identifier of scene 5, since a was dropped when node 10 was filed anew.
    registry.remove_by_godot_id(13);
    EXPECT_EQ(registry.get_object_ids_for_scene(5), nullptr) << "the last identifier of a scene removes its entry";
    // Scene 6 still holds the new identifier of node 10 after this, so it is clear() that empties
    // it below.
    registry.remove_by_object_id(c);
    EXPECT_FALSE(registry.has_godot_id(12));
    registry.clear();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.get_object_ids_for_scene(6), nullptr);
}

TEST_F(Singleton, ReplicatorOfANodeIsItsFirstReplicatorChild)
{
    Node *root = memnew(Node);
    Node *plain = memnew(Node);
    Object *first = ClassDB::instantiate("KestroReplicator");
    Object *second = ClassDB::instantiate("KestroSharedReplicator");
    root->add_child(plain);
    // plain gets a replicator of its own, which shows the search on root stops at direct children.
    plain->add_child(Object::cast_to<Node>(ClassDB::instantiate("KestroReplicator"))); // deeper: ignored
    root->add_child(Object::cast_to<Node>(first));
    root->add_child(Object::cast_to<Node>(second));
    // Both kinds of replicator are direct children, so child order decides and the earlier one
    // wins.
    EXPECT_EQ(static_cast<Object *>(Kestro::replicator_of(root)), first);
    EXPECT_EQ(Kestro::replicator_of(plain) != nullptr, true);
    // Null is a permitted argument here and for _find_replicator(): the answer is null and nothing
    // is reported as a crash or dereferenced.
    EXPECT_EQ(Kestro::replicator_of(nullptr), nullptr);
    EXPECT_EQ(kestro->_find_replicator(nullptr), nullptr);
    // The nodes were never put in the scene tree, so the test frees them; deleting the root takes
    // its children along.
    memdelete(root);
}
} // namespace
