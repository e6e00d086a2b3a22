// Server and shared replicators bound to objects of a real simulation client, in rooms of our room
// service (matchmaking roles and the simulation plug-in in a child process on 127.0.0.1): inputs
// accepted only in owner mode Player Predicted, the master as its own input authority, the
// warnings of set_input_authority, and the want-owner flag that want_authority and a granted
// request set and clear. The core's input event reaches the replicator through the singleton's
// wiring.
#include "src/kestro.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_server_replicator.h"
#include "src/kestro_shared_replicator.h"
#include "src/kestro_interest_area.h"
#include "src/kestro_interest_cells.h"
#include "tests/bridge/signal_recorder.h"
#include "tests/bridgeserver/room_service_child.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gdextension_interface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace godot;
using Lines = std::vector<std::string>;

// The extension's entry point, declared by hand with C linkage so that its address can be given to
// host.load.
extern "C" GDExtensionBool kestro_init(GDExtensionInterfaceGetProcAddress, GDExtensionClassLibraryPtr, GDExtensionInitialization *);

namespace
{
// A signal handler that ignores its arguments and returns a fixed answer, in place of a script
// deciding on an authority request. It is created with new and handed to a Callable, which then
// owns it.
class Answer : public CallableCustom
{
public:
    explicit Answer(bool p_value) : value(p_value) {}
    void call(const Variant **, int, Variant &r_return_value, GDExtensionCallError &r_call_error) const override
    {
        r_return_value = value;
        r_call_error.error = GDEXTENSION_CALL_OK;
    }
    bool is_valid() const override { return true; }

private:
    bool value;
};

// Brings one client into a room of its own as master before each test. The test parameter is the
// simulation mode, and the tests rely on this client being player 1.
class InputOwnershipRoom : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        // The service comes first, because its address has to be in the settings before the
        // extension is loaded.
        ASSERT_TRUE(service.start({"--matchmaking", "--sim-plugin"})) << service.error();
        const std::string master_server = service.udp_address("MASTER");
        ASSERT_FALSE(master_server.empty());
        ProjectSettings &settings = host.project_settings();
        settings.set_setting("kestro/connection/app_id", "bridge-app");
        settings.set_setting("kestro/connection/mode", 1);
        settings.set_setting("kestro/connection/local_server_address", String::utf8(master_server.c_str()));
        settings.set_setting("kestro/debug/log_level", 2);
        settings.set_setting("kestro/simulation/mode", GetParam());
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        kestro->connect_to_tarvex("ann");
        // Connecting and creating a room finish only while the engine is stepped, so each is
        // waited for before the next call builds on it.
        ASSERT_TRUE(until([&] { return kestro->get_connection_status() == Kestro::STATUS_CONNECTED_TO_TARVEX; }));
        kestro->create_room("arena");
        // The client is tested for null before it is asked for its role, since this condition is
        // polled while the room is still being set up.
        ASSERT_TRUE(until([&] {
            return kestro->is_in_room() && kestro->get_client() && kestro->get_client()->IsMasterClient() &&
                   kestro->get_simulation_mode() == GetParam();
        }));
        client = kestro->get_client();
        // Drops what start-up reported, so that reports() begins with the test's own lines.
        kestro_standin::clear_capture();
    }
    void TearDown() override
    {
        // Unbinds while the host still runs and the replicators exist, and only then stops it.
        // This also runs after a SetUp that failed halfway, when the list is empty.
        for (KestroReplicator *replicator : bound) {
            replicator->unbind_kestro_object();
        }
        host.stop();
    }

    // Steps the engine until the condition holds; the deadline only ends a run that stalled.
    bool until(const std::function<bool()> &p_done, int p_timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            // Steps before it checks, so even a condition that already holds costs one frame. The
            // short sleep below gives the child process time to answer, and the condition gets a
            // last look after the deadline.
            host.step(0.0, 1, 1.0 / 60.0);
            if (p_done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p_done();
    }
    template <typename T>
    T *bind(KestroCore::ObjectOwnerModes p_mode, KestroCore::ObjectRoot *&r_root)
    {
        // The replicator is in the tree under its parent node before the object is made and bound.
        // The nodes belong to the tree from then on, and the fixture only keeps pointers to them.
        // A null root is recorded as a failure but does not end the test, so callers that go on to
        // use the root assert on it themselves.
        auto *body = memnew(Node3D);
        auto *replicator = memnew(T);
        body->add_child(replicator);
        host.tree()->get_root()->add_child(body);
        r_root = client->CreateObject(2, {}, nullptr, 0, 0, p_mode, 0, 0, {});
        EXPECT_NE(r_root, nullptr);
        replicator->bind_kestro_object(r_root);
        bound.push_back(replicator);
        by_root[r_root] = replicator;
        return replicator;
    }
    // Returns the errors and warnings since the last call and empties the capture, so two calls in
    // a row never show the same line. The message is preferred, and the error text fills in when
    // there is none.
    Lines reports()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(std::string(report.warning ? "W: " : "E: ") + (report.message.empty() ? report.error : report.message));
        }
        kestro_standin::clear_capture();
        return out;
    }

    // Declared before the host and so destroyed after it: the service outlives the extension that
    // is connected to it.
    kestro_test::RoomServiceChild service;
    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    KestroCore::Client *client = nullptr;
    std::vector<KestroReplicator *> bound;
    std::map<const KestroCore::ObjectRoot *, KestroReplicator *> by_root;
};

