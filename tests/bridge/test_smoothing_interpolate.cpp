// Exponential interpolation of remote roots that are not rigid bodies: the smoothing factor, the
// shortest angle, snaps by distance and teleport, and the vertical speed-up after jumps and landings.
#include "replication_room.hpp"

#include "src/kestro_interpolate_handler.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_smoothing_math.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/character_body2d.hpp>
#include <godot_cpp/classes/character_body3d.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace godot;
using replication_test::FakeRoom;

namespace
{
class Interpolation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        // Raw floats, so the words carry the values exactly.
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 3);
        KestroProjectSettings::load_settings();
    }
    void TearDown() override
    {
        if (replicator) {
            replicator->unbind_kestro_object();
        }
        if (root) {
            memdelete(root);
        }
    }
    template <typename T>
    T *make_remote()
    {
        T *node = memnew(T);
        node->set_name("Root");
        root = node;
        replicator = memnew(KestroReplicator);
        node->add_child(replicator);
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        object = replication_test::object_for(*replicator);
        replicator->bind_kestro_object(object.get());
        return node;
    }
    // One received state: the words, then the read the frame does.
    void receive(std::initializer_list<std::pair<const char *, Variant>> p_values, bool p_first = false)
    {
        for (const auto &[path, value] : p_values) {
            replication_test::put(*object, *replicator, NodePath(path), value);
        }
        object->updatedByPlugin = true;
        replicator->sync_inbound(p_first);
    }
    KestroInterpolateHandler &handler()
    {
        auto *found = dynamic_cast<KestroInterpolateHandler *>(replicator->get_state_sync().get_smoothing_handler());
        EXPECT_NE(found, nullptr);
        return *found;
    }
    void step(double p_delta = 1.0 / 60.0) { replicator->get_state_sync().step_root_smoothing(p_delta); }

    kestro_standin::Host host;
    FakeRoom room;
    Node *root = nullptr;
    KestroReplicator *replicator = nullptr;
    std::unique_ptr<KestroCore::ObjectRoot> object;
};

TEST(SmoothingMath, FactorsAndShortestAngles)
{
    EXPECT_NEAR(KestroSmoothingMath::alpha(0.15, 1.0 / 60.0), 0.105161f, 1e-6f);
    EXPECT_EQ(KestroSmoothingMath::alpha(0.0, 1.0 / 60.0), 1.0f);
    EXPECT_EQ(KestroSmoothingMath::alpha(-1.0, 1.0 / 60.0), 1.0f);
    struct Row {
        float current, target, difference;
    };
    const Row rows[] = {
        {3.1f, -3.1f, 0.0831855f}, // through pi, not back through 0
        {-3.1f, 3.1f, -0.0831855f},
        {0.0f, 1.0f, 1.0f},
        {0.0f, 0.0f, 0.0f},
        {3.0f, -3.0f, 0.2831855f},
    };
    for (const Row &row : rows) {
        EXPECT_NEAR(KestroSmoothingMath::angle_difference(row.current, row.target), row.difference, 2e-6f)
            << row.current << " -> " << row.target;
    }
    // A huge or broken difference wraps without looping.
    EXPECT_LE(std::fabs(KestroSmoothingMath::wrap_angle(1e30)), 3.1416);
    EXPECT_EQ(KestroSmoothingMath::wrap_angle(std::nan("")), 0.0);
}

TEST_F(Interpolation, MovesByTheFactorAndSnapsWhenFarOff)
{
    Node2D *node = make_remote<Node2D>();
    ASSERT_TRUE(replicator->get_state_sync().has_smoothing_handler());
    receive({{":position", Vector2(10, 0)}, {":rotation", 0.0}}, true);
    // The first receipt is applied at once.
    EXPECT_EQ(node->get_position(), Vector2(10, 0));

    receive({{":position", Vector2(11, 0)}});
    EXPECT_EQ(node->get_position(), Vector2(10, 0)); // left to the handler
    step();
    EXPECT_NEAR(node->get_position().x, 10.105161f, 2e-5f);

    // 5 units or more (the default snap distance): all axes and the rotation at once.
    receive({{":position", Vector2(20, 3)}, {":rotation", 1.0}});
    step();
    EXPECT_EQ(node->get_position(), Vector2(20, 3));
    EXPECT_NEAR(node->get_rotation(), 1.0f, 1e-3f);
}

TEST_F(Interpolation, RotationTakesTheShortWay)
{
    Node2D *node = make_remote<Node2D>();
    receive({{":position", Vector2()}, {":rotation", 3.1}}, true);
    receive({{":rotation", -3.1}});
    step();
    // Forward from 3.1 across pi, not backwards toward 0.
    EXPECT_GT(node->get_rotation(), 3.1f);
    EXPECT_NEAR(node->get_rotation(), 3.1f + 0.105161f * 0.0831855f, 1e-3f);
}

