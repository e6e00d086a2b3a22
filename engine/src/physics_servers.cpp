// The physics servers of the stand-in: they record what the extension sets on bodies, and the
// collision objects hand out their handles.
#include <godot_cpp/classes/collision_object2d.hpp>
#include <godot_cpp/classes/collision_object3d.hpp>
#include <godot_cpp/classes/physics_server2d.hpp>
#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/core/class_db.hpp>

namespace godot
{
PhysicsServer2D *PhysicsServer2D::get_singleton()
{
    static PhysicsServer2D server;
    return &server;
}

void PhysicsServer2D::body_set_state(const RID &p_body, BodyState p_state, const Variant &p_value)
{
    state_calls.push_back(StateCall{p_body, p_state, p_value});
}

PhysicsServer3D *PhysicsServer3D::get_singleton()
{
    static PhysicsServer3D server;
    return &server;
}

void PhysicsServer3D::body_set_state(const RID &p_body, BodyState p_state, const Variant &p_value)
{
    state_calls.push_back(StateCall{p_body, p_state, p_value});
}

void CollisionObject2D::_bind_methods() { ClassDB::bind_method(D_METHOD("get_rid"), &CollisionObject2D::get_rid); }
void CollisionObject3D::_bind_methods() { ClassDB::bind_method(D_METHOD("get_rid"), &CollisionObject3D::get_rid); }
} // namespace godot
