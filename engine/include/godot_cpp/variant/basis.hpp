// A 3x3 matrix stored by rows, as the engine stores it.
#pragma once

#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot
{
class String;

enum EulerOrder {
    EULER_ORDER_XYZ,
    EULER_ORDER_XZY,
    EULER_ORDER_YXZ,
    EULER_ORDER_YZX,
    EULER_ORDER_ZXY,
    EULER_ORDER_ZYX,
};

struct Basis {
    // Starts as the identity, so a default Basis leaves vectors unchanged.
    Vector3 rows[3] = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};

    Basis() = default;
    // The nine values are read row by row; the images of the x, y and z axes therefore lie down
    // the columns, not in consecutive arguments.
    Basis(real_t p_xx, real_t p_xy, real_t p_xz, real_t p_yx, real_t p_yy, real_t p_yz, real_t p_zx, real_t p_zy,
          real_t p_zz)
    {
        rows[0] = Vector3(p_xx, p_xy, p_xz);
        rows[1] = Vector3(p_yx, p_yy, p_yz);
        rows[2] = Vector3(p_zx, p_zy, p_zz);
    }
    explicit Basis(const Quaternion &p_quaternion);

    // Gives a row, not an axis; use get_column() for an axis. p_row must be 0 to 2 and is not
    // checked.
    const Vector3 &operator[](int p_row) const { return rows[p_row]; }
    Vector3 &operator[](int p_row) { return rows[p_row]; }
    Vector3 get_column(int p_index) const { return Vector3(rows[0][p_index], rows[1][p_index], rows[2][p_index]); }
    // Only the YXZ order (the engine's default) is supported: Ry * Rx * Rz.
    static Basis from_euler(const Vector3 &p_euler, EulerOrder p_order = EULER_ORDER_YXZ);
    Vector3 get_euler(EulerOrder p_order = EULER_ORDER_YXZ) const;
    Quaternion get_quaternion() const;
    Basis transposed() const;
    Basis inverse() const;
    // Treats p_v as a column vector: each result component is one row dotted with it. With rows
    // (0, -1, 0), (1, 0, 0), (0, 0, 1), the vector (1, 0, 0) becomes (0, 1, 0).
    Vector3 xform(const Vector3 &p_v) const { return Vector3(rows[0].dot(p_v), rows[1].dot(p_v), rows[2].dot(p_v)); }
    Basis operator*(const Basis &p_b) const;
    bool operator==(const Basis &p_b) const
    {
        return rows[0] == p_b.rows[0] && rows[1] == p_b.rows[1] && rows[2] == p_b.rows[2];
    }
    bool operator!=(const Basis &p_b) const { return !(*this == p_b); }
    operator String() const;
};
} // namespace godot
