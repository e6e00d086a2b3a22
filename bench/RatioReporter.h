#pragma once

// A console reporter that keeps each run's throughput and, after the runs, prints the ratio of
// every run to its counterpart (pool to malloc, a dialect to msgpack, ...); with repetitions, of
// the fastest repetition of each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KestroBench
{
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        // counterpart: the name of the run a run is compared with, or "" when it has none.
        RatioReporter(std::function<std::string(std::string const&)> counterpart, char const* label, int width)
            : ConsoleReporter(OO_Tabular), mCounterpart(std::move(counterpart)), mLabel(label), mWidth(width)
        {
        }

        void ReportRuns(std::vector<Run> const& runs) override
        {
            for (Run const& run : runs)
            {
                auto it = run.counters.find("items_per_second");
                // With --benchmark_repetitions each side keeps its fastest repetition: a shared
                // machine only ever slows a run down, so that one is nearest the code's own cost.
                if (run.run_type == Run::RT_Iteration && it != run.counters.end())
                {
                    double& kept = throughput[run.benchmark_name()];
                    kept = std::max(kept, double(it->second.value));
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }

        void printRatios() const
        {
            for (auto const& [name, rate] : throughput)
            {
                std::string const other = mCounterpart(name);
                if (other.empty())
                    continue;
                auto match = throughput.find(other);
                if (match == throughput.end() || match->second <= 0)
                    continue;
                std::printf("ratio %-*s %s = %.2f\n", mWidth, name.c_str(), mLabel, rate / match->second);
            }
        }

    private:
        std::function<std::string(std::string const&)> mCounterpart;
        char const* mLabel;
        int mWidth;
        std::map<std::string, double> throughput;
    };

    // The main of a benchmark executable that reports ratios.
    inline int runWithRatios(int argc, char** argv, RatioReporter& reporter)
    {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printRatios();
        benchmark::Shutdown();
        return 0;
    }
} // namespace KestroBench
