// The singleton's frame in a room of our room service (child process on 127.0.0.1): which
// replicators write and read their state, the interest areas' keys, the room view the replication
// nodes see, and error reports that must not end the room.
#include "src/kestro.h"
#include "src/kestro_interest_area.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_network_view.h"
#include "src/kestro_replicator.h"
#include "tests/bridge/signal_recorder.h"
#include "tests/bridgeserver/room_service_child.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>

#include <gdextension_interface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace godot;
using namespace SorvicCore::Matchmaking;
using Lines = std::vector<std::string>;
using State = KestroMatchmaker::State;

extern "C" GDExtensionBool kestro_init(GDExtensionInterfaceGetProcAddress, GDExtensionClassLibraryPtr, GDExtensionInitialization *);

// The singleton's private parts, for what scripts cannot reach: the core client and the matchmaker.
struct KestroTestAccess {
    static KestroCore::Client *client(Kestro &p_kestro) { return p_kestro.client.get(); }
    static KestroMatchmaker *matchmaker(Kestro &p_kestro) { return p_kestro.matchmaker.get(); }
};

namespace
{
// A replicator driven by input (as a server replicator's is), whose state a client-server client
// must not write. Its hook may also run a handler, as a script's override would.
class InputDrivenReplicator : public KestroReplicator
{
    GDCLASS(InputDrivenReplicator, KestroReplicator)

public:
    bool has_input_authority() const override
    {
        if (on_ask) {
            on_ask();
        }
        return true;
    }
    std::function<void()> on_ask;

protected:
    static void _bind_methods() {}
};

// An interest area whose cells the test sets, standing in for a computed one.
class FixedArea : public KestroInterestArea
{
    GDCLASS(FixedArea, KestroInterestArea)

public:
    void set_cells(std::unordered_map<uint64_t, uint8_t> p_cells) { _cells = std::move(p_cells); }

protected:
    static void _bind_methods() {}
};

class SingletonFrame : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start({"--matchmaking", "--sim-plugin"})) << service.error();
        master_server = service.udp_address("MASTER");
        ASSERT_FALSE(master_server.empty()) << "the room service did not start";
        ProjectSettings &settings = host.project_settings();
        settings.set_setting("kestro/connection/app_id", "frame-app");
        settings.set_setting("kestro/connection/mode", 1);
        settings.set_setting("kestro/connection/local_server_address", String::utf8(master_server.c_str()));
        settings.set_setting("kestro/simulation/mode", local_mode);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        ClassDB::register_class<InputDrivenReplicator>();
        ClassDB::register_class<FixedArea>();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        signals.attach(kestro);
        bob.initialize("frame-app", "1.0");
    }
    void TearDown() override { host.stop(); }

    // Steps both sides until the condition holds; the budget is in frames, so a loaded machine
    // only makes the wait longer.
    bool until(const std::function<bool()> &p_done, int p_frames = 10000)
    {
        for (int i = 0; i < p_frames; ++i) {
            frame();
            if (p_done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p_done();
    }
    void frame()
    {
        host.step(0.0, 1, 1.0 / 60.0);
        bob.service();
    }
    bool saw(const std::string &p_prefix)
    {
        const Lines &seen = signals.seen();
        return std::any_of(seen.begin(), seen.end(), [&](const std::string &p_line) { return p_line.rfind(p_prefix, 0) == 0; });
    }
    Lines signals_except_status()
    {
        Lines out;
        for (const std::string &line : signals.take()) {
            if (line.rfind("connection_status_changed", 0) != 0 && line.rfind("room_list_updated", 0) != 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    void connect_ann()
    {
        kestro->connect_to_tarvex("ann");
        ASSERT_TRUE(until([&] { return saw("connected_to_tarvex"); }));
    }
    // Bob creates the room (so he is its master) with the given simulation mode; ann joins.
    void join_bobs_room(const char *p_room_mode)
    {
        connect_ann();
        bob.connect_local(master_server, "bob", AuthenticationValues());
        ASSERT_TRUE(until([&] { return bob.get_state() == State::Connected; }));
        CreateRoomOptions options;
        const std::string config = std::string("{\"SimulationMode\":\"") + p_room_mode + "\",\"InputRate\":60}";
        options.CustomProperties.Set(SorvicKey(std::u8string(u8"kestro_config")),
                                     SorvicValue(std::u8string(reinterpret_cast<const char8_t *>(config.c_str()))));
        options.OptionFlags |= 8;
        bob.create_room("hall", options);
        ASSERT_TRUE(until([&] { return bob.get_state() == State::InRoom; }));
        kestro->join_room("hall");
        ASSERT_TRUE(until([&] { return saw("room_joined"); }));
        ASSERT_FALSE(kestro->is_master_client());
    }
    // A Node2D with a replicator of the given class under the root, bound to an object ann creates.
    KestroReplicator *networked_node(const char *p_name, const char *p_class = "KestroReplicator")
    {
        Node2D *body = memnew(Node2D);
        body->set_name(p_name);
        KestroReplicator *replicator = Object::cast_to<KestroReplicator>(ClassDB::instantiate(p_class));
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        body->add_child(replicator);
        host.tree()->get_root()->add_child(body);
        KestroCore::Client *client = KestroTestAccess::client(*kestro);
        const auto words = static_cast<unsigned long>(replicator->compute_word_count());
        KestroCore::ObjectRoot *object =
            client->CreateObject(words, KestroCore::TypeRef{1, static_cast<uint32_t>(words)}, nullptr, 0, 0,
                                 KestroCore::ObjectOwnerModes::Transaction, 0, 0, client->GetNewObjectId(0));
        replicator->bind_kestro_object(object);
        return replicator;
    }

    int local_mode = 0;
    kestro_test::RoomServiceChild service;
    std::string master_server;
    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    kestro_test::SignalRecorder signals;
    KestroMatchmaker bob;
};

std::vector<int32_t> words_of(const KestroReplicator *p_replicator)
{
    const KestroCore::Object *object = p_replicator->get_state_object();
    return object ? object->words : std::vector<int32_t>();
}

// The skip rule of the state write follows the room's own topology, whatever this project's
// setting says: a non-master client of a client-server room leaves input-driven objects alone.
struct SkipCase {
    const char *room_mode;
    int local_setting;
    bool input_driven_written;
};

void PrintTo(const SkipCase &p_case, std::ostream *r_out)
{
    *r_out << p_case.room_mode << " room, setting " << p_case.local_setting;
}

class SingletonFrameSkip : public SingletonFrame, public ::testing::WithParamInterface<SkipCase>
{
protected:
    SingletonFrameSkip() { local_mode = GetParam().local_setting; }
};

TEST_P(SingletonFrameSkip, InputDrivenObjectsFollowTheRoomsTopology)
{
    join_bobs_room(GetParam().room_mode);
    KestroReplicator *plain = networked_node("Plain");
    KestroReplicator *driven = networked_node("Driven", "InputDrivenReplicator");
    ASSERT_TRUE(plain->has_authority());
    ASSERT_TRUE(driven->has_authority());
    const std::vector<int32_t> plain_before = words_of(plain);
    const std::vector<int32_t> driven_before = words_of(driven);
    Object::cast_to<Node2D>(plain->get_parent())->set_position(Vector2(5, 7));
    Object::cast_to<Node2D>(driven->get_parent())->set_position(Vector2(5, 7));
    frame();
    EXPECT_NE(words_of(plain), plain_before) << "an ordinary replicator with authority writes its state";
    EXPECT_EQ(words_of(driven) != driven_before, GetParam().input_driven_written);
}

INSTANTIATE_TEST_SUITE_P(Topologies, SingletonFrameSkip,
                         ::testing::Values(SkipCase{"Authority", 0, false}, SkipCase{"Shared", 1, true}),
                         [](const ::testing::TestParamInfo<SkipCase> &p_info) {
                             return std::string(p_info.param.room_mode) + "RoomSetting" + std::to_string(p_info.param.local_setting);
                         });

// A handler run during the walk that frees another registered replicator's node: the walk looks
// each one up by its instance id and skips what is gone.
TEST_F(SingletonFrame, ReplicatorFreedDuringTheWalkIsSkipped)
{
    join_bobs_room("Authority");
    auto *saboteur = Object::cast_to<InputDrivenReplicator>(networked_node("Saboteur", "InputDrivenReplicator"));
    KestroReplicator *victim = networked_node("Victim", "InputDrivenReplicator");
    const uint64_t victim_root = victim->get_parent()->get_instance_id();
    bool freed = false;
    auto free_victim = [&, victim_root] {
        if (Node *root = Object::cast_to<Node>(ObjectDB::get_instance(victim_root)); root && !freed) {
            freed = true;
            root->get_parent()->remove_child(root);
            memdelete(root);
        }
    };
    saboteur->on_ask = free_victim;
    Object::cast_to<InputDrivenReplicator>(victim)->on_ask = free_victim;
    frame();
    frame();
    EXPECT_TRUE(freed);
    EXPECT_TRUE(kestro->is_in_room());
}

// An error the session reports inside a room it keeps ends nothing: the script hears of it, the
// room and its simulation go on.
TEST_F(SingletonFrame, ErrorEventInsideAKeptRoomEndsNothing)
{
    join_bobs_room("Shared");
    signals.take();
    KestroMatchmaker *matchmaker = KestroTestAccess::matchmaker(*kestro);
    ASSERT_EQ(matchmaker->get_state(), State::InRoom);
    matchmaker->on_error("Operation failed: 1 entry skipped");
    ASSERT_TRUE(until([&] { return saw("connection_failed"); }, 100));
    // Still in the room: a property set through the room view reaches the other player.
    Ref<KestroRoom> room = kestro->get_room();
    ASSERT_TRUE(room.is_valid());
    EXPECT_TRUE(room->set_property("after_error", 1));
    ASSERT_TRUE(until([&] {
        const auto snapshot = bob.rtc->GetCurrentRoom();
        return snapshot && snapshot->GetCustomProperties().Find(SorvicKey(std::u8string(u8"after_error"))) != nullptr;
    }));
    EXPECT_EQ(signals_except_status(), Lines{"connection_failed(Operation failed: 1 entry skipped)"});
    EXPECT_TRUE(kestro->is_in_room());
    EXPECT_EQ(kestro->get_connection_status(), Kestro::STATUS_IN_ROOM);
    EXPECT_NE(KestroTestAccess::client(*kestro), nullptr);
}

// A room whose simulation cannot start (its configuration is not a text) is left at once and the
// script is told why, instead of the status staying at "joining" for ever.
TEST_F(SingletonFrame, RefusedSimulationStartLeavesTheRoom)
{
    connect_ann();
    bob.connect_local(master_server, "bob", AuthenticationValues());
    ASSERT_TRUE(until([&] { return bob.get_state() == State::Connected; }));
    CreateRoomOptions options;
    options.CustomProperties.Set(SorvicKey(std::u8string(u8"kestro_config")), SorvicValue(int32_t(5)));
    bob.create_room("broken", options);
    ASSERT_TRUE(until([&] { return bob.get_state() == State::InRoom; }));
    signals.take();
    kestro->join_room("broken");
    ASSERT_TRUE(until([&] { return saw("connection_failed"); }));
    ASSERT_TRUE(until([&] { return kestro->get_connection_status() == Kestro::STATUS_CONNECTED_TO_TARVEX; }));
    for (int i = 0; i < 30; ++i) {
        frame();
    }
    const Lines seen = signals_except_status();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "connection_failed(The room's simulation could not start.)"), 1);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string &p_line) { return p_line.rfind("room_", 0) == 0; }), 0)
        << "no room_joined or room_left for a room that never ran: " << ::testing::PrintToString(seen);
    EXPECT_FALSE(kestro->is_in_room());
    EXPECT_EQ(KestroTestAccess::client(*kestro), nullptr);
}

