#pragma once

#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/variant/rid.hpp>

namespace godot
{
class CollisionObject3D : public Node3D
{
    GDCLASS(CollisionObject3D, Node3D)

public:
    // The body's handle in the physics server (the stand-in numbers it by the node's instance id).
    RID get_rid() const { return RID::_standin_from_id(static_cast<int64_t>(get_instance_id())); }

protected:
    static void _bind_methods();
};
} // namespace godot
