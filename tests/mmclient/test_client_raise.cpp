// Room events and direct messages between three real clients on our game server: every routing rule of
// raise-event, the reserved codes, forged server events, the relay of direct messages through event 220,
// and direct connections punched on loopback (a STUN responder of the transport's tests) by direct mode.
#include <gtest/gtest.h>

#include <memory>

#include "common/Serializer.h"
#include "matchmaking/Client.h"
#include "matchmaking/EventCaching.h"
#include "matchmaking/Internal/PuncherClient.h"
#include "matchmaking/PropertyKeys.h"
#include "matchmaking/ReceiverGroup.h"
#include "roomservice/Matchmaking/Host.h"
#include "tests/mmclient/ClientRecorder.h"
#include "tests/testkit/punch_fixtures.h"

using namespace Kestro::MatchClientTest;
using Kestro::RoomService::Match::Host;
using Quarnel::Brannic::Client;
using Quarnel::Brannic::RaiseEventOptions;
using Quarnel::Brannic::RoomOptions;
using Quarnel::Brannic::SendDirectOptions;
using Quarnel::Common::Hashtable;
using Quarnel::Common::Object;
using Quarnel::Common::ValueObject;
namespace ClientState = Quarnel::Brannic::ClientState;
namespace ReceiverGroup = Quarnel::Brannic::ReceiverGroup;
namespace DirectMode = Quarnel::Brannic::DirectMode;

namespace
{
    struct EventRecorder : Recorder
    {
        void createRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            add("created(" + std::to_string(nr) + "," + std::to_string(code) + ")");
        }
        void joinRoomReturn(int nr, Hashtable const&, Hashtable const&, int code, JString const&) override
        {
            add("joined(" + std::to_string(nr) + "," + std::to_string(code) + ")");
        }
        void joinRoomEventAction(int nr, JVector<int> const&, Quarnel::Brannic::Player const&) override
        {
            add("join(" + std::to_string(nr) + ")");
        }
        void leaveRoomEventAction(int nr, bool) override { add("leave(" + std::to_string(nr) + ")"); }
        void customEventAction(int sender, unsigned char code, Object const& content) override
        {
            add("event(" + std::to_string(sender) + "," + std::to_string(code) + "," + utf8(content.toString()) + ")");
        }
        void onMasterClientChanged(int now, int before) override
        {
            add("master(" + std::to_string(now) + "," + std::to_string(before) + ")");
        }
        void onDirectConnectionEstablished(int nr) override { add("direct(" + std::to_string(nr) + ")"); }
        void onDirectConnectionFailedToEstablish(int nr) override { add("directFailed(" + std::to_string(nr) + ")"); }
        void onDirectMessage(Object const& message, int nr, bool relay) override
        {
            add(std::string(relay ? "relayed(" : "message(") + std::to_string(nr) + "," + utf8(message.toString()) +
                ")");
        }
        void onSecretReceival(JString const&) override { add("secret"); }
        void onCacheSliceChanged(int index) override { add("slice(" + std::to_string(index) + ")"); }
    };

    struct Player
    {
        Player(Host& host, wchar_t const* name) : client(listener, L"app", L"1")
        {
            EXPECT_TRUE(connectTo(client, listener, host.nameServerAddress().udp, name));
        }
        EventRecorder listener;
        Client client;
    };

    // One serialized value, as the session layer hands direct messages to the client.
    JVector<unsigned char> serialized(Object const& value)
    {
        Quarnel::Common::Serializer writer(1);
        writer.push(value);
        return JVector<unsigned char>(writer.getData(), static_cast<unsigned int>(writer.getSize()));
    }

    struct MatchClientRaise : ::testing::Test
    {
        void SetUp() override { ASSERT_TRUE(host.start()); }

        Player& add(wchar_t const* name)
        {
            players.push_back(std::make_unique<Player>(host, name));
            return *players.back();
        }
        // Services every client (and the STUN responder) until done() or the deadline.
        bool run(std::function<bool()> const& done, int timeoutMs = 8000)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (std::chrono::steady_clock::now() < end)
            {
                for (auto& p : players)
                    p->client.service();
                stun.pump();
                if (done())
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        }
        // A creates the room, then B and C join it; every one has seen every join.
        void meet(Player& a, Player& b, Player& c, unsigned char directMode)
        {
            ASSERT_TRUE(a.client.opCreateRoom(L"R", RoomOptions().setDirectMode(directMode)));
            ASSERT_TRUE(run([&] { return a.listener.has("created(1,0)"); }));
            ASSERT_TRUE(b.client.opJoinRoom(L"R"));
            ASSERT_TRUE(run([&] { return b.listener.has("joined(2,0)") && a.listener.has("join(2)"); }));
            ASSERT_TRUE(c.client.opJoinRoom(L"R"));
            ASSERT_TRUE(run([&] { return c.listener.has("joined(3,0)") && a.listener.has("join(3)") &&
                                         b.listener.has("join(3)"); }));
        }
        void clearCalls()
        {
            for (auto& p : players)
                p->listener.calls.clear();
        }

        Host host;
        punchkit::StunResponder stun;
        punchkit::StunSettings stunSettings{stun.addr()};
        std::vector<std::unique_ptr<Player>> players;
    };

    std::string content(int v)
    {
        return utf8(ValueObject<int>(v).toString());
    }
} // namespace

