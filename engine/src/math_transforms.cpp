// Transforms, bases and the other fixed-size math values: composition, inverses, Euler angles in
// the engine's YXZ order, quaternion conversion, and their text forms.
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/math.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cmath>

namespace godot
{
// Defined in math.cpp and declared here by hand, so the two signatures must be changed together.
String _real_component_text(double p_value);

namespace
{
String real_text(real_t p_value) { return _real_component_text(p_value); }
String int_text(int32_t p_value) { return String::num_int64(p_value); }
} // namespace

Rect2i::operator String() const { return "[P: " + String(position) + ", S: " + String(size) + "]"; }
Vector4i::operator String() const
{
    return "(" + int_text(x) + ", " + int_text(y) + ", " + int_text(z) + ", " + int_text(w) + ")";
}
Plane::operator String() const { return "[N: " + String(normal) + ", D: " + real_text(d) + "]"; }
AABB::operator String() const { return "[P: " + String(position) + ", S: " + String(size) + "]"; }
Transform2D::operator String() const
{
    return "[X: " + String(columns[0]) + ", Y: " + String(columns[1]) + ", O: " + String(columns[2]) + "]";
}
Basis::operator String() const
{
    // The text lists columns, the images of the three axes, although the basis is stored by rows.
    return "[X: " + String(get_column(0)) + ", Y: " + String(get_column(1)) + ", Z: " + String(get_column(2)) + "]";
}
Transform3D::operator String() const { return "[X: " + String(basis.get_column(0)) + ", Y: " + String(basis.get_column(1)) +
                                              ", Z: " + String(basis.get_column(2)) + ", O: " + String(origin) + "]"; }

// ---- Transform2D ----

Transform2D::Transform2D(real_t p_rotation, const Vector2 &p_position)
{
    const real_t c = std::cos(p_rotation);
    const real_t s = std::sin(p_rotation);
    // Each column is where an axis ends up: at 90 degrees x turns to (0, 1) and y to (-1, 0).
    columns[0] = Vector2(c, s);
    columns[1] = Vector2(-s, c);
    columns[2] = p_position;
}

// Reads the angle from the x column alone, in the range from -pi to pi. A positive scale cancels
// out in atan2.
real_t Transform2D::get_rotation() const { return std::atan2(columns[0].y, columns[0].x); }

// Leaves out the origin, which suits directions and the columns of another transform.
Vector2 Transform2D::basis_xform(const Vector2 &p_v) const
{
    return Vector2(columns[0].x * p_v.x + columns[1].x * p_v.y, columns[0].y * p_v.x + columns[1].y * p_v.y);
}

Transform2D Transform2D::operator*(const Transform2D &p_t) const
{
    // The product applies p_t first and this transform second. The axes of p_t are only turned and
    // scaled, while its origin is a point and also gets this origin added.
    return Transform2D(basis_xform(p_t.columns[0]), basis_xform(p_t.columns[1]), xform(p_t.columns[2]));
}

Transform2D Transform2D::affine_inverse() const
{
    const real_t det = columns[0].x * columns[1].y - columns[0].y * columns[1].x;
    // A zero determinant means the axes collapse onto a line or a point, and there is no inverse
    // to return.
    ERR_FAIL_COND_V(det == 0, Transform2D());
    const real_t idet = real_t(1) / det;
    Transform2D inverse(columns[1].y * idet, -columns[0].y * idet, -columns[1].x * idet, columns[0].x * idet, 0, 0);
    // The origin is undone in the new axes, so the 2x2 part must be ready first. A scale of 2 with
    // origin (4, 0) has determinant 4 and inverts to a scale of 0.5 with origin (-2, 0).
    inverse.columns[2] = inverse.basis_xform(-columns[2]);
    return inverse;
}

// ---- Basis ----

Basis::Basis(const Quaternion &p_q)
{
    const real_t d = p_q.length_squared();
    // Dividing by the squared length makes any nonzero quaternion give a pure rotation. For (0, 0,
    // 1, 1), d is 2 and s is 1, so zz and wz are 1 and the first two rows become (0, -1, 0) and
    // (1, 0, 0): 90 degrees about z.
    const real_t s = real_t(2) / d;
    const real_t xs = p_q.x * s, ys = p_q.y * s, zs = p_q.z * s;
    const real_t wx = p_q.w * xs, wy = p_q.w * ys, wz = p_q.w * zs;
    const real_t xx = p_q.x * xs, xy = p_q.x * ys, xz = p_q.x * zs;
    const real_t yy = p_q.y * ys, yz = p_q.y * zs, zz = p_q.z * zs;
    rows[0] = Vector3(real_t(1) - (yy + zz), xy - wz, xz + wy);
    rows[1] = Vector3(xy + wz, real_t(1) - (xx + zz), yz - wx);
    rows[2] = Vector3(xz - wy, yz + wx, real_t(1) - (xx + yy));
}

Basis Basis::from_euler(const Vector3 &p_euler, EulerOrder p_order)
{
    ERR_FAIL_COND_V_MSG(p_order != EULER_ORDER_YXZ, Basis(), "The stand-in knows the YXZ order only.");
    const real_t cx = std::cos(p_euler.x), sx = std::sin(p_euler.x);
    const real_t cy = std::cos(p_euler.y), sy = std::sin(p_euler.y);
    const real_t cz = std::cos(p_euler.z), sz = std::sin(p_euler.z);
    const Basis rx(1, 0, 0, 0, cx, -sx, 0, sx, cx);
    const Basis ry(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
    const Basis rz(cz, -sz, 0, sz, cz, 0, 0, 0, 1);
    // A vector is turned about z first, then x, then y. get_euler relies on this exact order.
    return ry * rx * rz;
}

Vector3 Basis::get_euler(EulerOrder p_order) const
{
    ERR_FAIL_COND_V_MSG(p_order != EULER_ORDER_YXZ, Vector3(), "The stand-in knows the YXZ order only.");
    // In the product from from_euler this element is -sin(x), so it gives x directly and shows how
    // close x is to 90 degrees.
    const real_t m12 = rows[1][2];
    Vector3 euler;
    if (m12 < real_t(1) - CMP_EPSILON) {
        if (m12 > -(real_t(1) - CMP_EPSILON)) {
            if (rows[1][0] == 0 && rows[0][1] == 0 && rows[0][2] == 0 && rows[2][0] == 0 && rows[0][0] == 1) {
                // A pure rotation about x keeps its simplest form.
                euler.x = std::atan2(-m12, rows[1][1]);
            } else {
                euler.x = std::asin(-m12);
                // Here the elements are sin(y) and cos(y), and below sin(z) and cos(z), each times
                // cos(x). That factor is positive away from the poles, so atan2 is not affected by
                // it.
                euler.y = std::atan2(rows[0][2], rows[2][2]);
                euler.z = std::atan2(rows[1][0], rows[1][1]);
            }
        } else {
            // Gimbal lock with x at +90 degrees: y and z turn about one axis.
            euler.x = static_cast<real_t>(Math_PI * 0.5);
            // Only the difference y - z can be read from the first row here, so all of it goes to
            // y and z stays 0.
            euler.y = std::atan2(rows[0][1], rows[0][0]);
        }
    } else {
        // The opposite pole, with x at -90 degrees: the first row now holds the sum y + z, with
        // its sine negated, hence the minus sign.
        euler.x = static_cast<real_t>(-Math_PI * 0.5);
        euler.y = -std::atan2(rows[0][1], rows[0][0]);
    }
    return euler;
}

Quaternion Basis::get_quaternion() const
{
    const real_t trace = rows[0][0] + rows[1][1] + rows[2][2];
    real_t q[4];
    // For a pure rotation, which this method expects, trace + 1 equals 4w². A positive trace means
    // w is above one half, so dividing by it keeps its precision.
    if (trace > 0) {
        real_t s = std::sqrt(trace + real_t(1));
        q[3] = s * real_t(0.5);
        // s changes from 2w to 1 / (4w), and each difference below is 4w times one component.
        s = real_t(0.5) / s;
        q[0] = (rows[2][1] - rows[1][2]) * s;
        q[1] = (rows[0][2] - rows[2][0]) * s;
        q[2] = (rows[1][0] - rows[0][1]) * s;
    } else {
        // With w small, the largest diagonal element picks the largest of x, y and z to divide by
        // instead. For 180 degrees about z the diagonal is -1, -1, 1, so i is 2, the root is 2 and
        // z becomes 1.
        const int i = rows[0][0] < rows[1][1] ? (rows[1][1] < rows[2][2] ? 2 : 1) : (rows[0][0] < rows[2][2] ? 2 : 0);
        const int j = (i + 1) % 3;
        const int k = (i + 2) % 3;
        real_t s = std::sqrt(rows[i][i] - rows[j][j] - rows[k][k] + real_t(1));
        q[i] = s * real_t(0.5);
        s = real_t(0.5) / s;
        q[3] = (rows[k][j] - rows[j][k]) * s;
        q[j] = (rows[j][i] + rows[i][j]) * s;
        q[k] = (rows[k][i] + rows[i][k]) * s;
    }
    return Quaternion(q[0], q[1], q[2], q[3]);
}

Basis Basis::transposed() const
{
    // Passes the elements column by column to a constructor that takes them by rows. For a pure
    // rotation the result is also the inverse.
    return Basis(rows[0][0], rows[1][0], rows[2][0], rows[0][1], rows[1][1], rows[2][1], rows[0][2], rows[1][2],
                 rows[2][2]);
}

Basis Basis::inverse() const
{
    // Cofactors of the first row, used twice: they give the determinant and, scaled, the first
    // column of the inverse.
    const real_t co[3] = {rows[1][1] * rows[2][2] - rows[1][2] * rows[2][1],
                          rows[1][2] * rows[2][0] - rows[1][0] * rows[2][2],
                          rows[1][0] * rows[2][1] - rows[1][1] * rows[2][0]};
    const real_t det = rows[0][0] * co[0] + rows[0][1] * co[1] + rows[0][2] * co[2];
    ERR_FAIL_COND_V(det == 0, Basis());
    const real_t s = real_t(1) / det;
    // The transposed cofactors over the determinant. Unlike transposed(), this also undoes scale
    // and shear.
    return Basis(co[0] * s, (rows[0][2] * rows[2][1] - rows[0][1] * rows[2][2]) * s,
                 (rows[0][1] * rows[1][2] - rows[0][2] * rows[1][1]) * s, co[1] * s,
                 (rows[0][0] * rows[2][2] - rows[0][2] * rows[2][0]) * s,
                 (rows[0][2] * rows[1][0] - rows[0][0] * rows[1][2]) * s, co[2] * s,
                 (rows[0][1] * rows[2][0] - rows[0][0] * rows[2][1]) * s,
                 (rows[0][0] * rows[1][1] - rows[0][1] * rows[1][0]) * s);
}

Basis Basis::operator*(const Basis &p_b) const
{
    Basis out;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Row times column, so the result applies p_b to a vector first and this basis second.
            out.rows[r][c] = rows[r][0] * p_b.rows[0][c] + rows[r][1] * p_b.rows[1][c] + rows[r][2] * p_b.rows[2][c];
        }
    }
    return out;
}

// ---- Transform3D ----

Transform3D Transform3D::affine_inverse() const
{
    const Basis inverse = basis.inverse();
    // Undoing "turn, then move" means moving back first, so the negated origin has to pass through
    // the inverse basis too.
    return Transform3D(inverse, inverse.xform(-origin));
}

Transform3D Transform3D::operator*(const Transform3D &p_t) const
{
    // As in 2D, p_t acts first; its origin is a point and goes through the whole of this
    // transform.
    return Transform3D(basis * p_t.basis, xform(p_t.origin));
}
} // namespace godot
