// A handler of the simulation client may destroy the simulation client, or the session client
// beneath it, from inside every kind of event: the client's calls return without touching what is
// gone (AddressSanitizer sees any use after free). Two players in one room of our room service with
// the simulation plug-in, over loopback sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "roomservice/Matchmaking/Host.h"
#include "roomservice/Simulation/SimRoomPlugin.h"
#include "session/SorvicClient.h"
#include "simulation/Client.h"
#include "simulation/Rpc.h"
#include "simulation/sorvic/SorvicSessionSlice.h"
#include "tests/simulation/ClientTestAccess.h"

using namespace KestroCore;
namespace SM = SorvicCore::Matchmaking;
using SorvicCore::Common::ScopedSubscription;

namespace {

// Each layer is built on the one above it in this list, and members are destroyed in reverse
// order, so sim goes before slice and slice before session. Reordering the fields would leave a
// client over a dead session at teardown.
struct Player {
    std::unique_ptr<SM::SorvicClient> session;
    std::unique_ptr<SorvicSessionSlice> slice;
    std::unique_ptr<Client> sim;
    // Filled by Enter once both players are in the room; 0 until then.
    PlayerId number = 0;
};

enum class Victim { Simulation, Session };

struct World;
// Subscribes `kill` to the event on the victim's client; the subscription is kept by the world.
using Arm = std::function<Subscription(World&, std::function<void()> kill)>;
using Step = std::function<void(World&)>;

// One row of the table. The test runs setup, then arm, then trigger, so events raised by the setup
// cannot reach the handler.
struct Case {
    char const* name;
    bool authority;    // the room runs in Authority mode
    bool startInCase;  // the clients are started by the trigger, not before
    int victim;        // 0: the room's creator (master), 1: the player who joined
    Step setup;        // after both are in the room and started, before arming
    Arm arm;
    Step trigger;
};

// The host is declared before the players and so outlives them. Waiting is done by running frames,
// which drive both players from the test's own thread.
struct World {
    Kestro::RoomService::Match::Host host;
    Player players[2];
    // Written by Make when creation succeeds; Seen and the triggers look the object up by this id
    // on either client instead of keeping a pointer.
    ObjectId object;  // the object a case's setup made, if any

    static Kestro::RoomService::Match::HostConfig Config() {
        Kestro::RoomService::Match::HostConfig c;
        c.lifetimeMs = 60000;
        c.roomPlugins = Kestro::RoomService::SimRoomPluginFactory();
        return c;
    }
    World() : host(Config()) {}
    // Without this loop players[1] would be torn down whole, session included, while the
    // simulation client of players[0] was still alive.
    ~World() {
        for (auto& p : players) p.sim.reset();  // the simulation clients first, as a game would
    }

    Player& A() { return players[0]; }
    Player& B() { return players[1]; }

    // One frame as the engine bridge drives it; a handler may empty any pointer on the way.
    void Frame() {
        // The pointer is tested again before each call, because a handler run by UpdateServiceOnly
        // may have reset it; one test for both calls would then go through null.
        for (auto& p : players) {
            if (p.sim) p.sim->UpdateServiceOnly();
            if (p.sim) p.sim->UpdateFrameEnd();
        }
        // At least a millisecond passes between the two halves of a frame, so the default 6000
        // frames of Until span six seconds or more.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto& p : players)
            if (p.sim) p.sim->UpdateFrameBegin(1.0 / 60);
        // A player who lost only the simulation client still has a session, which nobody else
        // would service now. A player who lost the session is skipped here and was updated through
        // sim above.
        for (auto& p : players)
            if (!p.sim && p.session) p.session->Service(true);
    }
    // Bounded by frames, not by the clock.
    bool Until(std::function<bool()> const& done, int frames = 6000) {
        // The condition is tested before each frame and once more after the last, so an event
        // already raised costs no frame and one raised by the final frame still counts.
        for (int i = 0; i < frames; ++i) {
            if (done()) return true;
            Frame();
        }
        return done();
    }

