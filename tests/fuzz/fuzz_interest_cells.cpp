// Interest cells from target transforms and area settings of any value: targets can be remote
// nodes whose positions come from other players' state. Input: shape, orientation and decay bytes,
// grid size, radius, field of view and base rate (little-endian), then a parent and a target
// transform (12 floats each: basis rows, origin; a 2D target reads the first 6 as x axis, y axis
// and origin). Whatever arrives, the cells stay within the largest area, positions that are not
// numbers give none, and no conversion is undefined (UBSan checks float-to-integer casts).
#include "src/kestro_interest_area.h"
#include "src/kestro_interest_cells.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace godot;

namespace
{
struct World {
    kestro_standin::Host host;
    Node3D *parent3 = nullptr;
    Node3D *target3 = nullptr;
    Node2D *parent2 = nullptr;
    Node2D *target2 = nullptr;
    KestroInterestArea *area3 = nullptr;
    KestroInterestArea *area2 = nullptr;

    World()
    {
        ClassDB::register_class<KestroInterestArea>();
        ProjectSettings::get_singleton()->set_setting("kestro/debug/log_level", 0);
        KestroProjectSettings::load_settings();
        parent3 = memnew(Node3D);
        target3 = memnew(Node3D);
        parent3->add_child(target3);
        area3 = memnew(KestroInterestArea);
        target3->add_child(area3);
        parent2 = memnew(Node2D);
        target2 = memnew(Node2D);
        parent2->add_child(target2);
        area2 = memnew(KestroInterestArea);
        target2->add_child(area2);
        area2->set_orientation(KestroInterestArea::ORIENTATION_2D);
    }
    ~World()
    {
        memdelete(parent3);
        memdelete(parent2);
    }
};

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    template <typename T>
    T take()
    {
        T value{};
        if (at + sizeof(T) <= size) {
            std::memcpy(&value, data + at, sizeof(T));
            at += sizeof(T);
        }
        return value;
    }
};

void require(bool p_condition)
{
    if (!p_condition) {
        __builtin_trap();
    }
}

void check(const KestroInterestArea &p_area, bool p_position_finite)
{
    const size_t largest = size_t(kestro_interest::MAX_GRID_SIZE) * size_t(kestro_interest::MAX_GRID_SIZE);
    require(p_area.get_cells().size() <= largest);
    if (!p_position_finite) {
        require(p_area.get_cells().empty());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t p_size)
{
    static World world;
    kestro_standin::clear_capture(); // refusals are reported; the capture would only grow
    if (p_size < 3 + 16) {
        return 0;
    }
    Reader in{p_data, p_size};
    const auto shape = static_cast<KestroInterestArea::Shape>(in.take<uint8_t>() % 4);
    const auto orientation = static_cast<KestroInterestArea::Orientation>(in.take<uint8_t>() % 4);
    const auto decay = static_cast<KestroInterestArea::DecayMode>(in.take<uint8_t>() % 4);
    const auto grid = in.take<int32_t>();
    const auto radius = in.take<float>();
    const auto fov = in.take<float>();
    const auto base = in.take<int32_t>();
    float parent[12];
    float target[12];
    for (float &value : parent) {
        value = in.take<float>();
    }
    for (float &value : target) {
        value = in.take<float>();
    }

    for (KestroInterestArea *area : {world.area3, world.area2}) {
        area->set_shape(shape);
        area->set_decay_mode(decay);
        area->set_grid_size(grid);
        area->set_radius(radius);
        area->set_fov_angle(fov);
        area->set_base_send_rate(base);
    }
    if (orientation != KestroInterestArea::ORIENTATION_2D) {
        world.area3->set_orientation(orientation);
    }

    auto transform3 = [](const float *p_v) {
        Transform3D t;
        for (int row = 0; row < 3; ++row) {
            t.basis[row] = Vector3(p_v[row * 3], p_v[row * 3 + 1], p_v[row * 3 + 2]);
        }
        t.origin = Vector3(p_v[9], p_v[10], p_v[11]);
        return t;
    };
    world.parent3->set_transform(transform3(parent));
    world.target3->set_transform(transform3(target));
    const Transform3D global3 = world.target3->get_global_transform();
    world.area3->_compute_cells();
    const bool xz = world.area3->get_orientation() == KestroInterestArea::ORIENTATION_3D_XZ;
    check(*world.area3, std::isfinite(global3.origin.x) && std::isfinite(xz ? global3.origin.z : global3.origin.y));

    world.parent2->set_position(Vector2(parent[4], parent[5]));
    world.parent2->set_rotation(parent[0]);
    world.parent2->set_scale(Vector2(parent[1], parent[2]));
    world.target2->set_position(Vector2(target[4], target[5]));
    world.target2->set_rotation(target[0]);
    const Vector2 global2 = world.target2->get_global_position();
    world.area2->_compute_cells();
    check(*world.area2, std::isfinite(global2.x) && std::isfinite(global2.y));
    (void)world.area2->get_interest_player_id();
    return 0;
}
