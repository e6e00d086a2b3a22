// State packets at scale: 1000 roots of 64 user words, 5 % of the words changed per send tick.
// (1) upstream bytes per tick against the bound computed from the words changed since each
//     object's last acknowledged tick; (2) writer plus reader cost per tick against a baseline pass
//     that compares the same words with shadows and encodes the changed ones.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "roomservice/Simulation/SimState.h"
#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;

namespace {

constexpr int Roots = 1000, UserWords = 64;

std::size_t VarSize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

struct Setup {
    SimTestRoom room{5};
    SimTestRoom::Session* sa;
    SimTestRoom::Session* sb;
    std::unique_ptr<Client> a, b;
    std::vector<ObjectRoot*> roots;
    std::vector<std::uint8_t> lastUp;
    Kestro::RoomService::SimState server{[this] { return room.Now(); }};
    std::mt19937 rng{7};

    Setup() {
        GlobalLogger().SetMask(0);
        // An Authority-mode master with the large budget: every changed root fits in one tick.
        room.properties.Set("kestro_config", std::string(R"({"SimulationMode":"Authority","AuthoritySendRate":30})"));
        room.properties.Set("kestro_plugin_features", std::int32_t{1});
        room.Plugin().SetStateRole(false);
        room.Plugin().OnMessage([this](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
            if (ch == 1) lastUp.assign(m.begin(), m.end());
        });
        sa = &room.AddPlayer(1);
        sb = &room.AddPlayer(2);
        a = std::move(std::get<std::unique_ptr<Client>>(Client::Create(*sa)));
        b = std::move(std::get<std::unique_ptr<Client>>(Client::Create(*sb)));
        room.Join(*sa);
        room.Join(*sb);
        a->Start();
        b->Start();
        server.SetMaster(1);
        server.PlayerReset(1);
        server.PlayerReset(2);
        for (int i = 0; i < Roots; ++i) {
            ObjectRoot* r = a->CreateObject(UserWords, {1, UserWords}, nullptr, 0, 0, ObjectOwnerModes::MasterClient, 0, 0, {});
            for (int w = 0; w < UserWords; ++w) r->words[static_cast<std::size_t>(w)] = static_cast<std::int32_t>(rng() % 100000);
            roots.push_back(r);
        }
        for (int i = 0; i < 3; ++i) Tick(nullptr, nullptr);  // past the full headers
    }
    void Change() {
        std::uniform_int_distribution<int> root(0, Roots - 1), word(0, UserWords - 1);
        for (int k = 0; k < Roots * UserWords / 20; ++k)
            roots[static_cast<std::size_t>(root(rng))]->words[static_cast<std::size_t>(word(rng))] += 1 + static_cast<std::int32_t>(rng() % 1000);
    }
    // The bound: per root with changes above its acknowledged tick, the record head and each
    // changed word's delta and value, plus the packet head and 24 bytes per fragment.
    std::size_t Bound() {
        std::size_t bytes = 3 /* time base */ + 1 /* keys */ + 3 /* end */;
        for (ObjectRoot* r : roots) {
            std::size_t words = 0;
            std::int64_t prev = -1;
            for (std::size_t i = 0; i < r->words.size(); ++i) {
                bool changed = r->words[i] != r->shadowWords[i] || r->changeTicks[i] > r->ackedTick;
                if (!changed) continue;
                words += VarSize(static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - prev)) +
                         VarSize(ZigZagEncode(r->words[i]));
                prev = static_cast<std::int64_t>(i);
            }
            if (!words) continue;
            bytes += VarSize(ZigZagEncode(r->id.origin)) + VarSize(r->id.map) + VarSize(r->id.counter) + 1 +
                     VarSize(ZigZagEncode(r->owner)) + VarSize(ZigZagEncode(r->serverVersion)) +
                     VarSize(ZigZagEncode(r->sendVersion)) + VarSize(ZigZagEncode(r->ackedSendVersion)) + words + 1;
        }
        return bytes + (bytes + 1111) / 1112 * 24;
    }
    // One send tick: write (timed), carry to the server, downstream to B, read (timed).
    std::size_t Tick(double* writeSec, double* readSec) {
        lastUp.clear();
        auto t0 = std::chrono::steady_clock::now();
        KestroCore::ClientTestAccess::PacketQueueState(*a);
        auto t1 = std::chrono::steady_clock::now();
        KestroCore::ClientTestAccess::GetConnection(*a)->SetGameUncapped(true);  // as the frame end sets it for this master
        KestroCore::ClientTestAccess::GetConnection(*a)->Send();
        room.Advance(0.001);
        room.Plugin().ConnectionOf(1)->Send();
        // A frame of no time (so the client's own send gate stays shut) reads the acknowledgements.
        a->UpdateFrameEnd();
        a->UpdateServiceOnly();
        a->UpdateFrameBegin(0.0);
        std::size_t up = lastUp.size();
        server.Upstream(1, {lastUp.data(), lastUp.size()});
        Kestro::RoomService::Sim::StateEnvelope e;
        std::vector<std::uint8_t> down = server.Downstream(2, e);
        server.Delivered(2, e);
        auto t2 = std::chrono::steady_clock::now();
        KestroCore::ClientTestAccess::StatePacketReceived(*b, {down.data(), down.size()});
        auto t3 = std::chrono::steady_clock::now();
        if (writeSec) *writeSec = std::chrono::duration<double>(t1 - t0).count();
        if (readSec) *readSec = std::chrono::duration<double>(t3 - t2).count();
        return up;
    }
};

void BM_UpstreamBytesOverBound(benchmark::State& st) {
    Setup s;
    double sent = 0, bound = 0;
    for (auto _ : st) {
        s.Change();
        bound += static_cast<double>(s.Bound());
        std::size_t up = s.Tick(nullptr, nullptr);
        sent += static_cast<double>(up + (up + 1111) / 1112 * 24);
    }
    st.counters["bytes_per_tick"] = sent / static_cast<double>(st.iterations());
    st.counters["ratio"] = sent / bound;
}
BENCHMARK(BM_UpstreamBytesOverBound)->Iterations(60)->Unit(benchmark::kMillisecond);

// The baseline: the same words compared with shadows, the changed ones encoded.
double Baseline(Setup& s, std::vector<std::vector<std::int32_t>>& shadows, WriteBuffer& w) {
    auto t0 = std::chrono::steady_clock::now();
    w.Clear();
    for (std::size_t r = 0; r < s.roots.size(); ++r) {
        auto& words = s.roots[r]->words;
        auto& sh = shadows[r];
        std::int64_t prev = -1;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] == sh[i]) continue;
            sh[i] = words[i];
            w.ULongVar(static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - prev));
            w.ULongVar(ZigZagEncode(words[i]));
            prev = static_cast<std::int64_t>(i);
        }
    }
    benchmark::DoNotOptimize(w.Data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_WriterAndReaderOverBaseline(benchmark::State& st) {
    Setup s;
    std::vector<std::vector<std::int32_t>> shadows;
    for (ObjectRoot* r : s.roots) shadows.push_back(r->words);
    WriteBuffer w;
    double core = 0, base = 0;
    for (auto _ : st) {
        s.Change();
        base += Baseline(s, shadows, w);
        double wr = 0, rd = 0;
        s.Tick(&wr, &rd);
        core += wr + rd;
        st.SetIterationTime(wr + rd);
    }
    st.counters["ratio"] = core / base;
}
BENCHMARK(BM_WriterAndReaderOverBaseline)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