TEST_F(MatchClientRaise, EveryRoutingRuleReachesItsReceivers)
{
    Player& a = add(L"ann");
    Player& b = add(L"bob");
    Player& c = add(L"cid");
    meet(a, b, c, DirectMode::NONE);
    JVector<unsigned char> group5;
    group5.addElement(5);
    ASSERT_TRUE(c.client.opChangeGroups(nullptr, &group5));
    ASSERT_TRUE(run([&] { return true; }, 200));
    clearCalls();

    int const three[] = {3};
    struct Case
    {
        char const* name;
        Player* sender;
        RaiseEventOptions options;
        bool toA, toB, toC;
    } const cases[] = {
        {"others", &b, RaiseEventOptions(), true, false, true},
        {"all", &b, RaiseEventOptions().setReceiverGroup(ReceiverGroup::ALL), true, true, true},
        {"master", &b, RaiseEventOptions().setReceiverGroup(ReceiverGroup::MASTER_CLIENT), true, false, false},
        {"target", &a, RaiseEventOptions().setTargetPlayers(three, 1), false, false, true},
        {"interest group", &a, RaiseEventOptions().setInterestGroup(5), false, false, true},
        {"targets before the group", &b, RaiseEventOptions().setTargetPlayers(three, 1).setReceiverGroup(1), false,
         false, true},
    };
    int value = 0;
    for (bool reliable : {true, false})
        for (auto const& k : cases)
        {
            SCOPED_TRACE(std::string(k.name) + (reliable ? " reliable" : " unreliable"));
            ++value;
            int const sender = k.sender->client.getLocalPlayer().getNumber();
            ASSERT_TRUE(k.sender->client.opRaiseEvent(reliable, ValueObject<int>(value), 7, k.options));
            std::string const expected = "event(" + std::to_string(sender) + ",7," + content(value) + ")";
            bool const want[] = {k.toA, k.toB, k.toC};
            // Unreliable loopback traffic arrives all the same; give every receiver the time.
            ASSERT_TRUE(run([&] {
                for (int i = 0; i < 3; ++i)
                    if (want[i] && !players[i]->listener.has(expected))
                        return false;
                return true;
            }));
            run([] { return false; }, 50);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(players[i]->listener.count(expected), want[i] ? 1 : 0) << "player " << i + 1;
        }
}

