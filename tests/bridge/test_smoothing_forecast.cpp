// The forecast of remote rigid bodies: the closed form against hand-worked numbers, the teleport
// tests and what a teleport sends to the physics server, the corrections and the collision weight.
#include "replication_room.hpp"

#include "src/kestro_forecast_handler.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace godot;
using replication_test::FakeRoom;

namespace
{
TEST(ForecastMath, ClosedFormAgainstWorkedNumbers)
{
    const float h = 1.0f / 60.0f;
    struct Row {
        float p, v, g, d, t;
        float p_out, v_out;
    };
    const Row rows[] = {
        {0, 100, 0, 0, 0.25f, 25.0f, 100.0f},            // x of the undamped case
        {0, 0, 980, 0, 0.25f, 32.6667f, 245.0f},          // y: 980 x 0.25 x (0.25 + 1/60) / 2
        {0, 100, 0, 1, 0.25f, 22.2838f, 77.7162f},        // damp 1
        {0, 0, 980, 1, 0.25f, 30.2582f, 214.7418f},       // damp 1 under gravity
        {5, 3, 7, 0.5f, 0.0f, 5.0f, 3.0f},                // t = 0 changes nothing
    };
    for (const Row &row : rows) {
        float p = row.p, v = row.v;
        KestroForecastHandler::forecast_linear(p, v, row.g, row.d, row.t, h);
        EXPECT_NEAR(p, row.p_out, 2e-3f) << row.p << " " << row.v << " " << row.g << " " << row.d;
        EXPECT_NEAR(v, row.v_out, 2e-3f) << row.p << " " << row.v << " " << row.g << " " << row.d;
    }
    EXPECT_NEAR(KestroForecastHandler::damping_factor(1.0f, 0.25f, h), 0.77716f, 1e-5f);
    // A damp of a tick or more stops the body instead of giving NaN.
    for (const float damp : {60.0f, 61.0f, 1000.0f}) {
        float p = 1, v = 50;
        KestroForecastHandler::forecast_linear(p, v, 9.8f, damp, 0.2f, h);
        EXPECT_TRUE(std::isfinite(p) && std::isfinite(v)) << damp;
        EXPECT_EQ(KestroForecastHandler::damping_factor(damp, 0.2f, h), 0.0f);
    }
    // Identical rotations: acos of a rounded 1.0000001 would be NaN.
    const Quaternion q = Quaternion(0.5f, 0.5f, 0.5f, 0.5f).normalized();
    EXPECT_EQ(KestroForecastHandler::rotation_angle(q, q), 0.0);
    EXPECT_NEAR(KestroForecastHandler::rotation_angle(Quaternion(), Quaternion(Vector3(0, 1, 0), 1.0f)), 1.0, 1e-5);
}

class Forecast : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        ProjectSettings::get_singleton()->set_setting("kestro/serialization/float_compression", 3);
        KestroProjectSettings::load_settings();
        PhysicsServer2D::get_singleton()->state_calls.clear();
        PhysicsServer3D::get_singleton()->state_calls.clear();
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
        node->set_name("Body");
        root = node;
        replicator = memnew(KestroReplicator);
        node->add_child(replicator);
        replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        replicator->set_root_interpolation_mode(KestroReplicator::FORECAST);
        object = replication_test::object_for(*replicator);
        replicator->bind_kestro_object(object.get());
        return node;
    }
    void receive(std::initializer_list<std::pair<const char *, Variant>> p_values, bool p_first = false)
    {
        for (const auto &[path, value] : p_values) {
            replication_test::put(*object, *replicator, NodePath(path), value);
        }
        object->updatedByPlugin = true;
        replicator->sync_inbound(p_first);
    }
    void step(double p_delta = 1.0 / 60.0) { replicator->get_state_sync().step_root_smoothing(p_delta); }

    kestro_standin::Host host;
    FakeRoom room;
    Node *root = nullptr;
    KestroReplicator *replicator = nullptr;
    std::unique_ptr<KestroCore::ObjectRoot> object;
};

