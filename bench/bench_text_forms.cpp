// Text forms of large values: what a debug log of a big operation costs. The cost per element must
// not grow with the size of the value (appends to the text must not copy it again each time).
// The closing ratios are the speed per element at 32768 elements over that at 512; 1 means linear,
// below 1 means each element costs more in the larger array (0.67 is a 1.5 times higher cost).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/JString.h"
#include "common/ValueObject.h"

using Quarnel::Common::JString;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;

namespace
{
    void BM_IntArrayToString(benchmark::State& state)
    {
        int const n = static_cast<int>(state.range(0));
        std::vector<int> data(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            data[static_cast<std::size_t>(i)] = i * 7919 - 100000;
        ValueObject<int const*> const value(data.data(), n);
        std::size_t length = 0;
        for (auto _ : state)
        {
            JString const text = value.toString();
            length = text.length();
            benchmark::DoNotOptimize(text.cstr());
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
        state.counters["chars"] = static_cast<double>(length);
    }

    void BM_StringArrayToString(benchmark::State& state)
    {
        int const n = static_cast<int>(state.range(0));
        std::vector<JString> data;
        for (int i = 0; i < n; ++i)
            data.push_back(JString(L"name-") + i);
        ValueObject<JString const*> const value(data.data(), n);
        for (auto _ : state)
        {
            JString const text = value.toString();
            benchmark::DoNotOptimize(text.cstr());
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    }
} // namespace

BENCHMARK(BM_IntArrayToString)->Arg(512)->Arg(32768);
BENCHMARK(BM_StringArrayToString)->Arg(512)->Arg(32768);

int main(int argc, char** argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const& name) {
            std::string const big = "/32768";
            if (name.size() > big.size() && name.compare(name.size() - big.size(), big.size(), big) == 0)
                return name.substr(0, name.size() - big.size()) + "/512";
            return std::string();
        },
        "per-element speed vs 512", 28);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
