// A tick of replicated state for 500 Node2D roots of 12 slots each (position, rotation and nine
// script floats): the authority's write_state, the words handed over, and the remote side's
// read_state, against the simulation core's own diff of the same words (CheckForMutatedState).
#include "bench/RatioReporter.h"
#include "simulation/Client.h"
#include "simulation/Objects.h"
#include "tests/simulation/ClientTestAccess.h"
#include "src/kestro_network_view.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replication_config.h"
#include "src/kestro_replicator.h"
#include "src/kestro_state_sync.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/script.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace godot;

namespace
{
// Times one tick of state passing between pairs of replicated nodes, and sets it against the
// core's own change check on the same objects. One World, built on first use and shared by both
// benchmarks, holds the authorities and remotes, paired by index. State moves by copying the words
// array from one object to the other, with no client or packets between them.
constexpr int kObjects = 500;
constexpr int kFloats = 9;

// Gives the replicators fixed answers in place of a live session. Permission to modify follows
// ownerMode, which make sets to 1 for authorities and 0 for remotes.
struct Room : KestroNetworkView {
    KestroCore::Client *get_client() const override { return nullptr; }
    double get_network_time() const override { return 1.0; }
    bool can_modify(const KestroCore::ObjectRoot *p_root) const override { return p_root->ownerMode == 1; }
    bool is_owner(const KestroCore::ObjectRoot *) const override { return false; }
    double get_object_time(const KestroCore::ObjectRoot *) const override { return 1.0; }
    void register_object(uint64_t, const KestroCore::ObjectId &) override {}
    bool find_object_id(uint64_t, KestroCore::ObjectId &) const override { return false; }
};

struct Side {
    Node2D *root = nullptr;
    KestroReplicator *replicator = nullptr;
    // Owned here; the replicator is given the raw pointer, which stays valid when a Side moves
    // into a vector.
    std::unique_ptr<KestroCore::ObjectRoot> object;
};

struct World {
    // Declared first, so the host is built before any node and destroyed after the World
    // destructor has deleted them.
    kestro_standin::Host host;
    Room room;
    std::vector<Side> authorities, remotes;

