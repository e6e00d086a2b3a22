// The forecast of a rigid body measured between two player processes through the fault proxy in
// front of our room service's game server (100 +- 20 ms each way, 5 % loss, 20 state sends a
// second). The authority's RigidBody2D is simulated by its engine's physics with the project's
// damping. Both players record their body's path in their own network time for 10 s; the other
// player's copy is compared with the authority's path at equal network time. Once with each
// received state applied raw (interpolation NONE: placed on receipt, then left to the local
// physics), once with the forecast; the ratio compares the RMS errors. Two motions:
//   orbit: a top-down room (no gravity); a spring pulls the body toward a point, so it circles
//          200 units from it at 200 units a second (a radian a second), its velocity turning all
//          the time. The spring is the authority's own force, so only the authority applies it.
//   ball:  under gravity, a floor sends the body up at 500 units a second (about 130 units high,
//          a bounce a second) and walls 400 units apart send it back at 150 units a second; in
//          free flight between the bounces, which the forecast cannot see coming.
// The floor and walls are the level, so in a game they are there on every player: the copy has
// them too, in both runs, and meets them as the authority's body does, reporting each contact
// with "body_entered" (both bodies monitor their contacts). That contact is what the forecast
// acts on: its pull toward the received state pauses for root_collision_cooldown and ramps back
// over root_collision_ramp_time, leaving the bounce to the copy's own physics until states sent
// after it arrive. Until then the forecast still runs on along the path before the bounce (below
// the floor), so the ball's copy sets the cool-down as a user would for this room: 0.3 s, at least
// the time a state sent after the contact needs to arrive (up to 120 ms on the way, 50 ms to the
// next send, 50 more when that state is lost); the ramp stays at its 0.3 s. With the default
// 0.1 s the pull resumes while the forecast is still the pre-bounce one, sets the old velocity and
// takes the copy back down to the floor (ratio about 0.64). The raw run has no handler, so the
// setting leaves the baseline as it is. KESTRO_FORECAST_PATHS=<prefix> writes both recorded paths
// of each run to <prefix><motion><mode>.truth and .copy ("t x y;...").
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

    void writeFile(std::string const& path, std::string const& text)
    {
        if (FILE* f = std::fopen(path.c_str(), "w"))
        {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        else
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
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
        // The ball's copy monitors its contacts from the start, as a bouncing ball's scene would.
        std::string const copy_settings =
            motion == BALL ? " node.contact_monitor true node.max_contacts_reported 4 root_collision_cooldown 0.3" : "";
        bool const ok = KestroBench::meetInSharedRoom(ann, bob, "forecast") && must(ann, "spawn_networked Body RigidBody2D") &&
                        must(bob, "adopt_remote Body RigidBody2D 3000 root_interpolation_mode " + std::to_string(mode) + copy_settings) &&
                        (motion == ORBIT ? must(ann, "set Body position V2(200, 0)") && must(ann, "set Body linear_velocity V2(0, 200)") &&
                                               must(ann, "drive_spring Body 1 0 0")
                                         : must(ann, "set Body contact_monitor true") && must(ann, "set Body max_contacts_reported 4") &&
                                               must(ann, "set Body position V2(-150, 300)") &&
                                               must(ann, "set Body linear_velocity V2(150, -500)") &&
                                               must(ann, "drive_bounce Body 300 500 200 150") &&
                                               must(bob, "drive_bounce Body 300 500 200 150")) &&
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
        if (char const* prefix = std::getenv("KESTRO_FORECAST_PATHS"))
        {
            std::string const base = std::string(prefix) + (motion == BALL ? "ball" : "orbit") + std::to_string(mode);
            writeFile(base + ".truth", truth.text);
            writeFile(base + ".copy", copy);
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