    // Builds one player from the bottom up: session, slice over it, client over the slice. A
    // failed ASSERT leaves only this function, so the caller has to check for a fatal failure
    // itself.
    void Make(Player& p) {
        SM::ClientConstructOptions o;
        o.AppId = u8"app-id-1";
        o.AppVersion = u8"1.0";
        o.DisconnectTimeout = 5000;
        p.session = std::make_unique<SM::SorvicClient>(o);
        p.slice = std::make_unique<SorvicSessionSlice>(*p.session);
        auto created = Client::Create(*p.slice);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Client>>(created));
        p.sim = std::move(std::get<std::unique_ptr<Client>>(created));
    }
    void Connect(Player& p, std::u8string const& name) {
        SM::ConnectOptions o;
        o.Username = name;
        o.AuthValues.UserId = name;
        // The address is copied byte by byte, as std::string does not convert to std::u8string.
        std::string const ns = host.nameServerAddress().udp;
        o.ServerAddress = std::u8string(ns.begin(), ns.end());
        // With no background thread the connection advances only when a frame services it, which
        // is why the wait below runs frames instead of blocking on the task.
        o.UseBackgroundSendReceiveThread = false;
        auto task = p.session->Connect(o);
        ASSERT_TRUE(Until([&] { return task.IsReady(); }));
        // The result is an optional that holds a value on failure; empty means connected.
        ASSERT_FALSE(task.GetResult().has_value());
    }
    // Brings both players into one room, A as its creator. When start is false the clients are
    // left unstarted, so that the case's trigger can call Start after the handler is armed.
    void Enter(bool authority, bool start) {
        ASSERT_TRUE(host.start());
        Make(A());
        Make(B());
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Connect(A(), u8"ann");
        Connect(B(), u8"bob");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        SM::CreateRoomOptions options;
        // Both texts set the same client and room send rates; the authority one adds
        // AuthoritySendRate and SimulationMode.
        options.CustomProperties.Set(
            u8"kestro_config", std::u8string(authority ? u8R"({"ClientSendRate":30,"RoomSendRate":30,"AuthoritySendRate":30,"SimulationMode":"Authority"})"
                                                       : u8R"({"ClientSendRate":30,"RoomSendRate":30})"));
        auto create = A().session->CreateRoom(u8"life", options);
        ASSERT_TRUE(Until([&] { return create.IsReady(); }));
        ASSERT_EQ(create.GetResult().index(), 0u);
        auto join = B().session->JoinRoom(u8"life", SM::JoinRoomOptions{});
        ASSERT_TRUE(Until([&] { return join.IsReady(); }));
        ASSERT_EQ(join.GetResult().index(), 0u);
        // B's join completing does not mean that A has heard of it yet, so the wait is on A's own
        // view of the room.
        ASSERT_TRUE(Until([&] { return A().slice->GetCurrentRoom() && A().slice->GetCurrentRoom()->GetPlayerCount() == 2; }));
        for (auto& p : players) p.number = p.slice->GetLocalPlayerNumber();
        if (!start) return;
        ASSERT_TRUE(A().sim->Start());
        ASSERT_TRUE(B().sim->Start());
        // Lets the start-up traffic settle before a setup runs or a handler is armed.
        Frames(30);
    }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) Frame();
    }
    // Waits for the other player to hold the object the setup made.
    void Seen(Player& p) {
        ASSERT_TRUE(Until([&] { return p.sim && p.sim->FindObjectRoot(object) != nullptr; }));
    }
    // On failure this records a non-fatal error, leaves object unchanged and returns null, so a
    // caller that uses the pointer depends on creation having worked.
    ObjectRoot* Make(Player& p, ObjectOwnerModes mode) {
        ObjectRoot* r = p.sim->CreateObject(4, {7, 4}, nullptr, 0, 0, mode, 0, 0, {});
        EXPECT_NE(r, nullptr);
        if (r) {
            r->words[0] = 1;
            object = r->id;
        }
        return r;
    }
    // The RpcFailed case passes 77, a number meant to match nobody: creating and sending are still
    // expected to succeed, and the failure is to come back to the sender as an event.
    void SendRpc(Player& from, PlayerId to) {
        static std::uint8_t const payload[] = {'h', 'i'};
        Rpc call = from.sim->CreateUserRpc(1024, to, {}, 0, payload, sizeof payload);
        EXPECT_TRUE(from.sim->SendUserRpc(call));
    }
};

