// Taking the oldest queued message of the WebSocket connection's send queue: the cost per message
// with 10^4 messages queued against 100 (equal when taking moves no other entry), beside a vector
// that moves every element up per take (the growth a backlog would make quadratic).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/Containers/JVector.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/WebSocket/Windows/WebSocketSendQueue.h"

using Quarnel::Common::JVector;
using namespace Quarnel::Common::MemoryManagement;

namespace
{
    unsigned char const MESSAGE[64] = {};

    // Only the taking is timed; filling the queue and freeing the messages are not.
    void BM_TakeOldest(benchmark::State& state)
    {
        auto const n = static_cast<unsigned int>(state.range(0));
        Quarnel::Tarvex::Internal::WebSocketSendQueue queue;
        std::vector<JVector<unsigned char>*> taken(n);
        for (auto _ : state)
        {
            for (unsigned int i = 0; i < n; ++i)
                queue.push(allocate<JVector<unsigned char>>(MESSAGE, 64u, 64u, 1u));
            auto const start = std::chrono::steady_clock::now();
            for (unsigned int i = 0; i < n; ++i)
                taken[i] = queue.take();
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            for (auto* m : taken)
                deallocate(m);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    }

    void BM_RemoveFirstElement(benchmark::State& state)
    {
        auto const n = static_cast<unsigned int>(state.range(0));
        JVector<JVector<unsigned char>*> queue(0, 1);
        std::vector<JVector<unsigned char>*> taken(n);
        for (auto _ : state)
        {
            for (unsigned int i = 0; i < n; ++i)
                queue.addElement(allocate<JVector<unsigned char>>(MESSAGE, 64u, 64u, 1u));
            auto const start = std::chrono::steady_clock::now();
            for (unsigned int i = 0; i < n; ++i)
            {
                taken[i] = queue[0u];
                queue.removeElementAt(0);
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            for (auto* m : taken)
                deallocate(m);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    }
} // namespace

BENCHMARK(BM_TakeOldest)->Arg(100)->Arg(10000)->UseManualTime();
BENCHMARK(BM_RemoveFirstElement)->Arg(100)->Arg(10000)->UseManualTime();

int main(int argc, char** argv)
{
    // Each run with 10^4 queued against its run with 100: the throughput per message, which is the
    // inverse of the cost ratio.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            auto const at = name.find("/10000");
            return at == std::string::npos ? std::string() : name.substr(0, at) + "/100" + name.substr(at + 6);
        },
        "per-message throughput against 100 queued", 40);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
