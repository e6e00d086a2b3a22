// One tick of state between an authority and a remote side in one process: the authority's words,
// strings through the object's heap, the remote side's shadows, targets, snaps, overrides, sleep
// words, values that are not numbers, and the area interest key.
#include "replication_room.hpp"

#include "src/kestro_project_settings.h"
#include "src/kestro_word_format.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/script.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>

using namespace godot;
using replication_test::FakeRoom;

namespace
{
class StateExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 2);
        KestroProjectSettings::load_settings();
    }
    void TearDown() override
    {
        for (Side *side : {&authority, &remote}) {
            if (side->replicator) {
                side->replicator->unbind_kestro_object();
            }
            if (side->root) {
                memdelete(side->root);
            }
        }
    }
    struct Side {
        Node *root = nullptr;
        KestroReplicator *replicator = nullptr;
        std::unique_ptr<KestroCore::ObjectRoot> object;
    };
    Ref<Script> members(std::vector<std::pair<const char *, Variant::Type>> p_members)
    {
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> list;
        for (const auto &[name, type] : p_members) {
            Dictionary member;
            member["name"] = name;
            member["type"] = static_cast<int64_t>(type);
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
            list.push_back(member);
        }
        script->_standin_set_script_property_list(list);
        return script;
    }
    template <typename T>
    void make(Side &r_side, const Ref<KestroReplicationConfig> &p_config, const Ref<Script> &p_script, bool p_authority)
    {
        T *node = memnew(T);
        node->set_name("Root");
        if (p_script.is_valid()) {
            node->set_script(p_script);
        }
        r_side.root = node;
        r_side.replicator = memnew(KestroReplicator);
        node->add_child(r_side.replicator);
        r_side.replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        if (p_config.is_valid()) {
            r_side.replicator->set_replication_config(p_config);
        }
        r_side.object = replication_test::object_for(*r_side.replicator);
        if (p_authority) {
            room.authority[r_side.object.get()] = true;
        }
        r_side.replicator->bind_kestro_object(r_side.object.get());
    }
    // The authority writes; its words arrive at the remote side.
    void tick(bool p_first = false)
    {
        authority.replicator->sync_outbound();
        remote.object->words = authority.object->words;
        remote.object->updatedByPlugin = true;
        remote.replicator->sync_inbound(p_first);
    }
    Ref<KestroReplicationConfig> config_of(std::initializer_list<std::pair<const char *, int32_t>> p_entries)
    {
        Ref<KestroReplicationConfig> config;
        config.instantiate();
        int32_t i = 0;
        for (const auto &[path, interpolate] : p_entries) {
            config->add_property(NodePath(path));
            config->set_property_interpolate(i++, interpolate);
        }
        return config;
    }

    kestro_standin::Host host;
    FakeRoom room;
    Side authority, remote;
};

TEST_F(StateExchange, WordsOfANode2DByHand)
{
    make<Node2D>(authority, config_of({{":speed", 0}}), members({{"speed", Variant::FLOAT}}), true);
    Node2D *node = Object::cast_to<Node2D>(authority.root);
    node->set_position(Vector2(1.5f, -2.0f));
    node->set_rotation(0.25f);
    node->set("speed", 2.5);
    // What teleport() records from the room's network time.
    authority.replicator->get_state_sync().set_teleport_time(3.0f);
    authority.replicator->sync_outbound();
    const std::vector<int32_t> &words = authority.object->words;
    ASSERT_EQ(words.size(), 6u + 18u);
    // Position at the project's level 3, the 2D rotation always at level 3, the entry at the project's
    // level, teleport time 3.0 as float bits; the spawn word keeps what bind stamped.
    EXPECT_EQ(words[0], 1500);
    EXPECT_EQ(words[1], -2000);
    EXPECT_EQ(words[2], 250);
    EXPECT_EQ(words[3], 2500);
    EXPECT_EQ(static_cast<uint32_t>(words[4]), 0x40400000u);
}