    World()
    {
        KestroNetworkView::set(&room);
        ClassDB::register_class<KestroReplicationConfig>();
        ClassDB::register_class<KestroReplicator>();
        ProjectSettings::get_singleton()->set_setting("kestro/debug/log_level", 0);
        KestroProjectSettings::load_settings();
        Ref<Script> script;
        script.instantiate();
        TypedArray<Dictionary> members;
        Ref<KestroReplicationConfig> config;
        config.instantiate();
        for (int i = 0; i < kFloats; ++i) {
            const String name = String("f") + String::num_int64(i);
            Dictionary member;
            member["name"] = name;
            member["type"] = static_cast<int64_t>(Variant::FLOAT);
            member["usage"] = static_cast<int64_t>(PROPERTY_USAGE_SCRIPT_VARIABLE | PROPERTY_USAGE_DEFAULT);
            members.push_back(member);
            // The leading colon makes a path such as :f0 name a property of the root itself, with
            // no node part.
            config->add_property(NodePath(String(":") + name));
        }
        script->_standin_set_script_property_list(members);
        for (int i = 0; i < kObjects; ++i) {
            authorities.push_back(make(script, config, true));
            remotes.push_back(make(script, config, false));
        }
    }
    ~World()
    {
        for (auto *sides : {&authorities, &remotes}) {
            for (Side &side : *sides) {
                // Unbinding comes first, while replicator and object both exist. Deleting the root
                // also frees its child replicator; the object goes later, with the vectors.
                side.replicator->unbind_kestro_object();
                memdelete(side.root);
            }
        }
        KestroNetworkView::set(nullptr);
    }
    Side make(const Ref<Script> &p_script, const Ref<KestroReplicationConfig> &p_config, bool p_authority)
    {
        Side side;
        side.root = memnew(Node2D);
        side.root->set_script(p_script);
        side.replicator = memnew(KestroReplicator);
        side.root->add_child(side.replicator);
        side.replicator->set_root_replication_mode(KestroReplicator::REPLICATION_AUTO);
        side.replicator->set_replication_config(p_config);
        // Counted after script and config are attached, since the result fixes the size of the
        // object's words. Two position slots, one rotation and nine floats make 12.
        const auto words = static_cast<uint64_t>(side.replicator->compute_word_count());
        side.object = std::make_unique<KestroCore::ObjectRoot>(nullptr, KestroCore::TypeRef{1, static_cast<uint32_t>(words)},
                                                               words);
        side.object->ownerMode = p_authority ? 1 : 0;
        // Bound last, once the object has its size and ownerMode.
        side.replicator->bind_kestro_object(side.object.get());
        return side;
    }
    // The authority's values change every tick, so every word differs.
    void move(int p_tick)
    {
        for (int i = 0; i < kObjects; ++i) {
            Node2D *root = authorities[static_cast<size_t>(i)].root;
            // Tick 3 and index 7 give position (3, 7) and f0 = 3: x and f0 follow the tick, y the
            // index.
            root->set_position(Vector2(static_cast<float>(p_tick), static_cast<float>(i)));
            root->set("f0", static_cast<double>(p_tick));
        }
    }
};

World &world()
{
    static World instance;
    return instance;
}

void BM_WriteAndReadState(benchmark::State &p_state)
{
    World &w = world();
    int tick = 0;
    for (auto _ : p_state) {
        p_state.PauseTiming();
        w.move(++tick);
        p_state.ResumeTiming();
        for (int i = 0; i < kObjects; ++i) {
            Side &from = w.authorities[static_cast<size_t>(i)];
            Side &to = w.remotes[static_cast<size_t>(i)];
            from.replicator->get_state_sync().write_state();
            // The arrays match in size because both sides were counted with the same script and
            // config.
            to.object->words = from.object->words;
            to.object->updatedByPlugin = true;
            to.replicator->get_state_sync().read_state(false, 1.0 / 60.0);
        }
    }
    p_state.SetItemsProcessed(p_state.iterations() * kObjects);
}

void BM_CoreDiff(benchmark::State &p_state)
{
    World &w = world();
    unsigned tick = 0;
    for (auto _ : p_state) {
        p_state.PauseTiming();
        ++tick;
        for (Side &side : w.authorities) {
            for (int32_t &word : side.object->words) {
                // Adding 1 changes every word, so the check meets a difference in each of them.
                word += 1;
            }
        }
        p_state.ResumeTiming();
        for (int i = 0; i < kObjects; ++i) {
            Side &from = w.authorities[static_cast<size_t>(i)];
            Side &to = w.remotes[static_cast<size_t>(i)];
            // Both sides are checked, 500 * 2 * 12 = 12,000 words per iteration. The copy between
            // them is timed here just as in the other benchmark, so it weighs on both.
            benchmark::DoNotOptimize(KestroCore::ClientTestAccess::CheckForMutatedState(from.object.get(), tick));
            to.object->words = from.object->words;
            benchmark::DoNotOptimize(KestroCore::ClientTestAccess::CheckForMutatedState(to.object.get(), tick));
        }
    }
    // An item is one authority and remote pair, as in the other benchmark, so the two rates
    // compare directly.
    p_state.SetItemsProcessed(p_state.iterations() * kObjects);
}
} // namespace

BENCHMARK(BM_WriteAndReadState);
BENCHMARK(BM_CoreDiff);

int main(int argc, char **argv)
{
    KestroBench::RatioReporter reporter(
        [](const std::string &p_name) {
            // The core diff is the divisor: its name is mapped to the run it is compared with, so
            // both strings must match the registered benchmark names.
            return p_name == "BM_CoreDiff" ? std::string("BM_WriteAndReadState") : std::string();
        },
        "time write+read/core diff", 24);
    return KestroBench::runWithRatios(argc, argv, reporter);
}
