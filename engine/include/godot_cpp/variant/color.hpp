// A colour as four single-precision channels (alpha defaults to 1).
#pragma once

#include <godot_cpp/core/math.hpp>

namespace godot
{
class String;

struct Color {
    // The named channels and components share the same storage, so the order r, g, b, a is also
    // the index order: components[3] is the alpha.
    union {
        struct {
            float r;
            float g;
            float b;
            float a;
        };
        float components[4];
    };

    constexpr Color() : r(0), g(0), b(0), a(1) {}
    constexpr Color(float p_r, float p_g, float p_b, float p_a = 1.0f) : r(p_r), g(p_g), b(p_b), a(p_a) {}

    // p_index must be 0 to 3; it is not checked.
    float &operator[](int p_index) { return components[p_index]; }
    const float &operator[](int p_index) const { return components[p_index]; }

    // Blends all four channels, alpha included. The weight is not clamped: from 0.2 to 0.6, a
    // weight of 1.5 gives 0.8.
    Color lerp(const Color &p_to, float p_weight) const
    {
        return Color(Math::lerp(r, p_to.r, p_weight), Math::lerp(g, p_to.g, p_weight), Math::lerp(b, p_to.b, p_weight),
                     Math::lerp(a, p_to.a, p_weight));
    }
    // Each channel has to pass on its own; 0.5 and 0.500001 match here but differ under ==.
    bool is_equal_approx(const Color &p_c) const
    {
        return Math::is_equal_approx(r, p_c.r) && Math::is_equal_approx(g, p_c.g) && Math::is_equal_approx(b, p_c.b) &&
               Math::is_equal_approx(a, p_c.a);
    }
    bool operator==(const Color &p_c) const { return r == p_c.r && g == p_c.g && b == p_c.b && a == p_c.a; }
    bool operator!=(const Color &p_c) const { return !(*this == p_c); }

    operator String() const;
    // Lower-case hex "rrggbb", with "aa" after it when p_with_alpha.
    String to_html(bool p_with_alpha = true) const;
};
} // namespace godot
