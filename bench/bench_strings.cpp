// Wide string <-> UTF-8 conversion cost: every text crossing to the wire or the session layer goes
// this way, and each conversion opens its own iconv descriptor.

#include <benchmark/benchmark.h>

#include <string>

#include "common/JString.h"
#include "common/UTF8String.h"

using Quarnel::Common::JString;
using Quarnel::Common::UTF8String;

namespace
{
    // Mostly ASCII with some two-, three- and four-byte characters, like room and player names.
    JString sampleText(std::size_t characters)
    {
        std::wstring const pattern = L"Room caf\u00E9 \u20AC42 \u4E2D\u6587 \U0001F600 player-";
        std::wstring text;
        while (text.size() < characters)
            text += pattern;
        text.resize(characters);
        return JString(text.c_str(), static_cast<unsigned int>(text.size()));
    }

    // Must run after the timed loop, when state.iterations() holds the final count. bytes is the
    // UTF-8 size of one text, so all the benchmarks here report their byte rate on the same basis,
    // whichever way they convert.
    void setLabels(benchmark::State& state, std::size_t characters, std::size_t bytes)
    {
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
        state.counters["chars"] = static_cast<double>(characters);
    }

    void BM_WideToUTF8(benchmark::State& state)
    {
        JString const text = sampleText(static_cast<std::size_t>(state.range(0)));
        // Kept outside the loop because each converted string ends with its iteration, while the
        // labels still need its size.
        unsigned int bytes = 0;
        for (auto _ : state)
        {
            UTF8String const utf8 = text.UTF8Representation();
            bytes = utf8.size();
            benchmark::DoNotOptimize(utf8.cstr());
        }
        setLabels(state, text.length(), bytes);
    }

    void BM_UTF8ToWide(benchmark::State& state)
    {
        UTF8String const utf8 = sampleText(static_cast<std::size_t>(state.range(0))).UTF8Representation();
        for (auto _ : state)
        {
            // A new JString per iteration, so creating and destroying the result is timed along
            // with the conversion.
            JString text;
            text.setFromUTF8Characters(utf8.cstr(), utf8.size());
            benchmark::DoNotOptimize(text.cstr());
        }
        setLabels(state, utf8.length(), utf8.size());
    }

    void BM_RoundTrip(benchmark::State& state)
    {
        JString const text = sampleText(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            JString const back = text.UTF8Representation().JStringRepresentation();
            benchmark::DoNotOptimize(back.cstr());
        }
        // This extra conversion runs outside the timing. The size counts once per iteration
        // although the loop converts the text twice, so the byte rate is per round trip.
        setLabels(state, text.length(), text.UTF8Representation().size());
    }

    void BM_SizeOfWStrAsUTF8(benchmark::State& state)
    {
        JString const text = sampleText(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
            benchmark::DoNotOptimize(UTF8String::size(text));
        setLabels(state, text.length(), text.UTF8Representation().size());
    }
} // namespace

BENCHMARK(BM_WideToUTF8)->Arg(12)->Arg(1024);
BENCHMARK(BM_UTF8ToWide)->Arg(12)->Arg(1024);
BENCHMARK(BM_RoundTrip)->Arg(12)->Arg(1024);
BENCHMARK(BM_SizeOfWStrAsUTF8)->Arg(12)->Arg(1024);

BENCHMARK_MAIN();
