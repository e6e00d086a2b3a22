// Pooled allocation against the C library's malloc for small blocks, one thread and eight.
// Besides the usual table it prints "ratio" lines: pool throughput / malloc throughput.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/MemoryManagement/Allocate.h"

namespace
{
    using Quarnel::Common::MemoryManagement::QL_FREE;
    using Quarnel::Common::MemoryManagement::QL_MALLOC;

    // Blocks per iteration. The item counts multiply by it, so rates are per allocation and not
    // per iteration.
    constexpr int BATCH = 64;

    // Pool and Malloc offer the same two static functions, so burst and mixed bind to an allocator
    // at compile time, with no indirect call added to what is timed.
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
            // Nothing else reads the pointers, so without this the compiler could remove malloc
            // and free pairs altogether.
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
        // Runs on across iterations, so the ring carries its live blocks from one to the next.
        unsigned int at = 0;
        for (auto _ : state)
        {
            for (int i = 0; i < BATCH; ++i, ++at)
            {
                // Step 0 fills slot 0 and step 16 comes back to it, so a block outlives 15 later
                // allocations. The slots start null, which leaves the first 16 steps nothing to
                // release.
                void*& slot = ring[at % 16];
                if (slot)
                    A::release(slot);
                // 7 and 10 share no factor, so the first ten steps use each size once, out of
                // order: 16, 256, 100, 24, 320, 128, 40, 512, 200, 64.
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
// mixed does not read its argument; the 0 only shows up in the run's name.
BENCHMARK(BM_Mixed_Pool)->Arg(0)->UseRealTime();
BENCHMARK(BM_Mixed_Malloc)->Arg(0)->UseRealTime();
BENCHMARK(BM_Mixed_Pool)->Arg(0)->Threads(8)->UseRealTime();
BENCHMARK(BM_Mixed_Malloc)->Arg(0)->Threads(8)->UseRealTime();

int main(int argc, char** argv)
{
    // Each pool run against the malloc run of the same shape.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            // "BM_Burst_Pool/16/real_time" gives "BM_Burst_Malloc/16/real_time": 5 is the length
            // of "_Pool", and the tail keeps size and thread count equal. Malloc runs give an
            // empty name.
            std::string::size_type at = name.find("_Pool");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "_Malloc" + name.substr(at + 5);
        },
        "pool/malloc", 40);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