// Each handler captures kill by value, because the arm function's own parameter is gone by the
// time the event fires.
std::vector<Case> Cases() {
    auto none = [](World&) {};
    return {
        {"Started", false, true, 0, none,
         [](World& w, auto kill) { return w.A().sim->OnStarted.Subscribe([kill] { kill(); }); },
         [](World& w) { w.A().sim->Start(); }},
        {"MapsChangedAtStart", false, true, 0, none,
         [](World& w, auto kill) {
             return w.A().sim->OnMapsChanged.Subscribe([kill](auto const&, bool) { kill(); });
         },
         [](World& w) { w.A().sim->Start(); }},
        {"ForcedDisconnect", false, false, 1, none,
         [](World& w, auto kill) {
             return w.B().sim->OnForcedDisconnect.Subscribe([kill](std::string const&, ForcedDisconnectReason) { kill(); });
         },
         [](World& w) {
             // The room's plug-in speaks as sender 0; the hook hands the bytes to every subscriber.
             std::vector<std::uint8_t> bytes = {'b', 'y', 'e', 0, 3};
             // The event is injected into B's session directly, so A takes no part in it.
             w.B().session->InjectEventForTesting(RoomEvents::ForcedDisconnect, 0, SM::SorvicValue(bytes));
         }},
        {"Rpc", false, false, 0, none,
         [](World& w, auto kill) { return w.A().sim->OnRpc.Subscribe([kill](Rpc const&) { kill(); }); },
         [](World& w) { w.SendRpc(w.B(), w.A().number); }},
        {"RpcFailed", false, false, 1, none,
         [](World& w, auto kill) { return w.B().sim->OnRpcFailed.Subscribe([kill](Rpc const&) { kill(); }); },
         [](World& w) { w.SendRpc(w.B(), 77); }},
        {"MapsChangedByTheRoom", false, false, 1, none,
         [](World& w, auto kill) {
             return w.B().sim->OnMapsChanged.Subscribe([kill](auto const&, bool initial) {
                 // Only a later change counts; the initial one belongs to the MapsChangedAtStart
                 // case.
                 if (!initial) kill();
             });
         },
         [](World& w) {
             std::uint8_t const path[] = {'r', 'e', 's'};
             EXPECT_NE(w.A().sim->MapAdd(path, sizeof path), 0);
         }},
        {"ObjectReady", false, false, 1, none,
         [](World& w, auto kill) { return w.B().sim->OnObjectReady.Subscribe([kill](ObjectRoot*) { kill(); }); },
         [](World& w) { w.Make(w.A(), ObjectOwnerModes::Transaction); }},
        {"SubObjectCreated", false, false, 1,
         [](World& w) {
             w.Make(w.A(), ObjectOwnerModes::Transaction);
             w.Seen(w.B());
         },
         [](World& w, auto kill) {
             return w.B().sim->OnSubObjectCreated.Subscribe([kill](ObjectChild*) { kill(); });
         },
         [](World& w) {
             Client& a = *w.A().sim;
             ObjectChild* child = a.CreateSubObject(w.object, 2, {8, 2}, nullptr, 0, 11, a.GetNewObjectId(0), 0);
             // A failed ASSERT only leaves this lambda; the test body checks for it after the
             // trigger.
             ASSERT_NE(child, nullptr);
             EXPECT_TRUE(a.AddSubObject(a.FindObjectRoot(w.object), child));
         }},
        {"ObjectDestroyedByTheOwner", false, false, 1,
         [](World& w) {
             w.Make(w.A(), ObjectOwnerModes::Transaction);
             w.Seen(w.B());
             w.Frames(30);  // the creation acknowledged all round
         },
         [](World& w, auto kill) {
             return w.B().sim->OnObjectDestroyed.Subscribe([kill](ObjectRoot const*, DestroyModes) { kill(); });
         },
         [](World& w) { EXPECT_TRUE(w.A().sim->DestroyObjectLocal(w.A().sim->FindObjectRoot(w.object))); }},
        {"ObjectDestroyedHere", false, false, 0, [](World& w) { w.Make(w.A(), ObjectOwnerModes::Transaction); },
         [](World& w, auto kill) {
             // Here the client that destroys the object is also the one listening, so kill may run
             // while DestroyObjectLocal is still on the stack. The trigger ignores the call's
             // result, unlike the case before.
             return w.A().sim->OnObjectDestroyed.Subscribe([kill](ObjectRoot const*, DestroyModes) { kill(); });
         },
         [](World& w) { w.A().sim->DestroyObjectLocal(w.A().sim->FindObjectRoot(w.object)); }},
        {"AuthorityChangedByAClaim", false, false, 0,
         [](World& w) {
             w.Make(w.A(), ObjectOwnerModes::Dynamic);
             w.Seen(w.B());
         },
         [](World& w, auto kill) {
             return w.A().sim->OnStateAuthorityChanged.Subscribe([kill](ObjectRoot*) { kill(); });
         },
         [](World& w) {
             // The owner lets go and the other claims: the room's state tells the owner.
             w.A().sim->SetDontWantOwner(w.A().sim->FindObjectRoot(w.object));
             // This call goes through B, so it holds even if the line before has already destroyed
             // A's client.
             w.B().sim->SetWantOwner(w.B().sim->FindObjectRoot(w.object));
         }},
        {"AuthorityTakenWhileWriting", false, false, 1,
         [](World& w) {
             w.Make(w.A(), ObjectOwnerModes::Dynamic);
             w.Seen(w.B());
             w.Frames(30);  // past the claim cooldown
         },
         [](World& w, auto kill) {
             // The listener is the claimant itself, whereas in the case before it was the owner
             // losing the object.
             return w.B().sim->OnStateAuthorityChanged.Subscribe([kill](ObjectRoot*) { kill(); });
         },
         [](World& w) { w.B().sim->SetWantOwner(w.B().sim->FindObjectRoot(w.object)); }},
        {"OwnershipRequested", false, false, 0,
         [](World& w) {
             // With this mode B's wish is expected to reach the owner as a request; the two
             // Dynamic cases above expect a change of authority instead.
             w.Make(w.A(), ObjectOwnerModes::Transaction);
             w.Seen(w.B());
         },
         [](World& w, auto kill) {
             return w.A().sim->OnOwnershipRequested.Subscribe([kill](ObjectRoot*, PlayerId) { kill(); });
         },
         [](World& w) { w.B().sim->SetWantOwner(w.B().sim->FindObjectRoot(w.object)); }},
        {"InterestExit", false, false, 1,
         [](World& w) {
             ObjectRoot* r = w.Make(w.A(), ObjectOwnerModes::Transaction);
             w.A().sim->SetUserInterestKey(r, 4);  // stored as 8
             // B must hold 8, the stored form of A's key 4, before Seen waits for the object. The
             // trigger clears the keys again to make the object leave B's interest.
             w.B().sim->GetLocalInterestKeys().SetKey(8, 30);
             w.Seen(w.B());
             w.Frames(30);
         },
         [](World& w, auto kill) { return w.B().sim->OnInterestExit.Subscribe([kill](ObjectRoot*) { kill(); }); },
         [](World& w) { w.B().sim->GetLocalInterestKeys().ClearUserKeys(); }},
        {"InputRun", true, false, 1,
         [](World& w) {
             ObjectRoot* r = w.Make(w.A(), ObjectOwnerModes::PlayerPredicted);
             w.A().sim->SetPredictingPlayer(r, w.B().number);
             // Three things must hold on B before input can run: the object has arrived, B knows
             // it is the predicting player, and the id is in its predicted set. The null test
             // comes first, as the object may not be there yet.
             ASSERT_TRUE(w.Until([&] {
                 ObjectRoot* seen = w.B().sim->FindObjectRoot(w.object);
                 return seen && w.B().sim->IsPredictingPlayer(seen) && KestroCore::ClientTestAccess::PredictedIds(*w.B().sim).count(w.object);
             }));
         },
         [](World& w, auto kill) {
             return w.B().sim->OnInput.Subscribe(
                 [kill](ObjectRoot*, std::uint32_t, float, float, ByteView, ByteView, InputFlags) { kill(); });
         },
         [](World& w) {
             static std::uint8_t const actions[] = {1, 2, 3};
             ObjectRoot* r = w.B().sim->FindObjectRoot(w.object);
             // The two views share one array: the first covers all three bytes, the second only
             // the first byte.
             ASSERT_TRUE(r->QueueInput(1.0f / 60, ByteView(actions, sizeof actions), ByteView(actions, 1)));
             // Runs the queued input at once rather than waiting for a frame. It is the last
             // statement, so nothing here touches B's client after the handler may have destroyed
             // it.
             w.B().sim->ExecuteInputs(1.0 / 60);
         }},
        {"SessionEventDuringTheFrame", false, false, 0, none,
         [](World& w, auto kill) {
             // A session handler runs inside the simulation client's frame.
             return w.A().session->OnPlayerLeft.Subscribe([kill](int, bool) { kill(); });
         },
         [](World& w) { auto leave = w.B().session->LeaveRoom(false); }},
    };
}