TEST_F(MatchClientRaise, RaisingIsRefusedOutsideARoomAndForTheServersCodes)
{
    Player& a = add(L"ann");
    Player& b = add(L"bob");
    EXPECT_FALSE(a.client.opRaiseEvent(true, ValueObject<int>(1), 1));
    EXPECT_TRUE(a.listener.logged(1, "no gameroom is currently joined"));
    ASSERT_TRUE(a.client.opCreateRoom(L"R"));
    EXPECT_FALSE(a.client.opRaiseEvent(true, ValueObject<int>(1), 1)) << "refused while joining";
    ASSERT_TRUE(run([&] { return a.listener.has("created(1,0)"); }));
    ASSERT_TRUE(b.client.opJoinRoom(L"R"));
    ASSERT_TRUE(run([&] { return b.listener.has("joined(2,0)") && a.listener.has("join(2)"); }));
    clearCalls();

    // Codes the receivers treat as the server's own never leave the client.
    for (int code : {200, 220, 223, 230, 253, 254, 255})
    {
        SCOPED_TRACE(code);
        EXPECT_FALSE(a.client.opRaiseEvent(true, ValueObject<int>(1), static_cast<unsigned char>(code)));
        EXPECT_TRUE(a.listener.logged(1, "event code " + std::to_string(code) + " is reserved"));
    }
    EXPECT_TRUE(a.client.opRaiseEvent(true, ValueObject<int>(9), 199));
    ASSERT_TRUE(run([&] { return b.listener.has("event(1,199," + content(9) + ")"); }));
    EXPECT_EQ(b.listener.calls.size(), 1u) << "only the allowed event arrived";
}

// What a receiver makes of events that claim to be the server's: bytes handed straight to the client.
TEST(MatchClientForgedEvents, ServerEventsNamingAPlayerAreDropped)
{
    EventRecorder listener;
    Client client(listener, L"app", L"1");
    client.setDebugOutputLevel(Quarnel::Common::DebugLevel::ALL);
    auto event = [](unsigned char code, int sender)
    {
        Quarnel::Tarvex::Parameters p;
        if (sender >= 0)
            p.put(254, ValueObject<int>(sender));
        p.put(221, Object(ValueObject<JString>(JString(L"token"))));
        p.put(205, ValueObject<int>(4));
        return Quarnel::Tarvex::EventData(code, p);
    };
    struct Case
    {
        unsigned char code;
        int sender;
        char const* report;
    } const cases[] = {
        {223, 2, nullptr}, {223, 0, "secret"}, {223, -1, "secret"}, {250, 3, nullptr}, {226, 1, nullptr},
        {7, 2, "event(2,7,NULL)"},
    };
    for (auto const& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.code) + " from " + std::to_string(k.sender));
        listener.calls.clear();
        client.onEvent(event(k.code, k.sender));
        if (k.report)
            EXPECT_TRUE(listener.hasPrefix(k.report)) << (listener.calls.empty() ? "" : listener.calls[0]);
        else
        {
            EXPECT_TRUE(listener.calls.empty());
            EXPECT_TRUE(listener.logged(2, "only the server raises it"));
        }
    }
    // A punch relay must name its sender; one without is dropped before the puncher sees it.
    client.onEvent(event(220, -1));
    EXPECT_TRUE(listener.logged(2, "punch relay without a sending player dropped"));
}

TEST_F(MatchClientRaise, DirectMessagesNeedAnEngineAndGoThroughTheRelayAsFallback)
{
    Player& a = add(L"ann");
    Player& b = add(L"bob");
    Player& c = add(L"cid");
    JVector<unsigned char> const hello = serialized(ValueObject<int>(42));
    EXPECT_EQ(a.client.sendDirect(hello), 0);
    EXPECT_TRUE(a.listener.logged(1, "no gameroom is currently joined"));
    EXPECT_FALSE(a.client.startPunch(2));
    EXPECT_TRUE(a.listener.logged(1, "startPunch: puncher is not initialized"));

    // Direct mode 0: no engine, so nothing goes anywhere, not even through the relay.
    meet(a, b, c, DirectMode::NONE);
    EXPECT_EQ(a.client.sendDirect(hello, SendDirectOptions(JVector<int>(), true)), 0);
    EXPECT_TRUE(a.listener.logged(1, "puncher is not initialized"));
}

