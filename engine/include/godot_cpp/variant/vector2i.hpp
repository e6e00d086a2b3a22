// Two 32-bit integer components.
#pragma once

#include <godot_cpp/core/defs.hpp>

namespace godot
{
class String;
struct Vector2;

// Integer counterpart of Vector2 with exact comparison and no length or normalizing methods.
// Arithmetic stays in int32_t, so results must fit that range.
struct Vector2i {
    enum Axis { AXIS_X, AXIS_Y };

    // Overlapping names for two integers: y, height and coord[1] are the same storage.
    union {
        struct {
            int32_t x;
            int32_t y;
        };
        struct {
            int32_t width;
            int32_t height;
        };
        int32_t coord[2];
    };

    constexpr Vector2i() : x(0), y(0) {}
    constexpr Vector2i(int32_t p_x, int32_t p_y) : x(p_x), y(p_y) {}
    // Components are truncated towards zero, as the engine converts.
    Vector2i(const Vector2 &p_vector);

    int32_t &operator[](int p_axis) { return coord[p_axis]; }
    const int32_t &operator[](int p_axis) const { return coord[p_axis]; }

    Vector2i operator+(const Vector2i &p_v) const { return Vector2i(x + p_v.x, y + p_v.y); }
    Vector2i operator-(const Vector2i &p_v) const { return Vector2i(x - p_v.x, y - p_v.y); }
    // The product is not widened: 65536 * 32768 is 2^31, one more than int32_t can hold.
    Vector2i operator*(int32_t p_s) const { return Vector2i(x * p_s, y * p_s); }
    // The lowest int32_t value has no positive counterpart, so neither component may hold it here.
    Vector2i operator-() const { return Vector2i(-x, -y); }
    bool operator==(const Vector2i &p_v) const { return x == p_v.x && y == p_v.y; }
    bool operator!=(const Vector2i &p_v) const { return !(*this == p_v); }

    operator String() const;
};
} // namespace godot