TEST_F(Forecast, ProjectsTheStateByItsAge)
{
    RigidBody2D *body = make_remote<RigidBody2D>();
    ASSERT_NE(dynamic_cast<KestroForecastHandler *>(replicator->get_state_sync().get_smoothing_handler()), nullptr);
    body->set_linear_damp(0);
    body->set_linear_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
    receive({{":position", Vector2()}, {":rotation", 0.0}, {":linear_velocity", Vector2(100, 0)}, {":angular_velocity", 0.0}},
            true);
    PhysicsServer2D::get_singleton()->state_calls.clear();
    // Half a second old, clamped to the default 0.25: velocity correction shows the target velocity.
    room.network_time = 10.5;
    room.object_time = 10.0;
    replicator->set_root_correction_mode(KestroReplicator::CORRECTION_VELOCITY);
    replicator->set_root_spring_stiffness(0);
    step();
    EXPECT_NEAR(Vector2(body->get_linear_velocity()).x, 100.0f, 1e-3f);
    EXPECT_NEAR(Vector2(body->get_linear_velocity()).y, 245.0f, 1e-3f);

    // Blend shows the forecast position: a tenth of the way to about (25, 32.67).
    replicator->set_root_correction_mode(KestroReplicator::CORRECTION_BLEND);
    body->set_position(Vector2());
    step();
    EXPECT_NEAR(body->get_position().x, 2.5f, 1e-3f);
    EXPECT_NEAR(body->get_position().y, 3.26667f, 1e-3f);
    // A 2D blend goes through the physics server.
    ASSERT_FALSE(PhysicsServer2D::get_singleton()->state_calls.empty());
    EXPECT_EQ(PhysicsServer2D::get_singleton()->state_calls.back().state, PhysicsServer2D::BODY_STATE_TRANSFORM);
    EXPECT_EQ(PhysicsServer2D::get_singleton()->state_calls.back().body, body->get_rid());

    // Age 0: no forecast, the pull goes toward the received values.
    room.network_time = room.object_time;
    body->set_position(Vector2(10, 0));
    step();
    EXPECT_NEAR(body->get_position().x, 9.0f, 1e-3f);
}

TEST_F(Forecast, TeleportsWhenBeyondTheAllowance)
{
    struct Row {
        float velocity;
        bool teleported;
    };
    // 120 units off with the threshold 100: the allowance grows by |v| x 0.25.
    for (const Row row : {Row{0.0f, true}, Row{100.0f, false}}) {
        RigidBody2D *body = make_remote<RigidBody2D>();
        receive({{":position", Vector2()}, {":rotation", 0.0}, {":linear_velocity", Vector2()}}, true);
        body->set("custom", 1);
        receive({{":position", Vector2(120, 0)}, {":linear_velocity", Vector2(0, row.velocity)}});
        body->set_position(Vector2());
        PhysicsServer2D::get_singleton()->state_calls.clear();
        replicator->set_root_correction_mode(KestroReplicator::CORRECTION_FORCE);
        step();
        EXPECT_EQ(body->get_position() == Vector2(120, 0), row.teleported) << row.velocity;
        EXPECT_EQ(!PhysicsServer2D::get_singleton()->state_calls.empty(), row.teleported) << row.velocity;
        replicator->unbind_kestro_object();
        memdelete(body);
        root = nullptr;
        replicator = nullptr;
    }
}

