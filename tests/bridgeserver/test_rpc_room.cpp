// Script RPCs between two players in a room of our room service (matchmaking roles and the
// simulation plug-in in a child process on 127.0.0.1): the singleton's player and a second player
// made of the engine-side matchmaker and a simulation client of its own. Payloads are checked
// against bytes written by hand; sender and target as scripts see them; calls refused by the room
// come back to the callbacks a script registered.
#include "src/kestro_matchmaker.h"
#include "src/kestro_object_registry.h"
#include "src/kestro_replicator.h"
#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_registry.h"
#include "src/kestro_rpc_result.h"
#include "tests/bridgeserver/singleton_access.h"
#include "tests/bridgeserver/room_service_child.h"

#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/engine.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/classes/window.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <gdextension_interface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace godot;
using namespace SorvicCore::Matchmaking;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Declared by hand so that the host can be given the extension's entry point directly. The C
// linkage has to match the definition, or the name would not resolve when linking.
extern "C" GDExtensionBool kestro_init(GDExtensionInterfaceGetProcAddress, GDExtensionClassLibraryPtr, GDExtensionInitialization *);

namespace
{
// Reads byte values separated by white space, for example "04 FF" into the two bytes 4 and 255. An
// empty text gives an empty vector, and std::stoul throws on something that is not a hex number.
Bytes hex(const std::string &p_text)
{
    Bytes out;
    std::istringstream in(p_text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}
// Copies into a std::string before the temporary UTF-8 buffer goes away at the end of the
// expression. A null Variant comes out as "<null>", which the expected call lines below rely on.
std::string text(const Variant &p_value) { return String(p_value).utf8().get_data(); }

// Builds one method's entry of a script's RPC configuration. call_local is false, so a call sent
// to the others must not run on its sender; the first test checks exactly that.
Dictionary rpc_settings(int64_t p_mode)
{
    Dictionary out;
    out["rpc_mode"] = p_mode;
    out["call_local"] = false;
    return out;
}

// A copy of an incoming call, payload bytes included, so it can still be compared after the
// subscription's callback has returned.
struct Received {
    uint64_t id = 0;
    int32_t source = 0;
    int32_t target = 0;
    KestroCore::ObjectId object;
    Bytes payload;
};

// Holds two players in one process. The first is the extension's singleton, driven by engine
// frames and called by name as a script would; the second, bob, is assembled from a matchmaker and
// a simulation client. until() advances both, and scripted methods write what they were called
// with to calls.
class RpcRoom : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start({"--matchmaking", "--sim-plugin"})) << service.error();
        master_server = service.udp_address("MASTER");
        ASSERT_FALSE(master_server.empty());
        // The settings are stored before the extension is loaded and the host started, so they are
        // in place when the singleton comes up. The server address is known only once the child
        // runs, which is why the service starts first.
        ProjectSettings &settings = host.project_settings();
        settings.set_setting("kestro/connection/app_id", "bridge-app");
        settings.set_setting("kestro/connection/mode", 1);
        settings.set_setting("kestro/connection/local_server_address", String::utf8(master_server.c_str()));
        settings.set_setting("kestro/debug/log_level", 2);
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        kestro = Engine::get_singleton()->get_singleton("Kestro");
        ASSERT_NE(kestro, nullptr);
        // Uses the same app id as the setting above, so that both players belong to the same
        // application and can meet in one room.
        bob.initialize("bridge-app", "1.0");
    }
    // Takes bob's parts down in the reverse order of their construction: the subscription before
    // the client it listens to, and the client before the slice it was created on. Each reset is
    // harmless on an empty pointer, so this also works when a test stopped before join_both().
    void TearDown() override
    {
        bob_bag.reset();
        bob_sim.reset();
        bob_slice.reset();
        host.stop();
    }

    // One engine frame and one frame of the second player. The deadline only ends a run that stalled.
    bool until(const std::function<bool()> &p_done, int p_timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            host.step(0.0, 1, 1.0 / 60.0);
            // Until the simulation client has started, the matchmaker is serviced directly to
            // connect and join. Afterwards the simulation client's update calls take over, and
            // bob.service() is no longer called.
            if (bob_started) {
                bob_sim->UpdateServiceOnly();
                bob_sim->UpdateFrameEnd();
                bob_sim->UpdateFrameBegin(1.0 / 60.0);
            } else {
                bob.service();
            }
            if (p_done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p_done();
    }

    // Builds a script whose methods are native functions that record their calls. Each pair is a
    // method name and its argument count. A recorded line reads like "push(7, ok) on Crate from 2
    // to 0 at Crate": arguments, node, sender, target as sent, and target node.
    Ref<Script> script(const char *p_path, const Dictionary &p_config, const std::vector<std::pair<const char *, int>> &p_methods)
    {
        Ref<Script> out;
        out.instantiate();
        out->set_path(p_path);
        out->_standin_set_rpc_config(p_config);
        for (const auto &method : p_methods) {
            // The name is copied because the lambda outlives the p_methods list that was passed
            // in.
            const std::string name = method.first;
            out->_standin_add_method(method.first, method.second, [this, name](Object *p_self, const Array &p_args) {
                std::string line = name + "(";
                for (int64_t i = 0; i < p_args.size(); ++i) {
                    line += (i ? ", " : "") + text(p_args[i]);
                }
                // Sender and info are asked for while the method runs, since they describe the
                // current call; after the calls, get_rpc_sender is expected to give -1 again.
                const Ref<KestroRpcInfo> info = kestro->call("get_rpc_info");
                line += ") on " + text(Object::cast_to<Node>(p_self)->get_name()) + " from " + text(kestro->call("get_rpc_sender"));
                // A method that runs outside an incoming RPC may have no info, and its line then
                // ends after the sender. The failure callbacks in the last test are recorded in
                // this shorter form.
                if (info.is_valid()) {
                    line += " to " + std::to_string(info->get_target()) + " at " +
                            (info->get_target_node() ? text(info->get_target_node()->get_name()) : std::string("null"));
                }
                calls.push_back(line);
                return Variant();
            });
        }
        return out;
    }

    // Both players in one room: the singleton's player creates it (master, player 1), the second joins.
    void join_both()
    {
        // The order decides the player numbers: the singleton creates the room first and becomes
        // player 1, and bob connects only after that and becomes player 2. The ids in the expected
        // lines depend on it.
        kestro->call("connect_to_tarvex", String("ann"));
        ASSERT_TRUE(until([&] { return bool(kestro->call("is_connected_to_tarvex")); }));
        kestro->call("create_room", String("arena"));
        ASSERT_TRUE(until([&] {
            // Being in the room is not enough: the tests use the simulation client directly, so
            // the wait also covers its existence and its player number.
            return bool(kestro->call("is_in_room")) && singleton_access::client() && int64_t(kestro->call("get_local_player_id")) == 1;
        }));

        bob.connect_local(master_server, "bob", AuthenticationValues());
        ASSERT_TRUE(until([&] { return bob.get_state() == KestroMatchmaker::State::Connected; }));
        // Must come after the connect, because the slice refers to the client inside bob.rtc,
        // which has to exist by then.
        bob_slice = std::make_unique<KestroCore::SorvicSessionSlice>(*bob.rtc->GetSorvicClient());
        auto created = KestroCore::Client::Create(*bob_slice);
        // Create returns either a client or an error in a variant. The check comes first because
        // std::get on the wrong alternative throws.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created));
        bob_sim = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
        bob_bag = std::make_unique<SorvicCore::Common::SubscriptionBag>();
        *bob_bag += bob_sim->OnRpc.Subscribe([this](KestroCore::Rpc const &p_rpc) {
            // The subscription is made before bob joins the room, so a call that arrives as soon
            // as he is in is recorded too.
            bob_received.push_back(Received{p_rpc.id, p_rpc.source, p_rpc.target, p_rpc.object,
                                            Bytes(p_rpc.payload.begin(), p_rpc.payload.end())});
        });
        bob.join_room("arena", JoinRoomOptions(), MatchmakingOptions());
        ASSERT_TRUE(until([&] { return bob.get_state() == KestroMatchmaker::State::InRoom; }));
        ASSERT_TRUE(bob_sim->Start());
        // Switches until() over to the simulation client. It may be set only after Start() has
        // succeeded, and the wait below already needs the new mode to receive bob's player number.
        bob_started = true;
        ASSERT_TRUE(until([&] { return bob_sim->LocalPlayerId() == 2; }));
    }
    // Sends the payload bytes as given, without the script-side encoding. Tests can therefore send
    // bytes written by hand, including malformed ones, and call methods that bob is not allowed to
    // call.
    void bob_send(uint64_t p_id, int32_t p_target, KestroCore::ObjectId p_object, const Bytes &p_payload)
    {
        KestroCore::Rpc call = bob_sim->CreateUserRpc(p_id, p_target, p_object, 0, p_payload.data(), p_payload.size());
        ASSERT_TRUE(bob_sim->SendUserRpc(call));
    }
    // Hands over the recorded calls and starts afresh. clear() is needed because a moved-from
    // vector is valid but not guaranteed to be empty.
    Lines take_calls()
    {
        Lines out = std::move(calls);
        calls.clear();
        return out;
    }

    // Declared first and so destroyed last: the child process outlives the host and bob's clients,
    // which talk to it.
    kestro_test::RoomServiceChild service;
    std::string master_server;
    kestro_standin::Host host;
    // A borrowed pointer to the engine singleton; the fixture does not free it.
    Object *kestro = nullptr;
    KestroMatchmaker bob;
    std::unique_ptr<KestroCore::SorvicSessionSlice> bob_slice;
    std::unique_ptr<KestroCore::Client> bob_sim;
    std::unique_ptr<SorvicCore::Common::SubscriptionBag> bob_bag;
    bool bob_started = false;
    std::vector<Received> bob_received;
    Lines calls;
};

