// A room for the singleton's core-event handlers in one process: the singleton's simulation client
// and a second player's plain client share the in-process test room with the room plug-in, and
// test spawners and replicators record what the singleton asks of them.
#pragma once

#include "src/kestro.h"
#include "src/kestro_client_subscriptions.h"
#include "src/kestro_network_view.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_scene_handler.h"
#include "src/kestro_spawner.h"
#include "src/register_types.h"
#include "tests/bridge/signal_recorder.h"
#include "tests/bridge/in_process_room.h"

#include "simulation/Client.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/memory.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

struct KestroTestAccess {
    static void install(Kestro &p_kestro, std::unique_ptr<KestroCore::Client> p_client)
    {
        p_kestro.client = std::move(p_client);
        p_kestro._setup_callbacks();
    }
    static void setup_callbacks(Kestro &p_kestro) { p_kestro._setup_callbacks(); }
    static size_t subscription_count(const Kestro &p_kestro) { return p_kestro.subscriptions ? p_kestro.subscriptions->count() : 0; }
    static bool has_subscriptions(const Kestro &p_kestro) { return p_kestro.subscriptions != nullptr; }
    // One frame of the driver's in-room half, without the matchmaker the driver asks first.
    static void frame_begin(Kestro &p_kestro, double p_delta)
    {
        if (!p_kestro.client) {
            return;
        }
        ++p_kestro.client_call_depth;
        p_kestro.client->UpdateFrameBegin(p_delta);
        --p_kestro.client_call_depth;
        p_kestro._end_retired_client();
        if (p_kestro.client) {
            p_kestro._after_inbound_sync(p_delta);
        }
    }
    static void frame_end(Kestro &p_kestro)
    {
        if (p_kestro.client) {
            ++p_kestro.client_call_depth;
            p_kestro.client->UpdateServiceOnly();
            p_kestro.client->UpdateFrameEnd();
            --p_kestro.client_call_depth;
            p_kestro._end_retired_client();
        }
    }
    static size_t pending_roots(const Kestro &p_kestro) { return p_kestro.pending_remote_objects.size(); }
    static size_t pending_sub_objects(const Kestro &p_kestro) { return p_kestro.pending_sub_objects.size(); }
    static size_t pending_destroys(const Kestro &p_kestro) { return p_kestro.pending_object_destroys.size(); }
    static void object_ready(Kestro &p_kestro, KestroCore::ObjectRoot *p_root) { p_kestro._on_object_ready(p_root); }
    static void cleanup(Kestro &p_kestro) { p_kestro._cleanup_room(); }
    static void setup_debugger(Kestro &p_kestro) { p_kestro._setup_debugger(); }
    static void set_timings(Kestro &p_kestro, double p_value)
    {
        p_kestro.service_us = p_value;
        p_kestro.sync_outbound_us = p_value + 1;
        p_kestro.sync_inbound_us = p_value + 2;
        p_kestro.update_total_us = p_value + 3;
    }
    static void replace_scene_handler(Kestro &p_kestro, std::unique_ptr<KestroSceneHandler> p_handler)
    {
        p_kestro.scene_handler = std::move(p_handler);
    }
};

namespace core_events
{
// A spawner whose answers a test scripts; it files the nodes it claims in the registry, as a real
// spawner does when it spawns one.
class TestSpawner : public KestroSpawner
{
    GDCLASS(TestSpawner, KestroSpawner)

public:
    std::function<bool(KestroCore::ObjectRoot *)> claim;
    std::function<bool(KestroCore::ObjectRoot *)> interest_enter;
    std::function<bool(KestroCore::ObjectRoot *)> interest_exit;
    std::function<void()> on_destroyed;
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    std::string name_tag = "s";

