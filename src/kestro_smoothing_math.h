#pragma once

// The arithmetic the smoothing shares, in the precision every peer uses.

#include <godot_cpp/variant/variant.hpp>

#include <cmath>

namespace KestroSmoothingMath
{
constexpr float TAU = 6.2831855f;
constexpr float PI = 3.1415927f;

// 1 - e^(-delta / tau): the exponential in double, the factor in float; tau <= 0 gives 1.
inline float alpha(double p_tau, double p_delta)
{
    if (!(p_tau > 0.0)) {
        return 1.0f;
    }
    return 1.0f - static_cast<float>(std::exp(-p_delta / p_tau));
}

inline float smooth(float p_current, float p_target, float p_alpha)
{
    return std::fma(p_alpha, p_target - p_current, p_current);
}

// The shortest signed difference from current to target, angles wrapping at TAU.
inline float angle_difference(float p_current, float p_target)
{
    const float d = std::fmod(p_target - p_current, TAU);
    return std::fmod(2.0f * d, TAU) - d;
}

// An angle difference wrapped into -pi..pi; non-finite input gives 0.
inline double wrap_angle(double p_angle)
{
    if (!std::isfinite(p_angle)) {
        return 0.0;
    }
    // fmod first: adding and subtracting 2 pi alone would loop for ever on a huge difference.
    constexpr double pi = 3.14159265358979323846;
    double wrapped = std::fmod(p_angle, 2.0 * pi);
    while (wrapped > pi) {
        wrapped -= 2.0 * pi;
    }
    while (wrapped < -pi) {
        wrapped += 2.0 * pi;
    }
    return wrapped;
}

// True when every float a value carries is finite (values without floats always are).
bool is_finite(const godot::Variant &p_value);
} // namespace KestroSmoothingMath
