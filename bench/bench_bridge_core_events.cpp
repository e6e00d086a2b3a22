// What waiting remote objects and the debugger's statistics add to the singleton's frame, in the
// in-process room with the room plug-in: a second player's 1000 roots that no spawner takes, and
// 1000 registered replicators. One iteration is one statistics window of 60 frames at 60 Hz.
//   BM_PendingRoots: windows with the waiting roots against the same room with the list set aside;
//   BM_Debugger: windows with the debugger active (one report each) against inactive.
// The two kinds of window alternate; the ratio lines are thread CPU time with over without.
#include <benchmark/benchmark.h>

#include "tests/bridge/core_event_nodes.h"
#include "tests/bridge/in_process_room.h"

#include "simulation/Log.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/memory.hpp>

#include <cstdio>
#include <map>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace godot;
using namespace core_events;

namespace
{
constexpr int OBJECTS = 1000;
constexpr int FRAMES_PER_WINDOW = 60;
constexpr double DELTA = 1.0 / FRAMES_PER_WINDOW;

struct Scene {
    Scene()
    {
        engine.project_settings().set_setting("kestro/debug/log_level", 0);
        if (!engine.load(&kestro_init)) {
            return;
        }
        engine.start();
        register_test_classes();
        KestroCore::GlobalLogger().SetMask(0);
        kestro = Kestro::get_singleton();
        room.set_property("kestro_config", R"({"ClientSendRate":30,"RoomSendRate":30})");
        KestroCore::SessionSlice &alice_session = room.add_player(1);
        KestroCore::SessionSlice &bob_session = room.add_player(2);
        alice = std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(alice_session)));
        KestroTestAccess::install(*kestro, std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(bob_session))));
        room.join(1);
        room.join(2);
        alice->Start();
        kestro->get_client()->Start();
        KestroTestAccess::setup_debugger(*kestro);
        for (int i = 0; i < OBJECTS; ++i) {
            alice->CreateObject(4, KestroCore::TypeRef{7, 4}, nullptr, 0, 0, KestroCore::ObjectOwnerModes::Transaction, 0, 0, {});
            Node *node = memnew(Node);
            node->set_name(String("Body") + String::num_int64(i));
            TestReplicator *replicator = memnew(TestReplicator);
            node->add_child(replicator);
            engine.tree()->get_root()->add_child(node);
            kestro->register_replicator(replicator);
        }
        for (int i = 0; i < 2000 && KestroTestAccess::pending_roots(*kestro) < OBJECTS; ++i) {
            frame();
        }
        kestro_standin::clear_capture();
        ready = KestroTestAccess::pending_roots(*kestro) == OBJECTS;
    }
    ~Scene()
    {
        alice.reset();
        engine.stop();
    }
    void frame()
    {
        alice->UpdateServiceOnly();
        alice->UpdateFrameEnd();
        room.advance(DELTA);
        alice->UpdateFrameBegin(DELTA);
        KestroTestAccess::drive(*kestro, DELTA);
        engine.step(0.0);
    }

    kestro_standin::Host engine;
    bridge_test::InProcessRoom room{3};
    std::unique_ptr<KestroCore::Client> alice;
    Kestro *kestro = nullptr;
    bool ready = false;
};

Scene &scene()
{
    static Scene instance;
    return instance;
}

// Thread CPU time: on a shared machine the other processes' load does not count.
double thread_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One statistics window of frames; the engine takes each message the debugger sends (the
// stand-in keeps them until cleared).
double window(Scene &p_scene, size_t &r_reports)
{
    const double start = thread_seconds();
    for (int f = 0; f < FRAMES_PER_WINDOW; ++f) {
        p_scene.frame();
    }
    EngineDebugger &debugger = *EngineDebugger::get_singleton();
    r_reports += debugger.sent().size();
    debugger.clear_sent();
    return thread_seconds() - start;
}

// The last run of each benchmark (the library runs it more than once to choose its count).
std::map<std::string, double> ratios;

// Windows with and without alternate, so a change of the machine's load touches both alike.
void report(benchmark::State &p_state, const char *p_name, double p_with, double p_without)
{
    const double windows = static_cast<double>(p_state.iterations());
    p_state.counters["with_ms"] = p_with / windows * 1e3;
    p_state.counters["without_ms"] = p_without / windows * 1e3;
    p_state.counters["time_ratio"] = p_without > 0 ? p_with / p_without : 0.0;
    ratios[p_name] = p_without > 0 ? p_with / p_without : 0.0;
}

void BM_PendingRoots(benchmark::State &p_state)
{
    Scene &s = scene();
    if (!s.ready) {
        p_state.SkipWithError("the roots did not arrive");
        return;
    }
    EngineDebugger::get_singleton()->set_active(false);
    double with = 0.0;
    double without = 0.0;
    size_t reports = 0;
    for (auto _ : p_state) {
        std::vector<KestroCore::ObjectId> kept;
        std::swap(kept, KestroTestAccess::pending_root_list(*s.kestro));
        without += window(s, reports);
        std::swap(kept, KestroTestAccess::pending_root_list(*s.kestro));
        with += window(s, reports);
    }
    if (KestroTestAccess::pending_roots(*s.kestro) != OBJECTS) {
        p_state.SkipWithError("the waiting roots changed");
    }
    report(p_state, "frame with 1000 waiting roots / without", with, without);
}

void BM_Debugger(benchmark::State &p_state)
{
    Scene &s = scene();
    if (!s.ready) {
        p_state.SkipWithError("the roots did not arrive");
        return;
    }
    EngineDebugger &debugger = *EngineDebugger::get_singleton();
    double with = 0.0;
    double without = 0.0;
    size_t reports = 0;
    for (auto _ : p_state) {
        debugger.set_active(false);
        without += window(s, reports);
        debugger.set_active(true);
        with += window(s, reports);
    }
    debugger.set_active(false);
    if (reports < static_cast<size_t>(p_state.iterations())) {
        p_state.SkipWithError("no report per window");
    }
    report(p_state, "frame with the debugger's report over 1000 replicators / without", with, without);
}
} // namespace

BENCHMARK(BM_PendingRoots)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Debugger)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    for (const auto &[name, ratio] : ratios) {
        std::printf("ratio %s = %.3f\n", name.c_str(), ratio);
    }
    benchmark::Shutdown();
    return 0;
}