// A ball forecast to fall on below the floor it has just left: the first state after the bounce
// takes over in the very next step, velocity and target alike, and a gap beyond the allowance
// teleports to the received or to the forecast position.
TEST_F(Forecast, NewestStateTakesOverAtOnceAfterABounce)
{
    struct Row {
        KestroReplicator::TeleportSnapMode snap;
        float body_y;     // where the stale forecast left the body
        float expected_y; // after one step with the new state
    };
    // New state: y 290 going up at 500, 0.2 s old: forecast to 290 - 100 + 980 x 0.2 x (0.2 + 1/60) / 2,
    // about 211.23, at -304; the allowance is 100 + 304 x 0.25 = 176.
    const Row rows[] = {
        {KestroReplicator::TELEPORT_SNAP_SOURCE, 300.0f, 300.0f + 0.1f * (211.2333f - 300.0f)}, // 88.8 off: blended
        {KestroReplicator::TELEPORT_SNAP_SOURCE, 400.0f, 290.0f},                              // 188.8 off: received
        {KestroReplicator::TELEPORT_SNAP_PROJECTED, 400.0f, 211.2333f},                        // 188.8 off: forecast
    };
    for (const Row &row : rows) {
        RigidBody2D *body = make_remote<RigidBody2D>();
        body->set_linear_damp(0);
        body->set_linear_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
        replicator->set_root_teleport_snap_mode(row.snap);
        room.object_time = 10.0;
        room.network_time = 10.2;
        receive({{":position", Vector2(0, 300)}, {":rotation", 0.0}, {":linear_velocity", Vector2(0, 500)}}, true);
        step();
        EXPECT_NEAR(body->get_linear_velocity().y, 696.0f, 1e-2f); // still falling: 500 + 980 x 0.2

        room.object_time = 10.2;
        room.network_time = 10.4;
        receive({{":position", Vector2(0, 290)}, {":linear_velocity", Vector2(0, -500)}});
        body->set_position(Vector2(0, row.body_y));
        step();
        EXPECT_NEAR(body->get_position().y, row.expected_y, 1e-2f) << row.snap << " " << row.body_y;
        EXPECT_NEAR(body->get_linear_velocity().y, -304.0f, 1e-2f) << row.snap << " " << row.body_y;
        replicator->unbind_kestro_object();
        memdelete(body);
        root = nullptr;
        replicator = nullptr;
    }
}

TEST_F(Forecast, RotationTestOnlyInsideItsRange)
{
    for (const double threshold : {0.0, 15.0, 360.0}) {
        RigidBody2D *body = make_remote<RigidBody2D>();
        replicator->set_root_rotation_teleport_threshold(threshold);
        replicator->set_root_correction_mode(KestroReplicator::CORRECTION_FORCE);
        receive({{":position", Vector2()}, {":rotation", 0.0}}, true);
        receive({{":rotation", 1.0}}); // about 57 degrees off
        body->set_rotation(0);
        step();
        EXPECT_EQ(std::fabs(body->get_rotation() - 1.0f) < 1e-3f, threshold == 15.0) << threshold;
        replicator->unbind_kestro_object();
        memdelete(body);
        root = nullptr;
        replicator = nullptr;
    }
}