// A 3D root's position and rotation go through their typed accessors both ways, each component at
// the project's level (the rotation too: only a 2D rotation has a level of its own).
TEST_F(StateExchange, WordsOfANode3DByHandAndBack)
{
    make<Node3D>(authority, Ref<KestroReplicationConfig>(), Ref<Script>(), true);
    make<Node3D>(remote, Ref<KestroReplicationConfig>(), Ref<Script>(), false);
    Node3D *node = Object::cast_to<Node3D>(authority.root);
    node->set_position(Vector3(1.5f, -2.0f, 0.25f));
    node->set_rotation(Vector3(0.1f, -0.2f, 0.3f));
    tick(true);
    const std::vector<int32_t> &words = authority.object->words;
    ASSERT_EQ(words.size(), 8u + 18u);
    const std::vector<int32_t> expected = {1500, -2000, 250, 100, -200, 300};
    EXPECT_EQ(std::vector<int32_t>(words.begin(), words.begin() + 6), expected);
    const Node3D *received = Object::cast_to<Node3D>(remote.root);
    EXPECT_EQ(received->get_position(), Vector3(1.5f, -2.0f, 0.25f));
    EXPECT_FLOAT_EQ(received->get_rotation().x, 0.1f);
    EXPECT_FLOAT_EQ(received->get_rotation().y, -0.2f);
    EXPECT_FLOAT_EQ(received->get_rotation().z, 0.3f);
}

TEST_F(StateExchange, FirstReceiptSnapsThenTargetsAndSkips)
{
    const Ref<Script> script = members({{"hp", Variant::INT}, {"speed", Variant::FLOAT}});
    make<Node2D>(authority, config_of({{":hp", 1}, {":speed", 0}}), script, true);
    make<Node2D>(remote, config_of({{":hp", 1}, {":speed", 0}}), script, false);
    authority.root->set("hp", 7);
    authority.root->set("speed", 1.5);
    Object::cast_to<Node2D>(authority.root)->set_position(Vector2(3, 4));
    tick(true);
    // The first receipt snaps: built-ins and the pending interpolation target land at once.
    EXPECT_EQ(Object::cast_to<Node2D>(remote.root)->get_position(), Vector2(3, 4));
    EXPECT_EQ(int64_t(remote.root->get("hp")), 7);
    EXPECT_EQ(double(remote.root->get("speed")), 1.5);
    EXPECT_TRUE(remote.replicator->has_shadow_data());

    // A LERP slot becomes a target with its receive time; a NONE slot is set at once.
    room.network_time = 10.0;
    authority.root->set("hp", 9);
    authority.root->set("speed", 2.5);
    tick();
    EXPECT_EQ(int64_t(remote.root->get("hp")), 7);
    EXPECT_EQ(double(remote.root->get("speed")), 2.5);
    const auto &targets = remote.replicator->get_state_sync().get_interpolation_targets();
    ASSERT_EQ(targets.count(NodePath(":hp")), 1u);
    EXPECT_EQ(targets.at(NodePath(":hp")).received_time, 10.0);
    // An INT target is taken after half the interpolation time (0.075 s) of network time.
    room.network_time = 10.07;
    remote.replicator->get_state_sync().step_property_interpolation(1.0 / 60.0);
    EXPECT_EQ(int64_t(remote.root->get("hp")), 7);
    room.network_time = 10.076;
    remote.replicator->get_state_sync().step_property_interpolation(1.0 / 60.0);
    EXPECT_EQ(int64_t(remote.root->get("hp")), 9);

    // An unchanged value is skipped, so a local script's change stays until the authority's changes.
    remote.root->set("speed", 99.0);
    tick();
    EXPECT_EQ(double(remote.root->get("speed")), 99.0);
    authority.root->set("speed", 3.5);
    tick();
    EXPECT_EQ(double(remote.root->get("speed")), 3.5);
}

