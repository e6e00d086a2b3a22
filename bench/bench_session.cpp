// Session layer costs against their yardsticks: a room's property table converted to session
// values and back against the foundation's own deep copy of the table, a log call at a masked
// level against an empty call, and the growth of table conversion with the table's size.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/RatioReporter.h"
#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/Object.h"
#include "session/Broadcaster.h"
#include "session/Logger.h"
#include "session/ValueConversion.h"

namespace
{
    using namespace Quarnel::Common;
    using namespace SorvicCore::Matchmaking;
    using SorvicCore::Common::GlobalLogger;
    using SorvicCore::Common::LogLevel;

    // Wraps one value as an Object. The address handed over is that of the by-value parameter,
    // which ends with this call, so the result must not depend on it afterwards. The code has to
    // match T, as 'i' goes with int and 'd' with double below.
    template <typename T> Object scalar(T value, unsigned char code)
    {
        return Object(&value, code, 0, true);
    }

    // Twenty custom properties under text keys: numbers, texts, flags, a small array.
    Hashtable roomTable()
    {
        Hashtable room;
        for (int i = 0; i < 20; ++i)
        {
            // Distinct names, property_0 to property_19, keep all twenty entries apart.
            JString const key((L"property_" + std::to_wstring(i)).c_str());
            // The remainder picks the kind, so each of the five kinds gets four entries; i = 0, 5,
            // 10 and 15 store the ints 0, 5000, 10000 and 15000.
            switch (i % 5)
            {
            case 0:
                room.put(key, scalar(i * 1000, 'i'));
                break;
            case 1:
            {
                JString const value(L"some text value");
                room.put(key, Object(&value, 's', 0, true));
                break;
            }
            case 2:
                // i is 2, 7, 12 and 17 here, so the flags alternate true, false, true, false.
                room.put(key, scalar(i % 2 == 0, 'o'));
                break;
            case 3:
                room.put(key, scalar(i * 0.25, 'd'));
                break;
            default:
            {
                int const values[] = {1, 2, 3, 4};
                // The extra argument 4 is the element count and must match the length of values.
                room.put(key, Object(values, 'i', 0, 4, true));
                break;
            }
            }
        }
        return room;
    }

    void BM_RoomTable_Convert(benchmark::State& state)
    {
        Hashtable const room = roomTable();
        for (auto _ : state)
        {
            // Both targets are new in each round, so building and destroying them is timed, just
            // as the yardstick times the life of its copy.
            SorvicMap map;
            Hashtable back;
            // The way back runs only when the way out returned true, so a full round trip needs
            // both to succeed.
            bool const ok = HashtableToMap(room, map) && MapToHashtable(map, back);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(back);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_RoomTable_DeepCopy(benchmark::State& state)
    {
        Hashtable const room = roomTable();
        for (auto _ : state)
        {
            // The table is built once outside the loop; only the copy and its destruction are
            // timed.
            Hashtable copy(room);
            benchmark::DoNotOptimize(copy);
        }
        state.SetItemsProcessed(state.iterations());
    }

    struct ObjectIdLike
    {
        int player;
        unsigned long long counter;
        // The conversion is explicit, so the text is built only where a callee asks for it. It
        // tells zero from nonzero players and leaves counter out: {3, 42} gives "[1]".
        explicit operator std::u8string() const
        {
            std::u8string text(u8"[");
            text += player ? u8'1' : u8'0';
            text += u8']';
            return text;
        }
    };

    // Takes the same arguments as the log call. noinline keeps a real call in the loop, and the
    // clobber in the body is a side effect that stops the compiler from dropping the call.
    [[gnu::noinline]] void emptyCall(LogLevel, char8_t const*, ObjectIdLike const&, char8_t const*, int const&)
    {
        benchmark::ClobberMemory();
    }

    void BM_MaskedLog_Log(benchmark::State& state)
    {
        // The mask belongs to the shared GlobalLogger and is not put back afterwards, so it also
        // holds for benchmarks that run later in this process.
        GlobalLogger->SetLogLevelsFromBitmask(30);
        ObjectIdLike const id{3, 42};
        int tick = 0;
        for (auto _ : state)
        {
            GlobalLogger->Log(LogLevel::Trace, u8"object ", id, u8" moved at tick ", tick);
            benchmark::ClobberMemory();
            // A changing tick keeps the last argument from being a constant; the yardstick's loop
            // does the same.
            ++tick;
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_MaskedLog_EmptyCall(benchmark::State& state)
    {
        ObjectIdLike const id{3, 42};
        int tick = 0;
        for (auto _ : state)
        {
            emptyCall(LogLevel::Trace, u8"object ", id, u8" moved at tick ", tick);
            benchmark::ClobberMemory();
            ++tick;
        }
        state.SetItemsProcessed(state.iterations());
    }

    // A table of n integer keys: conversion time should grow with n, not n squared.
    void BM_LargeTable_ToMap(benchmark::State& state)
    {
        // n comes from the registered range: 256, 1024, 4096 and 16384.
        auto const n = static_cast<int>(state.range(0));
        Hashtable table;
        for (int i = 0; i < n; ++i)
            table.put(i, scalar(i, 'i'));
        for (auto _ : state)
        {
            SorvicMap map;
            benchmark::DoNotOptimize(HashtableToMap(table, map));
        }
        // Items are table entries here, not rounds, so linear growth shows as a roughly level
        // items-per-second figure across sizes.
        state.SetItemsProcessed(state.iterations() * n);
        // Gives Complexity() the n against which it fits the measured times.
        state.SetComplexityN(n);
    }

    void BM_Dispatch(benchmark::State& state)
    {
        SorvicCore::Common::Broadcaster<void(int)> event;
        // Declared after event, so the bag is destroyed first, while the broadcaster still exists.
        SorvicCore::Common::SubscriptionBag bag;
        int sum = 0;
        // The argument is the number of subscribers. They all add to the same sum by reference, so
        // sum has to outlive the last Dispatch.
        for (int i = 0; i < state.range(0); ++i)
            bag += event.Subscribe([&sum](int v) { sum += v; });
        for (auto _ : state)
            event.Dispatch(1);
        benchmark::DoNotOptimize(sum);
        // One item is one Dispatch, whatever the number of subscribers it reaches.
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(BM_RoomTable_Convert);
BENCHMARK(BM_RoomTable_DeepCopy);
BENCHMARK(BM_MaskedLog_Log);
BENCHMARK(BM_MaskedLog_EmptyCall);
BENCHMARK(BM_LargeTable_ToMap)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
// Two sizes separate the fixed cost from the cost per subscriber: the difference between the two
// times, divided by nine, is about one more subscriber.
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(10);

int main(int argc, char** argv)
{
    // Each yardstick against our run: the ratio is our time over the yardstick's.
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            // Maps a yardstick's name to the benchmark measured against it. The strings must equal
            // the registered names, so renaming a benchmark means changing them here too.
            if (name == "BM_RoomTable_DeepCopy")
                return std::string("BM_RoomTable_Convert");
            if (name == "BM_MaskedLog_EmptyCall")
                return std::string("BM_MaskedLog_Log");
            // The table growth and dispatch benchmarks end up here, as they have no yardstick.
            return std::string();
        },
        "time ours/yardstick", 24);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
