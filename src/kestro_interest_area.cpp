/*
 * Turns area settings and a target node's placement into a map from grid cells to send-rate
 * values, recomputed in the physics step and read by the Kestro singleton, with which the node
 * registers while it is in the tree. Setters bring their input into range and then reset the
 * remembered centre cell, which makes the next computation redraw the debug view. The computation
 * itself compares placement, settings and cell size with those of the last build and rebuilds the
 * map only on a difference. Whenever no placement can be found, the map is emptied, so the
 * singleton does not go on reading old cells.
 */
#include "src/kestro_interest_area.h"

#include "src/kestro.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_server_replicator.h"

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/core/error_macros.hpp>

#include <algorithm>
#include <cmath>

using namespace godot;

KestroInterestArea::KestroInterestArea() = default;

KestroInterestArea::~KestroInterestArea() = default;

void KestroInterestArea::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("set_shape", "shape"), &KestroInterestArea::set_shape);
    ClassDB::bind_method(D_METHOD("get_shape"), &KestroInterestArea::get_shape);
    ClassDB::bind_method(D_METHOD("set_orientation", "orientation"), &KestroInterestArea::set_orientation);
    ClassDB::bind_method(D_METHOD("get_orientation"), &KestroInterestArea::get_orientation);
    ClassDB::bind_method(D_METHOD("set_grid_size", "size"), &KestroInterestArea::set_grid_size);
    ClassDB::bind_method(D_METHOD("get_grid_size"), &KestroInterestArea::get_grid_size);
    ClassDB::bind_method(D_METHOD("set_radius", "radius"), &KestroInterestArea::set_radius);
    ClassDB::bind_method(D_METHOD("get_radius"), &KestroInterestArea::get_radius);
    ClassDB::bind_method(D_METHOD("set_fov_angle", "angle"), &KestroInterestArea::set_fov_angle);
    ClassDB::bind_method(D_METHOD("get_fov_angle"), &KestroInterestArea::get_fov_angle);
    ClassDB::bind_method(D_METHOD("set_base_send_rate", "rate"), &KestroInterestArea::set_base_send_rate);
    ClassDB::bind_method(D_METHOD("get_base_send_rate"), &KestroInterestArea::get_base_send_rate);
    ClassDB::bind_method(D_METHOD("set_decay_mode", "mode"), &KestroInterestArea::set_decay_mode);
    ClassDB::bind_method(D_METHOD("get_decay_mode"), &KestroInterestArea::get_decay_mode);
    ClassDB::bind_method(D_METHOD("set_target_path", "path"), &KestroInterestArea::set_target_path);
    ClassDB::bind_method(D_METHOD("get_target_path"), &KestroInterestArea::get_target_path);
    ClassDB::bind_method(D_METHOD("set_enabled", "enabled"), &KestroInterestArea::set_enabled);
    ClassDB::bind_method(D_METHOD("get_enabled"), &KestroInterestArea::get_enabled);
    ClassDB::bind_method(D_METHOD("set_debug_draw", "enabled"), &KestroInterestArea::set_debug_draw);
    ClassDB::bind_method(D_METHOD("get_debug_draw"), &KestroInterestArea::get_debug_draw);
    ClassDB::bind_method(D_METHOD("set_debug_labels", "mode"), &KestroInterestArea::set_debug_labels);
    ClassDB::bind_method(D_METHOD("get_debug_labels"), &KestroInterestArea::get_debug_labels);
    ClassDB::bind_method(D_METHOD("set_debug_gradient", "gradient"), &KestroInterestArea::set_debug_gradient);
    ClassDB::bind_method(D_METHOD("get_debug_gradient"), &KestroInterestArea::get_debug_gradient);

    // The names in an enum hint stand for the values 0, 1, 2 in order, so this list and those
    // below must keep the order of their enums in the header.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "shape", PROPERTY_HINT_ENUM, "Square,Circle,Cone"), "set_shape", "get_shape");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "orientation", PROPERTY_HINT_ENUM, "2D,3D XZ,3D XY"), "set_orientation",
                 "get_orientation");
    // Starting at 1 with a step of 2, the inspector offers odd sizes only, which matches the
    // rounding in set_grid_size.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "grid_size", PROPERTY_HINT_RANGE, "1,21,2"), "set_grid_size", "get_grid_size");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "radius", PROPERTY_HINT_RANGE, "0.5,50.0,0.5,or_greater"), "set_radius",
                 "get_radius");
    ADD_PROPERTY(PropertyInfo(Variant::FLOAT, "fov_angle", PROPERTY_HINT_RANGE, "10.0,360.0,1.0"), "set_fov_angle",
                 "get_fov_angle");
    // The slider ends at 16, but the setter accepts up to 255 from scripts.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "base_send_rate", PROPERTY_HINT_RANGE, "0,16,1"), "set_base_send_rate",
                 "get_base_send_rate");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "decay_mode", PROPERTY_HINT_ENUM, "Flat,Doubling,Linear"), "set_decay_mode",
                 "get_decay_mode");
    ADD_PROPERTY(PropertyInfo(Variant::NODE_PATH, "target_path"), "set_target_path", "get_target_path");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "enabled"), "set_enabled", "get_enabled");
    // The inspector collects the properties that begin with this prefix under the group, so a new
    // debug property needs the prefix too.
    ADD_GROUP("Debug", "debug_");
    ADD_PROPERTY(PropertyInfo(Variant::BOOL, "debug_draw"), "set_debug_draw", "get_debug_draw");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "debug_labels", PROPERTY_HINT_ENUM, "None,Priority,Cell ID + Priority"),
                 "set_debug_labels", "get_debug_labels");
    ADD_PROPERTY(PropertyInfo(Variant::OBJECT, "debug_gradient", PROPERTY_HINT_RESOURCE_TYPE, "Gradient"), "set_debug_gradient",
                 "get_debug_gradient");

    BIND_ENUM_CONSTANT(SHAPE_SQUARE);
    BIND_ENUM_CONSTANT(SHAPE_CIRCLE);
    BIND_ENUM_CONSTANT(SHAPE_CONE);
    BIND_ENUM_CONSTANT(ORIENTATION_2D);
    BIND_ENUM_CONSTANT(ORIENTATION_3D_XZ);
    BIND_ENUM_CONSTANT(ORIENTATION_3D_XY);
    BIND_ENUM_CONSTANT(DECAY_FLAT);
    BIND_ENUM_CONSTANT(DECAY_DOUBLING);
    BIND_ENUM_CONSTANT(DECAY_LINEAR);
    BIND_ENUM_CONSTANT(LABEL_NONE);
    BIND_ENUM_CONSTANT(LABEL_PRIORITY);
    BIND_ENUM_CONSTANT(LABEL_CELL_AND_PRIORITY);
}

