// The simulation core's datagram transport: reliable goodput through the fault shim at 20 % loss
// against the lossless run (bytes delivered per send tick), and Receive per fragment with arrivals
// reordered within 64 datagrams against in order. Ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

namespace {

// Measures the datagram transport two ways: a client sending reliable messages to the plug-in
// through a room that drops and delays packets, and a bare connection fed ready-made datagrams.
// Results gather in this map, and main looks up the goodput and receive ratio keys once the runs
// are done, so a key changed where it is stored must also be changed there. On the receive side,
// Datagrams builds the input outside the timed loops and ReceiveAll pushes it through a new
// connection.
std::map<std::string, double> gFigures;

class Sender : public KestroCore::Client {
public:
    explicit Sender(KestroCore::SessionSlice& s) : Client(s) {}
};

// One client sending 1000-byte reliable messages to the plug-in at 30 send ticks per second.
void BM_ReliableGoodput(benchmark::State& state) {
    KestroCore::GlobalLogger().SetMask(0);
    // The argument is a percentage: 20 becomes a drop rate of 0.2.
    double loss = static_cast<double>(state.range(0)) / 100.0;
    const int ticks = 900;
    double perTick = 0;
    for (auto _ : state) {
        Kestro::Testkit::SimTestRoom room(5);
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
        // Loss applies both ways, so what the plug-in sends back is dropped as often as the
        // messages. With 0.02 of delay each way a round trip takes 0.04, longer than one tick of
        // about 0.033.
        room.toPlugin.drop = room.toClients.drop = loss;
        room.toPlugin.delay = room.toClients.delay = 0.02;
        auto& s = room.AddPlayer(1);
        auto created = KestroCore::Client::CreateAs<Sender>(s);
        auto& c = std::get<std::unique_ptr<Sender>>(created);
        room.Join(s);
        c->Start();
        std::uint64_t bytes = 0;
        room.Plugin().OnMessage([&](std::int32_t, std::uint8_t ch, std::span<const std::uint8_t> m) {
            if (ch == 2) bytes += m.size();
        });
        std::vector<std::uint8_t> msg(1000, 0x5A);
        for (int t = 0; t < ticks; ++t) {
            auto* conn = KestroCore::ClientTestAccess::GetConnection(*c);
            // Topping up to 16 pending messages before each tick keeps 16,000 bytes on offer, so
            // the sender does not run short of data.
            while (conn->ReliableChannel().PendingCount() < 16)
                conn->Queue(conn->ReliableChannel(), KestroCore::ByteBuffer(msg.data(), msg.size()));
            // Frame end sends, the room's clock then moves so datagrams can arrive, and frame
            // begin takes in what came back. Client and room both step by 1/30 to stay in time.
            c->UpdateFrameEnd();
            room.Advance(1.0 / 30);
            c->UpdateFrameBegin(1.0 / 30);
        }
        // Counts bytes that reached the plug-in, not bytes sent: 9,000,000 over 900 ticks would
        // give 10,000. Each iteration overwrites the last, so the final one is reported.
        perTick = static_cast<double>(bytes) / ticks;
    }
    state.counters["bytes_per_tick"] = perTick;
    gFigures["goodput/" + std::to_string(state.range(0))] = perTick;
}
BENCHMARK(BM_ReliableGoodput)->Arg(0)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond);

// Counts received bytes and discards outgoing data. Its clock stays at 0, so no time passes for
// the connection during a run.
struct NullPlatform : KestroCore::Notify::Platform {
    std::uint64_t got = 0;
    double ElapsedSeconds() override { return 0; }
    bool Stopped() override { return false; }
    void Send(KestroCore::Notify::Connection&, KestroCore::ByteView) override {}
    void Recv(KestroCore::Notify::Connection&, KestroCore::Notify::Channel&, KestroCore::ByteView m) override {
        got += m.length;
    }
    void Lost(KestroCore::Notify::Connection&, KestroCore::Notify::Channel&,
              std::unique_ptr<KestroCore::ObjectPacketEnvelope>, KestroCore::ByteBuffer) override {}
    void Delivered(KestroCore::Notify::Connection&, KestroCore::Notify::Channel&,
                   std::unique_ptr<KestroCore::ObjectPacketEnvelope>, KestroCore::ByteBuffer) override {}
};

