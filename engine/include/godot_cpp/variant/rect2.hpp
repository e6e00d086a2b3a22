// An axis-aligned rectangle: position and size.
#pragma once

#include <godot_cpp/variant/vector2.hpp>

namespace godot
{
class String;

struct Rect2 {
    Vector2 position;
    Vector2 size;

    constexpr Rect2() = default;
    constexpr Rect2(real_t p_x, real_t p_y, real_t p_width, real_t p_height)
        : position(p_x, p_y), size(p_width, p_height)
    {
    }
    constexpr Rect2(const Vector2 &p_position, const Vector2 &p_size) : position(p_position), size(p_size) {}

    const Vector2 &get_position() const { return position; }
    void set_position(const Vector2 &p_position) { position = p_position; }
    const Vector2 &get_size() const { return size; }
    void set_size(const Vector2 &p_size) { size = p_size; }
    // The corner opposite position. It is computed from the two fields, so moving the rectangle
    // moves it as well.
    Vector2 get_end() const { return position + size; }
    // Signed: one negative side makes the area negative, while two give a positive one.
    real_t get_area() const { return size.x * size.y; }
    // The left and top edges belong to the rectangle, the right and bottom ones do not, so
    // adjoining rectangles share no point. Rect2(0, 0, 10, 10) has (0, 0) but not (10, 5). A zero
    // or negative side leaves no point inside.
    bool has_point(const Vector2 &p_point) const
    {
        return p_point.x >= position.x && p_point.y >= position.y && p_point.x < position.x + size.x &&
               p_point.y < position.y + size.y;
    }
    bool is_equal_approx(const Rect2 &p_r) const
    {
        return position.is_equal_approx(p_r.position) && size.is_equal_approx(p_r.size);
    }
    bool operator==(const Rect2 &p_r) const { return position == p_r.position && size == p_r.size; }
    bool operator!=(const Rect2 &p_r) const { return !(*this == p_r); }

    operator String() const;
};
} // namespace godot