// ---- settings ----

void KestroInterestArea::_force_refresh()
{
    _last_cell[0] = NO_CELL;
    _last_cell[1] = NO_CELL;
}

// The property list is announced as changed because _validate_property shows or hides the size,
// radius and angle according to the shape.
void KestroInterestArea::set_shape(Shape p_shape)
{
    shape = p_shape;
    _force_refresh();
    notify_property_list_changed();
}

void KestroInterestArea::set_orientation(Orientation p_orientation)
{
    if (p_orientation == orientation) {
        return;
    }
    orientation = p_orientation;
    if (debug_draw && is_inside_tree()) {
        _free_debug_node(); // a 2D node cannot carry a 3D drawing, nor the other way round
    }
    _force_refresh();
}

void KestroInterestArea::set_grid_size(int32_t p_size)
{
    // Setting the lowest bit rounds an even size up to the next odd one, so the square has a
    // middle cell: 4 becomes 5, 5 stays 5, and 0 or a negative size becomes 1.
    int32_t size = p_size <= 1 ? 1 : (p_size | 1);
    if (size > kestro_interest::MAX_GRID_SIZE) {
        ERR_PRINT(vformat("KestroInterestArea: grid_size %d is above the largest area of %d cells; %d is used.", p_size,
                          kestro_interest::MAX_GRID_SIZE, kestro_interest::MAX_GRID_SIZE));
        size = kestro_interest::MAX_GRID_SIZE;
    }
    grid_size = size;
    _force_refresh();
}

void KestroInterestArea::set_radius(float p_radius)
{
    // A value that is not finite is refused and the old radius kept. The comparisons below would
    // let a NaN through, as both are false for it. Finite values are limited instead: 0.2 becomes
    // 0.5.
    ERR_FAIL_COND_MSG(!std::isfinite(p_radius), "KestroInterestArea: the radius must be a finite number.");
    float value = p_radius < 0.5f ? 0.5f : p_radius;
    if (value > kestro_interest::MAX_RADIUS) {
        ERR_PRINT(vformat("KestroInterestArea: radius %f is above the largest of %d cells; %d is used.", p_radius,
                          kestro_interest::MAX_REACH, kestro_interest::MAX_REACH));
        value = kestro_interest::MAX_RADIUS;
    }
    radius = value;
    _force_refresh();
}