struct Param {
    Case c;
    Victim victim;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of Param.
void PrintTo(Param const& p, std::ostream* os) { *os << p.c.name; }

class SimLifetime : public ::testing::TestWithParam<Param> {};

TEST_P(SimLifetime, AHandlerDestroysTheClientBeneathIt) {
    Case const& c = GetParam().c;
    Victim const what = GetParam().victim;
    World w;
    w.Enter(c.authority, !c.startInCase);
    ASSERT_FALSE(HasFatalFailure());
    c.setup(w);
    ASSERT_FALSE(HasFatalFailure());

    // Refers to the Player inside the world, not to the client, so it stays valid after either
    // pointer is reset.
    Player& victim = w.players[c.victim];
    int kills = 0;
    ScopedSubscription armed = c.arm(w, [&] {
        // The count goes up before the reset, so an event raised again, even from within the
        // destruction, returns here and does not reset twice.
        if (kills++ > 0) return;
        if (what == Victim::Simulation)
            victim.sim.reset();
        else
            victim.session.reset();
    });
    c.trigger(w);
    ASSERT_FALSE(HasFatalFailure());
    // Some events fire inside the trigger and others need frames to cross the network; Until
    // covers both.
    ASSERT_TRUE(w.Until([&] { return kills > 0; })) << c.name;
    if (what == Victim::Simulation) {
        armed.Release();  // its broadcaster went with the client
        EXPECT_EQ(victim.sim, nullptr);
    } else {
        // The simulation client lives on over a session that is gone: neutral, and still usable.
        EXPECT_EQ(victim.slice->GetState(), 0);
        EXPECT_FALSE(victim.slice->IsInRoom());
        ASSERT_NE(victim.sim, nullptr);
        EXPECT_EQ(victim.sim->PlayerCount(), 0);
    }
    // Frames keep running over whatever survived, so a late use of the destroyed client would show
    // up here.
    w.Frames(60);  // everything else goes on
    // 1 - victim turns 0 into 1 and 1 into 0: the other player must keep its client.
    EXPECT_NE(w.players[1 - c.victim].sim, nullptr);
}

// Pairs every case with both victims, so the 16 cases give 32 tests.
std::vector<Param> Params() {
    std::vector<Param> out;
    for (Case const& c : Cases())
        for (Victim v : {Victim::Simulation, Victim::Session}) out.push_back({c, v});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryEventFamily, SimLifetime, ::testing::ValuesIn(Params()),
                         [](::testing::TestParamInfo<Param> const& info) {
                             // Yields names such as Rpc_Session. GoogleTest needs them unique and
                             // made of letters, digits and underscores, so a new case name must
                             // keep to that.
                             return std::string(info.param.c.name) +
                                    (info.param.victim == Victim::Simulation ? "_Simulation" : "_Session");
                         });

}  // namespace
