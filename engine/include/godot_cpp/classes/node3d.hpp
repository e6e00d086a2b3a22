/*
 * Stores a 3D node's local position, Euler angles and scale, which are the only spatial values
 * kept. Quaternions and whole transforms are other views of these three fields, and global values
 * are relative to the world instead of the parent.
 */
#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/transform3d.hpp>

namespace godot
{
// Position, Euler rotation (YXZ) and scale relative to the nearest 3D parent.
class Node3D : public Node
{
    GDCLASS(Node3D, Node)

public:
    void set_position(const Vector3 &p_position) { position = p_position; }
    Vector3 get_position() const { return position; }
    // Angles are in radians, so a quarter turn is about 1.571, not 90.
    void set_rotation(const Vector3 &p_radians) { rotation = p_radians; }
    Vector3 get_rotation() const { return rotation; }
    void set_scale(const Vector3 &p_scale) { scale = p_scale; }
    Vector3 get_scale() const { return scale; }
    void set_quaternion(const Quaternion &p_quaternion);
    Quaternion get_quaternion() const;
    // The fields have no room for shear, so a sheared basis cannot be given back exactly by
    // get_transform().
    void set_transform(const Transform3D &p_transform);
    Transform3D get_transform() const;
    Transform3D get_global_transform() const;
    void set_global_transform(const Transform3D &p_transform);
    void set_global_position(const Vector3 &p_position);
    Vector3 get_global_position() const { return get_global_transform().origin; }
    void set_global_rotation(const Vector3 &p_radians);
    // The angles are worked out from the basis, so they may differ from the numbers once set while
    // describing the same turn.
    Vector3 get_global_rotation() const { return get_global_transform().basis.get_euler(); }
    // Only the flag changes: the stored position, rotation and scale are not converted, so the
    // node may jump in global space when its parent is not at the identity.
    void set_as_top_level(bool p_enable) { top_level = p_enable; }
    bool is_set_as_top_level() const { return top_level; }

protected:
    static void _bind_methods();

private:
    Transform3D parent_global() const;
    Vector3 position;
    Vector3 rotation;
    Vector3 scale = Vector3(1, 1, 1);
    bool top_level = false;
};
} // namespace godot
