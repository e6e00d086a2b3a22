// Four 32-bit integer components.
#pragma once

#include <godot_cpp/core/defs.hpp>

namespace godot
{
class String;

struct Vector4i {
    // As the fields overlay coord in declaration order, coord[0] is x and coord[3] is w.
    union {
        struct {
            int32_t x;
            int32_t y;
            int32_t z;
            int32_t w;
        };
        int32_t coord[4];
    };

    constexpr Vector4i() : x(0), y(0), z(0), w(0) {}
    constexpr Vector4i(int32_t p_x, int32_t p_y, int32_t p_z, int32_t p_w) : x(p_x), y(p_y), z(p_z), w(p_w) {}
    // Returns a reference into the vector itself, so assigning through it changes the component;
    // p_axis must be 0 to 3.
    int32_t &operator[](int p_axis) { return coord[p_axis]; }
    const int32_t &operator[](int p_axis) const { return coord[p_axis]; }
    bool operator==(const Vector4i &p_v) const { return x == p_v.x && y == p_v.y && z == p_v.z && w == p_v.w; }
    bool operator!=(const Vector4i &p_v) const { return !(*this == p_v); }
    operator String() const;
};
} // namespace godot
