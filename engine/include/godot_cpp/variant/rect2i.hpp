// An integer rectangle: position and size.
#pragma once

#include <godot_cpp/variant/vector2i.hpp>

namespace godot
{
class String;

struct Rect2i {
    Vector2i position;
    Vector2i size;

    constexpr Rect2i() = default;
    // The last two values are a size, not a corner: (2, 3, 4, 5) runs from (2, 3) to (6, 8).
    constexpr Rect2i(int32_t p_x, int32_t p_y, int32_t p_width, int32_t p_height)
        : position(p_x, p_y), size(p_width, p_height)
    {
    }
    constexpr Rect2i(const Vector2i &p_position, const Vector2i &p_size) : position(p_position), size(p_size) {}
    // Compares position and size as stored, so equal areas at different positions are unequal.
    bool operator==(const Rect2i &p_r) const { return position == p_r.position && size == p_r.size; }
    bool operator!=(const Rect2i &p_r) const { return !(*this == p_r); }
    operator String() const;
};
} // namespace godot