std::vector<std::vector<std::uint8_t>> Datagrams(bool reorder) {
    const int n = 16384;
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < n; ++i) {
        KestroCore::Notify::FragmentHeader h;
        h.kind = 0x86;
        h.channel = 2;
        h.reliable = 1;
        // Sequences run from 1 to 16384, which fits 16 bits without wrapping.
        h.sequence = static_cast<std::uint16_t>(i + 1);
        h.group = static_cast<std::uint32_t>(i + 1);
        h.fragment = 0;
        std::vector<std::uint8_t> d(KestroCore::Notify::HeaderSize + 200, 0x33);
        h.Write(d.data());
        out.push_back(std::move(d));
    }
    if (reorder) {
        std::mt19937 rng(3);
        // Each block of 64 is shuffled on its own, so a datagram moves at most 63 places and the
        // 256 blocks stay in order. The fixed seed repeats the same order on every call.
        for (std::size_t b = 0; b < out.size(); b += 64)
            std::shuffle(out.begin() + static_cast<long>(b), out.begin() + static_cast<long>(std::min(out.size(), b + 64)), rng);
    }
    // Laid out in arrival order, as a receive buffer holds them: both runs read memory alike.
    std::vector<std::vector<std::uint8_t>> laid;
    laid.reserve(out.size());
    for (auto& d : out) laid.push_back(d);
    return laid;
}

bool ReceiveAll(std::vector<std::vector<std::uint8_t>> const& datagrams) {
    NullPlatform p;
    // A new connection per call, because the datagrams start again at sequence 1. The platform is
    // declared before it and so outlives it.
    KestroCore::Notify::Connection c(p);
    std::size_t i = 0;
    for (auto& d : datagrams) {
        c.Receive(KestroCore::ByteView(d.data(), d.size()));
        // Update falls on the same boundary as the shuffle blocks, so in either order every
        // earlier sequence has arrived by then.
        if (++i % 64 == 0) c.Update();
    }
    c.Update();
    benchmark::DoNotOptimize(p.got);
    // Each payload is 200 bytes, so the expected total is 16384 * 200 = 3,276,800.
    return p.got == datagrams.size() * 200;
}

void BM_ReceivePerFragment(benchmark::State& state) {
    auto datagrams = Datagrams(state.range(0) != 0);
    for (auto _ : state)
        if (!ReceiveAll(datagrams)) state.SkipWithError("not every fragment was delivered");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * datagrams.size()));
}
BENCHMARK(BM_ReceivePerFragment)->Arg(0)->Arg(1);

// The two orders run back to back in each iteration, so a busy machine slows both alike; the
// ratio is taken from the fastest run of each.
void BM_ReceiveReorderedOverInOrder(benchmark::State& state) {
    auto inOrder = Datagrams(false), reordered = Datagrams(true);
    // Index 0 is in order, 1 reordered; the first run replaces the huge start values. Best times
    // of 3 ms reordered and 2 ms in order would give 1.5.
    double best[2] = {1e30, 1e30};
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            auto t0 = std::chrono::steady_clock::now();
            ReceiveAll(k ? reordered : inOrder);
            best[k] = std::min(best[k], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    state.counters["ratio"] = best[1] / best[0];
    gFigures["receive ratio"] = best[1] / best[0];
}
BENCHMARK(BM_ReceiveReorderedOverInOrder)->Iterations(40)->Unit(benchmark::kMillisecond);

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& r : runs)
            if (r.run_type == Run::RT_Iteration) {
                auto it = r.counters.find("items_per_second");
                if (it != r.counters.end()) gFigures[r.benchmark_name()] = it->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [](char const* label, std::string const& a, std::string const& b, char const* target) {
        auto x = gFigures.find(a), y = gFigures.find(b);
        // A benchmark left out by a filter has no entry, so a ratio is printed only when both
        // figures exist and the divisor is above zero. 700 against 1000 bytes per tick prints
        // 0.70.
        if (x != gFigures.end() && y != gFigures.end() && y->second > 0)
            std::printf("ratio %s = %.2f (%s)\n", label, x->second / y->second, target);
    };
    ratio("goodput at 20% loss / lossless", "goodput/20", "goodput/0", "target >= 0.7");
    // Time per fragment is the inverse of the rate.
    if (gFigures.count("receive ratio"))
        std::printf("ratio receive per fragment, reordered within 64 / in order = %.2f (target <= 2)\n",
                    gFigures["receive ratio"]);
    return 0;
}
