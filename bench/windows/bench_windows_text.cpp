// Windows builds: a JString to UTF-8 and back through the foundation's classes (UTF8String, the
// code-page converter body) against the same round trip by direct WideCharToMultiByte and
// MultiByteToWideChar calls (a size query and a conversion each way), per text.
// Run under wine: build/mingw/wine-run.sh build/mingw/bench/bench_windows_text.exe

#include <benchmark/benchmark.h>

#include <string>

#include <windows.h>

#include "bench/RatioReporter.h"
#include "common/JString.h"
#include "common/UTF8String.h"

using Quarnel::Common::JString;
using Quarnel::Common::UTF8String;

namespace
{
    std::wstring text(std::size_t units)
    {
        // Mostly ASCII with accented letters, a euro sign and a pair outside the basic plane.
        std::wstring const piece = L"Player \u00E9t\u00E9 \u20AC42 \U0001F600 ok; ";
        std::wstring out;
        while (out.size() < units)
            out += piece;
        out.resize(units);
        if (units && out.back() >= 0xD800 && out.back() < 0xDC00)
            out.back() = L'x';
        return out;
    }

    void ours(benchmark::State& state)
    {
        std::wstring const source = text(static_cast<std::size_t>(state.range(0)));
        JString const wide(source.c_str(), static_cast<unsigned int>(source.size()));
        for (auto _ : state)
        {
            UTF8String const narrow(wide);
            JString const back(narrow);
            benchmark::DoNotOptimize(back.length());
        }
        state.SetItemsProcessed(state.iterations());
    }

    void direct(benchmark::State& state)
    {
        std::wstring const source = text(static_cast<std::size_t>(state.range(0)));
        int const units = static_cast<int>(source.size());
        for (auto _ : state)
        {
            int const bytes = WideCharToMultiByte(CP_UTF8, 0, source.c_str(), units, nullptr, 0, nullptr, nullptr);
            std::string narrow(static_cast<std::size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, 0, source.c_str(), units, narrow.data(), bytes, nullptr, nullptr);
            int const count = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), bytes, nullptr, 0);
            std::wstring back(static_cast<std::size_t>(count), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, narrow.data(), bytes, back.data(), count);
            benchmark::DoNotOptimize(back.size());
        }
        state.SetItemsProcessed(state.iterations());
    }
} // namespace

BENCHMARK(ours)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(direct)->Arg(32)->Arg(256)->Arg(4096);

int main(int argc, char** argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const& name)
        {
            return name.rfind("ours/", 0) == 0 ? "direct/" + name.substr(5) : std::string();
        },
        "ours / direct calls (items per second; 0.8 and above is within 1.25 times the time)", 12);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