TEST_F(MatchClientRaise, MasterPunchesJoinersAndTheOthersPunchANewMaster)
{
    Player& a = add(L"ann");
    Player& b = add(L"bob");
    Player& c = add(L"cid");
    meet(a, b, c, DirectMode::MASTER_ONLY);
    // The master punches each joiner; the joiners do not punch each other.
    ASSERT_TRUE(run([&] {
        return a.listener.has("direct(2)") && a.listener.has("direct(3)") && b.listener.has("direct(1)") &&
               c.listener.has("direct(1)");
    }, 15000));
    EXPECT_FALSE(b.listener.has("direct(3)"));
    EXPECT_FALSE(c.listener.has("direct(2)"));

    JVector<unsigned char> const hello = serialized(ValueObject<int>(42));
    std::string const text = content(42);
    // Over the punched path; nobody without a connection gets it unless the relay may carry it.
    EXPECT_EQ(a.client.sendDirect(hello), 2);
    ASSERT_TRUE(run([&] { return b.listener.has("message(1," + text + ")") && c.listener.has("message(1," + text + ")"); }));
    EXPECT_EQ(b.client.sendDirect(hello), 1) << "to the master only; cid has no connection";
    JVector<int> toCid;
    toCid.addElement(3);
    toCid.addElement(9); // not in the room: dropped
    EXPECT_EQ(b.client.sendDirect(hello, SendDirectOptions(toCid, false)), 0);
    EXPECT_EQ(b.client.sendDirect(hello, SendDirectOptions(toCid, true)), 1);
    ASSERT_TRUE(run([&] { return c.listener.has("relayed(2," + text + ")"); }));
    EXPECT_EQ(b.client.sendDirect(hello, SendDirectOptions(JVector<int>(), false, ReceiverGroup::MASTER_CLIENT)), 1);
    // All counts the local player too (through the relay, which the server does not echo back).
    EXPECT_EQ(b.client.sendDirect(hello, SendDirectOptions(JVector<int>(), true, ReceiverGroup::ALL)), 3);
    // An empty message arrives as an empty value.
    EXPECT_EQ(b.client.sendDirect(JVector<unsigned char>(), SendDirectOptions(toCid, true)), 1);
    ASSERT_TRUE(run([&] { return c.listener.has("relayed(2," + utf8(Object().toString()) + ")"); }));
    // Nobody ever punched itself.
    for (auto& p : players)
        EXPECT_FALSE(p->listener.logged(1, "punch start failed"));

    // The master leaves: in this mode the remaining client punches the new master.
    ASSERT_TRUE(a.client.opLeaveRoom());
    ASSERT_TRUE(run([&] { return b.listener.hasPrefix("master(") && c.listener.hasPrefix("master("); }));
    int const master = b.client.getCurrentlyJoinedRoom().getMasterClientID();
    Player& other = master == 2 ? c : b;
    ASSERT_TRUE(run([&] { return other.listener.has("direct(" + std::to_string(master) + ")"); }, 15000));
}

TEST_F(MatchClientRaise, AllClientsModeConnectsEveryPairAndNeverSelf)
{
    Player& a = add(L"ann");
    Player& b = add(L"bob");
    Player& c = add(L"cid");
    meet(a, b, c, DirectMode::ALL_CLIENTS_AND_SELF);
    ASSERT_TRUE(run([&] {
        return a.listener.has("direct(2)") && a.listener.has("direct(3)") && b.listener.has("direct(1)") &&
               b.listener.has("direct(3)") && c.listener.has("direct(1)") && c.listener.has("direct(2)");
    }, 15000));
    EXPECT_FALSE(a.listener.has("direct(1)"));
    EXPECT_FALSE(b.listener.has("direct(2)"));
    EXPECT_FALSE(c.listener.has("direct(3)"));
    EXPECT_FALSE(c.client.startPunch(3));
    EXPECT_TRUE(c.listener.logged(2, "is the local player"));
    EXPECT_EQ(c.client.sendDirect(serialized(ValueObject<int>(5))), 2);
    ASSERT_TRUE(run([&] { return a.listener.has("message(3," + content(5) + ")") &&
                                 b.listener.has("message(3," + content(5) + ")"); }));
}

