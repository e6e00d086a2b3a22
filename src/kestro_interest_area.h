#pragma once

#include "src/kestro_interest_cells.h"

#include <godot_cpp/classes/gradient.hpp>
#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/node_path.hpp>

#include <cstdint>
#include <limits>
#include <unordered_map>

// Turns a target node's position, and for cones its facing, into area-of-interest cells with a
// send-rate value each. The singleton reads the cells of every registered area once per frame.
class KestroInterestArea : public godot::Node
{
    GDCLASS(KestroInterestArea, godot::Node)

public:
    enum Shape : int32_t {
        SHAPE_SQUARE = 0,
        SHAPE_CIRCLE = 1,
        SHAPE_CONE = 2,
    };
    enum Orientation : int32_t {
        ORIENTATION_2D = 0,
        ORIENTATION_3D_XZ = 1,
        ORIENTATION_3D_XY = 2,
    };
    enum DecayMode : int32_t {
        DECAY_FLAT = 0,
        DECAY_DOUBLING = 1,
        DECAY_LINEAR = 2,
    };
    enum DebugLabels : int32_t {
        LABEL_NONE = 0,
        LABEL_PRIORITY = 1,
        LABEL_CELL_AND_PRIORITY = 2,
    };

    using CellMap = std::unordered_map<uint64_t, uint8_t>;

    KestroInterestArea();
    ~KestroInterestArea() override;

    void set_shape(Shape p_shape);
    Shape get_shape() const { return shape; }
    void set_orientation(Orientation p_orientation);
    Orientation get_orientation() const { return orientation; }
    void set_grid_size(int32_t p_size);
    int32_t get_grid_size() const { return grid_size; }
    void set_radius(float p_radius);
    float get_radius() const { return radius; }
    void set_fov_angle(float p_angle);
    float get_fov_angle() const { return fov_angle; }
    void set_base_send_rate(int32_t p_rate);
    int32_t get_base_send_rate() const { return base_send_rate; }
    void set_decay_mode(DecayMode p_mode);
    DecayMode get_decay_mode() const { return decay_mode; }
    void set_target_path(const godot::NodePath &p_path);
    godot::NodePath get_target_path() const { return target_path; }
    void set_enabled(bool p_enabled);
    bool get_enabled() const { return enabled; }
    void set_debug_draw(bool p_enabled);
    bool get_debug_draw() const { return debug_draw; }
    void set_debug_labels(DebugLabels p_mode);
    DebugLabels get_debug_labels() const { return debug_labels; }
    void set_debug_gradient(const godot::Ref<godot::Gradient> &p_gradient);
    godot::Ref<godot::Gradient> get_debug_gradient() const { return debug_gradient; }

    // For the singleton: the cells of the last computation and the player they feed.
    const CellMap &get_cells() const { return _cells; }
    int32_t get_interest_player_id() const;

    // One physics frame's computation (also what NOTIFICATION_PHYSICS_PROCESS runs).
    void _compute_cells();
    uint64_t _get_debug_node_id() const { return _debug_node_id; }

protected:
    static void _bind_methods();
    void _notification(int p_what);
    void _validate_property(godot::PropertyInfo &p_property) const;

    // The cells of the last computation (protected so a test area can stand in for a computed one).
    CellMap _cells;

private:
    static constexpr int64_t NO_CELL = std::numeric_limits<int64_t>::max();

    void _force_refresh();
    void _free_debug_node();
    godot::Node *_ensure_debug_node();
    void _draw_debug();
    void _draw_debug_3d(godot::Node *p_node, double p_cell_size);
    void _draw_debug_2d(godot::Node *p_node, double p_cell_size);
    kestro_interest::Settings _settings() const;

    Shape shape = SHAPE_SQUARE;
    Orientation orientation = ORIENTATION_3D_XZ;
    int32_t grid_size = 5;
    float radius = 5.0f;
    float fov_angle = 90.0f;
    int32_t base_send_rate = 1;
    DecayMode decay_mode = DECAY_DOUBLING;
    godot::NodePath target_path = godot::NodePath("..");
    bool enabled = true;
    bool debug_draw = false;
    DebugLabels debug_labels = LABEL_NONE;
    godot::Ref<godot::Gradient> debug_gradient;

    int64_t _last_cell[2] = {NO_CELL, NO_CELL};
    uint64_t _debug_node_id = 0;
    // The cells stay as they are while the centre, the facing and the settings do: a resting
    // target costs one lookup of its position per frame.
    bool _cache_valid = false;
    kestro_interest::Placement _cached_placement;
    kestro_interest::Settings _cached_settings;
    double _cached_cell_size = 0.0;
};

VARIANT_ENUM_CAST(KestroInterestArea::Shape);
VARIANT_ENUM_CAST(KestroInterestArea::Orientation);
VARIANT_ENUM_CAST(KestroInterestArea::DecayMode);
VARIANT_ENUM_CAST(KestroInterestArea::DebugLabels);
