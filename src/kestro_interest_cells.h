#pragma once

#include <cstdint>
#include <unordered_map>

// The cell arithmetic of interest areas, apart from the node: cell coordinates of plane
// positions, cell keys, send-rate values and the cells of each shape. Positions can come from
// other players' state, so every conversion is checked before it reaches an integer.
namespace kestro_interest
{
// How far a shape reaches from its centre, in cells: it bounds the visits per physics frame.
constexpr int32_t MAX_REACH = 64;
constexpr int32_t MAX_GRID_SIZE = 2 * MAX_REACH + 1;
constexpr float MAX_RADIUS = static_cast<float>(MAX_REACH);

enum : int32_t { SHAPE_SQUARE = 0, SHAPE_CIRCLE = 1, SHAPE_CONE = 2 };
enum : int32_t { DECAY_FLAT = 0, DECAY_DOUBLING = 1, DECAY_LINEAR = 2 };

struct Settings {
    int32_t shape = SHAPE_SQUARE;
    int32_t grid_size = 5;
    float radius = 5.0f;
    float fov_angle = 90.0f;
    int32_t base_send_rate = 1;
    int32_t decay_mode = DECAY_DOUBLING;

    bool operator==(const Settings &) const = default;
};

// Where a shape stands: its centre cell and, for cones, the forward direction on the plane.
struct Placement {
    int64_t cx = 0;
    int64_t cy = 0;
    bool has_forward = false;
    float f1 = 0.0f;
    float f2 = 0.0f;

    bool operator==(const Placement &) const = default;
};

// floor(p / cell) in double precision as a signed 64-bit coordinate. False for a cell size of 0
// or less, and for non-finite quotients or ones outside the 64-bit range.
bool cell_coordinate(double p_position, double p_cell_size, int64_t &r_cell);
// High 32 bits the first coordinate, low 32 bits the second, each as two's complement.
uint64_t cell_key(int64_t p_a, int64_t p_b);
void decode_key(uint64_t p_key, int32_t &r_a, int32_t &r_b);
// The value of a cell in ring k, saturated into 0 to 255.
uint8_t send_rate(int32_t p_base, int32_t p_decay_mode, int64_t p_ring);
// The plane direction (x, y) divided by its single-precision length; false when that length is
// below 1e-6 or not finite.
bool forward_of(float p_x, float p_y, float &r_f1, float &r_f2);
// Empties r_cells and enters the shape's cells around the placement. Settings out of their
// ranges (a grid or radius beyond MAX_REACH, non-finite values, an unknown shape) give no cells.
void build_cells(const Settings &p_settings, const Placement &p_placement, std::unordered_map<uint64_t, uint8_t> &r_cells);
} // namespace kestro_interest