// A room change the server refuses is taken back from the local model; one it accepts stays, and a value
// someone else set in between is kept. The refusal is handed to the client as the server would answer.
TEST_F(MatchClientRaise, RefusedRoomChangesAreRolledBack)
{
    Player& a = add(L"ann");
    ASSERT_TRUE(a.client.opCreateRoom(L"R", RoomOptions().setMaxPlayers(4)));
    ASSERT_TRUE(run([&] { return a.listener.has("created(1,0)"); }));
    Quarnel::Brannic::MutableRoom& room = a.client.getCurrentlyJoinedRoom();
    auto refuse = [&] { a.client.onOperationResponse(Quarnel::Tarvex::OperationResponse(252, -2)); };

    ASSERT_TRUE(room.setMaxPlayers(6));
    ASSERT_TRUE(room.setIsOpen(false));
    ASSERT_TRUE(room.setIsVisible(false));
    JVector<JString> listed;
    listed.addElement(JString(L"level"));
    ASSERT_TRUE(room.setPropsListedInLobby(listed));
    EXPECT_EQ(room.getMaxPlayers(), 6);
    refuse(); // the player limit
    EXPECT_EQ(room.getMaxPlayers(), 4);
    EXPECT_FALSE(room.getIsOpen()) << "the open flag's own answer is still to come";
    refuse();
    refuse();
    refuse();
    EXPECT_TRUE(room.getIsOpen());
    EXPECT_TRUE(room.getIsVisible());
    EXPECT_EQ(room.getPropsListedInLobby().getSize(), 0u);

    // Custom properties: a new key goes away again, a deleted one comes back, one changed by another
    // player in the meantime keeps that player's value.
    Hashtable first;
    first.put(JString(L"kept"), ValueObject<int>(1));
    first.put(JString(L"gone"), ValueObject<int>(1));
    ASSERT_TRUE(room.mergeCustomProperties(first));
    refuse();
    EXPECT_EQ(room.getCustomProperties().getSize(), 0u);
    ASSERT_TRUE(room.mergeCustomProperties(first));
    run([] { return false; }, 300); // the server accepts it (and answers the sends above)
    Hashtable second;
    second.put(JString(L"kept"), ValueObject<int>(2));
    second.put(JString(L"gone"), Object());
    ASSERT_TRUE(room.mergeCustomProperties(second));
    Quarnel::Tarvex::Parameters p;
    Hashtable theirs;
    theirs.put(JString(L"kept"), ValueObject<int>(3));
    p.put(253, ValueObject<int>(0));
    p.put(251, ValueObject<Hashtable>(theirs));
    a.client.onEvent(Quarnel::Tarvex::EventData(253, p));
    refuse();
    ASSERT_NE(room.getCustomProperties().getValue(JString(L"kept")), nullptr);
    EXPECT_EQ(utf8(room.getCustomProperties().getValue(JString(L"kept"))->toString()), content(3));
    ASSERT_NE(room.getCustomProperties().getValue(JString(L"gone")), nullptr);
    EXPECT_EQ(utf8(room.getCustomProperties().getValue(JString(L"gone"))->toString()), content(1));
    EXPECT_TRUE(a.listener.logged(2, "rolled back"));

    // The local player's custom properties likewise; a send that never touched the model restores nothing.
    run([] { return false; }, 300);
    Hashtable hp;
    hp.put(JString(L"hp"), ValueObject<int>(5));
    ASSERT_TRUE(a.client.getLocalPlayer().mergeCustomProperties(hp));
    EXPECT_NE(a.client.getLocalPlayer().getCustomProperties().getValue(JString(L"hp")), nullptr);
    refuse();
    EXPECT_EQ(a.client.getLocalPlayer().getCustomProperties().getValue(JString(L"hp")), nullptr);
    EXPECT_TRUE(a.listener.logged(2, "property change of player 1: 1 value(s) rolled back"));
    Hashtable direct;
    direct.put(JString(L"mp"), ValueObject<int>(1));
    ASSERT_TRUE(a.client.opSetPropertiesOfPlayer(1, direct));
    refuse();
    EXPECT_EQ(a.client.getLocalPlayer().getCustomProperties().getValue(JString(L"mp")), nullptr);
}

