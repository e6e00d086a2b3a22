// A plane: unit normal and distance from the origin.
#pragma once

#include <godot_cpp/variant/vector3.hpp>

namespace godot
{
class String;

struct Plane {
    Vector3 normal;
    real_t d = 0;

    constexpr Plane() = default;
    // (0, 1, 0, 5) is the plane y = 5. The normal is stored as given, so the caller must pass one
    // of unit length.
    constexpr Plane(real_t p_a, real_t p_b, real_t p_c, real_t p_d) : normal(p_a, p_b, p_c), d(p_d) {}
    constexpr Plane(const Vector3 &p_normal, real_t p_d) : normal(p_normal), d(p_d) {}
    // Flipping the signs of both normal and d describes the same surface but compares unequal.
    bool operator==(const Plane &p_p) const { return normal == p_p.normal && d == p_p.d; }
    bool operator!=(const Plane &p_p) const { return !(*this == p_p); }
    operator String() const;
};
} // namespace godot