void KestroInterestArea::set_fov_angle(float p_angle)
{
    ERR_FAIL_COND_MSG(!std::isfinite(p_angle), "KestroInterestArea: the field of view must be a finite number.");
    // std::clamp hands a NaN back unchanged, which is why the finite test has to come first.
    fov_angle = std::clamp(p_angle, 10.0f, 360.0f);
    _force_refresh();
}

void KestroInterestArea::set_base_send_rate(int32_t p_rate)
{
    // 255 is the largest value that a cell's uint8_t can hold.
    base_send_rate = std::clamp(p_rate, 0, 255);
    _force_refresh();
}

void KestroInterestArea::set_decay_mode(DecayMode p_mode)
{
    decay_mode = p_mode;
    _force_refresh();
}

void KestroInterestArea::set_target_path(const NodePath &p_path)
{
    target_path = p_path;
    _force_refresh();
}

// Disabling empties the cells, so the area adds none to its player's merge. The cache has to be
// invalidated with them: otherwise, re-enabled at the same place, the area would match the cached
// placement and keep an empty map. Outside the tree only the flag is stored, and entering the tree
// applies it.
void KestroInterestArea::set_enabled(bool p_enabled)
{
    enabled = p_enabled;
    if (is_inside_tree()) {
        set_physics_process(enabled);
    }
    if (!enabled) {
        _cells.clear();
        _cache_valid = false;
    }
}

void KestroInterestArea::set_debug_draw(bool p_enabled)
{
    if (p_enabled == debug_draw) {
        return;
    }
    debug_draw = p_enabled;
    // Forces a draw even when the target rests in its cell, since without a change of cell
    // _compute_cells does not draw.
    if (debug_draw && is_inside_tree()) {
        _force_refresh();
    } else if (!debug_draw) {
        _free_debug_node();
    }
}

void KestroInterestArea::set_debug_labels(DebugLabels p_mode)
{
    debug_labels = p_mode;
    _force_refresh();
}

void KestroInterestArea::set_debug_gradient(const Ref<Gradient> &p_gradient)
{
    debug_gradient = p_gradient;
    _force_refresh();
}

void KestroInterestArea::_validate_property(PropertyInfo &p_property) const
{
    if ((p_property.name == StringName("grid_size") && shape != SHAPE_SQUARE) ||
        (p_property.name == StringName("radius") && shape == SHAPE_SQUARE) ||
        (p_property.name == StringName("fov_angle") && shape != SHAPE_CONE)) {
        // Storage alone keeps the value saved with the scene while the inspector hides it, so
        // switching the shape back finds the old setting. A circle, for example, shows the radius
        // but neither grid size nor angle.
        p_property.usage = PROPERTY_USAGE_STORAGE;
    }
}

// ---- lifecycle ----

void KestroInterestArea::_notification(int p_what)
{
    switch (p_what) {
        case NOTIFICATION_ENTER_TREE: {
            Node *target = get_node_or_null(target_path);
            // The orientation follows the kind of target: a Node2D forces 2D, while a Node3D
            // replaces only 2D, so a chosen XY plane survives. Without a target the setting stays
            // as it is.
            if (target && target->is_class("Node2D")) {
                orientation = ORIENTATION_2D;
            } else if (Object::cast_to<Node3D>(target) && orientation == ORIENTATION_2D) {
                orientation = ORIENTATION_3D_XZ;
            }
            if (Kestro *kestro = Kestro::get_singleton()) {
                kestro->register_interest_area(this);
            }
            set_physics_process(enabled);
        } break;
        case NOTIFICATION_EXIT_TREE: {
            set_physics_process(false);
            if (Kestro *kestro = Kestro::get_singleton()) {
                kestro->unregister_interest_area(this);
            }
            _free_debug_node();
            // Cells, cache and centre are reset together, so re-entering the tree starts with a
            // full build and a fresh drawing.
            _cells.clear();
            _cache_valid = false;
            _force_refresh();
        } break;
        case NOTIFICATION_PHYSICS_PROCESS: {
            if (enabled) {
                _compute_cells();
            }
        } break;
        default:
            break;
    }
}

// ---- cells ----

kestro_interest::Settings KestroInterestArea::_settings() const
{
    kestro_interest::Settings settings;
    settings.shape = shape;
    settings.grid_size = grid_size;
    settings.radius = radius;
    settings.fov_angle = fov_angle;
    settings.base_send_rate = base_send_rate;
    settings.decay_mode = decay_mode;
    return settings;
}

