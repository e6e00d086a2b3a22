// Two single-precision components, as the engine's Vector2 with real_t = float.
#pragma once

#include <godot_cpp/core/math.hpp>

namespace godot
{
// Forward declarations are enough here because String and Vector2i appear only as a return type
// and a reference parameter, neither of which needs a complete type.
class String;
struct Vector2i;

// Plain value type: arithmetic returns new vectors, and only the compound assignments, normalize()
// and direct writes change one in place.
struct Vector2 {
    enum Axis { AXIS_X, AXIS_Y };

    // All three views share the same storage, so x, width and coord[0] are one value; writing
    // height also changes y.
    union {
        struct {
            real_t x;
            real_t y;
        };
        struct {
            real_t width;
            real_t height;
        };
        real_t coord[2];
    };

    constexpr Vector2() : x(0), y(0) {}
    constexpr Vector2(real_t p_x, real_t p_y) : x(p_x), y(p_y) {}
    Vector2(const Vector2i &p_vector);

    // The index is not checked: p_axis must be 0 or 1, which AXIS_X and AXIS_Y supply.
    real_t &operator[](int p_axis) { return coord[p_axis]; }
    const real_t &operator[](int p_axis) const { return coord[p_axis]; }

    real_t length() const { return Math::sqrt(x * x + y * y); }
    real_t length_squared() const { return x * x + y * y; }
    // Divides by the length, so (3, 4) has l = 25 and gives (0.6, 0.8). A zero vector comes back
    // as zero instead of dividing by zero.
    Vector2 normalized() const
    {
        const real_t l = length_squared();
        return l == 0 ? Vector2() : Vector2(x / Math::sqrt(l), y / Math::sqrt(l));
    }
    void normalize() { *this = normalized(); }
    // Compares the squared length with 1, which avoids a square root; the tolerance therefore
    // applies to the square, not to the length itself.
    bool is_normalized() const { return Math::is_equal_approx(length_squared(), real_t(1), real_t(UNIT_EPSILON)); }
    real_t dot(const Vector2 &p_other) const { return x * p_other.x + y * p_other.y; }
    // Signed scalar: (1, 0) with (0, 1) gives 1, swapping the operands gives -1, and parallel
    // vectors give 0.
    real_t cross(const Vector2 &p_other) const { return x * p_other.y - y * p_other.x; }
    real_t distance_to(const Vector2 &p_to) const { return (*this - p_to).length(); }
    Vector2 lerp(const Vector2 &p_to, real_t p_weight) const
    {
        return Vector2(Math::lerp(x, p_to.x, p_weight), Math::lerp(y, p_to.y, p_weight));
    }
    Vector2 abs() const { return Vector2(Math::abs(x), Math::abs(y)); }
    bool is_equal_approx(const Vector2 &p_other) const
    {
        return Math::is_equal_approx(x, p_other.x) && Math::is_equal_approx(y, p_other.y);
    }
    bool is_zero_approx() const { return Math::is_zero_approx(x) && Math::is_zero_approx(y); }

    Vector2 operator+(const Vector2 &p_v) const { return Vector2(x + p_v.x, y + p_v.y); }
    Vector2 operator-(const Vector2 &p_v) const { return Vector2(x - p_v.x, y - p_v.y); }
    Vector2 operator*(const Vector2 &p_v) const { return Vector2(x * p_v.x, y * p_v.y); }
    Vector2 operator/(const Vector2 &p_v) const { return Vector2(x / p_v.x, y / p_v.y); }
    Vector2 operator*(real_t p_s) const { return Vector2(x * p_s, y * p_s); }
    Vector2 operator/(real_t p_s) const { return Vector2(x / p_s, y / p_s); }
    Vector2 operator-() const { return Vector2(-x, -y); }
    Vector2 &operator+=(const Vector2 &p_v) { return *this = *this + p_v; }
    Vector2 &operator-=(const Vector2 &p_v) { return *this = *this - p_v; }
    // The scalar is taken by value, so v *= v.x scales both components by the old x: (2, 3)
    // becomes (4, 6).
    Vector2 &operator*=(real_t p_s) { return *this = *this * p_s; }
    Vector2 &operator/=(real_t p_s) { return *this = *this / p_s; }
    // Exact comparison; use is_equal_approx() for computed values that may differ by rounding.
    bool operator==(const Vector2 &p_v) const { return x == p_v.x && y == p_v.y; }
    bool operator!=(const Vector2 &p_v) const { return !(*this == p_v); }

    operator String() const;
};

inline Vector2 operator*(real_t p_s, const Vector2 &p_v) { return p_v * p_s; }
} // namespace godot