// The replication nodes see the room through the singleton exactly while it runs: authority and
// owner from the core, and no object of an ended client.
TEST_F(SingletonFrame, ReplicatorsSeeTheRoomWhileItRuns)
{
    KestroReplicator loose;
    EXPECT_EQ(KestroNetworkView::get(), nullptr);
    EXPECT_TRUE(loose.has_authority());
    EXPECT_EQ(loose.get_owner_id(), -1);

    join_bobs_room("Shared");
    ASSERT_NE(KestroNetworkView::get(), nullptr);
    EXPECT_EQ(KestroNetworkView::client(), KestroTestAccess::client(*kestro));
    KestroReplicator *mine = networked_node("Mine");
    EXPECT_TRUE(mine->has_authority());
    ASSERT_TRUE(until([&] { return mine->get_owner_id() == int32_t(kestro->get_local_player_id()); }))
        << "the room grants the creator its object; owner " << mine->get_owner_id();
    EXPECT_DOUBLE_EQ(KestroNetworkView::network_time(), kestro->get_network_time());

    kestro->leave_room();
    EXPECT_EQ(KestroNetworkView::get(), nullptr);
    EXPECT_EQ(mine->get_state_object(), nullptr) << "unbound before its client ended";
    EXPECT_EQ(mine->get_owner_id(), -1);
    frame();

    kestro->disconnect_from_tarvex();
    ASSERT_TRUE(until([&] { return kestro->get_connection_status() == Kestro::STATUS_DISCONNECTED; }));
    kestro->create_singleplayer_room();
    ASSERT_NE(KestroNetworkView::get(), nullptr);
    EXPECT_EQ(KestroNetworkView::client(), nullptr);
    EXPECT_EQ(loose.get_owner_id(), 1) << "single-player: everything is player 1's";
    frame();
    EXPECT_DOUBLE_EQ(KestroNetworkView::network_time(), kestro->get_network_time());
    EXPECT_GT(KestroNetworkView::network_time(), 0.0);
}

