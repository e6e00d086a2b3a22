// A plain double of the engine side's wiring: eighteen handlers on the client's twenty events, and
// replicators with the five virtual operations (input slices, prediction resets, state overrides,
// ownership requests and answers). It checks what the core hands them, and the traffic rate a
// replicator reports from its object's window.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "SimTestSupport.h"
#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
using Kestro::Testkit::SimTestRoom;
using Bytes = std::vector<std::uint8_t>;

namespace {

ByteView V(Bytes const& b) { return {b.data(), b.size()}; }

// Records the ownership answers the core would send.
struct AnsweringClient : Client {
    explicit AnsweringClient(SessionSlice& s) : Client(s) {}
    struct Answer {
        ObjectId root;
        PlayerId requester;
        bool accept;
        bool operator==(Answer const&) const = default;
    };
    std::vector<Answer> answers;

protected:
    void SendOwnershipResponse(ObjectRoot* root, PlayerId requester, bool accept) override {
        answers.push_back({root->id, requester, accept});
    }
};

struct InputCall {
    std::uint32_t tick;
    Bytes actions, state;
    InputFlags flags;
    float delta, offset;
};

// The replicator's five operations, in their slot order; the base would ignore them all.
struct ReplicatorDouble {
    std::vector<InputCall> inputs;
    int resets = 0, overrides = 0;
    std::vector<PlayerId> requests;
    std::vector<bool> responses;
    bool grant = false;

    void _on_input(std::uint32_t tick, ByteView actions, ByteView state, InputFlags flags, float delta, float offset) {
        inputs.push_back({tick, Bytes(actions.begin(), actions.end()), Bytes(state.begin(), state.end()), flags, delta,
                          offset});
    }
    void _on_prediction_reset() { ++resets; }
    void _on_state_override() { ++overrides; }
    bool _on_authority_requested(PlayerId requester) {
        requests.push_back(requester);
        return grant;
    }
    void _on_authority_response(bool accepted) { responses.push_back(accepted); }
};

// The singleton's side: one bag, eighteen subscriptions in the wiring order, each handler holding
// only the singleton.
struct SingletonDouble {
    Client* client = nullptr;
    std::unique_ptr<SubscriptionBag> subscriptions;
    std::map<ObjectId, ReplicatorDouble*, ObjectIdLess> replicators;
    std::vector<std::string> calls;

    ReplicatorDouble* _find_replicator(ObjectRoot const* root) {
        if (!root) return nullptr;
        auto it = replicators.find(root->id);
        return it == replicators.end() ? nullptr : it->second;
    }