// A float word read again at another float level is a new value, although the word is the same.
TEST_F(StateExchange, TheSameFloatWordAtANewLevelIsANewValue)
{
    const Ref<Script> script = members({{"speed", Variant::FLOAT}});
    make<Node2D>(authority, config_of({{":speed", 0}}), script, true);
    make<Node2D>(remote, config_of({{":speed", 0}}), script, false);
    authority.root->set("speed", 2.5);
    tick(true);
    tick();
    ASSERT_EQ(double(remote.root->get("speed")), 2.5);
    ASSERT_EQ(remote.object->words[3], 2500); // three decimals
    // Two decimals from now on: the word 2500 arrives again and reads 25.
    ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 1);
    KestroProjectSettings::load_settings();
    remote.object->updatedByPlugin = true;
    remote.replicator->sync_inbound(false);
    EXPECT_EQ(double(remote.root->get("speed")), 25.0);
}

// An object reference sent before its node registered here resolves once it has, although its
// words never change again.
TEST_F(StateExchange, ReferenceResolvesOnceItsNodeRegisters)
{
    struct References : KestroPropertyCodec::ObjectReferences {
        std::map<uint64_t, KestroCore::ObjectId> ids;
        bool find_object_id(uint64_t, KestroCore::ObjectId &) const override { return false; }
        uint64_t find_instance_id(const KestroCore::ObjectId &p_id) const override
        {
            for (const auto &[instance, id] : ids) {
                if (id == p_id) {
                    return instance;
                }
            }
            return 0;
        }
    } references;
    KestroPropertyCodec::set_object_references(&references);
    Node2D *other = memnew(Node2D);
    make<Node2D>(remote, config_of({{":target", 0}}), members({{"target", Variant::OBJECT}}), false);
    int32_t offset = -1;
    for (const KestroStateSync::Slot &slot : remote.replicator->get_state_sync().get_slots()) {
        if (slot.path == NodePath(":target")) {
            offset = slot.word_offset;
        }
    }
    ASSERT_GE(offset, 0);
    // Origin 3, map 5, counter 0x100000002 (low word first).
    const int32_t id_words[4] = {3, 5, 2, 1};
    std::copy(id_words, id_words + 4, remote.object->words.begin() + offset);
    remote.object->updatedByPlugin = true;
    remote.replicator->sync_inbound(true);
    EXPECT_EQ(remote.root->get("target").get_type(), Variant::NIL);
    remote.replicator->sync_inbound(false);
    EXPECT_EQ(remote.root->get("target").get_type(), Variant::NIL) << "not registered yet";

    KestroCore::ObjectId id;
    id.origin = 3;
    id.map = 5;
    id.counter = 0x100000002ull;
    references.ids[other->get_instance_id()] = id;
    remote.replicator->sync_inbound(false); // no new words
    EXPECT_EQ(remote.root->get("target"), Variant(other));
    // Applied once: a local change afterwards stays until other words arrive.
    remote.root->set("target", Variant());
    remote.replicator->sync_inbound(false);
    EXPECT_EQ(remote.root->get("target").get_type(), Variant::NIL);

    KestroPropertyCodec::set_object_references(nullptr);
    memdelete(other);
}

TEST_F(StateExchange, OverrideOfTheAuthorityAndNothingWithoutWords)
{
    const Ref<Script> script = members({{"hp", Variant::INT}});
    make<Node2D>(authority, config_of({{":hp", 1}}), script, true);
    authority.root->set("hp", 5);
    // No received words: nothing applied.
    EXPECT_FALSE(authority.replicator->get_state_sync().read_state(false, 1.0 / 60.0));
    // The core reports words for an object the local side owns: set at once, no target, no snap.
    replication_test::put(*authority.object, *authority.replicator, NodePath(":hp"), 42);
    authority.object->updatedByPlugin = true;
    EXPECT_TRUE(authority.replicator->get_state_sync().read_state(false, 1.0 / 60.0));
    EXPECT_EQ(int64_t(authority.root->get("hp")), 42);
    EXPECT_FALSE(authority.replicator->get_state_sync().has_interpolation_targets());
}

