// An axis-aligned box: position and size.
#pragma once

#include <godot_cpp/variant/vector3.hpp>

namespace godot
{
class String;

struct AABB {
    Vector3 position;
    Vector3 size;

    constexpr AABB() = default;
    // The size is stored as given, negative parts included.
    constexpr AABB(const Vector3 &p_position, const Vector3 &p_size) : position(p_position), size(p_size) {}
    // Compares the stored fields, not the space covered: (0, 0, 0) sized 1 and (1, 1, 1) sized -1
    // differ.
    bool operator==(const AABB &p_b) const { return position == p_b.position && size == p_b.size; }
    bool operator!=(const AABB &p_b) const { return !(*this == p_b); }
    operator String() const;
};
} // namespace godot