    void _setup_callbacks() {
        if (!client) return;
        if (subscriptions) subscriptions->UnsubscribeAll();
        subscriptions = std::make_unique<SubscriptionBag>();
        SingletonDouble* k = this;
        Client& c = *client;
        auto& bag = *subscriptions;
        bag += c.OnStarted.Subscribe([k] { k->calls.push_back("room_joined"); });
        bag += c.OnForcedDisconnect.Subscribe(
            [k](std::string const& text, ForcedDisconnectReason) { k->calls.push_back("forced_disconnect " + text); });
        bag += c.OnObjectReady.Subscribe([k](ObjectRoot* r) { k->calls.push_back("ready " + ToString(r->id)); });
        bag += c.OnObjectDestroyed.Subscribe([k](ObjectRoot const* r, DestroyModes) {
            k->calls.push_back("destroyed " + ToString(r->id));
        });
        bag += c.OnStateAuthorityChanged.Subscribe(
            [k](ObjectRoot* r) { k->calls.push_back("authority " + ToString(r->id)); });
        bag += c.OnRpc.Subscribe([k](Rpc const&) { k->calls.push_back("rpc"); });
        bag += c.OnRpcFailed.Subscribe([k](Rpc const&) { k->calls.push_back("rpc_failed"); });
        bag += c.OnSubObjectCreated.Subscribe(
            [k](ObjectChild* ch) { k->calls.push_back("sub_created " + ToString(ch->id)); });
        bag += c.OnSubObjectDestroyed.Subscribe([k](ObjectChild* ch, DestroyModes) {
            k->calls.push_back("sub_destroyed " + ToString(ch->id));
        });
        bag += c.OnObjectIdDestroyed.Subscribe(
            [k](ObjectId const& id) { k->calls.push_back("id_destroyed " + ToString(id)); });
        bag += c.OnInterestEnter.Subscribe([k](ObjectRoot* r) { k->calls.push_back("enter " + ToString(r->id)); });
        bag += c.OnInterestExit.Subscribe([k](ObjectRoot* r) { k->calls.push_back("exit " + ToString(r->id)); });
        bag += c.OnMapsChanged.Subscribe([k](std::map<std::uint16_t, ByteBuffer> const&, bool initial) {
            if (!initial) k->calls.push_back("maps_changed");
        });
        bag += c.OnInput.Subscribe([k](ObjectRoot* r, std::uint32_t tick, float delta, float offset, ByteView a,
                                       ByteView s, InputFlags f) {
            if (ReplicatorDouble* rep = k->_find_replicator(r)) rep->_on_input(tick, a, s, f, delta, offset);
        });
        bag += c.OnPredictionReset.Subscribe([k](ObjectRoot* r) {
            if (ReplicatorDouble* rep = k->_find_replicator(r)) rep->_on_prediction_reset();
        });
        bag += c.OnStateOverride.Subscribe([k](ObjectRoot* r) {
            if (ReplicatorDouble* rep = k->_find_replicator(r)) rep->_on_state_override();
        });
        bag += c.OnOwnershipRequested.Subscribe([k](ObjectRoot* r, PlayerId requester) {
            ReplicatorDouble* rep = k->_find_replicator(r);
            bool answer = rep ? rep->_on_authority_requested(requester) : false;
            if (r && k->client) k->client->RespondToOwnershipRequest(r, requester, answer);
        });
        bag += c.OnOwnershipResponse.Subscribe([k](ObjectRoot* r, bool accepted) {
            if (ReplicatorDouble* rep = k->_find_replicator(r)) rep->_on_authority_response(accepted);
        });
    }
    // The replicator's get_sent_bps / get_recv_bps.
    static double Bps(TrafficReport const& t, std::int64_t nowNs) { return t.CurrentRate(nowNs); }
};

struct Room {
    SimTestRoom room;
    std::vector<SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<AnsweringClient>> clients;
    std::vector<std::unique_ptr<SingletonDouble>> singletons;
    explicit Room(std::uint64_t seed, std::string const& config, char const* mapData = nullptr) : room(seed) {
        room.properties.Set("kestro_config", config);
        if (mapData) room.properties.Set("kestro_map_data", std::string(mapData));
        for (int i = 1; i <= 2; ++i) sessions.push_back(&room.AddPlayer(i));
        for (auto* s : sessions) {
            clients.push_back(std::move(std::get<std::unique_ptr<AnsweringClient>>(Client::CreateAs<AnsweringClient>(*s))));
            singletons.push_back(std::make_unique<SingletonDouble>());
            singletons.back()->client = clients.back().get();
            singletons.back()->_setup_callbacks();  // right after creation, before the start
        }
        for (auto* s : sessions) room.Join(*s);
        for (auto& c : clients) EXPECT_TRUE(c->Start());
    }
    AnsweringClient& C(int i) { return *clients[static_cast<std::size_t>(i)]; }
    SingletonDouble& K(int i) { return *singletons[static_cast<std::size_t>(i)]; }
    void Frame(std::function<void()> middle = {}, double dt = 1.0 / 60) {
        for (auto& c : clients) c->UpdateServiceOnly();
        if (middle) middle();
        for (auto& c : clients) c->UpdateFrameEnd();
        room.Advance(dt);
        for (auto& c : clients) c->UpdateFrameBegin(dt);
    }
    bool Until(std::function<bool()> done, int frames = 600) {
        for (int i = 0; i < frames && !done(); ++i) Frame();
        return done();
    }
};

std::size_t Count(std::vector<std::string> const& calls, std::string const& c) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), c));
}

}  // namespace