    bool _on_remote_object_created(KestroCore::ObjectRoot *p_root) override
    {
        log->push_back(name_tag + ".created " + std::to_string(p_root->id.counter));
        return claim ? claim(p_root) : false;
    }
    void _on_remote_object_destroyed(const KestroCore::ObjectRoot *p_root) override
    {
        log->push_back(name_tag + ".destroyed " + std::to_string(p_root->id.counter));
        if (on_destroyed) {
            on_destroyed();
        }
    }
    void _despawn_object(const KestroCore::ObjectId &p_id) override { log->push_back(name_tag + ".despawn " + std::to_string(p_id.counter)); }
    bool _on_object_interest_exit(KestroCore::ObjectRoot *p_root) override
    {
        log->push_back(name_tag + ".interest_exit " + std::to_string(p_root->id.counter));
        return interest_exit ? interest_exit(p_root) : false;
    }
    bool _on_object_interest_enter(KestroCore::ObjectRoot *p_root) override
    {
        log->push_back(name_tag + ".interest_enter " + std::to_string(p_root->id.counter));
        return interest_enter ? interest_enter(p_root) : false;
    }

protected:
    static void _bind_methods() {}
    void _notification(int p_what)
    {
        if (p_what == NOTIFICATION_PREDELETE && Kestro::get_singleton()) {
            Kestro::get_singleton()->unregister_spawner(this);
        }
    }
};

// A replicator that records the singleton's virtual calls and answers ownership requests as told.
class TestReplicator : public KestroReplicator
{
    GDCLASS(TestReplicator, KestroReplicator)

public:
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    bool grant = false;
    std::function<void()> on_sub_object;

