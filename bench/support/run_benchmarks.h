#pragma once

#include <benchmark/benchmark.h>

namespace KestroBench
{
    // Google Benchmark's own main, for benchmarks that print their ratios after it: false on an
    // argument it does not know.
    inline bool runBenchmarks(int& argc, char** argv)
    {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return false;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return true;
    }
} // namespace KestroBench
