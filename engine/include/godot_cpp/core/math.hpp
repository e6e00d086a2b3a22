// Scalar helpers of the engine's math: the tolerances its approximate comparisons use.
#pragma once

#include <godot_cpp/core/defs.hpp>

#include <cmath>

#define Math_PI 3.1415926535897932384626433833
#define Math_TAU 6.2831853071795864769252867666
#define CMP_EPSILON 0.00001f
#define CMP_EPSILON2 (CMP_EPSILON * CMP_EPSILON)
#define UNIT_EPSILON 0.001

namespace godot
{
namespace Math
{
inline float abs(float p_value) { return std::fabs(p_value); }
inline double abs(double p_value) { return std::fabs(p_value); }
inline float sqrt(float p_value) { return std::sqrt(p_value); }
inline double sqrt(double p_value) { return std::sqrt(p_value); }
inline float lerp(float p_from, float p_to, float p_weight) { return p_from + (p_to - p_from) * p_weight; }
inline double lerp(double p_from, double p_to, double p_weight) { return p_from + (p_to - p_from) * p_weight; }

// Relative tolerance, never below CMP_EPSILON; equal infinities compare equal.
inline bool is_equal_approx(float p_a, float p_b)
{
    // Needed for infinities: inf - inf is NaN, and NaN is below no tolerance, so without this two
    // equal infinities would compare unequal.
    if (p_a == p_b) {
        return true;
    }
    // The tolerance scales with p_a alone, so right at the limit swapping the arguments can change
    // the answer. For p_a = 1000 it is about 0.01, so 1000.005 is equal and 1000.02 is not.
    float tolerance = CMP_EPSILON * std::fabs(p_a);
    // Near zero the scaled tolerance would shrink to nothing; with this floor, 0 and 0.000005 are
    // still equal.
    if (tolerance < CMP_EPSILON) {
        tolerance = CMP_EPSILON;
    }
    return std::fabs(p_a - p_b) < tolerance;
}
inline bool is_equal_approx(double p_a, double p_b)
{
    if (p_a == p_b) {
        return true;
    }
    double tolerance = static_cast<double>(CMP_EPSILON) * std::fabs(p_a);
    if (tolerance < static_cast<double>(CMP_EPSILON)) {
        tolerance = static_cast<double>(CMP_EPSILON);
    }
    return std::fabs(p_a - p_b) < tolerance;
}
inline bool is_equal_approx(float p_a, float p_b, float p_tolerance)
{
    // Here the caller's tolerance is absolute and the comparison strict; the equality test first
    // keeps identical values equal even with a tolerance of 0.
    return p_a == p_b || std::fabs(p_a - p_b) < p_tolerance;
}
inline bool is_equal_approx(double p_a, double p_b, double p_tolerance)
{
    return p_a == p_b || std::fabs(p_a - p_b) < p_tolerance;
}
inline bool is_zero_approx(float p_value) { return std::fabs(p_value) < CMP_EPSILON; }
inline bool is_zero_approx(double p_value) { return std::fabs(p_value) < static_cast<double>(CMP_EPSILON); }
} // namespace Math
} // namespace godot