TEST(SimReplicationHooks, WiringAndObjectEvents) {
    Room r(3, R"({"ClientSendRate":30,"RoomSendRate":30})", "BQEFDHJlczovL2EudHNjbg==");
    SingletonDouble& kb = r.K(1);
    // Set up twice: still eighteen live subscriptions, each event handled once.
    kb._setup_callbacks();
    EXPECT_EQ(kb.subscriptions->Count(), 18u);
    EXPECT_FALSE(r.C(1).OnObjectRestored.HasSubscribers());
    EXPECT_FALSE(r.C(1).OnSubObjectRestored.HasSubscribers());
    SingletonDouble none;
    none._setup_callbacks();  // no client: no bag
    EXPECT_EQ(none.subscriptions, nullptr);

    // The start's table (initial) is not a change; the started event was seen once.
    EXPECT_EQ(Count(r.K(0).calls, "room_joined"), 1u);
    EXPECT_EQ(Count(r.K(0).calls, "maps_changed"), 0u);

    ASSERT_TRUE(r.Until([&] { return r.C(0).IsMasterClient(); }));
    ObjectRoot* root = r.C(0).CreateObject(2, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_TRUE(root);
    ObjectId id = root->id;
    ObjectChild* child = r.C(0).CreateSubObject(id, 1, {}, nullptr, 0, 5, r.C(0).GetNewObjectId(0), 0);
    ASSERT_TRUE(child);
    ObjectId cid = child->id;
    root->words[0] = 42;
    ASSERT_TRUE(r.Until([&] { return Count(kb.calls, "sub_created " + ToString(cid)) == 1; })) << [&] {
        std::string all;
        for (auto& c : kb.calls) all += c + "; ";
        return all + ToString(cid);
    }();
    EXPECT_EQ(Count(kb.calls, "ready " + ToString(id)), 1u);
    EXPECT_EQ(r.C(1).FindObjectRoot(id)->words[0], 42);

    // Destroyed by its owner: the other side hears of the sub-object and the root once each.
    ASSERT_TRUE(r.C(0).DestroyObjectLocal(root));
    ASSERT_TRUE(r.Until([&] { return Count(kb.calls, "destroyed " + ToString(id)) == 1; }));
    EXPECT_EQ(Count(kb.calls, "sub_destroyed " + ToString(cid)), 1u);
    // The owner hears its own destroy (mode 0), then the room's confirmation (mode 1).
    EXPECT_EQ(Count(r.K(0).calls, "destroyed " + ToString(id)), 2u);

    // An identifier the room says is gone, that no one holds.
    r.room.Plugin().SendDestroyedMapObjects(2, {{0, 5, 77}});
    ASSERT_TRUE(r.Until([&] { return Count(kb.calls, "id_destroyed " + ToString(ObjectId{0, 5, 77})) == 1; }));

    // A forced disconnect reaches the handler with its text.
    r.room.Plugin().SendForcedDisconnect(2, "bye", 3);
    ASSERT_TRUE(r.Until([&] { return Count(kb.calls, "forced_disconnect bye") == 1; }));

    // A table received in the room is a change.
    std::uint8_t table[] = {6, 1, 6, 1, 'x'};
    KestroCore::ClientTestAccess::MapChange(r.C(1), ByteView(table, sizeof table), false);
    EXPECT_EQ(Count(kb.calls, "maps_changed"), 1u);

    // Dropped bag: nothing reaches the singleton any more.
    kb.subscriptions->UnsubscribeAll();
    std::size_t before = kb.calls.size();
    std::uint8_t table2[] = {7, 0};
    KestroCore::ClientTestAccess::MapChange(r.C(1), ByteView(table2, sizeof table2), false);
    EXPECT_EQ(kb.calls.size(), before);
}

TEST(SimReplicationHooks, InputsAndPredictionResetsReachTheReplicators) {
    Room r(11, R"({"SimulationMode":"Authority","AuthoritySendRate":30,"RoomSendRate":30})");
    ASSERT_TRUE(r.Until([&] { return r.C(0).IsMasterClient(); }));
    Client& a = r.C(0);
    Client& b = r.C(1);
    ObjectRoot* root = a.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
    ASSERT_TRUE(root);
    ObjectRoot* unbound = a.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
    a.SetPredictingPlayer(root, 2);
    a.SetPredictingPlayer(unbound, 2);  // no replicator on either side: dropped without a report
    ReplicatorDouble onMaster, onPredictor;
    r.K(0).replicators[root->id] = &onMaster;
    r.K(1).replicators[root->id] = &onPredictor;
    ObjectId id = root->id, uid = unbound->id;
    int frame = 0;
    std::uint32_t sentTicks = 0;
    auto middle = [&] {
        ++frame;
        for (ObjectId x : {id, uid})
            if (ObjectRoot* rb = b.FindObjectRoot(x); rb && b.IsPredictingPlayer(rb) && frame <= 120) {
                Bytes act{static_cast<std::uint8_t>(frame / 30)}, st{static_cast<std::uint8_t>(frame), 9};
                rb->QueueInput(1.0f / 60, V(act), V(st));
                if (x == id) sentTicks = rb->predictedState.lastInputId;
            }
        b.ExecuteInputs(1.0 / 60);
        a.ExecuteInputs(1.0 / 60);
    };
    for (int i = 0; i < 360; ++i) r.Frame(middle);

    // The master's replicator ran every unit the predictor queued, as new input, in tick order,
    // with the slice's length and offset in seconds and the entry's bytes.
    ASSERT_FALSE(onMaster.inputs.empty());
    double total = 0;
    std::uint32_t lastTick = 0;
    for (auto const& in : onMaster.inputs) {
        EXPECT_TRUE(HasFlag(in.flags, InputFlags::New));
        EXPECT_GE(in.tick, lastTick);
        EXPECT_GT(in.delta, 0.0f);
        EXPECT_GE(in.offset, 0.0f);
        EXPECT_EQ(in.state.size(), 2u);
        EXPECT_EQ(in.actions.size(), 1u);
        EXPECT_EQ(HasFlag(in.flags, InputFlags::FirstSlice), in.offset == 0.0f);
        lastTick = in.tick;
        total += in.delta;
    }
    EXPECT_EQ(lastTick, sentTicks);
    EXPECT_NEAR(total, root->TailWord(Tail::InputTimeLow) / 100000.0, 1e-3);
    EXPECT_EQ(onMaster.resets, 0);
    // The predictor ran its input as new, heard of each acknowledgement and re-ran on top of it.
    EXPECT_GT(onPredictor.resets, 0);
    bool rerun = false, fresh = false;
    for (auto const& in : onPredictor.inputs) (HasFlag(in.flags, InputFlags::New) ? fresh : rerun) = true;
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(rerun);
    EXPECT_GT(unbound->TailWord(Tail::InputTimeLow), 0);  // consumed although no one listened
}

TEST(SimReplicationHooks, OwnershipRequestsAnswersAndOverrides) {
    Room r(5, R"({"ClientSendRate":30,"RoomSendRate":30})");
    ASSERT_TRUE(r.Until([&] { return r.C(0).IsMasterClient(); }));
    AnsweringClient& a = r.C(0);
    ObjectRoot* root = a.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectRoot* unbound = a.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_TRUE(r.Until([&] { return a.IsOwner(root) && a.IsOwner(unbound); }));
    ReplicatorDouble rep;
    r.K(0).replicators[root->id] = &rep;

    // The requests arrive from the RPC layer; the wiring answers each one through the core.
    rep.grant = false;
    a.OnOwnershipRequested.Dispatch(root, 2);
    rep.grant = true;
    a.OnOwnershipRequested.Dispatch(root, 2);
    a.OnOwnershipRequested.Dispatch(unbound, 2);  // no replicator: refused, not left unanswered
    a.OnOwnershipRequested.Dispatch(nullptr, 2);  // no root: nothing to answer
    EXPECT_EQ(rep.requests, (std::vector<PlayerId>{2, 2}));
    using Answer = AnsweringClient::Answer;
    EXPECT_EQ(a.answers, (std::vector<Answer>{{root->id, 2, false}, {root->id, 2, true}, {unbound->id, 2, false}}));
    EXPECT_EQ(root->ownershipGrantee, 2);  // a grant hands the root over
    EXPECT_EQ(root->wantOwner, 0);
    EXPECT_EQ(unbound->ownershipGrantee, 0);

    a.OnOwnershipResponse.Dispatch(root, true);
    a.OnOwnershipResponse.Dispatch(unbound, false);
    EXPECT_EQ(rep.responses, std::vector<bool>{true});
    a.OnStateOverride.Dispatch(root);
    EXPECT_EQ(rep.overrides, 1);
}

// A Dynamic claim that the room settles for the other player reaches the claimer's replicator as a
// state override.
TEST(SimReplicationHooks, LostClaimIsAStateOverride) {
    Room r(6, R"({"ClientSendRate":30,"RoomSendRate":30})");
    ASSERT_TRUE(r.Until([&] { return r.C(0).IsMasterClient(); }));
    ObjectRoot* ra = r.C(0).CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Dynamic, 0, 0, {});
    ObjectId id = ra->id;
    ASSERT_TRUE(r.Until([&] { return r.C(1).FindObjectRoot(id) != nullptr; }));
    ReplicatorDouble repA, repB;
    r.K(0).replicators[id] = &repA;
    r.K(1).replicators[id] = &repB;
    // Both write in the same frame: one of them loses the claim.
    auto claim = [&] {
        for (int i : {0, 1}) {
            ObjectRoot* x = r.C(i).FindObjectRoot(id);
            r.C(i).ClearOwnerCooldown(x);
            r.C(i).SetWantOwner(x);
            x->words[0] = 100 + i;
        }
    };
    r.Frame(claim);
    for (int i = 0; i < 120; ++i) r.Frame();
    EXPECT_EQ(r.C(0).GetOwner(r.C(0).FindObjectRoot(id)), r.C(1).GetOwner(r.C(1).FindObjectRoot(id)));
    EXPECT_EQ(repA.overrides + repB.overrides >= 1, true);
}