using ClientServerRoom = InputOwnershipRoom;
using SharedRoom = InputOwnershipRoom;

// Two objects that differ only in owner mode. The result of queue_input tells whether an input was
// accepted, and the recorder shows whether it ran.
TEST_P(ClientServerRoom, MasterRunsItsOwnInputsOnlyOnPredictedObjects)
{
    KestroCore::ObjectRoot *held = nullptr;
    auto *master_only = bind<KestroServerReplicator>(KestroCore::ObjectOwnerModes::MasterClient, held);
    KestroCore::ObjectRoot *predicted = nullptr;
    auto *replicator = bind<KestroServerReplicator>(KestroCore::ObjectOwnerModes::PlayerPredicted, predicted);
    ASSERT_TRUE(held && predicted);
    kestro_test::SignalRecorder signals;
    signals.attach(replicator);
    PackedByteArray actions;
    actions.append(3);

    // Owner mode Master Client: no input authority, nothing accepted.
    EXPECT_FALSE(master_only->queue_input(0.016f, actions, PackedByteArray()));
    EXPECT_FALSE(master_only->has_input_authority());

    // The master makes itself the input authority: its input runs at once.
    EXPECT_EQ(replicator->get_input_authority(), 0);
    replicator->set_input_authority(1);
    EXPECT_TRUE(reports().empty()) << "the master may set it in Client Server";
    EXPECT_EQ(replicator->get_input_authority(), 1);
    EXPECT_TRUE(replicator->has_input_authority());
    // 0.25 is exact in binary, so the recorded text and the input time below can be compared
    // without a tolerance.
    EXPECT_TRUE(replicator->queue_input(0.25f, actions, PackedByteArray()));
    EXPECT_EQ(signals.take(), Lines{"on_process_input(1, 0.25, 0.0, [3], [], 3)"});
    EXPECT_DOUBLE_EQ(replicator->get_object_input_time(), 0.25);
    EXPECT_EQ(replicator->get_input_queue_count(), 0) << "the master queues none of its own input";
    // The input has already run inside queue_input. A signal here would mean that it ran twice.
    replicator->process_input_queue(0.016f);
    EXPECT_TRUE(signals.take().empty());

    // Another player as input authority: the master's own input is refused from then on.
    replicator->set_input_authority(2);
    EXPECT_EQ(replicator->get_input_authority(), 2);
    EXPECT_FALSE(replicator->has_input_authority());
    EXPECT_FALSE(replicator->queue_input(0.016f, actions, PackedByteArray()));
    EXPECT_TRUE(reports().empty());
}

