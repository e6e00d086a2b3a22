// A room for the singleton's core-event handlers in one process: the singleton's simulation client
// and a second player's plain client share the in-process test room with the room plug-in, and
// test spawners and replicators record what the singleton asks of them.
#pragma once

#include "tests/bridge/core_event_nodes.h"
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

namespace core_events
{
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
        kestro_standin::clear_capture();
    }
    void TearDown() override
    {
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
        room.advance(p_delta);
        if (alice) {
            alice->UpdateFrameBegin(p_delta);
        }
        KestroTestAccess::drive(*kestro, p_delta);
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
};
} // namespace core_events
