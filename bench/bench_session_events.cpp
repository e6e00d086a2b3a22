// Raw room events of 200 bytes through the session client (the matchmaking client's event
// handling, the raw-event broadcaster, a bytes filter) to a bytes subscriber, against a plain
// transport listener taking the same events' bytes. Both are handed the event as the transport
// hands it to its listener. Allocations per event are counted in builds without sanitizers.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bench/RatioReporter.h"
#include "common/Base.h"
#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "session/Logger.h"
#include "session/SorvicClient.h"
#include "session/SorvicClientImpl.h"
#include "transport/EventData.h"
#include "transport/TarvexListener.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in its own nested #if because a compiler without __has_feature could not
// parse the call, even behind a defined() check on the same line.
#define KESTRO_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Covers compilers that announce sanitizers by macro. Where both tests hold, the second definition
// is identical to the first, which the preprocessor allows.
#define KESTRO_BENCH_SANITIZED 1
#endif

#if !defined(KESTRO_BENCH_SANITIZED)
// Every heap allocation of the process, counted (the pools are bypassed below, so theirs too).
extern "C" void* __libc_malloc(std::size_t);
// glibc's own entry points to the allocator. The replacements below must call these, since calling
// malloc from malloc would recurse without end. free is not replaced: the blocks still come from
// glibc's heap, so its free takes them back.
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace
{
    // Set to zero before any code runs, so allocations made during static initialisation already
    // find it usable. It is a plain integer, so the count is exact only while a single thread
    // allocates.
    std::size_t gAllocations = 0;
}
// The default operator new gets its memory from malloc, so containers and make_unique are counted
// here as well.
extern "C" void* malloc(std::size_t n)
{
    ++gAllocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t c, std::size_t n)
{
    ++gAllocations;
    return __libc_calloc(c, n);
}
// Counts one per call, whether the block grows in place or moves.
extern "C" void* realloc(void* p, std::size_t n)
{
    ++gAllocations;
    return __libc_realloc(p, n);
}
#define KESTRO_ALLOCATIONS() gAllocations
#else
// Sanitizers bring their own malloc, so nothing is replaced in those builds. Both readings are
// then 0 and allocs_per_event shows 0, which there means not counted.
#define KESTRO_ALLOCATIONS() std::size_t(0)
#endif

namespace SorvicCore::Matchmaking
{
    // Reaches the Impl behind a client, so the benchmark can hand events straight to its transport
    // listener without a connection. The reference is good only as long as the client lives.
    struct SorvicClientTestAccess
    {
        static SorvicClient::Impl& impl(SorvicClient& client) { return *client.mImpl; }
    };
} // namespace SorvicCore::Matchmaking

namespace
{
    using namespace SorvicCore::Matchmaking;
    using Quarnel::Common::Object;

    Quarnel::Tarvex::EventData roomEvent()
    {
        std::vector<std::uint8_t> bytes(200);
        // Byte i holds the value i, so the last one, at index 199, is 199; both receivers read it
        // to prove they have the whole content.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        Quarnel::Tarvex::Parameters p;
        // The content goes under key 245 and the sender under 254, the keys BytesListener looks
        // up; changing one here means changing it there.
        p.put(245, Object(bytes.data(), static_cast<int>(bytes.size()), true));
        int const sender = 2;
        p.put(254, Object(&sender, 'i', 0, true));
        return Quarnel::Tarvex::EventData(101, p);
    }

    ClientConstructOptions benchOptions()
    {
        // Copied from strings, not assigned from literals: g++ 12 warns (-Wrestrict) on an
        // inlined literal assignment here that cannot overlap.
        static std::u8string const id(u8"bench"), version(u8"1");
        ClientConstructOptions options;
        options.AppId = id;
        options.AppVersion = version;
        return options;
    }

    // Sets process-wide state: both loggers silent, and no allocation served from the pools, so
    // that each one reaches the counted malloc. Both benchmarks call it first, so they run under
    // the same conditions even when only one is selected.
    void quiet()
    {
        Quarnel::Common::Base::mLogger.setDebugOutputLevel(Quarnel::Common::DebugLevel::OFF);
        SorvicCore::Common::GlobalLogger->SetLogLevelsFromBitmask(0);
        Quarnel::Common::MemoryManagement::setMaxSizeForAllocatorUsage(0);
    }