// Runs in mode 0, where naming another player as input authority draws a warning that the
// client-server test does not get. The second half follows a claim through wantOwner and the send
// interval that goes with it.
TEST_P(SharedRoom, InputAuthorityWarningsAndOwnershipFlags)
{
    KestroCore::ObjectRoot *root = nullptr;
    auto *server = bind<KestroServerReplicator>(KestroCore::ObjectOwnerModes::PlayerPredicted, root);
    // Shared Authority: only one's own id is quiet; the call still reaches the core.
    server->set_input_authority(1);
    EXPECT_TRUE(reports().empty());
    server->set_input_authority(2);
    EXPECT_EQ(reports(), (Lines{"W: [Kestro Godot] Trying to set input authority to another player in Shared Authority. This can only "
                                "be used in Client-Server and only from server/master."}));

    KestroCore::ObjectRoot *object = nullptr;
    auto *shared = bind<KestroSharedReplicator>(KestroCore::ObjectOwnerModes::Transaction, object);
    ASSERT_NE(object, nullptr);
    // The object starts out claimed by its creator, so the first step is to give the claim up.
    // Claiming without a rate sets the interval to 1 and giving up sets it to 16, while an
    // explicit rate, as in the last claim, is kept.
    shared->want_authority(false);
    EXPECT_EQ(object->wantOwner, 0) << "the creator's claim given up";
    shared->want_authority(true);
    EXPECT_EQ(object->wantOwner, 1);
    EXPECT_EQ(object->localSendInterval, 1u);
    shared->want_authority(false);
    EXPECT_EQ(object->wantOwner, 0);
    EXPECT_EQ(object->localSendInterval, 16u);
    shared->want_authority(true, 16);
    EXPECT_EQ(object->wantOwner, 1);
    EXPECT_EQ(object->localSendInterval, 16u) << "a claim kept at a slow rate";

    // A refused request keeps the claim; a granted one gives it up.
    shared->connect("authority_requested", Callable(new Answer(false)));
    EXPECT_FALSE(shared->_on_authority_requested(2));
    EXPECT_EQ(object->wantOwner, 1);
    // The refusing handler stays connected, so this request gets both a false and a true answer
    // and comes out as granted.
    shared->connect("authority_requested", Callable(new Answer(true)));
    EXPECT_TRUE(shared->_on_authority_requested(2));
    EXPECT_EQ(object->wantOwner, 0);
    EXPECT_TRUE(reports().empty());
}

// A real area in the tree feeds the local player: the frame driver publishes its cells as odd
// keys, follows the target to another cell, and sends nothing while the target rests.
TEST_P(SharedRoom, AreaCellsBecomeTheLocalPlayersAreaKeys)
{
    auto *target = memnew(Node3D);
    auto *area = memnew(KestroInterestArea);
    // A grid of 3 covers the target's cell and its eight neighbours, which makes nine keys.
    area->set_grid_size(3);
    target->add_child(area);
    host.tree()->get_root()->add_child(target);
    // A reference to the client's live set, so each check below sees the current keys and flag.
    const KestroCore::InterestKeySet &keys = client->GetLocalInterestKeys();
    // Keeps the keys with the lowest bit set, which marks those of an area, and puts them in an
    // ordered map that can be compared as a whole.
    auto area_keys = [&] {
        std::map<uint64_t, uint8_t> out;
        for (const auto &[key, rate] : keys.keys) {
            if (key & 1u) {
                out.emplace(key, rate);
            }
        }
        return out;
    };
    // Builds the nine keys around a cell as they should be published: the cell key moved up one
    // bit, the lowest bit set, and rate 1.
    auto expected = [](int64_t p_cx, int64_t p_cy) {
        std::map<uint64_t, uint8_t> out;
        for (int64_t dx = -1; dx <= 1; ++dx) {
            for (int64_t dy = -1; dy <= 1; ++dy) {
                out[(kestro_interest::cell_key(p_cx + dx, p_cy + dy) << 1) | 1u] = 1;
            }
        }
        return out;
    };
    ASSERT_TRUE(until([&] { return area_keys() == expected(0, 0); }));
    // The first set must have gone out before the resting frames are counted, or its own pending
    // send would look like a new change.
    ASSERT_TRUE(until([&] { return !keys.dirty; })) << "the set goes out at the next send tick";
    for (int i = 0; i < 10; ++i) {
        host.step(0.0, 1, 1.0 / 60.0);
        ASSERT_FALSE(keys.dirty) << "a resting target sends nothing, frame " << i;
    }
    // The area is a child of the target and moves with it. The cell comes from x and z, and a
    // negative x gives a negative index.
    target->set_position(Vector3(-60, 0, 120)); // cell (-2, 2)
    ASSERT_TRUE(until([&] { return area_keys() == expected(-2, 2); }));
    EXPECT_TRUE(reports().empty());
    // queue_free only marks the node. The step after it lets the tree delete the target and its
    // area before TearDown.
    target->queue_free();
    host.step(0.0, 1, 1.0 / 60.0);
}

// Both suites share one fixture, and the value here sets the mode: 1 for Client-Server, 0 for
// Shared Authority. The two alias names keep each test in the mode it was written for.
INSTANTIATE_TEST_SUITE_P(ClientServer, ClientServerRoom, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Shared, SharedRoom, ::testing::Values(0));
} // namespace
