// An interest area of radius 20 (a circle of 1257 cells) through its physics-frame computation:
// a target that rests against one that moves to another cell every frame. A resting target keeps
// its cells, so its frame is a position lookup; the ratio line is the resting frame's time over
// the moving one's.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "src/kestro_interest_area.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node3d.hpp>
#include <godot_cpp/classes/project_settings.hpp>

using namespace godot;

namespace
{
struct Scene {
    kestro_standin::Host host;
    Node3D *target = nullptr;
    KestroInterestArea *area = nullptr;

    Scene()
    {
        ClassDB::register_class<KestroInterestArea>();
        KestroProjectSettings::load_settings();
        target = memnew(Node3D);
        area = memnew(KestroInterestArea);
        target->add_child(area);
        area->set_shape(KestroInterestArea::SHAPE_CIRCLE);
        area->set_radius(20.0f);
    }
    ~Scene() { memdelete(target); }
};

void BM_AreaTargetResting(benchmark::State &state)
{
    Scene scene;
    scene.area->_compute_cells();
    for (auto _ : state) {
        scene.area->_compute_cells();
        benchmark::DoNotOptimize(scene.area->get_cells().size());
    }
    if (scene.area->get_cells().size() != 1257) {
        state.SkipWithError("the circle of radius 20 holds 1257 cells");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AreaTargetMoving(benchmark::State &state)
{
    Scene scene;
    float x = 0.0f;
    for (auto _ : state) {
        x += 50.0f; // one cell a frame
        scene.target->set_position(Vector3(x, 0.0f, 0.0f));
        scene.area->_compute_cells();
        benchmark::DoNotOptimize(scene.area->get_cells().size());
    }
    if (scene.area->get_cells().size() != 1257) {
        state.SkipWithError("the circle of radius 20 holds 1257 cells");
    }
    state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK(BM_AreaTargetResting);
BENCHMARK(BM_AreaTargetMoving);

int main(int argc, char **argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const &name) { return name == "BM_AreaTargetMoving" ? std::string("BM_AreaTargetResting") : std::string(); },
        "time resting/moving", 24);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
