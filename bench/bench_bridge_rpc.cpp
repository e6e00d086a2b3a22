// Script RPCs through the singleton against the simulation core alone: 10^4 broadcast calls of
// (int, float, Vector3, short String) in one frame through rpc, against serializing the same
// arguments and sending them with SendUserRpc directly; and one frame of the singleton with 10^4
// failure callbacks waiting (none due) against a frame with none. The client is in an in-process
// room of the plug-in. Ratio lines: the singleton's time over the core's, and the frame with the
// callbacks over the frame without.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "bench/bridge_rpc_singleton.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"
#include "tests/testkit/sim/SimTestRoom.h"

#include <memory>
#include <string>
#include <variant>

namespace
{
constexpr int kCalls = 10000;

struct World {
    Kestro::Testkit::SimTestRoom room{3};

    World()
    {
        KestroCore::GlobalLogger().SetMask(0);
        // Without a configuration the client never connects, and every batch stays in its buffer
        // until sending is refused.
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":60,"RoomSendRate":60})"));
        Kestro::Testkit::SimTestRoom::Session &session = room.AddPlayer(1);
        session.keepSent = false;
        auto client = std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(session)));
        room.Join(session);
        client->Start();
        bridge_rpc_bench::start(std::move(client));
        for (int i = 0; i < 10; ++i) {
            frame();
        }
        connected = KestroCore::ClientTestAccess::GetConnection(*bridge_rpc_bench::client()) != nullptr;
    }
    bool connected = false;
    // Frames until the plug-in holds every call: each batch starts from empty buffers, as in a room
    // that keeps up.
    void drain()
    {
        KestroCore::Client *client = bridge_rpc_bench::client();
        for (int i = 0; i < 100000; ++i) {
            frame();
            KestroCore::Notify::Connection *connection = KestroCore::ClientTestAccess::GetConnection(*client);
            if (!connection || (KestroCore::ClientTestAccess::ReliableRpcBuffer(*client).Length() == 0 &&
                                connection->OutstandingFragments(connection->ReliableChannel()) == 0)) {
                return;
            }
        }
    }
    // What the frame driver does in a room.
    void frame()
    {
        KestroCore::Client *client = bridge_rpc_bench::client();
        client->UpdateServiceOnly();
        client->UpdateFrameEnd();
        room.Advance(1.0 / 60);
        client->UpdateFrameBegin(1.0 / 60);
    }
};

World &world()
{
    static World *instance = new World();
    return *instance;
}

void BM_RpcThroughSingleton(benchmark::State &state)
{
    World &w = world();
    if (!w.connected) {
        state.SkipWithError("the client did not connect to the plug-in");
        return;
    }
    for (auto _ : state) {
        bridge_rpc_bench::rpc_batch(kCalls);
        state.PauseTiming();
        w.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_SerializeAndSendUserRpc(benchmark::State &state)
{
    World &w = world();
    if (!w.connected) {
        state.SkipWithError("the client did not connect to the plug-in");
        return;
    }
    for (auto _ : state) {
        bridge_rpc_bench::direct_batch(kCalls);
        state.PauseTiming();
        w.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

void frame_with_callbacks(benchmark::State &state, int p_callbacks)
{
    World &w = world();
    bridge_rpc_bench::add_waiting_callbacks(p_callbacks);
    for (auto _ : state) {
        bridge_rpc_bench::process_frame(1.0 / 60);
        w.room.Advance(1.0 / 60);
    }
    if (bridge_rpc_bench::pending_callbacks() != size_t(p_callbacks)) {
        state.SkipWithError("the waiting callbacks changed");
    }
    bridge_rpc_bench::clear_callbacks();
    state.SetItemsProcessed(state.iterations());
}

void BM_FrameWithWaitingFailCallbacks(benchmark::State &state) { frame_with_callbacks(state, kCalls); }
void BM_FrameWithoutFailCallbacks(benchmark::State &state) { frame_with_callbacks(state, 0); }
} // namespace

BENCHMARK(BM_RpcThroughSingleton)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeAndSendUserRpc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameWithoutFailCallbacks);
BENCHMARK(BM_FrameWithWaitingFailCallbacks);

int main(int argc, char **argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const &name) {
            if (name == "BM_SerializeAndSendUserRpc") {
                return std::string("BM_RpcThroughSingleton");
            }
            if (name == "BM_FrameWithoutFailCallbacks") {
                return std::string("BM_FrameWithWaitingFailCallbacks");
            }
            return std::string();
        },
        "time ours/yardstick", 34);
    const int status = KestroBench::runWithRatios(argc, argv, reporter);
    bridge_rpc_bench::stop();
    return status;
}
