// Inputs of 100 predicted objects at 60 Hz on their input authority: each frame queues one input
// per object and runs the queue. Through the engine bridge every slice becomes a server
// replicator's "on_process_input" with two byte arrays; the yardstick is the core's
// ExecuteInputs with a handler that only reads the slice. Room frames between the measured
// parts are not timed. The ratio line is the bridge's time over the core's.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"
#include "simulation/Client.h"
#include "src/kestro_server_replicator.h"
#include "tests/testkit/sim/SimTestRoom.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node3d.hpp>

#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

using namespace godot;
using namespace KestroCore;

namespace
{
constexpr int OBJECTS = 100;

// Stands in for a script's handler of "on_process_input": it takes the arguments as Variants and
// adds up the action bytes, which later shows that the slices arrived.
class CountSlices : public CallableCustom
{
public:
    explicit CountSlices(int64_t *p_bytes) : bytes(p_bytes) {}
    void call(const Variant **p_args, int, Variant &r_return, GDExtensionCallError &r_error) const override
    {
        // The actions are the fourth argument. The argument count isn't checked, so the signal has
        // to pass at least four.
        const PackedByteArray actions = *p_args[3];
        *bytes += actions.size();
        r_return = Variant();
        r_error.error = GDEXTENSION_CALL_OK;
    }
    bool is_valid() const override { return true; }

private:
    // Not owned; it points at the counter in Pair, which must outlive the connection.
    int64_t *bytes;
};

// Member order matters, as members are destroyed in reverse: the clients go before the room whose
// sessions they were created on, and the host goes last.
struct Pair {
    kestro_standin::Host host;
    Kestro::Testkit::SimTestRoom room{7};
    std::vector<Kestro::Testkit::SimTestRoom::Session *> sessions;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<ObjectId> ids;
    std::vector<Node3D *> bodies;
    // Keyed by the roots of clients[1], the pointers its OnInput hands to the subscriber, not by
    // those of the creating client.
    std::unordered_map<const ObjectRoot *, KestroServerReplicator *> replicators;
    int64_t bytes = 0;
    uint32_t frames = 0;

