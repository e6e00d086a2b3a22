// A 2D affine transform: columns x axis, y axis and origin.
#pragma once

#include <godot_cpp/variant/vector2.hpp>

namespace godot
{
class String;

struct Transform2D {
    // The identity: unit axes and no offset.
    Vector2 columns[3] = {Vector2(1, 0), Vector2(0, 1), Vector2()};

    Transform2D() = default;
    // The values come in pairs, one column after another: x axis, y axis, then origin.
    Transform2D(real_t p_xx, real_t p_xy, real_t p_yx, real_t p_yy, real_t p_ox, real_t p_oy)
    {
        columns[0] = Vector2(p_xx, p_xy);
        columns[1] = Vector2(p_yx, p_yy);
        columns[2] = Vector2(p_ox, p_oy);
    }
    Transform2D(const Vector2 &p_x, const Vector2 &p_y, const Vector2 &p_origin)
    {
        columns[0] = p_x;
        columns[1] = p_y;
        columns[2] = p_origin;
    }
    // x axis (cos r, sin r), y axis (-sin r, cos r).
    Transform2D(real_t p_rotation, const Vector2 &p_position);

    // Indexes columns, unlike Basis, whose operator[] gives rows; index 2 is the origin. The index
    // is not checked.
    const Vector2 &operator[](int p_index) const { return columns[p_index]; }
    Vector2 &operator[](int p_index) { return columns[p_index]; }
    real_t get_rotation() const;
    Vector2 get_origin() const { return columns[2]; }
    void set_origin(const Vector2 &p_origin) { columns[2] = p_origin; }
    Vector2 basis_xform(const Vector2 &p_v) const;
    // Applies the axes first and adds the origin after, so the offset itself is not rotated. With
    // x axis (0, 1), y axis (-1, 0) and origin (5, 0), the point (1, 0) becomes (0, 1), then (5,
    // 1). Use basis_xform() for directions, which must not be shifted.
    Vector2 xform(const Vector2 &p_v) const { return basis_xform(p_v) + columns[2]; }
    Transform2D affine_inverse() const;
    Transform2D operator*(const Transform2D &p_t) const;
    bool operator==(const Transform2D &p_t) const
    {
        return columns[0] == p_t.columns[0] && columns[1] == p_t.columns[1] && columns[2] == p_t.columns[2];
    }
    bool operator!=(const Transform2D &p_t) const { return !(*this == p_t); }
    operator String() const;
};
} // namespace godot
