// The receiving side of a spawner: a remote root's cost (claim by type hash, instantiate, bind,
// first apply of its words) against instantiating and adding the same scene alone; and what is
// left after 100 cycles of leaving and re-entering interest against after one (live engine
// objects and heap bytes in use, both of which should not grow).
#include "bench/RatioReporter.h"
#include "simulation/Objects.h"
#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>
#include <kestro_standin/scenes.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/resource_loader.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace godot;

namespace
{
Node *mover()
{
    Node2D *root = memnew(Node2D);
    root->set_name("Mover");
    KestroReplicator *replicator = memnew(KestroReplicator);
    replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
    root->add_child(replicator);
    return root;
}

struct World {
    kestro_standin::Host host;
    KestroSpawner *spawner = nullptr;
    Node *parent = nullptr;
    Ref<PackedScene> scene;
    int32_t words = 0;

    World()
    {
        host.project_settings().set_setting("kestro/debug/log_level", 0);
        host.load(&kestro_init);
        host.start();
        kestro_standin::register_scene("res://mover.tscn", mover);
        scene = ResourceLoader::get_singleton()->load("res://mover.tscn", "PackedScene", ResourceLoader::CACHE_MODE_REUSE);
        parent = memnew(Node);
        host.tree()->get_root()->add_child(parent);
        spawner = memnew(KestroSpawner);
        parent->add_child(spawner);
        spawner->add_spawnable_scene(scene);
        Node *probe = scene->instantiate();
        words = Kestro::replicator_of(probe)->compute_word_count(probe);
        memdelete(probe);
    }
    std::unique_ptr<KestroCore::ObjectRoot> object(uint64_t p_counter) const
    {
        auto root = std::make_unique<KestroCore::ObjectRoot>(
            nullptr, KestroCore::TypeRef{KestroSpawner::type_hash_of("res://mover.tscn"), static_cast<uint32_t>(words)},
            static_cast<uint64_t>(words));
        root->id = {2, 0, p_counter};
        return root;
    }
};

World &world()
{
    static World *instance = new World();
    return *instance;
}

// Both sides run in small batches and pause the timer once per batch, so both pay its pause and
// resume (about a microsecond here, a third of instantiating alone) alike and seldom. Small,
// because the batch's instances are siblings of one name and each renaming scans the siblings.
constexpr int kBatch = 8;

void BM_RemoteRoot(benchmark::State &p_state)
{
    World &w = world();
    uint64_t counter = 0;
    std::vector<std::unique_ptr<KestroCore::ObjectRoot>> roots(kBatch);
    for (auto &root : roots) {
        root = w.object(++counter);
    }
    for (auto _ : p_state) {
        for (auto &root : roots) {
            benchmark::DoNotOptimize(w.spawner->_on_remote_object_created(root.get()));
        }
        p_state.PauseTiming();
        // What the room's destroy does besides the spawner: the registry forgets the object too,
        // so it does not grow from batch to batch.
        for (auto &root : roots) {
            w.spawner->_despawn_object(root->id);
            Kestro::get_singleton()->get_object_registry()->remove_by_object_id(root->id);
            root = w.object(++counter);
        }
        w.host.tree()->flush();
        p_state.ResumeTiming();
    }
    p_state.SetItemsProcessed(p_state.iterations() * kBatch);
}

void BM_InstantiateAlone(benchmark::State &p_state)
{
    World &w = world();
    std::vector<Node *> instances(kBatch);
    for (auto _ : p_state) {
        for (Node *&instance : instances) {
            instance = w.scene->instantiate(PackedScene::GEN_EDIT_STATE_DISABLED);
            w.parent->add_child(instance);
        }
        p_state.PauseTiming();
        for (Node *instance : instances) {
            memdelete(instance);
        }
        p_state.ResumeTiming();
    }
    p_state.SetItemsProcessed(p_state.iterations() * kBatch);
}

struct Footprint {
    double live = 0;
    double heap = 0;
};

// Live engine objects and heap bytes in use once a root went through p_cycles exits and entries.
Footprint after_cycles(int p_cycles)
{
    World &w = world();
    static uint64_t counter = 1u << 20;
    std::unique_ptr<KestroCore::ObjectRoot> root = w.object(++counter);
    w.spawner->_on_remote_object_created(root.get());
    for (int i = 0; i < p_cycles; ++i) {
        w.spawner->_on_object_interest_exit(root.get());
        w.host.tree()->flush();
        w.spawner->_on_object_interest_enter(root.get());
    }
    w.host.tree()->flush();
    Footprint out{static_cast<double>(kestro_standin::live_object_count()), static_cast<double>(mallinfo2().uordblks)};
    w.spawner->_despawn_object(root->id);
    w.host.tree()->flush();
    return out;
}

void BM_InterestCycles(benchmark::State &p_state)
{
    const int cycles = static_cast<int>(p_state.range(0));
    after_cycles(cycles); // warm: caches and pools reach their size first
    Footprint footprint;
    for (auto _ : p_state) {
        footprint = after_cycles(cycles);
    }
    p_state.counters["live_objects"] = footprint.live;
    p_state.counters["heap_bytes"] = footprint.heap;
    p_state.SetItemsProcessed(p_state.iterations() * cycles);
}
} // namespace

BENCHMARK(BM_RemoteRoot);
BENCHMARK(BM_InstantiateAlone);
BENCHMARK(BM_InterestCycles)->Arg(1)->Arg(100)->Iterations(20);

int main(int argc, char **argv)
{
    KestroBench::RatioReporter reporter(
        [](const std::string &p_name) {
            return p_name == "BM_InstantiateAlone" ? std::string("BM_RemoteRoot") : std::string();
        },
        "time remote root/instantiate alone", 36);
    const int status = KestroBench::runWithRatios(argc, argv, reporter);
    const Footprint one = after_cycles(1);
    const Footprint hundred = after_cycles(100);
    std::printf("after 100 interest cycles / after 1: live objects %.3f, heap bytes %.3f\n", hundred.live / one.live,
                hundred.heap / one.heap);
    return status;
}
