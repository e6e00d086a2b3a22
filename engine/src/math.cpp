// Out-of-line parts of the vector, quaternion, colour and rectangle types.
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <cmath>
#include <cstdio>

namespace godot
{
namespace
{
// A real component in text: integral values keep ".0", as the engine prints them.
String real_text(double p_value)
{
    // NaN and infinity are handled first; their text has no "." or "e", so the check below would
    // turn "inf" into "inf.0".
    if (std::isnan(p_value)) {
        return "nan";
    }
    if (std::isinf(p_value)) {
        return p_value < 0 ? "-inf" : "inf";
    }
    char buffer[48];
    // Six significant digits: 2 prints as "2" and gains ".0", 0.1 stays "0.1", and 1000000 prints
    // as "1e+06", where the "e" keeps the suffix away.
    std::snprintf(buffer, sizeof(buffer), "%.6g", p_value);
    String text(buffer);
    if (text.find(".") < 0 && text.find("e") < 0) {
        text += ".0";
    }
    return text;
}

String joined(std::initializer_list<String> p_parts)
{
    String text = "(";
    bool first = true;
    for (const String &part : p_parts) {
        text += (first ? String("") : String(", ")) + part;
        first = false;
    }
    return text + ")";
}
} // namespace

// Makes the helper above reachable from math_transforms.cpp, which declares this function itself.
String _real_component_text(double p_value) { return real_text(p_value); }

Vector2::Vector2(const Vector2i &p_vector) : x(static_cast<real_t>(p_vector.x)), y(static_cast<real_t>(p_vector.y)) {}
// The cast cuts towards zero, so -1.7 becomes -1, not -2. Components must fit into 32 bits.
Vector2i::Vector2i(const Vector2 &p_vector) : x(static_cast<int32_t>(p_vector.x)), y(static_cast<int32_t>(p_vector.y)) {}
Vector3::Vector3(const Vector3i &p_vector)
    : x(static_cast<real_t>(p_vector.x)), y(static_cast<real_t>(p_vector.y)), z(static_cast<real_t>(p_vector.z))
{
}
Vector3i::Vector3i(const Vector3 &p_vector)
    : x(static_cast<int32_t>(p_vector.x)), y(static_cast<int32_t>(p_vector.y)), z(static_cast<int32_t>(p_vector.z))
{
}

Vector2::operator String() const { return joined({real_text(x), real_text(y)}); }
Vector2i::operator String() const { return joined({String::num_int64(x), String::num_int64(y)}); }
Vector3::operator String() const { return joined({real_text(x), real_text(y), real_text(z)}); }
Vector3i::operator String() const { return joined({String::num_int64(x), String::num_int64(y), String::num_int64(z)}); }
Vector4::operator String() const { return joined({real_text(x), real_text(y), real_text(z), real_text(w)}); }
Quaternion::operator String() const { return joined({real_text(x), real_text(y), real_text(z), real_text(w)}); }
Color::operator String() const { return joined({real_text(r), real_text(g), real_text(b), real_text(a)}); }
Rect2::operator String() const { return "[P: " + String(position) + ", S: " + String(size) + "]"; }

Quaternion::Quaternion(const Vector3 &p_axis, real_t p_angle)
{
    const real_t d = p_axis.length();
    // An axis without length has no direction; the result is all zeros, which is not the identity
    // rotation.
    if (d == 0) {
        x = y = z = w = 0;
        return;
    }
    // Dividing by the length lets the axis have any other length. The axis (0, 2, 0) with an angle
    // of pi gives s = 1 / 2, so y = 1 and w is about 0.
    const real_t s = std::sin(p_angle * 0.5f) / d;
    x = p_axis.x * s;
    y = p_axis.y * s;
    z = p_axis.z * s;
    w = std::cos(p_angle * 0.5f);
}

Quaternion Quaternion::inverse() const
{
    // Negating the vector part inverts a quaternion only at unit length, so other lengths are
    // reported and give a default quaternion.
    ERR_FAIL_COND_V_MSG(!is_normalized(), Quaternion(), "The quaternion " + String(*this) + " must be normalized.");
    return Quaternion(-x, -y, -z, w);
}

Quaternion Quaternion::slerp(const Quaternion &p_to, real_t p_weight) const
{
    ERR_FAIL_COND_V_MSG(!is_normalized(), Quaternion(), "The start quaternion " + String(*this) + " must be normalized.");
    ERR_FAIL_COND_V_MSG(!p_to.is_normalized(), Quaternion(), "The end quaternion " + String(p_to) + " must be normalized.");
    real_t cosom = dot(p_to);
    Quaternion to = p_to;
    // A quaternion and its negative are the same rotation. Flipping the end when the dot product
    // is negative makes the blend take the shorter way round.
    if (cosom < 0) {
        cosom = -cosom;
        to = -p_to;
    }
    real_t from_scale;
    real_t to_scale;
    // The weights follow the arc between the two. At right angles, with cosom 0 and a weight of
    // 0.5, both scales are sin(pi / 4) / 1, about 0.707, which keeps unit length.
    if (real_t(1) - cosom > CMP_EPSILON) {
        const real_t omega = std::acos(cosom);
        const real_t sinom = std::sin(omega);
        from_scale = std::sin((real_t(1) - p_weight) * omega) / sinom;
        to_scale = std::sin(p_weight * omega) / sinom;
    } else {
        // Nearly the same rotation: a straight blend is exact enough and avoids dividing by ~0.
        from_scale = real_t(1) - p_weight;
        to_scale = p_weight;
    }
    return Quaternion(from_scale * x + to_scale * to.x, from_scale * y + to_scale * to.y, from_scale * z + to_scale * to.z,
                      from_scale * w + to_scale * to.w);
}

// Rotates without building a matrix and needs a unit quaternion. For 90 degrees about z, u is (0,
// 0, 0.707) and w is 0.707. The vector (1, 0, 0) gives uv = (0, 0.707, 0), the bracket becomes
// (-0.5, 0.5, 0), and doubling it and adding the vector gives (0, 1, 0).
Vector3 Quaternion::xform(const Vector3 &p_v) const
{
    const Vector3 u(x, y, z);
    const Vector3 uv = u.cross(p_v);
    return p_v + ((uv * w) + u.cross(uv)) * real_t(2);
}
} // namespace godot
