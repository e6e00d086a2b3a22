// The singleton's frame driver in a room of our room service (every matchmaking role and the
// simulation plug-in in this process, on loopback):
// - time: one driver frame against the simulation core's three update calls alone (service,
//   frame end, frame begin), the yardstick of what the driver adds to a frame;
// - upstream bytes over the same number of paced frames with an interest area whose cells never
//   change, against the same keys set once with no area: every state packet's header carries the
//   player's keys either way, so what the area could add is the key-set call, which an unchanged set
//   must not repeat on every send tick.
#include <benchmark/benchmark.h>

#include "bench/support/room_service_in_process.h"
#include "bench/support/run_benchmarks.h"
#include "session/SorvicClient.h"
#include "simulation/Client.h"
#include "src/kestro.h"
#include "src/kestro_interest_area.h"
#include "src/kestro_matchmaker.h"

#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>
#include <kestro_standin/host.hpp>

#include <gdextension_interface.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <cstdio>
#include <memory>
#include <thread>

extern "C" GDExtensionBool kestro_init(GDExtensionInterfaceGetProcAddress, GDExtensionClassLibraryPtr, GDExtensionInitialization *);

namespace
{
    constexpr double FRAME = 1.0 / 60.0;

    class FixedArea : public KestroInterestArea
    {
        GDCLASS(FixedArea, KestroInterestArea)

    public:
        void set_cells(std::unordered_map<uint64_t, uint8_t> cells) { _cells = std::move(cells); }

    protected:
        static void _bind_methods() {}
    };

    struct Scene
    {
        Scene()
        {
            // Local mode goes to the master server directly.
            std::string const master = KestroBench::startRoomServiceInProcess(600000);
            if (master.empty())
                return;
            godot::ProjectSettings& settings = engine.project_settings();
            settings.set_setting("kestro/connection/app_id", "bench");
            settings.set_setting("kestro/connection/mode", 1);
            settings.set_setting("kestro/connection/local_server_address",
                                 godot::String::utf8(master.c_str()));
            settings.set_setting("kestro/debug/log_level", 0); // a release game's console
            if (!engine.load(&kestro_init))
                return;
            engine.start();
            godot::ClassDB::register_class<FixedArea>();
            kestro = Kestro::get_singleton();
            kestro->connect_to_tarvex("bench");
            if (!until([&] { return kestro->get_connection_status() == Kestro::STATUS_CONNECTED_TO_TARVEX; }))
                return;
            kestro->create_room("bench-room");
            ready = until([&] { return kestro->is_in_room() && kestro->get_client(); });
            // The room's first seconds (joins, first state, time sync) are not what a frame costs.
            for (int i = 0; ready && i < 3000; ++i)
                kestro->_process_frame(FRAME);
        }
        ~Scene()
        {
            if (kestro && kestro->is_in_room())
                kestro->leave_room();
            engine.stop();
        }
        bool until(std::function<bool()> const& done)
        {
            for (int i = 0; i < 20000 && !done(); ++i)
            {
                engine.step(0.0, 1, FRAME);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        }
        int32_t bytesOut() { return kestro->get_matchmaker()->rtc->GetSorvicClient()->GetStats().BytesOut; }

        kestro_standin::Host engine;
        Kestro* kestro = nullptr;
        bool ready = false;
    };

    Scene& scene()
    {
        static Scene instance;
        return instance;
    }

    double threadCpuNs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    }

    double gDriverNs = 0;
    double gCoreNs = 0;

