// State words received from other players, into a remote replicator's read and the smoothing steps
// that follow it: a rigid body under the forecast, a character body under interpolation and a node
// with interpolated entries. Input: a root byte, a mode byte, then the object's user words
// (little-endian). Whatever arrives, nothing that is not a finite number reaches a node or the
// physics server.
#include "src/kestro_network_view.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_smoothing_math.h"
#include "src/kestro_state_sync.h"

#include "simulation/Objects.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/character_body2d.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace godot;

namespace
{
// Feeds arbitrary words to four long-lived replicators and traps if a value that is not finite
// comes out. World builds the scene once: it installs Room as the network view, loads the settings
// and binds each replicator to an ObjectRoot. An input then picks one remote, overwrites its user
// words, runs the inbound sync and three frames of smoothing, and checks the node's properties and
// the recorded physics server calls. Room denies ownership and modification of every object, which
// keeps the replicators on the receiving side.
struct Room : KestroNetworkView {
    KestroCore::Client *get_client() const override { return nullptr; }
    double get_network_time() const override { return time; }
    bool can_modify(const KestroCore::ObjectRoot *) const override { return false; }
    bool is_owner(const KestroCore::ObjectRoot *) const override { return false; }
    double get_object_time(const KestroCore::ObjectRoot *) const override { return 0.0; }
    void register_object(uint64_t, const KestroCore::ObjectId &) override {}
    bool find_object_id(uint64_t, KestroCore::ObjectId &) const override { return false; }
    double time = 0.0;
};

// The root owns the replicator as a child node, so deleting the root frees both. The object has
// its own heap allocation, so the pointer bound to the replicator stays valid when the Remote
// moves into or within the vector.
struct Remote {
    Node *root = nullptr;
    KestroReplicator *replicator = nullptr;
    std::unique_ptr<KestroCore::ObjectRoot> object;
};

// The host is declared first and so destroyed last, after the room and the remotes.
struct World {
    kestro_standin::Host host;
    Room room;
    std::vector<Remote> remotes;

    template <typename T>
    void add(const Ref<KestroReplicationConfig> &p_config, const Ref<Script> &p_script)
    {
        Remote remote;
        remote.root = memnew(T);
        if (p_script.is_valid()) {
            remote.root->set_script(p_script);
        }
        remote.replicator = memnew(KestroReplicator);
        remote.root->add_child(remote.replicator);
        remote.replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        if (p_config.is_valid()) {
            remote.replicator->set_replication_config(p_config);
        }
        // The layout depends on the root's class and the config, so the replicator must be
        // parented and configured before its words are counted.
        const auto words = static_cast<uint64_t>(remote.replicator->compute_word_count());
        remote.object = std::make_unique<KestroCore::ObjectRoot>(
            nullptr, KestroCore::TypeRef{1, static_cast<uint32_t>(words)}, words);
        remote.replicator->bind_kestro_object(remote.object.get());
        remotes.push_back(std::move(remote));
    }

    World()
    {
        KestroNetworkView::set(&room);
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        // Raw floats, so every bit pattern (NaN, infinities) can arrive.
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 3);
        ProjectSettings::get_singleton()->set_setting("kestro/debug/log_level", 0);
        // Both set_setting calls have to come first, or this load would miss them.
        KestroProjectSettings::load_settings();
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> members;
        for (const auto &[name, type] : {std::pair{"speed", Variant::FLOAT}, std::pair{"aim", Variant::VECTOR3},
                                         std::pair{"turn", Variant::QUATERNION}}) {
            Dictionary member;
            member["name"] = name;
            member["type"] = static_cast<int64_t>(type);
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
            members.push_back(member);
        }
        script->_standin_set_script_property_list(members);
        Ref<KestroReplicationConfig> config;
        config.instantiate();
        config->add_property(NodePath(":speed"));
        // The index follows the order of the add_property calls: 0 is speed, 1 is aim, 2 is turn.
        config->set_property_interpolate(0, KestroReplicationConfig::INTERPOLATE_ANGLE);
        config->add_property(NodePath(":aim"));
        config->set_property_interpolate(1, KestroReplicationConfig::INTERPOLATE_LERP);
        config->add_property(NodePath(":turn"));
        config->set_property_interpolate(2, KestroReplicationConfig::INTERPOLATE_LERP);
        add<RigidBody2D>(Ref<KestroReplicationConfig>(), Ref<Script>());
        add<RigidBody3D>(Ref<KestroReplicationConfig>(), Ref<Script>());
        add<CharacterBody2D>(Ref<KestroReplicationConfig>(), Ref<Script>());
        add<Node2D>(config, script);
    }
    ~World()
    {
        // Unbinding comes first because the replicator was given a raw pointer; the objects
        // themselves are freed after this body, when the vector is destroyed.
        for (Remote &remote : remotes) {
            remote.replicator->unbind_kestro_object();
            memdelete(remote.root);
        }
        // The room is a member about to be destroyed, so the global view must stop pointing at it.
        KestroNetworkView::set(nullptr);
    }
};