TEST_F(Forecast, SleepingDeadBandAndCollisionWeight)
{
    RigidBody2D *body = make_remote<RigidBody2D>();
    replicator->set_root_correction_mode(KestroReplicator::CORRECTION_VELOCITY);
    receive({{":position", Vector2(0.5f, 0)}, {":rotation", 0.0174533}}, true);
    body->set_position(Vector2());
    body->set_rotation(0);
    body->set_sleeping(true); // which stops it, and a velocity set now would wake it
    step();
    EXPECT_EQ(body->get_linear_velocity(), Vector2()); // inside the dead band: untouched
    body->set_sleeping(false);
    step();
    EXPECT_NEAR(body->get_linear_velocity().x, 0.5f * 50.0f * 0.1f, 1e-3f);

    // Weights after a collision with cool-down 0.1 and ramp 0.3.
    struct Row {
        double since;
        double weight;
    };
    for (const Row row : {Row{0.05, 0.0}, Row{0.25, 0.5}, Row{0.4, 1.0}, Row{3.0, 1.0}}) {
        replicator->reset_forecast();
        replicator->advance_collision_timer(row.since);
        EXPECT_NEAR(replicator->get_collision_correction_weight(), row.weight, 1e-6) << row.since;
    }
    // Right after a collision the velocity correction does nothing and force applies zero force.
    replicator->reset_forecast();
    body->set_linear_velocity(Vector2(7, 7));
    step();
    EXPECT_EQ(body->get_linear_velocity(), Vector2(7, 7));
    replicator->set_root_correction_mode(KestroReplicator::CORRECTION_FORCE);
    body->central_forces.clear();
    step();
    ASSERT_EQ(body->central_forces.size(), 1u);
    EXPECT_EQ(body->central_forces[0], Vector2());
    // The body reports no contacts: the cool-down can never start, and the game is told.
    bool warned = false;
    for (const auto &report : kestro_standin::errors()) {
        warned = warned || (report.error + report.message).find("contact_monitor") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

// A copy that meets the floor locally keeps the bounce its own physics gave it: the contact the
// body reports pauses the pull toward the (stale) forecast, which then ramps back.
TEST_F(Forecast, ALocalContactPausesTheCorrection)
{
    RigidBody2D *body = make_remote<RigidBody2D>();
    body->set_contact_monitor(true);
    body->set_max_contacts_reported(4);
    Node2D *floor = memnew(Node2D);
    receive({{":position", Vector2(0, 300)}, {":rotation", 0.0}, {":linear_velocity", Vector2(0, 500)}}, true);
    step(); // connects the contact report
    body->set_position(Vector2(0, 310));
    body->set_linear_velocity(Vector2(0, -500));
    body->emit_signal("body_entered", floor);
    const float h = 1.0f / 60.0f;
    for (int i = 0; i < 6; ++i) { // the 0.1 s cool-down
        step(h);
        EXPECT_EQ(body->get_position(), Vector2(0, 310)) << i;
        EXPECT_EQ(body->get_linear_velocity(), Vector2(0, -500)) << i;
    }
    for (int i = 0; i < 20; ++i) { // the 0.3 s ramp, and a little more
        step(h);
    }
    EXPECT_NEAR(replicator->get_collision_correction_weight(), 1.0, 1e-6);
    body->set_position(Vector2(0, 310));
    step(h);
    EXPECT_NEAR(body->get_position().y, 309.0f, 1e-3f); // the full blend again
    EXPECT_EQ(body->get_linear_velocity(), Vector2(0, 500));
    for (const auto &report : kestro_standin::errors()) {
        EXPECT_EQ((report.error + report.message).find("contact_monitor"), std::string::npos);
    }
    memdelete(floor);
}

TEST_F(Forecast, ForceWithoutTeleportThresholdIsWarnedOnce)
{
    make_remote<RigidBody2D>();
    replicator->set_root_correction_mode(KestroReplicator::CORRECTION_FORCE);
    replicator->set_root_teleport_threshold(0);
    receive({{":position", Vector2()}, {":rotation", 0.0}}, true);
    step();
    step();
    int warnings = 0;
    for (const auto &report : kestro_standin::errors()) {
        warnings += (report.error + report.message).find("root_teleport_threshold is 0") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(Forecast, ThreeDimensionalBlendSetsOnlyProperties)
{
    RigidBody3D *body = make_remote<RigidBody3D>();
    receive({{":position", Vector3()}, {":rotation", Vector3()}}, true);
    PhysicsServer3D::get_singleton()->state_calls.clear();
    receive({{":position", Vector3(1, 2, 3)}, {":rotation", Vector3(0, 0.1f, 0)}});
    step();
    EXPECT_TRUE(PhysicsServer3D::get_singleton()->state_calls.empty());
    EXPECT_NEAR(body->get_position().y, 0.2f, 1e-5f);
    EXPECT_NEAR(body->get_rotation().y, 0.01f, 1e-4f);
}
} // namespace