// The bridge on its own, outside any room: the relay refuses, the engine starts and refuses a second
// punch to the same player, and bytes another player sent decode into one value or, when they cannot be
// read, into an empty one.
TEST(MatchPuncherClient, RelayEngineAndReader)
{
    EventRecorder listener;
    Client client(listener, L"app", L"1");
    Quarnel::Common::Logger logger(Quarnel::Common::DebugLevel::ALL);
    logger.setListener(listener);
    Quarnel::Brannic::Internal::PuncherClient bridge(client, listener, logger, 1);

    EXPECT_FALSE(bridge.sendRelay(true, JVector<unsigned char>(), JVector<int>()));
    EXPECT_FALSE(listener.logged(1, "no gameroom is currently joined")) << "an empty relay sends nothing";
    JVector<unsigned char> one;
    one.addElement(3);
    EXPECT_FALSE(bridge.sendRelay(true, one, JVector<int>()));
    EXPECT_TRUE(listener.logged(1, "no gameroom is currently joined"));
    EXPECT_EQ(bridge.sendDirect(one, 2, true), false);
    EXPECT_TRUE(listener.logged(1, " puncher is not initialized"));
    EXPECT_FALSE(bridge.processRelayPackage(one, 2));

    ASSERT_TRUE(bridge.initPuncher());
    EXPECT_TRUE(listener.logged(3, "Puncher init OK"));
    EXPECT_TRUE(bridge.startPunch(5));
    EXPECT_TRUE(listener.logged(4, "punch started with player 5"));
    EXPECT_FALSE(bridge.startPunch(5));
    EXPECT_TRUE(listener.logged(1, "punch start failed with player 5"));
    EXPECT_EQ(bridge.getLocalID(), client.getLocalPlayer().getNumber());
    // A relayed user datagram reaches the listener through the reader.
    JVector<unsigned char> const value = serialized(ValueObject<int>(7));
    JVector<unsigned char> datagram;
    datagram.addElement(3);
    for (unsigned int i = 0; i < value.getSize(); ++i)
        datagram.addElement(value[i]);
    EXPECT_TRUE(bridge.processRelayPackage(datagram, 4));
    EXPECT_TRUE(listener.has("relayed(4," + content(7) + ")"));

    listener.calls.clear();
    JVector<unsigned char> garbage;
    garbage.addElement(0xFF);
    garbage.addElement(0xFF);
    bridge.onReceiveDirect(garbage, 6, false);
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0], "message(6," + utf8(Object().toString()) + ")");
    EXPECT_TRUE(listener.logged(2, "could not be read"));
    bridge.onReceiveDirect(JVector<unsigned char>(), 6, true);
    EXPECT_EQ(listener.calls.back(), "relayed(6," + utf8(Object().toString()) + ")");
}

// Events raised into the room's cache reach players who join later, with their original sender; the
// cache-slice operations reach everyone in the room.
TEST_F(MatchClientRaise, CachedEventsReachLaterJoiners)
{
    Player& a = add(L"ann");
    Player& b = add(L"bob");
    ASSERT_TRUE(a.client.opCreateRoom(L"R"));
    ASSERT_TRUE(run([&] { return a.listener.has("created(1,0)"); }));
    RaiseEventOptions cached;
    cached.setEventCaching(Quarnel::Brannic::EventCaching::ADD_TO_ROOM_CACHE);
    ASSERT_TRUE(a.client.opRaiseEvent(true, ValueObject<int>(11), 5, cached));
    ASSERT_TRUE(a.client.opRaiseEvent(true, ValueObject<int>(12), 6));
    ASSERT_TRUE(a.client.opRaiseEvent(true, Object(), 0,
                                      RaiseEventOptions().setEventCaching(Quarnel::Brannic::EventCaching::SLICE_INC_INDEX)));
    ASSERT_TRUE(run([&] { return a.listener.has("slice(1)"); }));

    ASSERT_TRUE(b.client.opJoinRoom(L"R"));
    ASSERT_TRUE(run([&] { return b.listener.has("event(1,5," + content(11) + ")"); }));
    run([] { return false; }, 100);
    EXPECT_FALSE(b.listener.hasPrefix("event(1,6,")) << "an uncached event is not replayed";
    EXPECT_FALSE(a.listener.hasPrefix("event(")) << "nothing went back to the raiser";
}
