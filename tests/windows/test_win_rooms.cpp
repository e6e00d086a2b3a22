// The matchmaking client, the session layer and the simulation core under wine against the native
// room service's matchmaking roles with the simulation plug-in (started by the lane's fixture, its
// output file names the name server): two players meet in a room over reliable UDP and over TCP,
// exchange room events and, over the session layer, share a simulated object and calls. Every init
// the service saw carries the Windows library identifier 17.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/Hashtable.h"
#include "common/JString.h"
#include "common/ValueObject.h"
#include "matchmaking/Client.h"
#include "matchmaking/Listener.h"
#include "matchmaking/RaiseEventOptions.h"
#include "matchmaking/RoomOptions.h"
#include "session/SorvicClient.h"
#include "simulation/Client.h"
#include "simulation/sorvic/SorvicSessionSlice.h"
#include "transport/ConnectionProtocol.h"

using Quarnel::Common::Hashtable;
using Quarnel::Common::JString;
using Quarnel::Tarvex::ConnectionProtocol;

namespace
{
    // Reads the whole file anew on each call, so a later call also sees what the service has
    // logged since. With the variable unset or the file unreadable the result is empty;
    // nameServer() then finds no address and the first two tests stop at their address check.
    std::string serviceOutput()
    {
        char const* file = std::getenv("KESTRO_ROOMSERVICE_OUT");
        if (!file)
            return {};
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // The name server's "udp A tcp B" address for the protocol.
    std::string nameServer(int protocol)
    {
        std::istringstream lines(serviceOutput());
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("NAMESERVER ", 0) == 0)
            {
                // "NAMESERVER " is 11 characters long, so the word stream starts at the first
                // kind. For "udp A tcp B" it yields the pairs (udp, A) and (tcp, B). Asked for
                // TCP, the first pair compares false with true and is passed over, and the second
                // returns B. A protocol other than TCP takes the first pair whose kind is not
                // "tcp".
                std::istringstream words(line.substr(11));
                std::string kind, address;
                while (words >> kind >> address)
                    if ((kind == "tcp") == (protocol == ConnectionProtocol::TCP))
                        return address;
            }
        return {};
    }

