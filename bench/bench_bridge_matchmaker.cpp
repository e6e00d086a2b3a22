// The engine-side matchmaker's service() once per frame while connected and idle, against the
// session client's own Service(true) on the same client: what the matchmaker adds to a frame
// (region step, tick count, slot checks). A room service in process on loopback; the ratio line is
// the matchmaker's time over the session client's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "roomservice/Matchmaking/Host.h"
#include "session/SorvicClient.h"
#include "src/kestro_matchmaker.h"
#include "src/kestro_project_settings.h"

#include <godot_cpp/classes/project_settings.hpp>
#include <kestro_standin/host.hpp>

namespace
{
    // Both benchmarks share this one connected matchmaker. Members are destroyed in reverse order
    // of declaration, so the matchmaker goes first, then the engine host, and the room service it
    // is connected to goes last.
    struct Scene
    {
        Scene()
        {
            Kestro::RoomService::Match::HostConfig config;
            config.lifetimeMs = 600000;
            service = std::make_unique<Kestro::RoomService::Match::Host>(config);
            // An early return leaves ready false, and each benchmark then skips with an error.
            if (!service->start())
                return;
            engine.project_settings().set_setting("kestro/debug/log_level", 0); // a release game's console
            KestroProjectSettings::load_settings();
            matchmaker.initialize("bench", "1");
            matchmaker.connect_local(service->nameServerAddress().udp, "bench", SorvicCore::Matchmaking::AuthenticationValues());
            auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Connecting takes many service() calls, so the loop pumps the matchmaker about once a
            // millisecond and gives up after 10 seconds.
            while (matchmaker.get_state() != KestroMatchmaker::State::Connected && std::chrono::steady_clock::now() < end)
            {
                matchmaker.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The session client is checked too, because BM_SessionService dereferences it.
            ready = matchmaker.get_state() == KestroMatchmaker::State::Connected && matchmaker.rtc->GetSorvicClient();
        }

        std::unique_ptr<Kestro::RoomService::Match::Host> service;
        kestro_standin::Host engine;
        KestroMatchmaker matchmaker;
        bool ready = false;
    };

    Scene& scene()
    {
        // Built by whichever benchmark asks first and then reused, so both time the same
        // connection.
        static Scene instance;
        return instance;
    }

    void BM_MatchmakerService(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("not connected");
            return;
        }
        for (auto _ : state)
            s.matchmaker.service();
        // If the connection dropped during the loop, the timing would no longer be that of a
        // connected, idle matchmaker.
        if (s.matchmaker.get_state() != KestroMatchmaker::State::Connected)
            state.SkipWithError("the connection ended");
        // RatioReporter keeps only runs that have an items_per_second counter; without this call
        // there is no ratio line.
        state.SetItemsProcessed(state.iterations());
    }

    void BM_SessionService(benchmark::State& state)
    {
        Scene& s = scene();
        if (!s.ready)
        {
            state.SkipWithError("not connected");
            return;
        }
        SorvicCore::Matchmaking::SorvicClient& client = *s.matchmaker.rtc->GetSorvicClient();
        for (auto _ : state)
            client.Service(true);
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(BM_MatchmakerService);
BENCHMARK(BM_SessionService);

int main(int argc, char** argv)
{
    // The reporter divides the named run's rate by its counterpart's, so naming the yardstick
    // first gives a ratio of times: 2 million session calls a second against 1 million matchmaker
    // calls prints 2.00.
    KestroBench::RatioReporter reporter(
        [](std::string const& name) {
            return name == "BM_SessionService" ? std::string("BM_MatchmakerService") : std::string();
        },
        "time ours/yardstick", 20);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