TEST_F(StateExchange, StringsReuseTheirHandle)
{
    const Ref<Script> script = members({{"title", Variant::STRING}});
    make<Node2D>(authority, config_of({{":title", 0}}), script, true);
    authority.root->set("title", "a");
    authority.replicator->sync_outbound();
    const int32_t offset = authority.replicator->get_state_sync().get_slots().back().word_offset;
    const int32_t index = authority.object->words[static_cast<size_t>(offset)];
    EXPECT_NE(index, 0);
    KestroCore::StringMessage message;
    const KestroCore::StringHandle handle{static_cast<uint32_t>(index),
                                          static_cast<uint32_t>(authority.object->words[static_cast<size_t>(offset) + 1])};
    ASSERT_NE(authority.object->ResolveString(handle, message), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(authority.object->ResolveString(handle, message))), "a");
    authority.replicator->sync_outbound();
    EXPECT_EQ(authority.object->words[static_cast<size_t>(offset)], index);
    // An empty text frees the handle and writes 0, 0.
    authority.root->set("title", "");
    authority.replicator->sync_outbound();
    EXPECT_FALSE(authority.object->IsValidStringHandle(handle));
    EXPECT_EQ(authority.object->words[static_cast<size_t>(offset)], 0);
    EXPECT_EQ(authority.object->words[static_cast<size_t>(offset) + 1], 0);
}

TEST_F(StateExchange, NotANumberNeverReachesTheNode)
{
    ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 3); // raw floats
    KestroProjectSettings::load_settings();
    make<RigidBody2D>(remote, Ref<KestroReplicationConfig>(), Ref<Script>(), false);
    remote.replicator->set_root_interpolation_mode(KestroReplicator::NONE);
    RigidBody2D *body = Object::cast_to<RigidBody2D>(remote.root);
    body->set_position(Vector2(1, 1));
    PhysicsServer2D::get_singleton()->state_calls.clear();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    for (const float value : bad) {
        remote.object->words[0] = static_cast<int32_t>(KestroWordFormat::float_bits(value));
        remote.object->words[1] = static_cast<int32_t>(KestroWordFormat::float_bits(2.0f));
        remote.object->updatedByPlugin = true;
        remote.replicator->sync_inbound(false);
        EXPECT_EQ(body->get_position(), Vector2(1, 1));
    }
    for (const auto &call : PhysicsServer2D::get_singleton()->state_calls) {
        if (call.state == PhysicsServer2D::BODY_STATE_TRANSFORM) {
            const Transform2D transform = call.value;
            EXPECT_TRUE(std::isfinite(transform.columns[2].x) && std::isfinite(transform.columns[2].y));
        }
    }
    int warnings = 0;
    for (const auto &report : kestro_standin::errors()) {
        warnings += (report.error + report.message).find("not a finite number") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1); // once per slot
}

// Script floats take their own path through the read: a value that is not finite is refused and
// warned once for its slot, the slots beside it still apply, and a finite one applies again.
TEST_F(StateExchange, NotANumberInAScriptFloatIsRefusedAndTheOthersApply)
{
    ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 3); // raw floats
    KestroProjectSettings::load_settings();
    const Ref<Script> script = members({{"speed", Variant::FLOAT}, {"hp", Variant::INT}});
    make<Node2D>(authority, config_of({{":speed", 0}, {":hp", 0}}), script, true);
    make<Node2D>(remote, config_of({{":speed", 0}, {":hp", 0}}), script, false);
    authority.root->set("speed", 1.5);
    authority.root->set("hp", 3);
    tick(true);
    ASSERT_EQ(double(remote.root->get("speed")), 1.5);
    int32_t speed_word = -1;
    for (const KestroStateSync::Slot &slot : remote.replicator->get_state_sync().get_slots()) {
        if (slot.path == NodePath(":speed")) {
            speed_word = slot.word_offset;
        }
    }
    ASSERT_GE(speed_word, 0);
    kestro_standin::clear_capture();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
    int32_t hp = 3;
    for (const float value : bad) {
        authority.root->set("hp", ++hp);
        authority.replicator->sync_outbound();
        remote.object->words = authority.object->words;
        remote.object->words[static_cast<size_t>(speed_word)] = static_cast<int32_t>(KestroWordFormat::float_bits(value));
        remote.object->updatedByPlugin = true;
        remote.replicator->sync_inbound(false);
        EXPECT_EQ(double(remote.root->get("speed")), 1.5);
        EXPECT_EQ(int64_t(remote.root->get("hp")), hp);
    }
    int warnings = 0;
    for (const auto &report : kestro_standin::errors()) {
        warnings += (report.error + report.message).find("not a finite number for ':speed'") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    authority.root->set("speed", 2.25);
    tick();
    EXPECT_EQ(double(remote.root->get("speed")), 2.25);
}

