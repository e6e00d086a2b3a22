// A rotation as four single-precision components; the identity is (0, 0, 0, 1).
#pragma once

#include <godot_cpp/core/math.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot
{
class String;

struct Quaternion {
    // The named components and the array share storage, so index 3 is w. Reordering the fields
    // would change what operator[] returns.
    union {
        struct {
            real_t x;
            real_t y;
            real_t z;
            real_t w;
        };
        real_t components[4];
    };

    // The default is the identity rotation rather than four zeros, which would be no rotation and
    // could not be normalized.
    constexpr Quaternion() : x(0), y(0), z(0), w(1) {}
    constexpr Quaternion(real_t p_x, real_t p_y, real_t p_z, real_t p_w) : x(p_x), y(p_y), z(p_z), w(p_w) {}
    // Rotation by p_angle radians about a normalized axis.
    Quaternion(const Vector3 &p_axis, real_t p_angle);

    real_t &operator[](int p_index) { return components[p_index]; }
    const real_t &operator[](int p_index) const { return components[p_index]; }

    real_t length_squared() const { return x * x + y * y + z * z + w * w; }
    real_t length() const { return Math::sqrt(length_squared()); }
    // The length must not be zero: its reciprocal would be infinite, and 0 times infinity gives
    // NaN components.
    Quaternion normalized() const { return *this / length(); }
    void normalize() { *this = normalized(); }
    // Tests the squared length, which saves the root, with the wider UNIT_EPSILON to allow for
    // rounding. A length of 1.0004 squares to about 1.0008 and passes; 1.001 squares to about
    // 1.002 and fails.
    bool is_normalized() const { return Math::is_equal_approx(length_squared(), real_t(1), real_t(UNIT_EPSILON)); }
    real_t dot(const Quaternion &p_q) const { return x * p_q.x + y * p_q.y + z * p_q.z + w * p_q.w; }
    Quaternion inverse() const; // reports an engine error for a quaternion that is not normalized
    // Spherical interpolation along the shorter arc; both ends must be normalized (engine error otherwise).
    Quaternion slerp(const Quaternion &p_to, real_t p_weight) const;
    Vector3 xform(const Vector3 &p_v) const;
    // Compares component by component, so q and -q are unequal here although they stand for the
    // same rotation.
    bool is_equal_approx(const Quaternion &p_q) const
    {
        return Math::is_equal_approx(x, p_q.x) && Math::is_equal_approx(y, p_q.y) && Math::is_equal_approx(z, p_q.z) &&
               Math::is_equal_approx(w, p_q.w);
    }

    // The Hamilton product, in which order matters: (1, 0, 0, 0) * (0, 1, 0, 0) is (0, 0, 1, 0),
    // while the swapped product is (0, 0, -1, 0). In a product of rotations the right-hand one is
    // applied first.
    Quaternion operator*(const Quaternion &p_q) const
    {
        return Quaternion(w * p_q.x + x * p_q.w + y * p_q.z - z * p_q.y, w * p_q.y + y * p_q.w + z * p_q.x - x * p_q.z,
                          w * p_q.z + z * p_q.w + x * p_q.y - y * p_q.x, w * p_q.w - x * p_q.x - y * p_q.y - z * p_q.z);
    }
    Quaternion operator+(const Quaternion &p_q) const { return Quaternion(x + p_q.x, y + p_q.y, z + p_q.z, w + p_q.w); }
    Quaternion operator-(const Quaternion &p_q) const { return Quaternion(x - p_q.x, y - p_q.y, z - p_q.z, w - p_q.w); }
    Quaternion operator*(real_t p_s) const { return Quaternion(x * p_s, y * p_s, z * p_s, w * p_s); }
    // Divides once and multiplies by the reciprocal, so p_s must not be zero.
    Quaternion operator/(real_t p_s) const { return *this * (real_t(1) / p_s); }
    // Negates all four components, which keeps the rotation; inverse() is the one that undoes it.
    Quaternion operator-() const { return Quaternion(-x, -y, -z, -w); }
    bool operator==(const Quaternion &p_q) const { return x == p_q.x && y == p_q.y && z == p_q.z && w == p_q.w; }
    bool operator!=(const Quaternion &p_q) const { return !(*this == p_q); }

    operator String() const;
};
} // namespace godot
