// Remote procedure calls through the room plug-in: 10^4 user calls of 32 bytes queued by one client
// in one tick, routed to the other client. Two figures, each a ratio from one run:
//   wire bytes of the reliable RPC datagrams (both legs) against the encoded records plus 24 bytes
//   per fragment (target at most 1.05);
//   time per call, from queueing to the last delivery, against encoding and decoding the same
//   records alone (target at most 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"

namespace {

constexpr int Calls = 10000;
constexpr std::size_t PayloadBytes = 32;
std::map<std::string, double> gFigures;

using Clock = std::chrono::steady_clock;

// The records the calls become, as the sending client writes them (player 1, counter 1..n).
KestroCore::WriteBuffer Records(std::vector<std::uint8_t> const& payload) {
    KestroCore::WriteBuffer w;
    for (int i = 1; i <= Calls; ++i) {
        KestroCore::Rpc r;
        r.id = 1024;
        r.sequence = (1ull << 32) | static_cast<std::uint32_t>(i);
        r.source = 1;
        r.target = 2;
        r.payload = {payload.data(), payload.size()};
        KestroCore::WriteRpc(w, r);
    }
    return w;
}

std::uint64_t ChannelTwoBytes(std::vector<std::vector<std::uint8_t>> const& datagrams) {
    std::uint64_t n = 0;
    for (auto const& d : datagrams)
        if (d.size() >= KestroCore::Notify::HeaderSize && (d[0] & 0x7F) == KestroCore::Notify::KindData && d[2] == 2)
            n += d.size();
    return n;
}

// Encoding and decoding the batch's records alone, into storage kept from run to run as the client
// keeps its buffer. Seconds.
double CodecAlone(KestroCore::WriteBuffer& w, std::vector<std::uint8_t> const& payload) {
    w.Clear();
    auto t0 = Clock::now();
    for (int i = 1; i <= Calls; ++i) {
        KestroCore::Rpc r;
        r.id = 1024;
        r.sequence = (1ull << 32) | static_cast<std::uint32_t>(i);
        r.source = 1;
        r.target = 2;
        r.payload = {payload.data(), payload.size()};
        KestroCore::WriteRpc(w, r);
    }
    KestroCore::ReadBuffer r(w.View());
    KestroCore::Rpc rpc;
    int n = 0;
    while (KestroCore::ReadRpc(r, rpc)) ++n;
    benchmark::DoNotOptimize(n);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One room for every run: the first batch warms the buffers and the heap, each timed batch then
// shows the steady state of a busy room. The fastest batch counts, as for the codec alone.
void BM_CallsThroughThePlugin(benchmark::State& state) {
    KestroCore::GlobalLogger().SetMask(0);
    std::vector<std::uint8_t> payload(PayloadBytes, 0x42);
    Kestro::Testkit::SimTestRoom room(9);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30,"RoomSendRate":30})"));
    std::vector<std::unique_ptr<KestroCore::Client>> clients;
    std::vector<Kestro::Testkit::SimTestRoom::Session*> sessions;
    for (int p = 1; p <= 2; ++p) {
        sessions.push_back(&room.AddPlayer(p));
        sessions.back()->keepSent = false;  // the test record of every raised event is not the system
        clients.push_back(
            std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(*sessions.back()))));
    }
    for (auto* s : sessions) room.Join(*s);
    for (auto& c : clients) c->Start();
    auto frame = [&] {
        for (auto& c : clients) {
            c->UpdateServiceOnly();
            c->UpdateFrameEnd();
        }
        room.Advance(1.0 / 30);
        for (auto& c : clients) c->UpdateFrameBegin(1.0 / 30);
    };
    for (int i = 0; i < 10; ++i) frame();
    int delivered = 0;
    auto sub = clients[1]->OnRpc.Subscribe([&](KestroCore::Rpc const&) { ++delivered; });
    // One batch: queued in one tick, then frames until the other client has every call.
    auto batch = [&](int& frames) {
        delivered = 0;
        for (int i = 0; i < Calls; ++i) {
            KestroCore::Rpc r = clients[0]->CreateUserRpc(1024, 2, {}, 0, payload.data(), payload.size());
            clients[0]->SendUserRpc(r);
        }
        frames = 0;
        while (delivered < Calls && frames < 100000) {
            frame();
            ++frames;
        }
        for (int i = 0; i < 30; ++i) frame();  // the last acknowledgements
        return delivered == Calls;
    };
    int frames = 0;
    batch(frames);
    double best = 1e30, bestAlone = 1e30, wireRatio = 0, framesAlone = 0;
    KestroCore::WriteBuffer codec = Records(payload);
    double encoded = static_cast<double>(Records(payload).Length());
    double fragments = std::ceil(encoded / 1112.0);
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool all = batch(frames);
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!all) {
            state.SkipWithError("not every call arrived");
            break;
        }
        best = std::min(best, t);
        state.SetIterationTime(t);
        // The codec alone right after, so a busy machine slows both alike.
        for (int k = 0; k < 3; ++k) bestAlone = std::min(bestAlone, CodecAlone(codec, payload));
        // The wire bytes of one more batch, captured untimed: keeping a copy of every datagram is
        // the measurement's work, not the system's.
        room.capture = true;
        room.capturedToPlugin.clear();
        room.capturedToClients.clear();
        int capturedFrames = 0;
        all = batch(capturedFrames);
        room.capture = false;
        if (!all) {
            state.SkipWithError("not every call arrived");
            break;
        }
        double wire =
            static_cast<double>(ChannelTwoBytes(room.capturedToPlugin) + ChannelTwoBytes(room.capturedToClients));
        wireRatio = wire / (2 * (encoded + 24 * fragments));
        // The same frames with nothing to carry.
        auto f0 = Clock::now();
        for (int i = 0; i < frames + 30; ++i) frame();
        framesAlone = std::chrono::duration<double>(Clock::now() - f0).count();
    }
    sub.Unsubscribe();
    state.counters["frames"] = frames;
    state.counters["wire_ratio"] = wireRatio;
    state.counters["idle_frames_share"] = framesAlone / best;
    state.SetItemsProcessed(state.iterations() * Calls);
    gFigures["wire"] = wireRatio;
    gFigures["flow"] = best / Calls;
    gFigures["alone interleaved"] = bestAlone / Calls;
}
BENCHMARK(BM_CallsThroughThePlugin)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_EncodeAndDecodeAlone(benchmark::State& state) {
    std::vector<std::uint8_t> payload(PayloadBytes, 0x42);
    KestroCore::WriteBuffer w = Records(payload);  // storage kept, as the client keeps its buffer
    double best = 1e30;
    for (auto _ : state) {
        double t = CodecAlone(w, payload);
        best = std::min(best, t);
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(state.iterations() * Calls);
    gFigures["alone"] = best / Calls;
}
BENCHMARK(BM_EncodeAndDecodeAlone)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gFigures.count("wire"))
        std::printf("ratio wire bytes / (encoded records + 24 B per fragment), both legs = %.3f (target <= 1.05)\n",
                    gFigures["wire"]);
    // The codec runs interleaved with the batches count; the separate run is shown for reference.
    if (gFigures.count("flow") && gFigures.count("alone interleaved") && gFigures["alone interleaved"] > 0)
        std::printf("ratio time per call through the plug-in / encoding and decoding alone = %.2f (target <= 3; "
                    "fastest batch %.0f ns, codec alone %.0f ns per call, %.0f ns in its own run)\n",
                    gFigures["flow"] / gFigures["alone interleaved"], gFigures["flow"] * 1e9,
                    gFigures["alone interleaved"] * 1e9, gFigures.count("alone") ? gFigures["alone"] * 1e9 : 0.0);
    return 0;
}