    Pair()
    {
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        ClassDB::register_class<KestroServerReplicator>();
        // Set before anyone joins. The input rate of 60 matches the 1/60 s step used throughout.
        room.properties.Set("kestro_config", std::string(R"({"SimulationMode":"Authority","InputRate":60})"));
        for (int i = 1; i <= 2; ++i) {
            sessions.push_back(&room.AddPlayer(i));
            sessions.back()->keepSent = false;
        }
        for (auto *s : sessions) {
            // std::get throws if Create returned something other than a client, so a failed setup
            // can't go on with a null one.
            clients.push_back(std::move(std::get<std::unique_ptr<Client>>(Client::Create(*s))));
        }
        for (auto *s : sessions) {
            room.Join(*s);
        }
        for (auto &c : clients) {
            c->Start();
        }
        // Waits at most 200 frames, about 3.3 simulated seconds, for the first client to become
        // master, as it creates the objects next.
        for (int i = 0; i < 200 && !clients[0]->IsMasterClient(); ++i) {
            frame();
        }
        for (int i = 0; i < OBJECTS; ++i) {
            ObjectRoot *root = clients[0]->CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
            // Player 2 is the second session, so clients[1] gets the input authority over objects
            // that clients[0] created.
            clients[0]->SetPredictingPlayer(root, 2);
            ids.push_back(root->id);
        }
        // Gives up after 600 frames, or 10 simulated seconds, without reporting it; run() checks
        // all_arrived() again.
        for (int i = 0; i < 600 && !all_arrived(); ++i) {
            frame();
        }
    }
    ~Pair()
    {
        // Deleting a body also frees the replicator, its child. This runs before any member is
        // destroyed, so the host still exists.
        for (Node3D *body : bodies) {
            memdelete(body);
        }
    }
    // True once the second client knows every object and also holds its input authority; an object
    // that arrived without the authority still counts as missing.
    bool all_arrived() const
    {
        for (const ObjectId &id : ids) {
            ObjectRoot *root = clients[1]->FindObjectRoot(id);
            if (!root || !clients[1]->HasInputAuthority(root)) {
                return false;
            }
        }
        return true;
    }
    // Moves both clients through one 60 Hz step. Each phase finishes for both before the next
    // begins, and the room advances once between their frame end and their next frame begin.
    void frame()
    {
        for (auto &c : clients) {
            c->UpdateServiceOnly();
        }
        // The master consumes what it received; its state acknowledges it to the predictor.
        clients[0]->ExecuteInputs(1.0 / 60);
        for (auto &c : clients) {
            c->UpdateFrameEnd();
        }
        room.Advance(1.0 / 60);
        for (auto &c : clients) {
            c->UpdateFrameBegin(1.0 / 60);
        }
    }
    // One server replicator per object on the input authority, each with a script-like handler.
    void add_replicators()
    {
        // Needs all_arrived() to hold, because the root looked up here becomes the map's key.
        for (const ObjectId &id : ids) {
            auto *body = memnew(Node3D);
            auto *replicator = memnew(KestroServerReplicator);
            body->add_child(replicator);
            // The Callable takes over the handler, so it isn't deleted by hand.
            replicator->connect("on_process_input", Callable(new CountSlices(&bytes)));
            replicators[clients[1]->FindObjectRoot(id)] = replicator;
            bodies.push_back(body);
        }
    }
    // Not inlined, so a profiler can count the measured part alone (--toggle-collect).
    [[gnu::noinline]] void queue_and_run()
    {
        // Actions that change every frame, so no two frames merge into one input.
        ++frames;
        // The cast wraps every 256 frames (frame 257 gives 1 again), but neighbouring frames still
        // differ.
        const uint8_t actions[] = {static_cast<uint8_t>(frames), 0, 0, 1};
        const uint8_t state[] = {0, 0, 128, 63, 0, 0, 0, 0};
        for (const ObjectId &id : ids) {
            if (ObjectRoot *root = clients[1]->FindObjectRoot(id)) {
                root->QueueInput(1.0f / 60, ByteView(actions, sizeof actions), ByteView(state, sizeof state));
            }
        }
        clients[1]->ExecuteInputs(1.0 / 60);
    }
};

// Both modes share the same room setup and the same queue_and_run(); only the OnInput subscriber
// differs, so the difference in time comes from the handling of the slices.
void run(benchmark::State &p_state, bool p_bridge)
{
    Pair pair;
    if (!pair.all_arrived()) {
        p_state.SkipWithError("the objects did not reach the input authority");
        return;
    }
    int64_t slices = 0;
    // Declared outside the branches to last through the loop, and after pair and slices, which the
    // lambdas hold by reference, so that it is destroyed before them.
    Subscription subscription;
    if (p_bridge) {
        pair.add_replicators();
        subscription = pair.clients[1]->OnInput.Subscribe(
            [&](ObjectRoot *p_root, std::uint32_t p_tick, float p_delta, float p_offset, ByteView p_actions, ByteView p_state_bytes,
                InputFlags p_flags) {
                // Counted before the lookup, so a slice without a replicator counts too; the byte
                // total is what shows that handlers were reached.
                ++slices;
                const auto found = pair.replicators.find(p_root);
                if (found != pair.replicators.end()) {
                    found->second->_on_input(p_tick, p_delta, p_offset, p_actions.data, p_actions.length, p_state_bytes.data,
                                             p_state_bytes.length, static_cast<uint32_t>(p_flags));
                }
            });
    } else {
        subscription = pair.clients[1]->OnInput.Subscribe(
            [&](ObjectRoot *, std::uint32_t p_tick, float p_delta, float, ByteView p_actions, ByteView, InputFlags) {
                ++slices;
                // Keeps the compiler from dropping the unused values, so the yardstick does read
                // its slice.
                benchmark::DoNotOptimize(p_tick);
                benchmark::DoNotOptimize(p_delta);
                pair.bytes += static_cast<int64_t>(p_actions.length);
            });
    }
    for (auto _ : p_state) {
        pair.queue_and_run();
        p_state.PauseTiming();
        // Untimed, but needed between measurements: it lets the master run the received inputs and
        // acknowledge them.
        pair.frame();
        p_state.ResumeTiming();
    }
    // Guards against timing an idle loop: 3000 iterations need at least 3000 slices and some
    // action bytes.
    if (slices < p_state.iterations() || pair.bytes == 0) {
        p_state.SkipWithError("the queued inputs did not run");
    }
    // Lets a reader check that both modes did equal work: 300000 slices over 3000 iterations show
    // as 100.
    p_state.counters["slices_per_frame"] = benchmark::Counter(double(slices) / double(p_state.iterations()));
    p_state.SetItemsProcessed(p_state.iterations());
}

void BM_InputsThroughServerReplicators(benchmark::State &p_state) { run(p_state, true); }
void BM_InputsCoreExecuteInputs(benchmark::State &p_state) { run(p_state, false); }
} // namespace

// The fixed count becomes part of the benchmark's name, which main matches in full, so the two
// must change together.
BENCHMARK(BM_InputsThroughServerReplicators)->Iterations(3000);
BENCHMARK(BM_InputsCoreExecuteInputs)->Iterations(3000);

int main(int argc, char **argv)
{
    KestroBench::RatioReporter reporter(
        [](std::string const &name) {
            // The core run is the baseline and the bridge its partner. If the core took 100 us a
            // frame and the bridge 150, the ratio would be 1.5.
            return name == "BM_InputsCoreExecuteInputs/iterations:3000" ? std::string("BM_InputsThroughServerReplicators/iterations:3000")
                                                                        : std::string();
        },
        "time bridge/core", 44);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