    // Blocks of driver frames and blocks of the core's three calls alone, in turn, so both see the
    // same room, traffic and machine load; the CPU time of this thread only (the in-process room
    // service runs on threads of its own). Frames within a block follow one another as a game's
    // would; alternating single frames would charge each kind for what the other left queued.
    void BM_DriverFrameAgainstCoreUpdates(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("not in a room");
            return;
        }
        constexpr int ROUNDS = 20;
        constexpr int FRAMES = 2000;
        double driver = 0;
        double core = 0;
        for (auto _ : state)
        {
            for (int round = 0; round < ROUNDS; ++round)
            {
                double const t0 = threadCpuNs();
                for (int i = 0; i < FRAMES; ++i)
                    s.kestro->_process_frame(FRAME);
                double const t1 = threadCpuNs();
                KestroCore::Client* client = s.kestro->get_client();
                if (!client)
                    break;
                for (int i = 0; i < FRAMES; ++i)
                {
                    client->UpdateServiceOnly();
                    client->UpdateFrameEnd();
                    client->UpdateFrameBegin(FRAME);
                }
                double const t2 = threadCpuNs();
                driver += t1 - t0;
                core += t2 - t1;
            }
        }
        if (!s.kestro->get_client())
            state.SkipWithError("the room ended");
        gDriverNs = driver / (ROUNDS * FRAMES);
        gCoreNs = core / (ROUNDS * FRAMES);
        state.counters["driver_ns"] = gDriverNs;
        state.counters["core_ns"] = gCoreNs;
    }

    // Frames at the game's pace, so both runs send the same number of state packets.
    int64_t upstreamBytes(Scene& s, int frames, std::function<void()> const& eachFrame = {})
    {
        int32_t const before = s.bytesOut();
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i)
        {
            if (eachFrame)
                eachFrame();
            s.engine.step(0.0, 1, FRAME);
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        return int64_t(s.bytesOut()) - before;
    }

    double gKeysOnce = 0;
    double gUnchangedArea = 0;
    double gResent = 0;

    std::unordered_map<uint64_t, uint8_t> cells()
    {
        std::unordered_map<uint64_t, uint8_t> out;
        for (uint64_t cell = 0; cell < 25; ++cell)
            out.emplace(cell, static_cast<uint8_t>(1 + cell % 3));
        return out;
    }

    void BM_UpstreamBytesKeysSetOnce(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("not in a room");
            return;
        }
        // The area's keys, set the way a script's set_area_keys stores them, and sent once.
        KestroCore::InterestKeySet& keys = s.kestro->get_client()->GetLocalInterestKeys();
        for (auto const& [cell, rate] : cells())
            keys.SetKey((cell << 1) | 1u, rate);
        for (auto _ : state)
            gKeysOnce = double(upstreamBytes(s, 300));
        state.counters["upstream_bytes"] = gKeysOnce;
    }

    void BM_UpstreamBytesUnchangedArea(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("not in a room");
            return;
        }
        FixedArea* area = memnew(FixedArea);
        area->set_cells(cells());
        s.engine.tree()->get_root()->add_child(area);
        s.kestro->register_interest_area(area);
        for (auto _ : state)
            gUnchangedArea = double(upstreamBytes(s, 300));
        state.counters["upstream_bytes"] = gUnchangedArea;
        s.kestro->unregister_interest_area(area);
        area->get_parent()->remove_child(area);
        memdelete(area);
    }
    // What a driver that clears and sets the area keys every frame would send (the set is marked
    // changed each time), for scale.
    void BM_UpstreamBytesKeysResetEachFrame(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("not in a room");
            return;
        }
        KestroCore::InterestKeySet& keys = s.kestro->get_client()->GetLocalInterestKeys();
        auto const wanted = cells();
        for (auto _ : state)
            gResent = double(upstreamBytes(s, 300, [&] {
                keys.ClearAreaKeys();
                for (auto const& [cell, rate] : wanted)
                    keys.SetKey((cell << 1) | 1u, rate);
            }));
        state.counters["upstream_bytes"] = gResent;
    }
} // namespace

BENCHMARK(BM_DriverFrameAgainstCoreUpdates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpstreamBytesKeysSetOnce)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpstreamBytesUnchangedArea)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpstreamBytesKeysResetEachFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!KestroBench::runBenchmarks(argc, argv))
        return 1;
    if (gDriverNs > 0 && gCoreNs > 0)
        std::printf("ratio time driver frame / core updates alone = %.3f (%.0f / %.0f ns of CPU per frame)\n",
                    gDriverNs / gCoreNs, gDriverNs, gCoreNs);
    if (gKeysOnce > 0 && gUnchangedArea > 0)
        std::printf("ratio upstream bytes, unchanged area / same keys set once = %.3f (%.0f / %.0f bytes over 300 frames)\n",
                    gUnchangedArea / gKeysOnce, gUnchangedArea, gKeysOnce);
    if (gKeysOnce > 0 && gResent > 0)
        std::printf("ratio upstream bytes, keys reset every frame / same keys set once = %.3f (for scale)\n", gResent / gKeysOnce);
    return 0;
}
