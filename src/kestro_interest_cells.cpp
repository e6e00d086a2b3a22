/*
 * Turns plane positions into integer cells and fills a map from packed cell keys to send-rate
 * values for a square, a circle or a cone. cell_coordinate and forward_of yield the kinds of
 * values a Placement holds. build_cells picks a builder by shape; the builder walks the offsets
 * around the centre, works out the ring of each and stores that ring's send_rate through put.
 * Nothing is kept between calls, and the map belongs to the caller.
 */
#include "src/kestro_interest_cells.h"

#include <algorithm>
#include <cmath>

namespace kestro_interest
{
bool cell_coordinate(double p_position, double p_cell_size, int64_t &r_cell)
{
    // Written as a negation so that a NaN cell size is refused as well.
    if (!(p_cell_size > 0.0)) {
        return false;
    }
    const double cell = std::floor(p_position / p_cell_size);
    // 2^63 is exact as a double; anything at or beyond it has no 64-bit value.
    constexpr double limit = 9223372036854775808.0;
    // The range is lopsided: -2^63 fits an int64_t, 2^63 does not. Casting a double outside it is
    // undefined, so the test comes first, and r_cell stays untouched on failure.
    if (!std::isfinite(cell) || cell < -limit || cell >= limit) {
        return false;
    }
    r_cell = static_cast<int64_t>(cell);
    return true;
}

uint64_t cell_key(int64_t p_a, int64_t p_b)
{
    // The inner uint32_t cast strips the sign extension, which would otherwise overwrite the high
    // half: (1, -1) gives 0x00000001FFFFFFFF. Coordinates 2^32 apart share a key.
    return (static_cast<uint64_t>(static_cast<uint32_t>(p_a)) << 32) | static_cast<uint32_t>(p_b);
}

void decode_key(uint64_t p_key, int32_t &r_a, int32_t &r_b)
{
    r_a = static_cast<int32_t>(static_cast<uint32_t>(p_key >> 32));
    r_b = static_cast<int32_t>(static_cast<uint32_t>(p_key));
}

uint8_t send_rate(int32_t p_base, int32_t p_decay_mode, int64_t p_ring)
{
    const int64_t base = std::clamp<int64_t>(p_base, 0, 255);
    // A base of 0 stays 0 in every ring; without this exit the linear branch would turn it into
    // 255 from ring 255 on.
    if (p_ring <= 0 || base == 0) {
        return static_cast<uint8_t>(base);
    }
    int64_t value = base;
    if (p_decay_mode == DECAY_DOUBLING) {
        // Doubled step by step: a shift by a large ring would be undefined.
        for (int64_t i = 0; i < p_ring && value <= 255; ++i) {
            value *= 2;
        }
    } else if (p_decay_mode == DECAY_LINEAR) {
        // From ring 255 on, a base of at least 1 exceeds 255 anyway, so 256 stands in and the
        // product cannot overflow. Below that, base 3 in ring 2 gives 3 * 3 = 9.
        value = p_ring >= 255 ? 256 : base * (p_ring + 1);
    }
    return static_cast<uint8_t>(std::min<int64_t>(value, 255));
}

bool forward_of(float p_x, float p_y, float &r_f1, float &r_f2)
{
    const float length = std::sqrt(p_x * p_x + p_y * p_y);
    if (!std::isfinite(length) || static_cast<double>(length) < 1e-6) {
        return false;
    }
    r_f1 = p_x / length;
    r_f2 = p_y / length;
    return true;
}

namespace
{
void put(std::unordered_map<uint64_t, uint8_t> &r_cells, const Placement &p_at, int32_t p_dx, int32_t p_dy, uint8_t p_value)
{
    // Unsigned sums: a centre near the 64-bit limit wraps instead of overflowing; the key keeps
    // the low 32 bits in any case.
    const auto a = static_cast<int64_t>(static_cast<uint64_t>(p_at.cx) + static_cast<uint64_t>(static_cast<int64_t>(p_dx)));
    const auto b = static_cast<int64_t>(static_cast<uint64_t>(p_at.cy) + static_cast<uint64_t>(static_cast<int64_t>(p_dy)));
    r_cells[cell_key(a, b)] = p_value;
}

void build_square(const Settings &p_settings, const Placement &p_at, std::unordered_map<uint64_t, uint8_t> &r_cells)
{
    if (p_settings.grid_size < 1 || p_settings.grid_size > MAX_GRID_SIZE) {
        return;
    }
    const int32_t h = p_settings.grid_size / 2;
    for (int32_t dx = -h; dx <= h; ++dx) {
        for (int32_t dy = -h; dy <= h; ++dy) {
            const int32_t m = std::max(std::abs(dx), std::abs(dy));
            // The centre and its eight neighbours are ring 0; the offset (3, 1) has m = 3 and lies
            // in ring 2.
            const int32_t k = m <= 1 ? 0 : m - 1;
            put(r_cells, p_at, dx, dy, send_rate(p_settings.base_send_rate, p_settings.decay_mode, k));
        }
    }
}

void build_round(const Settings &p_settings, const Placement &p_at, bool p_cone, std::unordered_map<uint64_t, uint8_t> &r_cells)
{
    const float radius = p_settings.radius;
    if (!(radius >= 0.0f && radius <= MAX_RADIUS)) {
        return; // also NaN
    }
    const auto n = static_cast<int32_t>(std::ceil(radius));
    const float radius2 = radius * radius;
    // A cone without a forward direction covers the full circle.
    bool use_cone = p_cone && p_at.has_forward;
    float c = -1.0f;
    if (use_cone) {
        if (!std::isfinite(p_settings.fov_angle)) {
            return;
        }
        c = std::cos(p_settings.fov_angle * 0.5f * 3.1415927f / 180.0f);
    }
    for (int32_t dx = -n; dx <= n; ++dx) {
        for (int32_t dy = -n; dy <= n; ++dy) {
            const int32_t squared = dx * dx + dy * dy;
            if (static_cast<float>(squared) > radius2) {
                continue;
            }
            const float d = std::sqrt(static_cast<float>(squared));
            // Cells up to 1.5 away stay whatever their direction. Testing d first also keeps the
            // centre, where d is 0, out of the division.
            if (use_cone && d > 1.5f && (dx / d) * p_at.f1 + (dy / d) * p_at.f2 < c) {
                continue;
            }
            // A distance of 2 gives ring 1; the offset (2, 1), about 2.24 away, rounds up to ring
            // 2.
            const int64_t k = d <= 1.5f ? 0 : static_cast<int64_t>(std::ceil(d - 1.0f));
            put(r_cells, p_at, dx, dy, send_rate(p_settings.base_send_rate, p_settings.decay_mode, k));
        }
    }
}
} // namespace

void build_cells(const Settings &p_settings, const Placement &p_placement, std::unordered_map<uint64_t, uint8_t> &r_cells)
{
    r_cells.clear();
    switch (p_settings.shape) {
        case SHAPE_SQUARE:
            build_square(p_settings, p_placement, r_cells);
            break;
        case SHAPE_CIRCLE:
            build_round(p_settings, p_placement, false, r_cells);
            break;
        case SHAPE_CONE:
            build_round(p_settings, p_placement, true, r_cells);
            break;
        default:
            break; // an unknown shape covers nothing
    }
}
} // namespace kestro_interest