    // Waits for done() while step() runs; the budget counts steps, so a slow machine only takes longer.
    bool pump(std::function<void()> const& step, std::function<bool()> const& done, int steps = 20000)
    {
        // Each round steps before it looks, so done() judges the state the step has just produced.
        // The default 20000 rounds sleep 1 ms each, which makes the wait at least 20 seconds
        // before it fails.
        for (int i = 0; i < steps; ++i)
        {
            step();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One more look after the last sleep. With a budget of zero this is the only look, and
        // step() does not run.
        return done();
    }

    // Turns callbacks into text such as "connectReturn(0)", so a test can wait for a callback and
    // its result code in one comparison. The lists are read without a lock, between the service()
    // calls of the same test thread.
    struct Listener : Quarnel::Brannic::Listener
    {
        std::vector<std::string> calls;
        std::vector<int> eventCodes;
        std::vector<int> eventSenders;
        void debugReturn(int, JString const&) override {}
        // Error callbacks land in the same list as the results. The test does not wait for them,
        // but they count in the sizes printed when connecting fails.
        void connectionErrorReturn(int code) override { calls.push_back("connectionError(" + std::to_string(code) + ")"); }
        void clientErrorReturn(int code) override { calls.push_back("clientError(" + std::to_string(code) + ")"); }
        void warningReturn(int) override {}
        void serverErrorReturn(int code) override { calls.push_back("serverError(" + std::to_string(code) + ")"); }
        void joinRoomEventAction(int nr, Quarnel::Common::JVector<int> const&, Quarnel::Brannic::Player const&) override
        {
            calls.push_back("join(" + std::to_string(nr) + ")");
        }
        void leaveRoomEventAction(int, bool) override {}
        // Codes and senders are appended together, so the same index in both lists belongs to one
        // event. The event's content is dropped: the test checks which events came and from whom,
        // not the values 7 and 8.
        void customEventAction(int playerNr, unsigned char code, Quarnel::Common::Object const&) override
        {
            eventCodes.push_back(code);
            eventSenders.push_back(playerNr);
        }
        void connectReturn(int code, JString const&, JString const&, JString const&) override
        {
            calls.push_back("connectReturn(" + std::to_string(code) + ")");
        }
        void disconnectReturn() override { calls.push_back("disconnectReturn"); }
        void leaveRoomReturn(int code, JString const&) override { calls.push_back("leaveRoomReturn(" + std::to_string(code) + ")"); }
        void createRoomReturn(int, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            calls.push_back("createRoomReturn(" + std::to_string(code) + ")");
        }
        void joinRoomReturn(int, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            calls.push_back("joinRoomReturn(" + std::to_string(code) + ")");
        }
        // Compares the whole string, so "join(2)" does not match "join(21)". Entries are not
        // removed, so a callback heard once stays heard; waiting for a second identical one would
        // need a count.
        bool heard(std::string const& call) const
        {
            for (auto const& c : calls)
                if (c == call)
                    return true;
            return false;
        }
    };

    class WinMatchmaking : public ::testing::TestWithParam<int>
    {
    };

    TEST_P(WinMatchmaking, TwoClientsMeetInARoomAndExchangeEvents)
    {
        int const protocol = GetParam();
        std::string const address = nameServer(protocol);
        ASSERT_FALSE(address.empty()) << serviceOutput();
        // The listeners are declared before the clients that are given them, so they are destroyed
        // after them.
        Listener la, lb;
        Quarnel::Brannic::ClientConstructOptions const options(static_cast<unsigned char>(protocol));
        Quarnel::Brannic::Client a(la, L"win-app", L"1.0", options);
        Quarnel::Brannic::Client b(lb, L"win-app", L"1.0", options);
        // One thread drives both clients, so each wait must service both: a only learns of b's
        // join, and b only receives a's events, while both keep running.
        auto both = [&]
        {
            a.service();
            b.service();
        };
        // A true return only means the attempt has started. The outcome arrives later through
        // connectReturn, which the next wait looks for with code 0 on both sides.
        ASSERT_TRUE(a.connect(Quarnel::Brannic::ConnectOptions(Quarnel::Brannic::AuthenticationValues(), L"ann",
                                                               JString(address.c_str()))));
        ASSERT_TRUE(b.connect(Quarnel::Brannic::ConnectOptions(Quarnel::Brannic::AuthenticationValues(), L"bob",
                                                               JString(address.c_str()))));
        ASSERT_TRUE(pump(both, [&] { return la.heard("connectReturn(0)") && lb.heard("connectReturn(0)"); }))
            << la.calls.size() << " " << lb.calls.size();
        ASSERT_TRUE(pump(both, [&] { return a.getIsInLobby() && b.getIsInLobby(); }));

        // The suite runs once for each protocol, and a separate room name keeps a room left over
        // from one run from colliding with the other run's create.
        JString const room = protocol == ConnectionProtocol::TCP ? L"win-tcp" : L"win-udp";
        ASSERT_TRUE(a.opCreateRoom(room, Quarnel::Brannic::RoomOptions()));
        // Waits for the callback and the client's own state together, because the join that
        // follows needs a room that already exists on the service.
        ASSERT_TRUE(pump(both, [&] { return la.heard("createRoomReturn(0)") && a.getIsInGameRoom(); }));
        ASSERT_TRUE(b.opJoinRoom(room));
        ASSERT_TRUE(pump(both, [&] { return lb.heard("joinRoomReturn(0)") && b.getIsInGameRoom(); }));
        // The number is read only now, after b has entered the room, and is then used to wait
        // until a has heard of exactly this player. Events raised earlier could go out before b
        // counts as present.
        int const bNr = b.getLocalPlayer().getNumber();
        ASSERT_TRUE(pump(both, [&] { return la.heard("join(" + std::to_string(bNr) + ")"); }));

        // Reliable and unreliable events reach the other player, with the sender's number.
        ASSERT_TRUE(a.opRaiseEvent(true, Quarnel::Common::ValueObject<int>(7), 12));
        ASSERT_TRUE(a.opRaiseEvent(false, Quarnel::Common::ValueObject<int>(8), 13));
        ASSERT_TRUE(pump(both, [&] { return lb.eventCodes.size() >= 2; }));
        // Equality of the full lists checks order and duplicates as well: the reliable event 12
        // must come first, the unreliable 13 second, and nothing else may have arrived.
        EXPECT_EQ(lb.eventCodes, (std::vector<int>{12, 13}));
        EXPECT_EQ(lb.eventSenders, (std::vector<int>{a.getLocalPlayer().getNumber(), a.getLocalPlayer().getNumber()}));
        // With default options an event goes to the others only, so the sender's own list stays
        // empty.
        EXPECT_TRUE(la.eventCodes.empty());

        ASSERT_TRUE(b.opLeaveRoom());
        ASSERT_TRUE(pump(both, [&] { return lb.heard("leaveRoomReturn(0)") && b.getIsInLobby(); }));
        // Disconnecting is asynchronous too, so both clients are serviced until each has reported
        // it, before they are destroyed.
        a.disconnect();
        b.disconnect();
        ASSERT_TRUE(pump(both, [&] { return la.heard("disconnectReturn") && lb.heard("disconnectReturn"); }));
    }

    // The braces turn the protocol constants into int, the parameter type of the fixture. The
    // lambda supplies the readable suffix, "tcp" or "udp", of each test's name.
    INSTANTIATE_TEST_SUITE_P(Protocols, WinMatchmaking,
                             ::testing::Values(int{ConnectionProtocol::UDP}, int{ConnectionProtocol::TCP}),
                             [](auto const& info) { return info.param == ConnectionProtocol::TCP ? "tcp" : "udp"; });

    // Two players, each a session client with its slice and simulation client, framed as the
    // engine bridge frames them.
    struct SimPlayer
    {
        // The order of these members matters. The slice is built on the session and the simulation
        // client on the slice, and since members are destroyed in reverse, each goes before the
        // one it was built on.
        std::unique_ptr<SorvicCore::Matchmaking::SorvicClient> session;
        std::unique_ptr<KestroCore::SorvicSessionSlice> slice;
        std::unique_ptr<KestroCore::Client> sim;
    };

    // Copies the bytes one by one without converting them, so the input must already be UTF-8;
    // plain ASCII addresses are.
    std::u8string u8(std::string const& s) { return std::u8string(s.begin(), s.end()); }

    TEST(WinSimulation, TwoPlayersShareAnObjectAndCallsThroughTheNativePlugin)
    {
        using namespace SorvicCore::Matchmaking;
        std::string const address = nameServer(Quarnel::Tarvex::ConnectionProtocol::UDP);
        ASSERT_FALSE(address.empty()) << serviceOutput();
        SimPlayer players[2];
        for (auto& p : players)
        {
            ClientConstructOptions o;
            o.AppId = u8"win-app";
            o.AppVersion = u8"1.0";
            p.session = std::make_unique<SorvicClient>(o);
            p.slice = std::make_unique<KestroCore::SorvicSessionSlice>(*p.session);
            // Create returns a variant, so a failure shows as another alternative. It is checked
            // before std::get, which would throw on the wrong one.
            auto created = KestroCore::Client::Create(*p.slice);
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<KestroCore::Client>>(created));
            p.sim = std::move(std::get<std::unique_ptr<KestroCore::Client>>(created));
        }
        auto last = std::chrono::steady_clock::now();
        // One engine frame for both players: first the service and frame-end half of each, then
        // the frame-begin half with the elapsed time. The clock is read once between the halves,
        // so both get the same dt, in seconds.
        auto frame = [&]
        {
            for (auto& p : players)
            {
                p.sim->UpdateServiceOnly();
                p.sim->UpdateFrameEnd();
            }
            auto const now = std::chrono::steady_clock::now();
            double const dt = std::chrono::duration<double>(now - last).count();
            last = now;
            for (auto& p : players)
                p.sim->UpdateFrameBegin(dt);
        };
        SimPlayer& a = players[0];
        SimPlayer& b = players[1];
        for (auto* p : {&a, &b})
        {
            ConnectOptions o;
            o.Username = p == &a ? u8"ann" : u8"bob";
            o.AuthValues.UserId = o.Username;
            o.ServerAddress = u8(address);
            // With no background thread the connection must be driven by the test's own frames,
            // which is why every task here is pumped until ready. Asking for its result straight
            // away would be too early.
            o.UseBackgroundSendReceiveThread = false;
            auto task = p->session->Connect(o);
            ASSERT_TRUE(pump(frame, [&] { return task.IsReady(); }));
            auto const result = task.GetResult();
            // The result is an optional error: empty means connected, and otherwise its message is
            // printed with the failure.
            ASSERT_FALSE(result.has_value()) << std::string(result->Message.begin(), result->Message.end());
        }
        CreateRoomOptions options;
        // The simulation's settings travel as JSON text in a room property. They are set at
        // creation, so they are in place before either player starts simulating.
        options.CustomProperties.Set(u8"kestro_config", std::u8string(u8R"({"ClientSendRate":30,"RoomSendRate":30})"));
        auto create = a.session->CreateRoom(u8"win-sim", options);
        ASSERT_TRUE(pump(frame, [&] { return create.IsReady(); }));
        ASSERT_EQ(create.GetResult().index(), 0u);
        auto join = b.session->JoinRoom(u8"win-sim", JoinRoomOptions{});
        ASSERT_TRUE(pump(frame, [&] { return join.IsReady(); }));
        ASSERT_EQ(join.GetResult().index(), 0u);
        // The room pointer is tested first, as it may still be null. Both simulations start only
        // once a's view of the room counts two players.
        ASSERT_TRUE(pump(frame, [&] { return a.slice->GetCurrentRoom() && a.slice->GetCurrentRoom()->GetPlayerCount() == 2; }));
        ASSERT_TRUE(a.sim->Start());
        ASSERT_TRUE(b.sim->Start());

        using namespace KestroCore;
        ObjectRoot* made = a.sim->CreateObject(6, {42, 6}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
        ASSERT_NE(made, nullptr);
        // The words are written straight into a's object with no send call. The following frames
        // have to pick up the change and carry it to b.
        made->words[0] = 123456;
        made->words[1] = -7;
        ObjectId const id = made->id;
        ASSERT_TRUE(pump(frame,
                         [&]
                         {
                             // The lookup gives null until the object has reached b. Both words
                             // are tested in the same look, so an object that has arrived without
                             // its final values keeps the wait going.
                             ObjectRoot* seen = b.sim->FindObjectRoot(id);
                             return seen && seen->words[0] == 123456 && seen->words[1] == -7;
                         }));
        EXPECT_TRUE(a.sim->IsOwner(made));
        EXPECT_FALSE(b.sim->IsOwner(b.sim->FindObjectRoot(id)));

        // A call to the owner, and its answer to the caller.
        std::vector<std::string> atA, atB;
        SubscriptionBag bag;
        bag += a.sim->OnRpc.Subscribe(
            [&](Rpc const& rpc)
            {
                // The payload is a pointer and a length with no terminator to rely on, so the
                // length goes to the string constructor. Copying it also keeps the text after the
                // handler returns.
                atA.emplace_back(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length);
                std::string const reply = "pong";
                // The answer is addressed to the player the call came from and names no object. It
                // is sent from inside the handler, while the local reply string is still alive.
                Rpc back = a.sim->CreateUserRpc(1025, rpc.source, {}, 0,
                                                reinterpret_cast<std::uint8_t const*>(reply.data()), reply.size());
                a.sim->SendUserRpc(back);
            });
        bag += b.sim->OnRpc.Subscribe(
            [&](Rpc const& rpc) { atB.emplace_back(reinterpret_cast<char const*>(rpc.payload.data), rpc.payload.length); });
        std::string const ping = "ping";
        // Addressed by role rather than by player number: with the object's id, ObjectOwner leads
        // to a, which made the object and owns it.
        Rpc call = b.sim->CreateUserRpc(1024, PlayerIds::ObjectOwner, id, 0,
                                        reinterpret_cast<std::uint8_t const*>(ping.data()), ping.size());
        ASSERT_TRUE(b.sim->SendUserRpc(call));
        // b's list fills only after a full round trip, ping to a and pong back. The comparisons
        // after it also fail if either call was delivered twice by then.
        ASSERT_TRUE(pump(frame, [&] { return !atA.empty() && !atB.empty(); }));
        EXPECT_EQ(atA, std::vector<std::string>{"ping"});
        EXPECT_EQ(atB, std::vector<std::string>{"pong"});
        // The handlers capture a and the local vectors, so they are removed before the simulation
        // clients go. Both clients are then reset while both sessions and slices still exist.
        bag.UnsubscribeAll();
        for (auto& p : players)
            p.sim.reset();
    }

    TEST(WinInit, EveryInitTheServiceSawCarriesTheWindowsLibraryIdentifier)
    {
        // A connect of its own (name server and master), whatever ran before.
        using namespace SorvicCore::Matchmaking;
        ClientConstructOptions o;
        o.AppId = u8"win-app";
        o.AppVersion = u8"1.0";
        o.ConnectionProtocol = SorvicCore::Matchmaking::ConnectionProtocol::Tcp;
        SorvicClient client(o);
        ConnectOptions c;
        c.Username = u8"cid";
        c.ServerAddress = u8(nameServer(Quarnel::Tarvex::ConnectionProtocol::TCP));
        c.UseBackgroundSendReceiveThread = false;
        auto task = client.Connect(c);
        ASSERT_TRUE(pump([&] { client.Service(true); }, [&] { return task.IsReady(); }));
        auto const result = task.GetResult();
        ASSERT_FALSE(result.has_value()) << std::string(result->Message.begin(), result->Message.end());
        auto bye = client.Disconnect();
        // The outcome is not asserted. The loop only gives the disconnect its chance to complete
        // before the client is destroyed.
        pump([&] { client.Service(true); }, [&] { return bye.IsReady(); });

        // Read after the connect has succeeded, so the log can include the inits this test caused
        // itself.
        std::string const out = serviceOutput();
        std::size_t inits = 0;
        std::size_t windows = 0;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (line.find("init from app") != std::string::npos)
            {
                ++inits;
                // The comparison adds 1 or 0, so windows counts the init lines that also name
                // library 17.
                windows += line.find(", library 17") != std::string::npos;
            }
        // The lower bound gives the equality below its meaning: with an empty log both counts
        // would be 0 and would compare equal.
        EXPECT_GE(inits, 2u) << out;
        EXPECT_EQ(windows, inits) << out;
    }
} // namespace
