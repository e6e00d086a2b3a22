// Smoothing measured between two player processes through the fault proxy in front of our room
// service's game server (100 +- 20 ms each way, 5 % loss, 20 state sends a second): the authority
// moves a Node2D along x = 10 sin(t) (within the default snap distance) in network time; the other player samples its copy for 10 s
// (600 frames) at its own network time. Once with each received state applied raw (interpolation
// NONE), once with exponential interpolation; the ratios compare the two.
#include <benchmark/benchmark.h>

#include "bench/support/proxied_players.h"
#include "bench/support/run_benchmarks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
    using KestroBench::must;

    struct Measured
    {
        double rms = 0;
        double velocityChange = 0;
    };
    Measured gRaw;
    Measured gSmoothed;

    double field(std::string const& text, char const* name)
    {
        std::size_t const at = text.find(name);
        return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + std::char_traits<char>::length(name), nullptr);
    }

    bool measure(int mode, Measured& out)
    {
        Kestro::Testkit::ProxiedPlayerRoom room;
        if (!KestroBench::startProxiedPlayers(room))
            return false;
        Kestro::Testkit::PlayerProcess& ann = room[0];
        Kestro::Testkit::PlayerProcess& bob = room[1];
        std::string sampled;
        bool const ok = KestroBench::meetInSharedRoom(ann, bob, "smoothing") && must(ann, "spawn_networked Body Node2D") &&
                        must(bob, "adopt_remote Body Node2D 3000 root_interpolation_mode " + std::to_string(mode)) &&
                        must(ann, "drive_sine Body 10 1.0") && must(bob, "frames 120") &&
                        must(bob, "sample_sine Body 10 1.0 600", &sampled);
        if (!ok)
            return false;
        out.rms = field(sampled, "rms_error=");
        out.velocityChange = field(sampled, "velocity_change=");
        return out.rms >= 0 && out.velocityChange >= 0;
    }

    void BM_RawStates(benchmark::State& state)
    {
        for (auto _ : state)
            if (!measure(0, gRaw))
                state.SkipWithError("the players did not get through");
        state.counters["rms_error"] = gRaw.rms;
        state.counters["velocity_change"] = gRaw.velocityChange;
    }

    void BM_ExponentialInterpolation(benchmark::State& state)
    {
        for (auto _ : state)
            if (!measure(1, gSmoothed))
                state.SkipWithError("the players did not get through");
        state.counters["rms_error"] = gSmoothed.rms;
        state.counters["velocity_change"] = gSmoothed.velocityChange;
    }
} // namespace

BENCHMARK(BM_RawStates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExponentialInterpolation)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!KestroBench::runBenchmarks(argc, argv))
        return 1;
    if (gRaw.rms > 0 && gRaw.velocityChange > 0 && gSmoothed.rms > 0)
    {
        std::printf("ratio interpolation / raw, frame-to-frame velocity change = %.3f\n", gSmoothed.velocityChange / gRaw.velocityChange);
        std::printf("ratio interpolation / raw, RMS position error = %.3f\n", gSmoothed.rms / gRaw.rms);
    }
    return 0;
}