// Interest areas publish their cells as odd keys; an unchanged set is not sent again, a script's
// user keys stay, and a player no area feeds any more loses the area keys.
TEST_F(SingletonFrame, AreaKeysAreReplacedOnlyWhenTheyChange)
{
    join_bobs_room("Shared");
    KestroCore::Client *client = KestroTestAccess::client(*kestro);
    kestro->add_user_key(4, 2);
    FixedArea *near = memnew(FixedArea);
    FixedArea *far = memnew(FixedArea);
    near->set_cells({{5, 3}, {6, 1}});
    far->set_cells({{5, 1}});
    host.tree()->get_root()->add_child(near);
    host.tree()->get_root()->add_child(far);
    // Their cells are the test's: the areas' own computation stays off.
    near->set_physics_process(false);
    far->set_physics_process(false);
    kestro->register_interest_area(near);
    kestro->register_interest_area(far);
    frame();
    const KestroCore::InterestKeySet &keys = client->GetLocalInterestKeys();
    using KeyMap = std::map<uint64_t, uint8_t>;
    EXPECT_EQ(keys.keys, (KeyMap{{8, 2}, {11, 1}, {13, 1}})) << "cell 5 is key 11, the smaller rate wins; user key 4 is stored as 8";
    ASSERT_TRUE(until([&] { return !keys.dirty; })) << "the core sends the set at its next send tick";
    for (int i = 0; i < 10; ++i) {
        frame();
        ASSERT_FALSE(keys.dirty) << "an unchanged set goes out once, frame " << i;
    }
    far->set_cells({{7, 2}});
    frame();
    EXPECT_TRUE(keys.dirty);
    EXPECT_EQ(keys.keys, (KeyMap{{8, 2}, {11, 3}, {13, 1}, {15, 2}}));

    kestro->unregister_interest_area(near);
    kestro->unregister_interest_area(far);
    frame();
    EXPECT_EQ(keys.keys, (KeyMap{{8, 2}, {11, 3}, {13, 1}, {15, 2}})) << "with no area at all nothing is touched";
    kestro->register_interest_area(far);
    frame();
    EXPECT_EQ(keys.keys, (KeyMap{{8, 2}, {15, 2}}));
    kestro->unregister_interest_area(far);
    memdelete(near);
    memdelete(far);
}
} // namespace

namespace
{
// A room view a script keeps past the room's end: in the room its setters reach the server; once
// the room is left its getters are neutral and every setter reports "Not in a room.".
TEST_F(SingletonFrame, AKeptRoomViewSaysNotInARoomAfterTheLeave)
{
    join_bobs_room("Shared");
    Ref<KestroRoom> room = kestro->get_room();
    ASSERT_TRUE(room.is_valid());
    EXPECT_EQ(String(room->get_room_name()), String("hall"));
    kestro_standin::clear_capture();
    EXPECT_TRUE(room->set_property("before_leave", 1));
    EXPECT_TRUE(kestro_standin::errors().empty());

    kestro->leave_room();
    ASSERT_TRUE(until([&] { return saw("room_left"); }));
    EXPECT_EQ(String(room->get_room_name()), String());
    EXPECT_FALSE(room->is_open());
    kestro_standin::clear_capture();
    room->set_open(false);
    EXPECT_FALSE(room->set_property("after_leave", 1));
    std::vector<std::string> messages;
    for (const auto &report : kestro_standin::errors()) {
        messages.push_back(report.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Not in a room.", "Not in a room."}));
    kestro_standin::clear_capture();
}
} // namespace