// A trap ends the process at once, so the fuzzer records the input; unlike assert, it also works
// in builds with NDEBUG.
void require(bool p_condition)
{
    if (!p_condition) {
        __builtin_trap();
    }
}

void require_finite(Node *p_node, const char *p_property)
{
    require(KestroSmoothingMath::is_finite(p_node->get(p_property)));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    // Built on the first input and kept for the run, so nodes and tail words carry over from one
    // input to the next.
    static World world;
    // Two bytes and the largest object's user words (a rigid 3D root: 15 words).
    if (p_size < 2 || p_size > 2 + 16 * 4) {
        return 0;
    }
    // The order of the add calls in World decides the choice: with four remotes, a byte of 7 gives
    // index 3, the Node2D with the script.
    Remote &remote = world.remotes[p_data[0] % world.remotes.size()];
    const uint8_t mode = p_data[1];
    KestroCore::ObjectRoot &object = *remote.object;
    const size_t user_words = object.words.size() - KestroCore::Tail::Words;
    // Bytes beyond the input count as zero, so short inputs still set every user word. The bytes
    // 00 00 C0 7F become 0x7FC00000, a NaN when read as a float. The tail words are left alone.
    for (size_t i = 0; i < user_words; ++i) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b) {
            const size_t at = 2 + i * 4 + b;
            word |= static_cast<uint32_t>(at < p_size ? p_data[at] : 0) << (8 * b);
        }
        object.words[i] = static_cast<int32_t>(word);
    }
    KestroReplicator &replicator = *remote.replicator;
    // The settings share bits of the mode byte. For 0xC5 (197) the correction mode is 197 % 3 = 2,
    // the snap mode is 1, the time is 24 * 0.07 = 1.68, a snap is requested and sync_inbound gets
    // true. Time can also run backwards between inputs.
    replicator.set_root_correction_mode(static_cast<KestroReplicator::PhysicsCorrectionMode>(mode % 3));
    replicator.set_root_teleport_snap_mode(static_cast<KestroReplicator::TeleportSnapMode>((mode >> 2) & 1));
    world.room.time = (mode >> 3) * 0.07;
    if (mode & 0x80) {
        replicator.request_snap();
    }
    // The servers outlive the input, so old records are dropped to make the checks below cover
    // this input's calls only.
    PhysicsServer2D::get_singleton()->state_calls.clear();
    PhysicsServer3D::get_singleton()->state_calls.clear();
    object.updatedByPlugin = true;
    replicator.sync_inbound((mode & 0x40) != 0);
    for (int frame = 0; frame < 3; ++frame) {
        replicator.get_state_sync().step_root_smoothing(1.0 / 60.0);
        replicator.get_state_sync().step_property_interpolation(1.0 / 60.0);
        replicator.get_state_sync().read_state(false, 1.0 / 60.0);
    }

    Node *root = remote.root;
    require_finite(root, "position");
    require_finite(root, "rotation");
    if (root->is_class("RigidBody2D") || root->is_class("RigidBody3D")) {
        require_finite(root, "linear_velocity");
        require_finite(root, "angular_velocity");
    }
    if (root->is_class("CharacterBody2D")) {
        require_finite(root, "velocity");
    }
    // Only the Node2D root was given a script, so only it has these three properties.
    if (root->get_script().get_type() != Variant::NIL) {
        require_finite(root, "speed");
        require_finite(root, "aim");
        require_finite(root, "turn");
    }
    // A bad value could go straight to the server without showing in the node's properties, so the
    // recorded calls are checked as well.
    for (const auto &call : PhysicsServer2D::get_singleton()->state_calls) {
        require(KestroSmoothingMath::is_finite(call.value));
    }
    for (const auto &call : PhysicsServer3D::get_singleton()->state_calls) {
        require(KestroSmoothingMath::is_finite(call.value));
    }
    return 0;
}