TEST(SimReplicationHooks, TrafficRateDecaysWithTheSampleAge) {
    TrafficReport t;
    EXPECT_EQ(SingletonDouble::Bps(t, 0), 0.0);  // before any sample
    const std::int64_t s = 1000000000;
    t.Sample(100, 0);
    t.Sample(100, s / 10);  // 1000 B/s measured, smoothed by 1 - e^-0.2
    double rate = t.rate;
    EXPECT_NEAR(rate, (1 - std::exp(-0.2)) * 1000, 1e-9);
    EXPECT_NEAR(SingletonDouble::Bps(t, s / 10), rate, 1e-12);
    EXPECT_NEAR(SingletonDouble::Bps(t, s / 10 + s / 4), rate * std::exp(-0.5), 1e-9);
    EXPECT_GT(SingletonDouble::Bps(t, s / 10 + s / 2 - 1), 0.0);
    EXPECT_EQ(SingletonDouble::Bps(t, s / 10 + s / 2), 0.0);  // as old as the time constant
    EXPECT_EQ(SingletonDouble::Bps(t, s * 10), 0.0);

    // An object's own windows fill as the core sends and receives its state.
    Room r(7, R"({"ClientSendRate":30,"RoomSendRate":30})");
    ASSERT_TRUE(r.Until([&] { return r.C(0).IsMasterClient(); }));
    ObjectRoot* root = r.C(0).CreateObject(4, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    ObjectId id = root->id;
    for (int i = 0; i < 60; ++i)
        r.Frame([&] {
            if (ObjectRoot* x = r.C(0).FindObjectRoot(id)) x->words[i % 4] = i;
        });
    ObjectRoot* rb = r.C(1).FindObjectRoot(id);
    ASSERT_TRUE(rb);
    EXPECT_TRUE(root->sendReport.started);
    EXPECT_TRUE(rb->recvReport.started);
    EXPECT_GT(root->sendReport.rate, 0.0);
    EXPECT_GT(SingletonDouble::Bps(rb->recvReport, rb->recvReport.last), 0.0);
    EXPECT_EQ(SingletonDouble::Bps(rb->recvReport, rb->recvReport.last + s / 2), 0.0);
}
