// Pooled allocation against the C library's malloc for small blocks, one thread and eight.
// Besides the usual table it prints "ratio" lines: pool throughput / malloc throughput.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/MemoryManagement/Allocate.h"

namespace
{
    using Quarnel::Common::MemoryManagement::QL_FREE;
    using Quarnel::Common::MemoryManagement::QL_MALLOC;

    constexpr int BATCH = 64;

    struct Pool
    {
        static void* alloc(std::size_t n) { return QL_MALLOC(n); }
        static void release(void* p) { QL_FREE(p); }
    };
    struct Malloc
    {
        static void* alloc(std::size_t n) { return std::malloc(n); }
        static void release(void* p) { std::free(p); }
    };

    // A burst of BATCH allocations, touched, then released in reverse order.
    template <typename A> void burst(benchmark::State& state)
    {
        std::size_t size = static_cast<std::size_t>(state.range(0));
        void* blocks[BATCH];
        for (auto _ : state)
        {
            for (void*& block : blocks)
            {
                block = A::alloc(size);
                *static_cast<char*>(block) = 1;
            }
            benchmark::DoNotOptimize(blocks);
            for (int i = BATCH - 1; i >= 0; --i)
                A::release(blocks[i]);
        }
        state.SetItemsProcessed(state.iterations() * BATCH);
    }

    // Mixed sizes 16..512 with interleaved frees: blocks outlive a few later allocations.
    template <typename A> void mixed(benchmark::State& state)
    {
        static constexpr std::size_t sizes[] = {16, 24, 40, 64, 100, 128, 200, 256, 320, 512};
        void* ring[16] = {};
        unsigned int at = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < BATCH; ++i, ++at)
            {
                void*& slot = ring[at % 16];
                if (slot)
                    A::release(slot);
                slot = A::alloc(sizes[(at * 7) % 10]);
                benchmark::DoNotOptimize(slot);
            }
        }
        for (void*& slot : ring)
            if (slot)
                A::release(slot);
        state.SetItemsProcessed(state.iterations() * BATCH);
    }

    void BM_Burst_Pool(benchmark::State& s)
    {
        burst<Pool>(s);
    }
    void BM_Burst_Malloc(benchmark::State& s)
    {
        burst<Malloc>(s);
    }
    void BM_Mixed_Pool(benchmark::State& s)
    {
        mixed<Pool>(s);
    }
    void BM_Mixed_Malloc(benchmark::State& s)
    {
        mixed<Malloc>(s);
    }

    void sizes(benchmark::internal::Benchmark* b)
    {
        for (int size : {16, 64, 256, 512})
            b->Arg(size);
    }
} // namespace

BENCHMARK(BM_Burst_Pool)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_Burst_Malloc)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_Burst_Pool)->Apply(sizes)->Threads(8)->UseRealTime();
BENCHMARK(BM_Burst_Malloc)->Apply(sizes)->Threads(8)->UseRealTime();
BENCHMARK(BM_Mixed_Pool)->Arg(0)->UseRealTime();
BENCHMARK(BM_Mixed_Malloc)->Arg(0)->UseRealTime();
BENCHMARK(BM_Mixed_Pool)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_Mixed_Malloc)->Arg(0)->Threads(8)->UseRealTime();

namespace
{
    // Keeps each run's throughput so pool and malloc runs of the same shape can be compared.
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        RatioReporter() : ConsoleReporter(OO_Tabular) {}

        void ReportRuns(std::vector<Run> const& runs) override
        {
            for (Run const& run : runs)
            {
                auto it = run.counters.find("items_per_second");
                if (run.run_type == Run::RT_Iteration && it != run.counters.end())
                    throughput[run.benchmark_name()] = it->second.value;
            }
            ConsoleReporter::ReportRuns(runs);
        }

        void printRatios() const
        {
            for (auto const& [name, poolRate] : throughput)
            {
                std::string::size_type at = name.find("_Pool");
                if (at == std::string::npos)
                    continue;
                std::string other = name.substr(0, at) + "_Malloc" + name.substr(at + 5);
                auto match = throughput.find(other);
                if (match == throughput.end() || match->second <= 0)
                    continue;
                std::printf("ratio %-40s pool/malloc = %.2f\n", name.c_str(), poolRate / match->second);
            }
        }

    private:
        std::map<std::string, double> throughput;
    };
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