void KestroInterestArea::_compute_cells()
{
    const double cell_size = KestroProjectSettings::get_cell_size();
    // Shared exit for a frame without a usable placement. Dropping the cache with the cells makes
    // the next usable frame build them again, even at an unchanged position.
    auto give_up = [this]() {
        _cells.clear();
        _cache_valid = false;
    };
    // Written as a negated comparison so that a NaN cell size is refused as well as zero and
    // negative ones.
    if (!enabled || !(cell_size > 0.0)) {
        give_up();
        return;
    }

    Node *target = get_node_or_null(target_path);
    double p = 0.0;
    double q = 0.0;
    float forward[2] = {0.0f, 0.0f};
    bool has_forward = false;
    if (orientation == ORIENTATION_2D) {
        const Node2D *flat = Object::cast_to<Node2D>(target);
        if (!flat) {
            give_up();
            return;
        }
        const Transform2D global = flat->get_global_transform();
        p = global.get_origin().x;
        q = global.get_origin().y;
        // Facing is the node's local x axis: rotation 0 gives (1, 0), a quarter turn gives (0, 1).
        const float r = global.get_rotation();
        forward[0] = std::cos(r);
        forward[1] = std::sin(r);
        has_forward = std::isfinite(forward[0]) && std::isfinite(forward[1]);
    } else if (orientation == ORIENTATION_3D_XZ || orientation == ORIENTATION_3D_XY) {
        const Node3D *spatial = Object::cast_to<Node3D>(target);
        if (!spatial) {
            give_up();
            return;
        }
        const Transform3D global = spatial->get_global_transform();
        // Column 2 is the node's local z axis, and Godot nodes face along its negative. An
        // unrotated node has z = (0, 0, 1), so on the XZ plane it faces (0, -1).
        const Vector3 z = global.basis.get_column(2);
        p = global.origin.x;
        if (orientation == ORIENTATION_3D_XZ) {
            q = global.origin.z;
            has_forward = kestro_interest::forward_of(-z.x, -z.z, forward[0], forward[1]);
        } else {
            q = global.origin.y;
            has_forward = kestro_interest::forward_of(-z.x, -z.y, forward[0], forward[1]);
        }
    } else {
        give_up(); // an orientation outside the enumeration samples nothing
        return;
    }

    kestro_interest::Placement placement;
    if (!kestro_interest::cell_coordinate(p, cell_size, placement.cx) ||
        !kestro_interest::cell_coordinate(q, cell_size, placement.cy)) {
        give_up(); // a position that is not a number, or beyond every cell
        return;
    }
    // Facing enters the placement for cones only. A square or circle whose target merely turns
    // therefore keeps an equal placement and its cached cells.
    if (shape == SHAPE_CONE) {
        placement.has_forward = has_forward;
        if (has_forward) {
            placement.f1 = forward[0];
            placement.f2 = forward[1];
        }
    }

    // Tells whether the centre cell differs from the last run or was reset by _force_refresh; it
    // gates the drawing below, not the rebuild.
    const bool changed = !(placement.cx == _last_cell[0] && placement.cy == _last_cell[1]);
    _last_cell[0] = placement.cx;
    _last_cell[1] = placement.cy;

    const kestro_interest::Settings settings = _settings();
    if (!_cache_valid || !(placement == _cached_placement) || !(settings == _cached_settings) || cell_size != _cached_cell_size) {
        kestro_interest::build_cells(settings, placement, _cells);
        _cache_valid = true;
        _cached_placement = placement;
        _cached_settings = settings;
        _cached_cell_size = cell_size;
    }

    // Comes after the rebuild because the drawing reads both _cells and _last_cell.
    if (debug_draw && changed) {
        _draw_debug();
    }
}

// Climbs from the target to the root and looks through the direct children of each node on the
// way; the first KestroServerReplicator with a non-zero input authority decides. A camera below a
// player whose replicator has input authority 4 thus feeds player 4. If none is found, or the
// target is missing, the local player is used, and 0 without the singleton.
int32_t KestroInterestArea::get_interest_player_id() const
{
    for (Node *p = get_node_or_null(target_path); p; p = p->get_parent()) {
        const int32_t count = p->get_child_count(false);
        for (int32_t i = 0; i < count; ++i) {
            const auto *replicator = Object::cast_to<KestroServerReplicator>(p->get_child(i, false));
            if (!replicator) {
                continue;
            }
            const int32_t player = replicator->get_input_authority();
            if (player != 0) {
                return player;
            }
        }
    }
    Kestro *kestro = Kestro::get_singleton();
    return kestro ? static_cast<int32_t>(kestro->get_local_player_id()) : 0;
}