TEST_F(RpcRoom, BroadcastAndObjectCallsBothWays)
{
    // A broadcast receiver and a networked crate on the first player's side.
    Node *lobby = memnew(Node);
    // The name matters: under the root window the node's path becomes /root/Lobby, and that path
    // goes into the broadcast ids computed below.
    lobby->set_name("Lobby");
    Dictionary lobby_config;
    lobby_config["hello"] = rpc_settings(KestroRpcRegistry::RPC_MODE_ANY_PEER);
    lobby_config["announce"] = rpc_settings(2);
    lobby->set_script(script("res://lobby.gd", lobby_config, {{"hello", 4}, {"announce", 1}}));
    host.tree()->get_root()->add_child(lobby);
    kestro->call("register_broadcast_receiver", lobby);

    Node *crate = memnew(Node);
    crate->set_name("Crate");
    // The replicator is a child of the crate and ties the node to its networked object; it is
    // bound further down, once the room gives the first player a client that can create objects.
    KestroReplicator *replicator = memnew(KestroReplicator);
    crate->add_child(replicator);
    Dictionary crate_config;
    crate_config["push"] = rpc_settings(KestroRpcRegistry::RPC_MODE_ANY_PEER);
    crate_config["kick"] = rpc_settings(2);
    crate->set_script(script("res://crate.gd", crate_config, {{"push", 2}, {"kick", 0}}));
    host.tree()->get_root()->add_child(crate);

    join_both();
    // A failed ASSERT inside join_both() returns from that function alone, so the test has to
    // check for it before it uses the client.
    ASSERT_FALSE(HasFatalFailure());
    const auto words = static_cast<unsigned long>(replicator->compute_word_count());
    // The object is created with the word count that the replicator computes for its node, so that
    // the two agree on the size when they are bound.
    KestroCore::ObjectRoot *object = singleton_access::client()->CreateObject(words, KestroCore::TypeRef{11, static_cast<uint32_t>(words)},
                                                                        nullptr, 0, 0, KestroCore::ObjectOwnerModes::Transaction, 0, 0, {});
    ASSERT_NE(object, nullptr);
    const KestroCore::ObjectId crate_id = object->id;
    replicator->bind_kestro_object(object);
    // Links the node's instance id to the network id. Calls on the crate need this in both
    // directions: to send the object's id, and to find the node when a call for that id arrives.
    singleton_access::object_registry()->add(crate->get_instance_id(), crate_id);
    // Discards the output of the setup, because the error lists below are compared as a whole.
    kestro_standin::clear_capture();

    // true, 5, 2.5, "abc", each as the format's table writes it.
    const Bytes hello_args = hex("04 01 01 02 05 00 00 00 00 00 00 00 03 00 00 00 00 00 00 04 40 04 03 00 61 62 63");
    // An id is made from script path, method and node path. A broadcast receiver uses its absolute
    // path, while a method on a networked object uses "." because the object id already says which
    // node is meant.
    const uint64_t hello = KestroRpcRegistry::compute_id("res://lobby.gd", "hello", NodePath("/root/Lobby"));
    const uint64_t announce = KestroRpcRegistry::compute_id("res://lobby.gd", "announce", NodePath("/root/Lobby"));
    const uint64_t push = KestroRpcRegistry::compute_id("res://crate.gd", "push", NodePath("."));
    const uint64_t kick = KestroRpcRegistry::compute_id("res://crate.gd", "kick", NodePath("."));

    // First to second: a broadcast and an object call.
    const Ref<KestroRpcResult> sent = kestro->call("rpc", Callable(lobby, "hello"), true, 5, 2.5, String("abc"));
    ASSERT_TRUE(sent.is_valid());
    EXPECT_EQ(sent->get_rpc_id(), hello);
    // A nonzero sequence marks a call that went out to the room; the call to oneself at the end of
    // this test gets 0.
    EXPECT_NE(sent->get_sequence(), 0u);
    kestro->call("rpc", Callable(crate, "push"), 1, Vector3(1, 2, 3));
    ASSERT_TRUE(until([&] { return bob_received.size() >= 2; }));
    // The wait ends at two or more, so this check is what catches a call that was delivered twice.
    ASSERT_EQ(bob_received.size(), 2u);
    EXPECT_EQ(bob_received[0].id, hello);
    EXPECT_EQ(bob_received[0].source, 1);
    EXPECT_EQ(bob_received[0].target, 0);
    // A broadcast carries the default object id, the object call the crate's; this is how the
    // receiver can tell them apart.
    EXPECT_EQ(bob_received[0].object, KestroCore::ObjectId{});
    EXPECT_EQ(bob_received[0].payload, hello_args);
    EXPECT_EQ(bob_received[1].id, push);
    EXPECT_EQ(bob_received[1].object, crate_id);
    EXPECT_EQ(bob_received[1].payload, hex("02 02 01 00 00 00 00 00 00 00 09 00 00 80 3F 00 00 00 40 00 00 40 40"));
    EXPECT_TRUE(take_calls().empty()) << "neither method runs on its sender";

    // Second to first: the methods run with the arguments exact, the sender and target as sent.
    bob_send(hello, 0, {}, hello_args);
    bob_send(push, 0, crate_id, hex("02 02 07 00 00 00 00 00 00 00 04 02 00 6F 6B"));
    // Sent to -1 instead of 0. It still runs on the first player, and get_rpc_info must report the
    // target as -1, not replace it with her player number.
    bob_send(push, -1, crate_id, hex("02 02 08 00 00 00 00 00 00 00 00"));
    ASSERT_TRUE(until([&] { return calls.size() >= 3; }));
    EXPECT_EQ(take_calls(), (Lines{"hello(true, 5, 2.5, abc) on Lobby from 2 to 0 at Lobby", "push(7, ok) on Crate from 2 to 0 at Crate",
                                   "push(8, <null>) on Crate from 2 to -1 at Crate"}));
    EXPECT_EQ(int64_t(kestro->call("get_rpc_sender")), -1);

    // Methods for the authority only: dropped with an error when another player calls them; the
    // next call still runs.
    bob_send(announce, 0, {}, hex("01 02 01 00 00 00 00 00 00 00"));
    bob_send(kick, 0, crate_id, hex("00"));
    // A permitted call sent last serves as a marker. Once it has run, the two before it have been
    // handled as well, so their absence from calls means they were dropped and not merely late.
    bob_send(hello, 0, {}, hello_args);
    ASSERT_TRUE(until([&] { return calls.size() >= 1; }));
    EXPECT_EQ(take_calls(), Lines{"hello(true, 5, 2.5, abc) on Lobby from 2 to 0 at Lobby"});
    Lines reported;
    for (const auto &report : kestro_standin::errors()) {
        reported.push_back(report.error);
    }
    // The two refusals differ in their rule: a broadcast method is reserved for the master client,
    // an object's method for the object's state authority. Bob is neither.
    EXPECT_EQ(reported, (Lines{"[Kestro Godot] Dropped RPC 'announce' from player 2: only the master client may call it.",
                               "[Kestro Godot] Dropped RPC 'kick' from player 2: only the object's state authority may call it."}));
    kestro_standin::clear_capture();

    // A malformed payload from the other player is dropped with an error naming the call.
    bob_send(hello, 0, {}, hex("04 FF"));
    // The marker again: the good call after the bad one shows that the drop is over and that a
    // malformed payload does not block what follows.
    bob_send(hello, 0, {}, hello_args);
    ASSERT_TRUE(until([&] { return calls.size() >= 1; }));
    EXPECT_EQ(take_calls(), Lines{"hello(true, 5, 2.5, abc) on Lobby from 2 to 0 at Lobby"});
    ASSERT_EQ(kestro_standin::errors().size(), 1u);
    EXPECT_EQ(kestro_standin::errors()[0].error, "[Kestro Godot] Dropped RPC 'hello' from player 2: its arguments are malformed.");
    kestro_standin::clear_capture();

    // To oneself: runs here at once and is not sent.
    const size_t before = bob_received.size();
    const Ref<KestroRpcResult> own = kestro->call("rpc_to_player", 1, Callable(lobby, "hello"), false, 0, 0.5, String());
    EXPECT_EQ(own->get_sequence(), 0u);
    // Read straight after the call with no frame in between, so the method ran inside
    // rpc_to_player itself. The sender is the player's own number, 1, and the empty string prints
    // as nothing before the bracket. call_local being false does not stop a call addressed to
    // oneself.
    EXPECT_EQ(take_calls(), Lines{"hello(false, 0, 0.5, ) on Lobby from 1 to 0 at Lobby"});
    for (int i = 0; i < 30; ++i) {
        until([] { return false; }, 0);
    }
    EXPECT_EQ(bob_received.size(), before);
}