    void _on_input(uint32_t p_tick, float p_delta_time, float p_offset, const uint8_t *, size_t p_actions_size, const uint8_t *,
                   size_t p_state_size, uint32_t p_flags) override
    {
        log->push_back("input " + std::to_string(p_tick) + " " + std::to_string(p_delta_time) + " " + std::to_string(p_offset) + " " +
                       std::to_string(p_actions_size) + " " + std::to_string(p_state_size) + " " + std::to_string(p_flags));
    }
    void _on_prediction_reset() override { log->push_back("prediction_reset"); }
    void _on_state_override() override { log->push_back("state_override"); }
    bool _on_authority_requested(int32_t p_requester) override
    {
        log->push_back("authority_requested " + std::to_string(p_requester));
        return grant;
    }
    void _on_authority_response(bool p_accepted) override { log->push_back(std::string("authority_response ") + (p_accepted ? "1" : "0")); }
    bool _on_remote_sub_object_created(KestroCore::ObjectChild *p_child) override
    {
        log->push_back("sub_created " + std::to_string(p_child->id.counter));
        if (on_sub_object) {
            on_sub_object();
        }
        return true;
    }
    void _on_remote_sub_object_destroyed(KestroCore::ObjectChild *p_child) override
    {
        log->push_back("sub_destroyed " + std::to_string(p_child->id.counter));
    }

protected:
    static void _bind_methods() {}
    void _notification(int p_what)
    {
        if (p_what == NOTIFICATION_PREDELETE && Kestro::get_singleton()) {
            Kestro::get_singleton()->unregister_replicator(this);
        }
    }
};

// Records the scene changes the singleton forwards.
class RecordingSceneHandler : public KestroSceneHandler
{
public:
    explicit RecordingSceneHandler(Kestro *p_owner, std::shared_ptr<Lines> p_log) : KestroSceneHandler(p_owner), log(std::move(p_log)) {}
    void on_scene_change(uint32_t p_sequence, const uint8_t *p_data, size_t p_length) override
    {
        log->push_back("scene " + std::to_string(p_sequence) + " " + std::string(reinterpret_cast<const char *>(p_data), p_length));
    }
    std::shared_ptr<Lines> log;
};

// What the replicators ask of the room, answered through the singleton.
class SingletonView : public KestroNetworkView
{
public:
    KestroCore::Client *get_client() const override { return Kestro::get_singleton()->get_client(); }
    double get_network_time() const override { return Kestro::get_singleton()->get_network_time(); }
    bool can_modify(const KestroCore::ObjectRoot *p_root) const override { return Kestro::get_singleton()->can_modify(p_root); }
    bool is_owner(const KestroCore::ObjectRoot *p_root) const override { return Kestro::get_singleton()->is_owner(p_root); }
    double get_object_time(const KestroCore::ObjectRoot *) const override { return 0.0; }
    void register_object(uint64_t p_instance_id, const KestroCore::ObjectId &p_id) override
    {
        Kestro::get_singleton()->get_object_registry()->add(p_instance_id, p_id);
    }
    bool find_object_id(uint64_t p_instance_id, KestroCore::ObjectId &r_id) const override
    {
        KestroObjectRegistry *registry = Kestro::get_singleton()->get_object_registry();
        if (!registry->has_godot_id(p_instance_id)) {
            return false;
        }
        r_id = registry->get_object_id(p_instance_id);
        return true;
    }
};

inline void register_test_classes()
{
    godot::ClassDB::register_class<TestSpawner>();
    godot::ClassDB::register_class<TestReplicator>();
}

// The singleton (player 2) and a plain client (player 1, the master) in one in-process room.
class CoreRoom : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.project_settings().set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        register_test_classes();
        kestro = Kestro::get_singleton();
        ASSERT_NE(kestro, nullptr);
        signals.attach(kestro);
        room.set_property("kestro_config", R"({"ClientSendRate":30,"RoomSendRate":30})");
        alice_session = &room.add_player(1);
        bob_session = &room.add_player(2);
        alice = take(KestroCore::Client::Create(*alice_session));
        KestroTestAccess::install(*kestro, make_bob_client());
        room.join(1);
        room.join(2);
        ASSERT_TRUE(alice->Start());
        ASSERT_TRUE(kestro->get_client()->Start());
        host.step(0.0);
        KestroNetworkView::set(&view);
        kestro_standin::clear_capture();
    }
    void TearDown() override
    {
        KestroNetworkView::set(nullptr);
        alice.reset();
        host.stop();
    }

    virtual std::unique_ptr<KestroCore::Client> make_bob_client() { return take(KestroCore::Client::Create(*bob_session)); }

    static std::unique_ptr<KestroCore::Client> take(KestroCore::Client::CreateResult p_result)
    {
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<KestroCore::Client>>(p_result));
        return std::move(std::get<std::unique_ptr<KestroCore::Client>>(p_result));
    }

    // One frame on both players; the engine's frame then runs the deferred calls and frees what was queued.
    void frame(double p_delta = 1.0 / 60.0)
    {
        if (alice) {
            alice->UpdateServiceOnly();
            alice->UpdateFrameEnd();
        }
        KestroTestAccess::frame_end(*kestro);
        room.advance(p_delta);
        if (alice) {
            alice->UpdateFrameBegin(p_delta);
        }
        KestroTestAccess::frame_begin(*kestro, p_delta);
        host.step(0.0);
    }
    bool until(const std::function<bool()> &p_done, int p_frames = 600)
    {
        for (int i = 0; i < p_frames && !p_done(); ++i) {
            frame();
        }
        return p_done();
    }

    // A root of alice's, as bob's client sees it once it arrived.
    KestroCore::ObjectRoot *alice_root(uint16_t p_map = 0, uint32_t p_type = 7)
    {
        KestroCore::ObjectRoot *root =
            alice->CreateObject(4, KestroCore::TypeRef{p_type, 4}, nullptr, 0, p_map, KestroCore::ObjectOwnerModes::Transaction, 0, 0, {});
        EXPECT_NE(root, nullptr);
        return root;
    }
    KestroCore::ObjectRoot *seen_by_bob(const KestroCore::ObjectId &p_id)
    {
        KestroCore::ObjectRoot *found = nullptr;
        until([&] { return (found = kestro->get_client() ? kestro->get_client()->FindObjectRoot(p_id) : nullptr) != nullptr; });
        return found;
    }

    TestSpawner *add_spawner(const std::string &p_tag)
    {
        TestSpawner *spawner = memnew(TestSpawner);
        spawner->name_tag = p_tag;
        spawner->log = log;
        host.tree()->get_root()->add_child(spawner);
        kestro->register_spawner(spawner);
        return spawner;
    }
    // A node standing for an object, with a replicator child, registered as the spawner would.
    godot::Node *add_node(const KestroCore::ObjectId &p_id, TestReplicator **r_replicator = nullptr)
    {
        godot::Node *node = memnew(godot::Node);
        TestReplicator *replicator = memnew(TestReplicator);
        replicator->log = log;
        node->add_child(replicator);
        host.tree()->get_root()->add_child(node);
        kestro->register_replicator(replicator);
        kestro->get_object_registry()->add(node->get_instance_id(), p_id);
        if (r_replicator) {
            *r_replicator = replicator;
        }
        return node;
    }
    Lines take_log()
    {
        Lines out = std::move(*log);
        log->clear();
        return out;
    }
    Lines warnings()
    {
        Lines out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(report.message.empty() ? report.error : report.message);
        }
        kestro_standin::clear_capture();
        return out;
    }

    kestro_standin::Host host;
    Kestro *kestro = nullptr;
    kestro_test::SignalRecorder signals;
    bridge_test::InProcessRoom room{7};
    KestroCore::SessionSlice *alice_session = nullptr;
    KestroCore::SessionSlice *bob_session = nullptr;
    std::unique_ptr<KestroCore::Client> alice;
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    SingletonView view;
};
} // namespace core_events
