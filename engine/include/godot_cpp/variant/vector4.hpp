// Four single-precision components.
#pragma once

#include <godot_cpp/core/math.hpp>

namespace godot
{
class String;

// Exact and tolerant comparison are separate: == compares components exactly, is_equal_approx()
// lets each differ slightly.
struct Vector4 {
    enum Axis { AXIS_X, AXIS_Y, AXIS_Z, AXIS_W };

    // Both views cover the same storage, so components[3] is w; reordering the fields would change
    // what an index means.
    union {
        struct {
            real_t x;
            real_t y;
            real_t z;
            real_t w;
        };
        real_t components[4];
    };

    constexpr Vector4() : x(0), y(0), z(0), w(0) {}
    constexpr Vector4(real_t p_x, real_t p_y, real_t p_z, real_t p_w) : x(p_x), y(p_y), z(p_z), w(p_w) {}

    // The index is not tested; it must be 0 to 3.
    real_t &operator[](int p_axis) { return components[p_axis]; }
    const real_t &operator[](int p_axis) const { return components[p_axis]; }

    // Leaves out the square root, which is enough for comparing lengths: (1, 2, 2, 4) gives 25,
    // and length() gives 5.
    real_t length_squared() const { return x * x + y * y + z * z + w * w; }
    real_t length() const { return Math::sqrt(length_squared()); }
    real_t dot(const Vector4 &p_v) const { return x * p_v.x + y * p_v.y + z * p_v.z + w * p_v.w; }
    // Each component is blended on its own and p_weight is not clamped here: from 0 to 10, a
    // weight of 0.25 gives 2.5 and 1.5 gives 15.
    Vector4 lerp(const Vector4 &p_to, real_t p_weight) const
    {
        return Vector4(Math::lerp(x, p_to.x, p_weight), Math::lerp(y, p_to.y, p_weight), Math::lerp(z, p_to.z, p_weight),
                       Math::lerp(w, p_to.w, p_weight));
    }
    bool is_equal_approx(const Vector4 &p_v) const
    {
        return Math::is_equal_approx(x, p_v.x) && Math::is_equal_approx(y, p_v.y) && Math::is_equal_approx(z, p_v.z) &&
               Math::is_equal_approx(w, p_v.w);
    }

    Vector4 operator+(const Vector4 &p_v) const { return Vector4(x + p_v.x, y + p_v.y, z + p_v.z, w + p_v.w); }
    Vector4 operator-(const Vector4 &p_v) const { return Vector4(x - p_v.x, y - p_v.y, z - p_v.z, w - p_v.w); }
    Vector4 operator*(real_t p_s) const { return Vector4(x * p_s, y * p_s, z * p_s, w * p_s); }
    // A zero p_s is not tested; floating-point division then yields infinities or NaN.
    Vector4 operator/(real_t p_s) const { return Vector4(x / p_s, y / p_s, z / p_s, w / p_s); }
    Vector4 operator-() const { return Vector4(-x, -y, -z, -w); }
    bool operator==(const Vector4 &p_v) const { return x == p_v.x && y == p_v.y && z == p_v.z && w == p_v.w; }
    bool operator!=(const Vector4 &p_v) const { return !(*this == p_v); }

    operator String() const;
};
} // namespace godot
