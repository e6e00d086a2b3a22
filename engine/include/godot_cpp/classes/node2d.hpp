/*
 * Stores a 2D node's local position, rotation and scale, from which its local and global
 * transforms are derived. Setters with "global" in their name take values in global space, while
 * the plain ones write the stored local fields directly.
 */
#pragma once

#include <godot_cpp/classes/canvas_item.hpp>
#include <godot_cpp/variant/transform2d.hpp>

namespace godot
{
// Position, rotation and scale relative to the nearest 2D parent (none when set as top level).
class Node2D : public CanvasItem
{
    GDCLASS(Node2D, CanvasItem)

public:
    void set_position(const Vector2 &p_position) { position = p_position; }
    Vector2 get_position() const { return position; }
    void set_rotation(real_t p_radians) { rotation = p_radians; }
    real_t get_rotation() const { return rotation; }
    void set_scale(const Vector2 &p_scale) { scale = p_scale; }
    Vector2 get_scale() const { return scale; }
    Transform2D get_transform() const;
    Transform2D get_global_transform() const;
    void set_global_position(const Vector2 &p_position);
    // No global value is kept in a field here, so reading position and rotation separately asks
    // for the global transform twice.
    Vector2 get_global_position() const { return get_global_transform().get_origin(); }
    void set_global_rotation(real_t p_radians);
    real_t get_global_rotation() const { return get_global_transform().get_rotation(); }
    void set_global_transform(const Transform2D &p_transform);

protected:
    static void _bind_methods();

private:
    // Shows where local and global part: under a parent only shifted by (10, 0), local (2, 0) lies
    // at global (12, 0).
    Transform2D parent_global() const;
    Vector2 position;
    real_t rotation = 0;
    // Starts at one on both axes, since a zero scale would collapse the node and leave its
    // transform without an inverse.
    Vector2 scale = Vector2(1, 1);
};
} // namespace godot