TEST_F(StateExchange, SleepOfARigidBodyWithoutHandler)
{
    make<RigidBody2D>(authority, Ref<KestroReplicationConfig>(), Ref<Script>(), true);
    make<RigidBody2D>(remote, Ref<KestroReplicationConfig>(), Ref<Script>(), false);
    remote.replicator->set_root_interpolation_mode(KestroReplicator::NONE);
    remote.replicator->set_max_sleep_ignore_time(0.5);
    RigidBody2D *local = Object::cast_to<RigidBody2D>(remote.root);
    tick(true);
    // Awake for longer than the ignore time, then the authority's body falls asleep: the timer
    // restarts with the new sleep instead of forcing the body asleep at once.
    for (int i = 0; i < 60; ++i) {
        remote.replicator->get_state_sync().read_state(false, 1.0 / 60.0);
    }
    Object::cast_to<RigidBody2D>(authority.root)->set_sleeping(true);
    tick();
    EXPECT_FALSE(local->is_sleeping());
    for (int i = 0; i < 40 && !local->is_sleeping(); ++i) {
        remote.replicator->get_state_sync().read_state(false, 1.0 / 60.0);
    }
    EXPECT_TRUE(local->is_sleeping());
}

TEST_F(StateExchange, WithoutHandlerTargetsKeepTheReplicatorProcessing)
{
    const Ref<Script> script = members({{"speed", Variant::FLOAT}});
    make<Node2D>(remote, config_of({{":speed", 1}}), script, false);
    remote.replicator->set_root_interpolation_mode(KestroReplicator::NONE);
    ASSERT_FALSE(remote.replicator->get_state_sync().has_smoothing_handler());
    remote.root->set("speed", 0.0);
    replication_test::put(*remote.object, *remote.replicator, NodePath(":speed"), 4.0);
    remote.object->updatedByPlugin = true;
    remote.replicator->sync_inbound(true);
    replication_test::put(*remote.object, *remote.replicator, NodePath(":speed"), 8.0);
    remote.object->updatedByPlugin = true;
    remote.replicator->sync_inbound(false);
    // The target needs frames even though no handler smooths the root.
    EXPECT_TRUE(remote.replicator->is_processing());
    remote.replicator->get_state_sync().step_property_interpolation(1.0 / 60.0);
    EXPECT_GT(double(remote.root->get("speed")), 4.0);
}

TEST_F(StateExchange, PhysicsServerGetsGlobalTransforms)
{
    Node2D *parent = memnew(Node2D);
    parent->set_position(Vector2(100, 0));
    make<RigidBody2D>(remote, Ref<KestroReplicationConfig>(), Ref<Script>(), false);
    parent->add_child(remote.root);
    remote.replicator->set_root_interpolation_mode(KestroReplicator::NONE);
    PhysicsServer2D::get_singleton()->state_calls.clear();
    replication_test::put(*remote.object, *remote.replicator, NodePath(":position"), Vector2(5, 6));
    remote.object->updatedByPlugin = true;
    remote.replicator->sync_inbound(true);
    bool placed = false;
    for (const auto &call : PhysicsServer2D::get_singleton()->state_calls) {
        if (call.state == PhysicsServer2D::BODY_STATE_TRANSFORM) {
            placed = true;
            EXPECT_EQ(Transform2D(call.value).get_origin(), Vector2(105, 6));
        }
    }
    EXPECT_TRUE(placed);
    EXPECT_EQ(Object::cast_to<RigidBody2D>(remote.root)->get_position(), Vector2(5, 6));
    parent->remove_child(remote.root);
    memdelete(parent);
}

