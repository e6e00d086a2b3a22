// Three single-precision components, as the engine's Vector3 with real_t = float.
#pragma once

#include <godot_cpp/core/math.hpp>

namespace godot
{
class String;
struct Vector3i;

// Three-component value type whose length, distance and normalizing methods all build on
// length_squared().
struct Vector3 {
    enum Axis { AXIS_X, AXIS_Y, AXIS_Z };

    // Named and indexed access reach the same storage, so coord[2] is z; the member order must
    // keep matching the Axis values.
    union {
        struct {
            real_t x;
            real_t y;
            real_t z;
        };
        real_t coord[3];
    };

    constexpr Vector3() : x(0), y(0), z(0) {}
    constexpr Vector3(real_t p_x, real_t p_y, real_t p_z) : x(p_x), y(p_y), z(p_z) {}
    Vector3(const Vector3i &p_vector);

    // Valid indices are 0 to 2, and nothing here checks them.
    real_t &operator[](int p_axis) { return coord[p_axis]; }
    const real_t &operator[](int p_axis) const { return coord[p_axis]; }

    // Needs no square root, so it is the cheaper choice when only comparing lengths; the order of
    // two lengths is the same as that of their squares.
    real_t length_squared() const { return x * x + y * y + z * z; }
    real_t length() const { return Math::sqrt(length_squared()); }
    Vector3 normalized() const
    {
        const real_t l = length_squared();
        // Guards the divisions below. The test is exact, so a tiny vector is still scaled to unit
        // length unless its squares underflow to 0.
        if (l == 0) {
            return Vector3();
        }
        // One root serves all three divisions: (0, 3, 4) has l = 25 and s = 5, giving (0, 0.6,
        // 0.8).
        const real_t s = Math::sqrt(l);
        return Vector3(x / s, y / s, z / s);
    }
    void normalize() { *this = normalized(); }
    bool is_normalized() const { return Math::is_equal_approx(length_squared(), real_t(1), real_t(UNIT_EPSILON)); }
    real_t dot(const Vector3 &p_v) const { return x * p_v.x + y * p_v.y + z * p_v.z; }
    // The result is perpendicular to both inputs, and operand order sets its sign: (1, 0, 0) with
    // (0, 1, 0) gives (0, 0, 1), while the reverse gives (0, 0, -1). Parallel inputs give zero.
    Vector3 cross(const Vector3 &p_v) const
    {
        return Vector3(y * p_v.z - z * p_v.y, z * p_v.x - x * p_v.z, x * p_v.y - y * p_v.x);
    }
    // From (1, 2, 3) to (3, 5, 9) the difference is (-2, -3, -6), whose squares sum to 49, so the
    // distance is 7.
    real_t distance_to(const Vector3 &p_to) const { return (*this - p_to).length(); }
    Vector3 lerp(const Vector3 &p_to, real_t p_weight) const
    {
        return Vector3(Math::lerp(x, p_to.x, p_weight), Math::lerp(y, p_to.y, p_weight), Math::lerp(z, p_to.z, p_weight));
    }
    Vector3 abs() const { return Vector3(Math::abs(x), Math::abs(y), Math::abs(z)); }
    // Each component must match on its own; the distance between the vectors is not what is
    // tested.
    bool is_equal_approx(const Vector3 &p_v) const
    {
        return Math::is_equal_approx(x, p_v.x) && Math::is_equal_approx(y, p_v.y) && Math::is_equal_approx(z, p_v.z);
    }
    bool is_zero_approx() const { return Math::is_zero_approx(x) && Math::is_zero_approx(y) && Math::is_zero_approx(z); }

    Vector3 operator+(const Vector3 &p_v) const { return Vector3(x + p_v.x, y + p_v.y, z + p_v.z); }
    Vector3 operator-(const Vector3 &p_v) const { return Vector3(x - p_v.x, y - p_v.y, z - p_v.z); }
    Vector3 operator*(const Vector3 &p_v) const { return Vector3(x * p_v.x, y * p_v.y, z * p_v.z); }
    Vector3 operator/(const Vector3 &p_v) const { return Vector3(x / p_v.x, y / p_v.y, z / p_v.z); }
    Vector3 operator*(real_t p_s) const { return Vector3(x * p_s, y * p_s, z * p_s); }
    Vector3 operator/(real_t p_s) const { return Vector3(x / p_s, y / p_s, z / p_s); }
    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    // The sum is complete before it is assigned, so adding a vector to itself reads only old
    // values.
    Vector3 &operator+=(const Vector3 &p_v) { return *this = *this + p_v; }
    Vector3 &operator-=(const Vector3 &p_v) { return *this = *this - p_v; }
    Vector3 &operator*=(real_t p_s) { return *this = *this * p_s; }
    Vector3 &operator/=(real_t p_s) { return *this = *this / p_s; }
    bool operator==(const Vector3 &p_v) const { return x == p_v.x && y == p_v.y && z == p_v.z; }
    bool operator!=(const Vector3 &p_v) const { return !(*this == p_v); }

    operator String() const;
};

// Lets the scalar stand on the left, forwarding to the member operator so both orders give the
// same result.
inline Vector3 operator*(real_t p_s, const Vector3 &p_v) { return p_v * p_s; }
} // namespace godot