    void BM_RawEvent_Session(benchmark::State& state)
    {
        quiet();
        SorvicClient client(benchOptions());
        std::size_t sum = 0;
        // sub is kept to the end of the function so that the subscription lasts through the loop.
        // Each delivered event adds 200 + 2 + 199 = 401 to sum; reading b[199] relies on a content
        // of at least 200 bytes.
        auto sub = client.SubscribeEventBytes(0, 255, [&sum](std::uint8_t, int sender, std::span<std::uint8_t const> b)
                                              { sum += b.size() + static_cast<std::size_t>(sender) + b[199]; });
        // Calling through the listener interface enters the client where the transport would.
        Quarnel::Tarvex::TarvexListener& transportSees = SorvicClientTestAccess::impl(client).client;
        Quarnel::Tarvex::EventData const event = roomEvent();
        // Warm-up: buffers that grow on the first events do so before the counter is read.
        for (int i = 0; i < 100; ++i)
            transportSees.onEvent(event);
        std::size_t const before = KESTRO_ALLOCATIONS();
        for (auto _ : state)
            transportSees.onEvent(event);
        // Read straight after the loop, before the counter's name is added to state.counters,
        // which may itself allocate.
        std::size_t const allocations = KESTRO_ALLOCATIONS() - before;
        benchmark::DoNotOptimize(sum);
        // An average over the timed events: 300 allocations in 100 rounds would show 3. The inner
        // test avoids dividing by zero when no round ran.
        state.counters["allocs_per_event"] =
            static_cast<double>(allocations) / static_cast<double>(state.iterations() ? state.iterations() : 1);
        state.SetItemsProcessed(state.iterations());
    }

    // What a bare transport listener does with the same event: take the content's bytes.
    struct BytesListener : Quarnel::Tarvex::TarvexListener
    {
        // Keeps its capacity between events, so once the first has made room for 200 bytes, later
        // ones of that size copy without allocating.
        std::vector<std::uint8_t> scratch;
        std::size_t sum = 0;
        void debugReturn(int, Quarnel::Common::JString const&) override {}
        void onOperationResponse(Quarnel::Tarvex::OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(Quarnel::Tarvex::EventData const& event) override
        {
            Object const* content = event.getParameters().getValue(static_cast<unsigned char>(245));
            Object const* sender = event.getParameters().getValue(static_cast<unsigned char>(254));
            // Only a one-dimensional byte array with data is taken; an event with a missing or
            // different content leaves sum alone.
            if (!content || content->getType() != 'b' || content->getDimensions() != 1 || !content->getData())
                return;
            auto const* data = static_cast<std::uint8_t const*>(content->getData());
            scratch.assign(data, data + content->getSizes()[0]);
            // A missing sender, or one that is not an int, counts as 0.
            int const from = sender && sender->getType() == 'i' ? *static_cast<int const*>(sender->getData()) : 0;
            // The same sum as the session's subscriber makes, 401 per event, so both sides read
            // the same things. Index 199 needs the 200 bytes that roomEvent supplies.
            sum += scratch.size() + static_cast<std::size_t>(from) + scratch[199];
        }
    };

    void BM_RawEvent_Transport(benchmark::State& state)
    {
        quiet();
        BytesListener listener;
        // Through the base reference, as in the session run, so both are called by way of the same
        // interface.
        Quarnel::Tarvex::TarvexListener& transportSees = listener;
        Quarnel::Tarvex::EventData const event = roomEvent();
        // The first of these events sizes scratch, which keeps that one allocation out of the
        // count.
        for (int i = 0; i < 100; ++i)
            transportSees.onEvent(event);
        std::size_t const before = KESTRO_ALLOCATIONS();
        for (auto _ : state)
            transportSees.onEvent(event);
        std::size_t const allocations = KESTRO_ALLOCATIONS() - before;
        benchmark::DoNotOptimize(listener.sum);
        state.counters["allocs_per_event"] =
            static_cast<double>(allocations) / static_cast<double>(state.iterations() ? state.iterations() : 1);
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(BM_RawEvent_Session);
BENCHMARK(BM_RawEvent_Transport);

int main(int argc, char** argv)
{
    // The ratio is our time over the yardstick's.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            // Both names must equal the registered ones for the pair to be found.
            if (name == "BM_RawEvent_Transport")
                return std::string("BM_RawEvent_Session");
            return std::string();
        },
        "time ours/yardstick", 24);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
