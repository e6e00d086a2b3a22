/*
 * Tests a Variant for NaN and infinity by switching on its type and checking the components one by
 * one. Vectors, matrix rows and columns all come down to the scalar overload.
 */
#include "src/kestro_smoothing_math.h"

#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/transform2d.hpp>
#include <godot_cpp/variant/transform3d.hpp>

using namespace godot;

namespace
{
bool finite(float p_value) { return std::isfinite(p_value); }
bool finite(const Vector2 &p_v) { return finite(p_v.x) && finite(p_v.y); }
bool finite(const Vector3 &p_v) { return finite(p_v.x) && finite(p_v.y) && finite(p_v.z); }
} // namespace

bool KestroSmoothingMath::is_finite(const Variant &p_value)
{
    switch (p_value.get_type()) {
    case Variant::FLOAT:
        // A FLOAT variant holds a double and is tested as one. Narrowed to float first, a finite
        // 1e300 would become infinity and be refused.
        return std::isfinite(double(p_value));
    case Variant::VECTOR2:
        return finite(Vector2(p_value));
    case Variant::VECTOR3:
        return finite(Vector3(p_value));
    case Variant::VECTOR4: {
        const Vector4 v = p_value;
        return finite(v.x) && finite(v.y) && finite(v.z) && finite(v.w);
    }
    case Variant::QUATERNION: {
        const Quaternion q = p_value;
        return finite(q.x) && finite(q.y) && finite(q.z) && finite(q.w);
    }
    case Variant::COLOR: {
        const Color c = p_value;
        return finite(c.r) && finite(c.g) && finite(c.b) && finite(c.a);
    }
    case Variant::TRANSFORM2D: {
        const Transform2D t = p_value;
        // The third column is the origin, so all six floats are covered.
        return finite(t.columns[0]) && finite(t.columns[1]) && finite(t.columns[2]);
    }
    case Variant::BASIS: {
        const Basis b = p_value;
        return finite(b.rows[0]) && finite(b.rows[1]) && finite(b.rows[2]);
    }
    case Variant::TRANSFORM3D: {
        const Transform3D t = p_value;
        // Three rows of three and the origin make twelve floats; a single bad one fails the whole
        // transform.
        return finite(t.basis.rows[0]) && finite(t.basis.rows[1]) && finite(t.basis.rows[2]) && finite(t.origin);
    }
    default:
        return true;
    }
}