TEST_F(RpcRoom, CallsTheRoomRefusesComeBackToTheirCallbacks)
{
    Node *lobby = memnew(Node);
    lobby->set_name("Lobby");
    Dictionary config;
    config["hello"] = rpc_settings(KestroRpcRegistry::RPC_MODE_ANY_PEER);
    // Only hello is in the RPC configuration. failed is an ordinary method with four parameters,
    // reached through on_fail and not over the network.
    lobby->set_script(script("res://lobby.gd", config, {{"hello", 0}, {"failed", 4}}));
    host.tree()->get_root()->add_child(lobby);
    kestro->call("register_broadcast_receiver", lobby);
    join_both();
    ASSERT_FALSE(HasFatalFailure());

    // A player who is not in the room.
    const Ref<KestroRpcResult> absent = kestro->call("rpc_to_player", 9, Callable(lobby, "hello"));
    ASSERT_TRUE(absent.is_valid());
    // The call to the missing player is still sent and gets a sequence: it is the room that
    // refuses it, so the failure comes back later through the callback.
    ASSERT_NE(absent->get_sequence(), 0u);
    absent->on_fail(Callable(lobby, "failed"), 30.0);

    // An object no one has, for its owner; and an object on a map the room does not have. Sent
    // through the simulation client, answered through the result a script would hold.
    KestroCore::Client *client = singleton_access::client();
    // The id of hello is used again, so the calls below are ordinary ones and differ just in
    // target and object.
    const uint64_t hello = absent->get_rpc_id();
    auto send = [&](int32_t p_target, KestroCore::ObjectId p_object) {
        static const uint8_t payload[] = {0};
        KestroCore::Rpc call = client->CreateUserRpc(hello, p_target, p_object, 0, payload, sizeof payload);
        // EXPECT and not ASSERT, because this lambda returns a value and a fatal assertion needs a
        // function returning void.
        EXPECT_TRUE(client->SendUserRpc(call));
        Ref<KestroRpcResult> result;
        result.instantiate();
        // Filling in the id and sequence of the sent call is what connects this result to the
        // room's answer. No frame runs between the send and on_fail, so the callback is registered
        // before the test processes a reply.
        result->_fill(hello, call.sequence);
        result->on_fail(Callable(lobby, "failed"), 30.0);
        return call.sequence;
    };
    // This one is expected back as 68, which is 64 plus the 4 bit. The absent player gives 36, or
    // 32 plus 4, and the unknown map gives 132, or 128 plus 4.
    send(-3, KestroCore::ObjectId{1, 0, 999999});
    send(0, KestroCore::ObjectId{1, 77, 5});
    ASSERT_TRUE(until([&] { return calls.size() >= 3; }));
    // Each failure carries its bit (and the room's "never bounce again" bit, 4), the target, the
    // caller and the attempts.
    Lines expected = {"failed(36, 9, 1, 0) on Lobby from -1", "failed(68, -3, 1, 0) on Lobby from -1",
                      "failed(132, 0, 1, 0) on Lobby from -1"};
    Lines got = take_calls();
    // The order in which the refusals come back is not part of the test. Both lists are sorted as
    // text, which puts 132 before 36 and 68, so they have to be sorted in the same way.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // A callback must be gone from the table once it has been called; a leftover entry would mean
    // a reply that was not matched to its call.
    EXPECT_EQ(singleton_access::pending_fail_callbacks(), 0u);
}
} // namespace
