// The stand-in's rigid-body physics, run by the tree's physics ticks, against values worked by hand:
// per tick the velocity takes gravity and forces, is damped by (1 - h d), then the body moves by it;
// a body below the sleep thresholds for longer than the time before sleep falls asleep. The physics
// server places bodies (global transforms) and wakes them.
#include "standin_fixture.hpp"

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>

using namespace godot;

namespace
{
class RigidBodies : public standin_test::StandIn
{
protected:
    void SetUp() override
    {
        StandIn::SetUp();
        tree = memnew(SceneTree);
        tree->initialize();
    }
    void TearDown() override { memdelete(tree); }
    template <typename T>
    T *add()
    {
        T *body = memnew(T);
        tree->get_root()->add_child(body);
        return body;
    }
    void ticks(int p_count) { tree->step(0.0, p_count, 1.0 / 60.0); }
    SceneTree *tree = nullptr;
};

TEST_F(RigidBodies, EngineDefaultsAreRegistered)
{
    const ProjectSettings *settings = ProjectSettings::get_singleton();
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/2d/default_gravity", 0.0)), 980.0);
    EXPECT_EQ(Vector2(settings->get_setting("physics/2d/default_gravity_vector", Vector2())), Vector2(0, 1));
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/3d/default_gravity", 0.0)), 9.8);
    EXPECT_EQ(Vector3(settings->get_setting("physics/3d/default_gravity_vector", Vector3())), Vector3(0, -1, 0));
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/2d/default_linear_damp", 0.0)), 0.1);
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/3d/default_linear_damp", 0.0)), 0.1);
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/2d/default_angular_damp", 0.0)), 1.0);
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/3d/default_angular_damp", 0.0)), 0.1);
    EXPECT_DOUBLE_EQ(double(settings->get_setting("physics/2d/time_before_sleep", 0.0)), 0.5);
    EXPECT_EQ(Engine::get_singleton()->get_physics_ticks_per_second(), 60);
}

// g = 980, d = 1.2 (replacing the project's damp), h = 1/60: one tick's factor is 0.98, the
// velocity after a tick (v + g h) 0.98 and the body moves by the new velocity times h.
TEST_F(RigidBodies, AFallingBodyIsDampedAndMovesByItsNewVelocity)
{
    RigidBody2D *body = add<RigidBody2D>();
    body->set_linear_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
    body->set_linear_damp(1.2f);
    const struct {
        int ticks;
        float velocity;
        float position;
    } cases[] = {{1, 16.006667f, 0.266778f}, {1, 31.693333f, 0.795000f}, {1, 47.066133f, 1.579436f},
                 // 60 ticks in all: v* (1 - 0.98^60) with v* = g h 0.98 / 0.02, and h v* (60 - 0.98 (1 - 0.98^60) / 0.02)
                 {57, 562.19163f, 341.21016f}};
    for (const auto &c : cases) {
        ticks(c.ticks);
        EXPECT_NEAR(body->get_linear_velocity().y, c.velocity, c.velocity * 2e-6f + 1e-4f);
        EXPECT_NEAR(body->get_position().y, c.position, c.position * 2e-6f + 1e-4f);
        EXPECT_EQ(body->get_linear_velocity().x, 0.0f);
        EXPECT_FALSE(body->is_sleeping());
    }
}

TEST_F(RigidBodies, A3DBodyFallsWithTheProjectDampAndTurns)
{
    RigidBody3D *body = add<RigidBody3D>();
    body->set_angular_damp_mode(RigidBody3D::DAMP_MODE_REPLACE);
    body->set_angular_velocity(Vector3(0, 1, 0));
    ticks(60);
    // Damp 0.1 from the project: factor 1 - 0.1 / 60 a tick.
    EXPECT_NEAR(body->get_linear_velocity().y, -9.317775f, 1e-4f);
    EXPECT_NEAR(body->get_position().y, -4.814214f, 1e-4f);
    // One radian a second about the world's y axis, undamped.
    EXPECT_NEAR(body->get_rotation().y, 1.0f, 1e-4f);
    EXPECT_NEAR(body->get_rotation().x, 0.0f, 1e-5f);
}

// A force or torque acts on the next tick only, divided by the mass (the inertia of a body without
// shapes); gravity_scale 0 leaves it out.
TEST_F(RigidBodies, ForcesActForOneTick)
{
    RigidBody2D *body = add<RigidBody2D>();
    body->set_gravity_scale(0);
    body->set_mass(2);
    body->set_linear_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
    body->set_angular_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
    body->call("apply_central_force", Vector2(10, 0));
    body->call("apply_torque", 3.0);
    ticks(1);
    EXPECT_NEAR(body->get_linear_velocity().x, 5.0f / 60.0f, 1e-7f);
    EXPECT_NEAR(body->get_position().x, 5.0f / 3600.0f, 1e-8f);
    EXPECT_NEAR(body->get_angular_velocity(), 1.5f / 60.0f, 1e-7f);
    EXPECT_NEAR(body->get_rotation(), 1.5f / 3600.0f, 1e-8f);
    ticks(1);
    EXPECT_NEAR(body->get_linear_velocity().x, 5.0f / 60.0f, 1e-7f);
    EXPECT_NEAR(body->get_position().x, 10.0f / 3600.0f, 1e-8f);
    EXPECT_EQ(body->central_forces.size(), 1u);
}

// 3 px/s damped by 0.9 a tick is below the 2 px/s threshold from tick 4 on; 0.5 s later (31 ticks
// still) the body sleeps with what speed it had left, and stays where it is.
TEST_F(RigidBodies, ABodyAtRestFallsAsleep)
{
    RigidBody2D *body = add<RigidBody2D>();
    body->set_gravity_scale(0);
    body->set_linear_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
    body->set_linear_damp(6);
    body->set_linear_velocity(Vector2(3, 0));
    ticks(32);
    EXPECT_FALSE(body->is_sleeping());
    ticks(2);
    ASSERT_TRUE(body->is_sleeping());
    EXPECT_GT(body->get_linear_velocity().x, 0.0f);
    const Vector2 resting = body->get_position();
    ticks(10);
    EXPECT_EQ(body->get_position(), resting);
    // A body that may not sleep keeps going however slow.
    RigidBody2D *restless = add<RigidBody2D>();
    restless->set_gravity_scale(0);
    restless->set_can_sleep(false);
    ticks(60);
    EXPECT_FALSE(restless->is_sleeping());
}

TEST_F(RigidBodies, VelocitiesAndForcesWakeASleepingBodySleepStopsIt)
{
    RigidBody2D *body = add<RigidBody2D>();
    body->set_gravity_scale(0);
    body->set_linear_velocity(Vector2(50, 0));
    body->set("sleeping", true);
    EXPECT_EQ(body->get_linear_velocity(), Vector2());
    ticks(5);
    EXPECT_EQ(body->get_position(), Vector2());
    body->set("linear_velocity", Vector2(60, 0));
    EXPECT_FALSE(body->is_sleeping());
    body->set_sleeping(true);
    body->call("apply_central_force", Vector2(1, 0));
    EXPECT_FALSE(body->is_sleeping());
    // A frozen body stays put.
    RigidBody2D *frozen = add<RigidBody2D>();
    frozen->set_freeze_enabled(true);
    ticks(5);
    EXPECT_EQ(frozen->get_position(), Vector2());
}

// The server records the call and places the body: a transform is global, so a body under a moved
// parent gets the local position that puts it there; a velocity set through the server moves it.
TEST_F(RigidBodies, TheServerPlacesAndWakesBodies)
{
    Node2D *parent = add<Node2D>();
    parent->set_position(Vector2(100, 0));
    RigidBody2D *body = memnew(RigidBody2D);
    parent->add_child(body);
    body->set_gravity_scale(0);
    body->set_sleeping(true);
    PhysicsServer2D *server = PhysicsServer2D::get_singleton();
    server->state_calls.clear();
    const RID rid = body->call("get_rid");
    server->body_set_state(rid, PhysicsServer2D::BODY_STATE_TRANSFORM, Transform2D(0.5f, Vector2(105, 6)));
    EXPECT_NEAR(body->get_position().x, 5.0f, 1e-5f);
    EXPECT_NEAR(body->get_position().y, 6.0f, 1e-5f);
    EXPECT_NEAR(body->get_rotation(), 0.5f, 1e-6f);
    EXPECT_FALSE(body->is_sleeping());
    server->body_set_state(rid, PhysicsServer2D::BODY_STATE_LINEAR_VELOCITY, Vector2(60, 0));
    server->body_set_state(rid, PhysicsServer2D::BODY_STATE_ANGULAR_VELOCITY, 0.0);
    body->set_linear_damp_mode(RigidBody2D::DAMP_MODE_REPLACE);
    ticks(1);
    EXPECT_NEAR(body->get_global_position().x, 106.0f, 1e-4f);
    EXPECT_EQ(server->state_calls.size(), 3u);

    RigidBody3D *solid = add<RigidBody3D>();
    PhysicsServer3D::get_singleton()->body_set_state(solid->call("get_rid"), PhysicsServer3D::BODY_STATE_SLEEPING, true);
    EXPECT_TRUE(solid->is_sleeping());
    PhysicsServer3D::get_singleton()->body_set_state(solid->call("get_rid"), PhysicsServer3D::BODY_STATE_TRANSFORM,
                                                     Transform3D(Basis(), Vector3(1, 2, 3)));
    EXPECT_EQ(solid->get_position(), Vector3(1, 2, 3));
    EXPECT_FALSE(solid->is_sleeping());
}

TEST_F(RigidBodies, BodiesOutsideTheTreeDoNotMove)
{
    RigidBody2D *loose = memnew(RigidBody2D);
    loose->set_linear_velocity(Vector2(10, 0));
    ticks(3);
    EXPECT_EQ(loose->get_position(), Vector2());
    memdelete(loose);
}
} // namespace
