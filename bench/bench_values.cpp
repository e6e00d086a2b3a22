// Values and containers: vectors grow one place per append with the system's increment of 1,
// tables find keys by a linear deep compare, and every copy of a parameter table is deep.

#include <benchmark/benchmark.h>

#include "common/Containers/JVector.h"
#include "common/Dictionary.h"
#include "common/Hashtable.h"
#include "common/ValueObject.h"

using namespace Quarnel::Common;

namespace
{
    void appendInts(benchmark::State& state)
    {
        auto n = static_cast<int>(state.range(0));
        auto increment = static_cast<unsigned int>(state.range(1));
        for (auto _ : state)
        {
            // A new vector starts at capacity argument 0 in each iteration, so the growth steps
            // are timed again every time, and so is freeing the vector.
            JVector<int> v(0, increment);
            for (int i = 0; i < n; ++i)
                v.addElement(i);
            benchmark::DoNotOptimize(v.getCArray());
        }
        state.SetItemsProcessed(state.iterations() * n);
    }
    // The first three runs vary the number of appends at increment 1. The last repeats 10000
    // appends with increment 1024, so the two runs of 10000 differ only in how the vector grows.
    BENCHMARK(appendInts)->Args({100, 1})->Args({1000, 1})->Args({10000, 1})->Args({10000, 1024});

    // Fills a table with n entries, "property-0" to "property-(n-1)", each holding its own index
    // as an int.
    Hashtable properties(int n)
    {
        Hashtable t;
        for (int i = 0; i < n; ++i)
        {
            JString key(L"property-");
            JString number;
            number = i;
            t.put(key + number, ValueObject<int>(i));
        }
        return t;
    }

    void lookupStringKeys(benchmark::State& state)
    {
        auto n = static_cast<int>(state.range(0));
        Hashtable t = properties(n);
        // The key put in last, "property-19" for n = 20. It must be spelled just as properties()
        // spells it, or the benchmark would time a failed lookup.
        JString last = JString(L"property-") + (n - 1);
        for (auto _ : state)
            benchmark::DoNotOptimize(t.getValue(last));
    }
    BENCHMARK(lookupStringKeys)->Arg(5)->Arg(20)->Arg(100);

    // The parameters of one operation: a few numbers and strings, a 1 KB byte array, a property table.
    Dictionary<unsigned char, Object> operationParameters()
    {
        // Nine entries in all: five of different types under keys 1 to 5, then four long long
        // values under 6 to 9.
        Dictionary<unsigned char, Object> d;
        unsigned char payload[1024] = {};
        d.put(1, ValueObject<int>(42));
        d.put(2, ValueObject<JString>(JString(L"room-name")));
        d.put(3, ValueObject<bool>(true));
        // payload is a local array that ends with this function, so the entry must not go on
        // pointing at it after the return.
        d.put(4, Object(payload, static_cast<int>(sizeof payload), true));
        d.put(5, ValueObject<Hashtable>(properties(20)));
        for (unsigned char k = 6; k < 10; ++k)
            d.put(k, ValueObject<long long>(k));
        return d;
    }

    void copyParameters(benchmark::State& state)
    {
        Dictionary<unsigned char, Object> d = operationParameters();
        for (auto _ : state)
        {
            // The copy is destroyed at the end of each iteration, so the time covers releasing it
            // as well as making it.
            Dictionary<unsigned char, Object> copy(d);
            benchmark::DoNotOptimize(copy.getSize());
        }
    }
    BENCHMARK(copyParameters);

    void compareParameters(benchmark::State& state)
    {
        // Two tables built separately with equal contents: no difference lets the comparison stop
        // early, so it has to go through every entry, the nested table of 20 properties included.
        Dictionary<unsigned char, Object> a = operationParameters();
        Dictionary<unsigned char, Object> b = operationParameters();
        for (auto _ : state)
            benchmark::DoNotOptimize(a == b);
    }
    BENCHMARK(compareParameters);
} // namespace

BENCHMARK_MAIN();
