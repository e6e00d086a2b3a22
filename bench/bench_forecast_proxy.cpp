// The forecast of a rigid body measured between two player processes through the fault proxy in
// front of our room service's game server (100 +- 20 ms each way, 5 % loss, 20 state sends a
// second). The authority's RigidBody2D is simulated by its engine's physics with the project's
// damping. Both players record their body's path in their own network time for 10 s; the other
// player's copy is compared with the authority's path at equal network time. Once with each
// received state applied raw (interpolation NONE: placed on receipt, then left to the local
// physics), once with the forecast; the ratio compares the RMS errors. Two motions:
//   orbit: a top-down room (no gravity); a spring pulls the body toward a point, so it circles
//          200 units from it at 200 units a second (a radian a second), its velocity turning all
//          the time.
//   ball:  under gravity, a floor sends the body up at 500 units a second (about 130 units high,
//          a bounce a second) and walls 400 units apart send it back at 150 units a second; in
//          free flight between the bounces, which the forecast cannot see coming.
// After each bounce the ball's forecast runs on along the old path until the first state sent
// after it arrives (that state's age, 0.2 to 0.3 s here), and there its error grows about twice as
// fast as raw's lag: with each correction mode, blend factors 0.1 to 1, either teleport mode and
// forecast limits 0.1 to 0.5 s the ball's ratio stayed above 1; the forecast's gain shows on the orbit.
#include <benchmark/benchmark.h>

#include "bench/support/proxied_players.h"
#include "bench/support/run_benchmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using KestroBench::must;

    struct Sample
    {
        double t = 0, x = 0, y = 0;
    };
    struct Measured
    {
        double rms = 0;
        std::size_t compared = 0;
    };
    enum Motion
    {
        ORBIT,
        BALL
    };
    Measured gMeasured[2][2]; // [motion][raw, forecast]

    std::vector<Sample> parse(std::string const& text)
    {
        std::vector<Sample> samples;
        std::istringstream in(text);
        std::string item;
        while (std::getline(in, item, ';'))
        {
            Sample s;
            if (std::sscanf(item.c_str(), "%lf %lf %lf", &s.t, &s.x, &s.y) == 3)
                samples.push_back(s);
        }
        return samples;
    }

    // RMS distance of the copy from the authority's path, interpolated at the copy's network times;
    // samples outside the authority's recording are left out.
    Measured compare(std::vector<Sample> const& truth, std::vector<Sample> const& copy)
    {
        Measured m;
        double sum = 0;
        for (Sample const& s : copy)
        {
            auto const after = std::lower_bound(truth.begin(), truth.end(), s.t, [](Sample const& a, double t) { return a.t < t; });
            if (after == truth.begin() || after == truth.end())
                continue;
            Sample const& a = *(after - 1);
            Sample const& b = *after;
            double const f = b.t > a.t ? (s.t - a.t) / (b.t - a.t) : 0.0;
            double const dx = s.x - (a.x + (b.x - a.x) * f);
            double const dy = s.y - (a.y + (b.y - a.y) * f);
            sum += dx * dx + dy * dy;
            ++m.compared;
        }
        m.rms = m.compared ? std::sqrt(sum / double(m.compared)) : -1.0;
        return m;
    }

    bool measure(Motion motion, int mode, Measured& out)
    {
        Kestro::Testkit::ProxiedPlayerRoom room;
        std::vector<std::string> settings;
        if (motion == ORBIT)
            settings.push_back("physics/2d/default_gravity=0.0");
        if (!KestroBench::startProxiedPlayers(room, settings))
            return false;
        Kestro::Testkit::PlayerProcess& ann = room[0];
        Kestro::Testkit::PlayerProcess& bob = room[1];
        bool const ok = KestroBench::meetInSharedRoom(ann, bob, "forecast") && must(ann, "spawn_networked Body RigidBody2D") &&
                        must(bob, "adopt_remote Body RigidBody2D 3000 root_interpolation_mode " + std::to_string(mode)) &&
                        (motion == ORBIT ? must(ann, "set Body position V2(200, 0)") && must(ann, "set Body linear_velocity V2(0, 200)") &&
                                               must(ann, "drive_spring Body 1 0 0")
                                         : must(ann, "set Body position V2(-150, 300)") &&
                                               must(ann, "set Body linear_velocity V2(150, -500)") &&
                                               must(ann, "drive_bounce Body 300 500 200 150")) &&
                        must(bob, "frames 120");
        if (!ok)
            return false;
        // The authority starts first and records longer, so its path spans the copy's.
        if (!ann.send("record_path Body 720"))
            return false;
        std::string copy;
        if (!must(bob, "record_path Body 600", &copy))
            return false;
        Kestro::Testkit::PlayerReply const truth = ann.reply();
        if (!truth.ok)
        {
            std::fprintf(stderr, "ann: record_path -> %s\n", truth.text.c_str());
            return false;
        }
        out = compare(parse(truth.text), parse(copy));
        return out.rms >= 0 && out.compared >= 300;
    }

    void run(benchmark::State& state, Motion motion, int mode)
    {
        Measured& m = gMeasured[motion][mode == 0 ? 0 : 1];
        for (auto _ : state)
            if (!measure(motion, mode, m))
                state.SkipWithError("the players did not get through");
        state.counters["rms_error"] = m.rms;
        state.counters["compared"] = double(m.compared);
    }

    void BM_OrbitRawStates(benchmark::State& state) { run(state, ORBIT, 0); }
    void BM_OrbitForecast(benchmark::State& state) { run(state, ORBIT, 2); }
    void BM_BallRawStates(benchmark::State& state) { run(state, BALL, 0); }
    void BM_BallForecast(benchmark::State& state) { run(state, BALL, 2); }
} // namespace

BENCHMARK(BM_OrbitRawStates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrbitForecast)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BallRawStates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BallForecast)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!KestroBench::runBenchmarks(argc, argv))
        return 1;
    char const* names[2] = {"orbit", "ball"};
    for (int motion = 0; motion < 2; ++motion)
        if (gMeasured[motion][0].rms > 0 && gMeasured[motion][1].rms > 0)
            std::printf("ratio forecast / raw, RMS position error at equal network time, %s = %.3f\n", names[motion],
                        gMeasured[motion][1].rms / gMeasured[motion][0].rms);
    return 0;
}
