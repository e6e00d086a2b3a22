// A room's table of 20 custom properties (bools, whole numbers, floats, texts) as the engine bridge
// crosses it: engine Dictionary to session map and back, against the session layer's own copy of
// the same table (session map to the foundation table it sends and back). The ratio line is the
// bridge's time over the session layer's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/RatioReporter.h"
#include "common/Hashtable.h"
#include "session/ValueConversion.h"
#include "src/kestro_value_converter.h"

#include <godot_cpp/variant/dictionary.hpp>

namespace
{
    godot::Dictionary table()
    {
        godot::Dictionary properties;
        for (int i = 0; i < 20; ++i)
        {
            godot::String const key = "property_" + godot::String::num_int64(i);
            switch (i % 4)
            {
            case 0:
                properties[key] = i % 8 == 0;
                break;
            case 1:
                properties[key] = int64_t(i) * 1000;
                break;
            case 2:
                properties[key] = 0.25 * i; // exact at 32 bits: nothing to report
                break;
            default:
                properties[key] = "some text value";
            }
        }
        return properties;
    }

    void BM_BridgeTableRoundTrip(benchmark::State& state)
    {
        godot::Dictionary const properties = table();
        for (auto _ : state)
        {
            SorvicCore::Matchmaking::SorvicMap const map = KestroValueConverter::dictionary_to_map(properties);
            godot::Dictionary back = KestroValueConverter::map_to_dictionary(map);
            benchmark::DoNotOptimize(back);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void BM_SessionTableRoundTrip(benchmark::State& state)
    {
        SorvicCore::Matchmaking::SorvicMap const map = KestroValueConverter::dictionary_to_map(table());
        for (auto _ : state)
        {
            Quarnel::Common::Hashtable sent;
            SorvicCore::Matchmaking::SorvicMap back;
            if (!SorvicCore::Matchmaking::MapToHashtable(map, sent) || !SorvicCore::Matchmaking::HashtableToMap(sent, back))
                state.SkipWithError("the table does not convert");
            benchmark::DoNotOptimize(back);
        }
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(BM_BridgeTableRoundTrip);
BENCHMARK(BM_SessionTableRoundTrip);

int main(int argc, char** argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const& name) {
            return name == "BM_SessionTableRoundTrip" ? std::string("BM_BridgeTableRoundTrip") : std::string();
        },
        "time ours/yardstick", 24);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
