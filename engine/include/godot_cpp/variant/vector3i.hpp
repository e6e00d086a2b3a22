// Three 32-bit integer components.
#pragma once

#include <godot_cpp/core/defs.hpp>

namespace godot
{
// Declarations are enough here, since the conversions that use these two types are only declared
// in the struct.
class String;
struct Vector3;

struct Vector3i {
    enum Axis { AXIS_X, AXIS_Y, AXIS_Z };

    // The named fields and the array share the same twelve bytes, so the order of x, y, z must
    // match the indices: writing coord[1] changes y.
    union {
        struct {
            int32_t x;
            int32_t y;
            int32_t z;
        };
        int32_t coord[3];
    };

    constexpr Vector3i() : x(0), y(0), z(0) {}
    constexpr Vector3i(int32_t p_x, int32_t p_y, int32_t p_z) : x(p_x), y(p_y), z(p_z) {}
    // Components are truncated towards zero, as the engine converts.
    Vector3i(const Vector3 &p_vector);

    // There is no range test, so p_axis must be 0 to 2.
    int32_t &operator[](int p_axis) { return coord[p_axis]; }
    const int32_t &operator[](int p_axis) const { return coord[p_axis]; }

    Vector3i operator+(const Vector3i &p_v) const { return Vector3i(x + p_v.x, y + p_v.y, z + p_v.z); }
    Vector3i operator-(const Vector3i &p_v) const { return Vector3i(x - p_v.x, y - p_v.y, z - p_v.z); }
    // Products are computed in 32 bits and not widened, so each must fit int32_t.
    Vector3i operator*(int32_t p_s) const { return Vector3i(x * p_s, y * p_s, z * p_s); }
    Vector3i operator-() const { return Vector3i(-x, -y, -z); }
    bool operator==(const Vector3i &p_v) const { return x == p_v.x && y == p_v.y && z == p_v.z; }
    bool operator!=(const Vector3i &p_v) const { return !(*this == p_v); }

    operator String() const;
};
} // namespace godot
