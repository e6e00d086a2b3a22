// A 3D affine transform: basis and origin.
#pragma once

#include <godot_cpp/variant/basis.hpp>

namespace godot
{
class String;

struct Transform3D {
    Basis basis;
    Vector3 origin;

    Transform3D() = default;
    Transform3D(const Basis &p_basis, const Vector3 &p_origin) : basis(p_basis), origin(p_origin) {}
    // The basis acts first and the origin is added last, so the offset is neither rotated nor
    // scaled. With an identity basis and origin (0, 2, 0), (1, 0, 0) becomes (1, 2, 0).
    Vector3 xform(const Vector3 &p_v) const { return basis.xform(p_v) + origin; }
    Transform3D affine_inverse() const;
    Transform3D operator*(const Transform3D &p_t) const;
    bool operator==(const Transform3D &p_t) const { return basis == p_t.basis && origin == p_t.origin; }
    bool operator!=(const Transform3D &p_t) const { return !(*this == p_t); }
    operator String() const;
};
} // namespace godot