TEST(AreaKey, CellsOfAPosition)
{
    EXPECT_EQ(KestroReplicator::area_key(-1.0f, 120.0f, 50.0f), 0xFFFFFFFF00000002ull);
    EXPECT_EQ(KestroReplicator::area_key(-1.0f, 120.0f, 0.0f), 0u);
    EXPECT_EQ(KestroReplicator::area_key(std::nanf(""), 120.0f, 50.0f), 2u);
    EXPECT_EQ(KestroReplicator::area_key(3e12f, -3e12f, 1.0f), 0x7FFFFFFF80000000ull);
    EXPECT_EQ(KestroReplicator::area_key(3e38f, 5.0f, 0.001f), 5000u); // an infinite quotient falls in cell 0
}
} // namespace

namespace
{
TEST(PendingReplicators, TakenByRootOrAncestor)
{
    kestro_standin::Host host;
    ClassDB::register_class<KestroReplicationConfig>();
    ClassDB::register_class<KestroReplicator>();
    Node *scene = memnew(Node);
    Node2D *root = memnew(Node2D);
    scene->add_child(root);
    KestroReplicator *replicator = memnew(KestroReplicator);
    root->add_child(replicator);
    Node *stranger = memnew(Node);
    EXPECT_TRUE(KestroReplicator::take_pending_for_root(stranger).empty());
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(replicator), 1u);
    EXPECT_EQ(KestroReplicator::take_pending_under(scene), std::vector<KestroReplicator *>{replicator});
    EXPECT_EQ(KestroReplicator::get_pending_replicators().count(replicator), 0u);
    // Unbinding a replicator whose root lives returns it to the pending set.
    replicator->unbind_kestro_object();
    EXPECT_EQ(KestroReplicator::take_pending_for_root(root), std::vector<KestroReplicator *>{replicator});
    memdelete(stranger);
    memdelete(scene);
    EXPECT_TRUE(KestroReplicator::get_pending_replicators().empty());
}
} // namespace

namespace
{
// A configuration may list one property twice. A run-time interpolation override names the
// property by its path, so it reaches every slot of that path: were one of them left applying
// raw values, it would set the property to each received value and the smoothing would never show.
TEST_F(StateExchange, InterpolationOverrideReachesEverySlotOfThePath)
{
    const Ref<Script> script = members({{"speed", Variant::FLOAT}});
    make<Node2D>(authority, config_of({{":speed", 0}, {":speed", 0}}), script, true);
    make<Node2D>(remote, config_of({{":speed", 0}, {":speed", 0}}), script, false);
    int32_t slots = 0;
    for (const KestroStateSync::Slot &slot : remote.replicator->get_state_sync().get_slots()) {
        slots += slot.is_builtin ? 0 : 1;
    }
    ASSERT_EQ(slots, 2);
    authority.root->set("speed", 4.0);
    tick(true);
    ASSERT_EQ(double(remote.root->get("speed")), 4.0);

    remote.replicator->set_property_interpolation(NodePath(":speed"), KestroReplicationConfig::INTERPOLATE_LERP);
    for (const KestroStateSync::Slot &slot : remote.replicator->get_state_sync().get_slots()) {
        if (!slot.is_builtin) {
            EXPECT_EQ(slot.interpolate, KestroReplicationConfig::INTERPOLATE_LERP);
        }
    }
    authority.root->set("speed", 8.0);
    tick();
    EXPECT_EQ(double(remote.root->get("speed")), 4.0) << "a target, not set at once";
    remote.replicator->get_state_sync().step_property_interpolation(1.0 / 60.0);
    const double moved = double(remote.root->get("speed"));
    EXPECT_GT(moved, 4.0);
    EXPECT_LT(moved, 8.0);
}
} // namespace
