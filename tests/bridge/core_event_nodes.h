// What tests and fuzz targets of the singleton's core-event handlers share: a way into the
// singleton's room internals, and spawners and replicators that record and answer as scripted.
#pragma once

#include "src/kestro.h"
#include "src/kestro_client_subscriptions.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_network_view.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_scene_handler.h"
#include "src/kestro_spawner.h"

#include "simulation/Client.h"

#include <godot_cpp/core/class_db.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// Writes the matchmaker's state directly, with no connect or join behind it;
// KestroTestAccess::drive needs this.
struct KestroMatchmakerTestAccess {
    static void set_state(KestroMatchmaker &p_matchmaker, KestroMatchmaker::State p_state) { p_matchmaker.state = p_state; }
};

// Reaches Kestro's members so that a test can run single steps of its room handling and look at
// the lists they leave. It holds no state: each function works on the Kestro passed in.
struct KestroTestAccess {
    static void install(Kestro &p_kestro, std::unique_ptr<KestroCore::Client> p_client)
    {
        p_kestro.client = std::move(p_client);
        // Comes after the client is in place, so the set-up sees the new client and not the
        // previous one.
        p_kestro._setup_callbacks();
    }
    static void setup_callbacks(Kestro &p_kestro) { p_kestro._setup_callbacks(); }
    // Zero means either no subscriptions object or an empty one; has_subscriptions tells the two
    // apart.
    static size_t subscription_count(const Kestro &p_kestro) { return p_kestro.subscriptions ? p_kestro.subscriptions->count() : 0; }
    static bool has_subscriptions(const Kestro &p_kestro) { return p_kestro.subscriptions != nullptr; }
    // One frame of the frame driver in a room; the room was joined without the matchmaker the
    // driver asks first, so it is told it is in the room.
    static void drive(Kestro &p_kestro, double p_delta)
    {
        // A matchmaker that is already there is kept, so later frames go on with the same one.
        if (!p_kestro.matchmaker) {
            p_kestro.matchmaker = std::make_unique<KestroMatchmaker>();
        }
        // Set before each frame, so a state change made during the last frame does not carry over
        // into this one.
        KestroMatchmakerTestAccess::set_state(*p_kestro.matchmaker, KestroMatchmaker::State::InRoom);
        p_kestro.processing = true;
        p_kestro._process_frame(p_delta);
    }
    static size_t pending_roots(const Kestro &p_kestro) { return p_kestro.pending_remote_objects.size(); }
    // Gives the list itself, not a copy, so a test can plant or remove ids; pending_roots only
    // reads its size.
    static std::vector<KestroCore::ObjectId> &pending_root_list(Kestro &p_kestro) { return p_kestro.pending_remote_objects; }
    static size_t pending_sub_objects(const Kestro &p_kestro) { return p_kestro.pending_sub_objects.size(); }
    static size_t pending_destroys(const Kestro &p_kestro) { return p_kestro.pending_object_destroys.size(); }
    static void object_ready(Kestro &p_kestro, KestroCore::ObjectRoot *p_root) { p_kestro._on_object_ready(p_root); }
    static void cleanup(Kestro &p_kestro) { p_kestro._cleanup_room(); }
    // A state packet from the room, inside the client's update as the driver runs it.
    static void state_packet(Kestro &p_kestro, KestroCore::ByteView p_packet);
    static void setup_debugger(Kestro &p_kestro) { p_kestro._setup_debugger(); }
    // Makes four different values from one, so that swapped timings show: 10 gives service 10,
    // outbound 11, inbound 12 and total 13.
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
    // Without a script, these three questions are answered with false, so a new spawner claims no
    // object until the test says so.
    std::function<bool(KestroCore::ObjectRoot *)> claim;
    std::function<bool(KestroCore::ObjectRoot *)> interest_enter;
    std::function<bool(KestroCore::ObjectRoot *)> interest_exit;
    std::function<void()> on_destroyed;
    // Shared, so that several nodes can write to one log in call order and it can outlive a freed
    // node. name_tag then tells the spawners' lines apart.
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    std::string name_tag = "s";

    bool _on_remote_object_created(KestroCore::ObjectRoot *p_root) override
    {
        // Logged before the script runs, so lines the script adds come after it. Tag "a" and
        // counter 5 give "a.created 5".
        log->push_back(name_tag + ".created " + std::to_string(p_root->id.counter));
        return claim ? claim(p_root) : false;
    }
    void _on_remote_object_destroyed(const KestroCore::ObjectRoot *p_root) override
    {
        log->push_back(name_tag + ".destroyed " + std::to_string(p_root->id.counter));
        // Lets a test change things while the singleton is still in the middle of handling the
        // destroy.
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
        // Signs off before the memory goes, so the singleton is not left holding a dangling
        // spawner pointer. The check covers a node freed when there is no singleton.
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
    // The answer to each ownership request; refused unless the test sets it.
    bool grant = false;
    std::function<void()> on_sub_object;

    void _on_input(uint32_t p_tick, float p_delta_time, float p_offset, const uint8_t *, size_t p_actions_size, const uint8_t *,
                   size_t p_state_size, uint32_t p_flags) override
    {
        // Only the sizes of the two buffers are logged, never their contents. std::to_string
        // writes floats with six decimals: tick 3, delta 0.5, offset 0, sizes 4 and 8 and flags 1
        // give "input 3 0.500000 0.000000 4 8 1".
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
        // Runs before the answer is returned, so a test can interfere while the singleton is still
        // waiting for it.
        if (on_sub_object) {
            on_sub_object();
        }
        // True without any script, unlike TestSpawner, which turns roots down by default.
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
        // Same duty as in TestSpawner: the singleton must not keep a pointer to a freed
        // replicator.
        if (p_what == NOTIFICATION_PREDELETE && Kestro::get_singleton()) {
            Kestro::get_singleton()->unregister_replicator(this);
        }
    }
};

// Records the scene changes the singleton forwards.
class RecordingSceneHandler : public KestroSceneHandler
{
public:
    // The log is shared with the test, which can still read it after the singleton has destroyed
    // the handler.
    explicit RecordingSceneHandler(Kestro *p_owner, std::shared_ptr<Lines> p_log) : KestroSceneHandler(p_owner), log(std::move(p_log)) {}
    void on_scene_change(uint32_t p_sequence, const uint8_t *p_data, size_t p_length) override
    {
        // The length bounds the copy, so the data needs no closing zero. Sequence 2 with the three
        // bytes "abc" gives "scene 2 abc".
        log->push_back("scene " + std::to_string(p_sequence) + " " + std::string(reinterpret_cast<const char *>(p_data), p_length));
    }
    std::shared_ptr<Lines> log;
};

// Call it after the module's scene level has registered the base classes, and before the first
// memnew of either test class.
inline void register_test_classes()
{
    godot::ClassDB::register_class<TestSpawner>();
    godot::ClassDB::register_class<TestReplicator>();
}

} // namespace core_events
