// The physics servers of the stand-in: they record what the extension sets on bodies and set it on
// the body the handle names (a transform is global), and the collision objects hand out their handles.
#include <godot_cpp/classes/collision_object2d.hpp>
#include <godot_cpp/classes/collision_object3d.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/rigid_body2d.hpp>
#include <godot_cpp/classes/rigid_body3d.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
namespace
{
template <typename T>
T *body_of(const RID &p_body)
{
    return Object::cast_to<T>(ObjectDB::get_instance(static_cast<uint64_t>(p_body.get_id())));
}

// Sets a state on the body as the engine's server does: a transform, a velocity or a wake-up wakes it.
template <typename Body, typename Server>
void set_body_state(Body *p_body, typename Server::BodyState p_state, const Variant &p_value)
{
    switch (p_state) {
    case Server::BODY_STATE_TRANSFORM:
        p_body->set_global_transform(p_value);
        p_body->set_sleeping(false);
        break;
    case Server::BODY_STATE_LINEAR_VELOCITY:
        p_body->set_linear_velocity(p_value);
        break;
    case Server::BODY_STATE_ANGULAR_VELOCITY:
        p_body->set_angular_velocity(p_value);
        break;
    case Server::BODY_STATE_SLEEPING:
        p_body->set_sleeping(p_value.booleanize());
        break;
    case Server::BODY_STATE_CAN_SLEEP:
        p_body->set_can_sleep(p_value.booleanize());
        break;
    }
}
} // namespace

PhysicsServer2D *PhysicsServer2D::get_singleton()
{
    static PhysicsServer2D server;
    return &server;
}

void PhysicsServer2D::body_set_state(const RID &p_body, BodyState p_state, const Variant &p_value)
{
    state_calls.push_back(StateCall{p_body, p_state, p_value});
    if (RigidBody2D *body = body_of<RigidBody2D>(p_body)) {
        set_body_state<RigidBody2D, PhysicsServer2D>(body, p_state, p_value);
    }
}

PhysicsServer3D *PhysicsServer3D::get_singleton()
{
    static PhysicsServer3D server;
    return &server;
}

void PhysicsServer3D::body_set_state(const RID &p_body, BodyState p_state, const Variant &p_value)
{
    state_calls.push_back(StateCall{p_body, p_state, p_value});
    if (RigidBody3D *body = body_of<RigidBody3D>(p_body)) {
        set_body_state<RigidBody3D, PhysicsServer3D>(body, p_state, p_value);
    }
}

void CollisionObject2D::_bind_methods() { ClassDB::bind_method(D_METHOD("get_rid"), &CollisionObject2D::get_rid); }
void CollisionObject3D::_bind_methods() { ClassDB::bind_method(D_METHOD("get_rid"), &CollisionObject3D::get_rid); }
} // namespace godot