TEST_F(Interpolation, TeleportTimesRequestOneExactStep)
{
    KestroInterpolateHandler direct;
    direct.on_teleport_time(nullptr, 0.0f);
    EXPECT_FALSE(direct.is_snap_pending()); // never teleported
    direct.on_teleport_time(nullptr, 12.5f);
    EXPECT_TRUE(direct.is_snap_pending());
    direct.reset();
    EXPECT_FALSE(direct.is_snap_pending());
    EXPECT_EQ(direct.get_last_teleport_time(), 0.0f);

    Node2D *node = make_remote<Node2D>();
    receive({{":position", Vector2()}, {":rotation", 0.0}}, true);
    const int32_t teleport_word = replicator->get_state_sync().get_teleport_word();
    ASSERT_GE(teleport_word, 0);
    // A newer teleport time: the state sync snaps the root to the received values at once.
    object->words[static_cast<size_t>(teleport_word)] = static_cast<int32_t>(KestroWordFormat::float_bits(12.5f));
    receive({{":position", Vector2(1, 1)}});
    EXPECT_EQ(node->get_position(), Vector2(1, 1));
    EXPECT_FALSE(handler().is_snap_pending());
    // The snap cleared the handler's time, so the same time asks for exactly one more exact step.
    receive({{":position", Vector2(2, 1)}});
    EXPECT_TRUE(handler().is_snap_pending());
    step();
    EXPECT_EQ(node->get_position(), Vector2(2, 1));
    // And then it smooths again.
    receive({{":position", Vector2(3, 1)}});
    step();
    EXPECT_LT(node->get_position().x, 3.0f);
    EXPECT_GT(node->get_position().x, 2.0f);
}

TEST_F(Interpolation, JumpSpeedsUpTheVerticalAxisIn3D)
{
    CharacterBody3D *node = make_remote<CharacterBody3D>();
    receive({{":position", Vector3()}, {":rotation", Vector3()}, {":velocity", Vector3(0, -3, 0)}}, true);
    step(); // remembers the falling velocity
    EXPECT_EQ(handler().get_current_speedup(), 1.0f);
    EXPECT_EQ(node->get_velocity(), Vector3(0, -3, 0)); // the authority's velocity, every step

    receive({{":position", Vector3(1, 1, 1)}, {":velocity", Vector3(0, 2, 0)}});
    step();
    EXPECT_EQ(handler().get_current_speedup(), 4.0f);
    const float a = KestroSmoothingMath::alpha(0.15, 1.0 / 60.0);
    const float av = KestroSmoothingMath::alpha(0.15 / 4.0, 1.0 / 60.0);
    EXPECT_NEAR(node->get_position().x, a, 1e-6f);
    EXPECT_NEAR(node->get_position().y, av, 1e-6f);
    EXPECT_NEAR(node->get_position().z, a, 1e-6f);

    // No further jump: the factor decays toward 1 with the time constant 0.075.
    step();
    const float decayed = 4.0f + (1.0f - 4.0f) * (1.0f - static_cast<float>(std::exp(-(1.0 / 60.0) / 0.075)));
    EXPECT_NEAR(handler().get_current_speedup(), decayed, 1e-5f);
}

TEST_F(Interpolation, LandingIn2DAndTheSwitchedOffSpeedUp)
{
    struct Row {
        float before, after, shadow_y;
        bool counts;
    };
    // 2D y grows downward: +5 to 0 with the shadow below the root is a landing.
    const Row rows[] = {{5, 0, 1, true}, {0, 0, 1, false}, {5, 3, 1, false}, {-2, 4, -1, false}, {2, -4, -1, true}};
    for (const Row &row : rows) {
        CharacterBody2D *node = make_remote<CharacterBody2D>();
        receive({{":position", Vector2()}, {":rotation", 0.0}, {":velocity", Vector2(0, row.before)}}, true);
        step();
        receive({{":position", Vector2(0, row.shadow_y)}, {":velocity", Vector2(0, row.after)}});
        step();
        EXPECT_EQ(handler().get_current_speedup() > 1.0f, row.counts) << row.before << " -> " << row.after;
        replicator->unbind_kestro_object();
        memdelete(node);
        root = nullptr;
        replicator = nullptr;
    }

    CharacterBody2D *node = make_remote<CharacterBody2D>();
    replicator->set_root_jump_land_speedup(1.0);
    receive({{":position", Vector2()}, {":rotation", 0.0}, {":velocity", Vector2(0, 5)}}, true);
    step();
    receive({{":velocity", Vector2(0, 0)}, {":position", Vector2(0, 1)}});
    step();
    EXPECT_EQ(handler().get_current_speedup(), 1.0f);
    EXPECT_EQ(node->get_velocity(), Vector2(0, 0));
}
} // namespace
