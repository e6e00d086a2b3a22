// Punch-through between punchers on loopback: a STUN responder, a relay double, a NAT-like
// forwarder and sinks that stand for unreachable or silent peers. Time is a fake clock.

#include "common/Logger.h"
#include "tests/testkit/punch_fixtures.h"

#include <gtest/gtest.h>

#include <memory>

using namespace punchkit;
using PT::Puncher;

namespace
{
    constexpr int A = 1;
    constexpr int B = 2;

    // One puncher with its relay end, listener and log.
    struct Side
    {
        Side(RelayHub& hub, int id) : end(hub, id), logger(3), puncher(&end, logger)
        {
            logger.setListener(lines);
            hub.attach(id, &puncher);
        }
        RelayHub::End end;
        LineRecorder lines;
        Quarnel::Common::Logger logger;
        Puncher puncher;
        Recorder events;
        sockaddr_in local() const { return *const_cast<Puncher&>(puncher).getLocalEndpoint(); }
    };

    class PunchTest : public ::testing::Test
    {
    protected:
        PunchTest() : settings(stun.addr()) {}

        Side& add(int id)
        {
            sides.push_back(std::make_unique<Side>(hub, id));
            Side& s = *sides.back();
            EXPECT_TRUE(s.puncher.init(&s.events));
            return s;
        }

        // One frame of everyone, `ms` later.
        void step(unsigned ms = 10)
        {
            FakeClock::advance(ms);
            if (PI::StunServers::getDNSResolutionState() == PI::StunServers::DNSResolutionState::RUNNING)
                StunSettings::waitIdle();
            for (auto& s : sides)
                s->puncher.service();
            stun.pump();
            hub.flush();
            for (auto& p : pumps)
                p();
        }

        template <typename Pred> bool runUntil(Pred done, unsigned maxMs, unsigned stepMs = 10)
        {
            for (unsigned t = 0; t < maxMs; t += stepMs)
            {
                if (done())
                    return true;
                step(stepMs);
            }
            return done();
        }

        // Loopback datagrams normally arrive before sendto returns, but a loaded machine may
        // defer delivery; checks that wait for an arrival give it real time as well.
        template <typename Pred> bool waitFor(Pred done, int realMs = 3000)
        {
            for (int i = 0; i < realMs; ++i)
            {
                if (done())
                    return true;
                step(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        }

        static bool drain(Sink& sink, size_t count)
        {
            for (int i = 0; i < 3000 && sink.got.size() < count; ++i)
            {
                sink.pump();
                if (sink.got.size() < count)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return sink.got.size() >= count;
        }

        static void expectGaps(std::vector<unsigned> const& t, unsigned above)
        {
            for (size_t i = 1; i < t.size(); ++i)
                EXPECT_GT(t[i] - t[i - 1], above) << "probe " << i;
        }

        void acquireAll()
        {
            ASSERT_TRUE(runUntil(
                [this]
                {
                    for (auto& s : sides)
                        if (!s->puncher.getExternalEndpointAcquired())
                            return false;
                    return true;
                },
                10000));
        }

        static int countType(std::vector<Sink::Datagram> const& got, uint16_t type)
        {
            int n = 0;
            for (auto const& d : got)
                n += typeOf(d.data) == type;
            return n;
        }

        FakeClock clock;
        StunResponder stun;
        StunSettings settings;
        RelayHub hub;
        std::vector<std::unique_ptr<Side>> sides;
        std::vector<std::function<void()>> pumps;
    };

    // Rewrites the internal-address attribute of relayed OFFERs and ANSWERs, as if each
    // player's own network were out of the other's reach.
    void redirectInternal(RelayedMessage& m, std::map<int, sockaddr_in> const& to)
    {
        auto it = to.find(m.from);
        if (it == to.end() || m.data.size() < 20)
            return;
        for (size_t off = 20; off + 12 <= m.data.size();)
        {
            const uint16_t type = uint16_t((m.data[off] << 8) | m.data[off + 1]);
            const uint16_t len = uint16_t((m.data[off + 2] << 8) | m.data[off + 3]);
            if (type == 0x802C && len == 8)
            {
                std::memcpy(&m.data[off + 6], &it->second.sin_port, 2);
                std::memcpy(&m.data[off + 8], &it->second.sin_addr, 4);
            }
            off += 4 + ((len + 3u) & ~3u);
        }
    }
} // namespace

TEST_F(PunchTest, LearnsExternalEndpointFromBindingResponse)
{
    Side& a = add(A);
    EXPECT_FALSE(a.puncher.getExternalEndpointAcquired());
    acquireAll();
    ASSERT_NE(a.puncher.getExternalEndpoint(), nullptr);
    EXPECT_TRUE(same(*a.puncher.getExternalEndpoint(), a.local()));
    EXPECT_TRUE(a.lines.contains(L"External Address: 127.0.0.1:"));
    const int requests = stun.requests();
    for (int i = 0; i < 500; ++i)
        step();
    EXPECT_EQ(stun.requests(), requests) << "no more requests once acquired";
}

// Responses that must not set the endpoint: requests then go on about once a second,
// each followed by a re-resolution.
TEST_F(PunchTest, RefusedBindingResponsesKeepRequesting)
{
    using Mode = StunResponder::Mode;
    for (Mode mode :
         {Mode::NO_XOR, Mode::IPV6, Mode::WRONG_ID, Mode::BAD_FINGERPRINT, Mode::SILENT, Mode::SPOOF_OTHER_PORT})
    {
        SCOPED_TRACE(static_cast<int>(mode));
        sides.clear();
        Puncher::resetExternalEndpointPacing();
        stun.setMode(mode);
        Side& a = add(A);
        const int before = stun.requests();
        for (int i = 0; i < 1000; ++i) // 10 s
            step();
        EXPECT_FALSE(a.puncher.getExternalEndpointAcquired());
        EXPECT_EQ(a.puncher.getExternalEndpoint(), nullptr);
        const int sent = stun.requests() - before;
        EXPECT_GE(sent, 5);
        EXPECT_LE(sent, 11);
        if (mode == Mode::IPV6)
        {
            EXPECT_TRUE(a.lines.contains(L"unexpected IP format for STUN IP address"));
        }
    }
}

TEST_F(PunchTest, TwoPunchersConnectDirectlyAndExchangeMessages)
{
    Side& a = add(A);
    Side& b = add(B);
    acquireAll();
    ASSERT_TRUE(a.puncher.startPunch(B));
    EXPECT_FALSE(a.puncher.startPunch(B));
    EXPECT_TRUE(a.lines.contains(L" player 2 connection is in wrong state 0"));

    ASSERT_TRUE(runUntil([&] { return !a.events.established.empty() && !b.events.established.empty(); }, 3000));
    EXPECT_EQ(a.events.established, std::vector<int>{B});
    EXPECT_EQ(b.events.established, std::vector<int>{A});
    ASSERT_NE(a.puncher.getEndpoint(B), nullptr);
    EXPECT_TRUE(same(*a.puncher.getEndpoint(B), b.local()));

    // What went over the relay: one reliable OFFER from A and one reliable ANSWER from B, 52 bytes each.
    ASSERT_EQ(hub.sent.size(), 2u);
    EXPECT_EQ(typeOf(hub.sent[0].data), 0x000A);
    EXPECT_EQ(typeOf(hub.sent[1].data), 0x010A);
    for (auto const& m : hub.sent)
    {
        EXPECT_TRUE(m.reliable);
        EXPECT_EQ(m.data.size(), 52u);
    }

    // direct both ways, the largest payload included
    const Bytes hello = {'h', 'i'};
    EXPECT_TRUE(a.puncher.sendDirect(toJVector(hello), B, false));
    const Bytes biggest(1199, 0x5A);
    EXPECT_TRUE(b.puncher.sendDirect(toJVector(biggest), A, false));
    ASSERT_TRUE(waitFor([&] { return !a.events.received.empty() && !b.events.received.empty(); }));
    ASSERT_EQ(b.events.received.size(), 1u);
    EXPECT_EQ(b.events.received[0].data, hello);
    EXPECT_EQ(b.events.received[0].player, A);
    EXPECT_FALSE(b.events.received[0].relay);
    ASSERT_EQ(a.events.received.size(), 1u);
    EXPECT_EQ(a.events.received[0].data, biggest);

    // 1200 bytes do not fit the MTU with the leading byte
    EXPECT_EQ(a.puncher.sendDirect(toJVector(Bytes(1200, 1)), B, true), false);
    EXPECT_TRUE(a.lines.contains(L"sendDirect 1200 bytes exceed max supported 1199"));

    // one connected target and one without a connection: one direct datagram, one unreliable relay message
    hub.sent.clear();
    JVector<int> targets;
    targets.addElement(B);
    targets.addElement(7);
    EXPECT_EQ(a.puncher.sendDirect(toJVector(hello), targets, true), 2);
    ASSERT_EQ(hub.sent.size(), 1u);
    EXPECT_FALSE(hub.sent[0].reliable);
    EXPECT_EQ(hub.sent[0].targets, std::vector<int>{7});
    EXPECT_EQ(hub.sent[0].data, (Bytes{3, 'h', 'i'}));
    EXPECT_EQ(a.puncher.sendDirect(toJVector(hello), targets, false), 1);

    // a PONG for a connected player only logs the round-trip time
    const int rttLines = a.lines.count(L"Direct rtt");
    a.puncher.sendPing(*a.puncher.findConnection(B));
    EXPECT_TRUE(waitFor([&] { return a.lines.count(L"Direct rtt") == rttLines + 1; }));
    EXPECT_EQ(a.events.established.size(), 1u);
}

// With each player's own network out of reach, the first six PINGs go to the internal
// address and are lost; the external ones pass the NAT forwarder.
TEST_F(PunchTest, BehindNatsTheExternalPathConnectsAfterTheInternalOneFails)
{
    Side& a = add(A);
    Side& b = add(B);
    NatPair nat(a.local(), b.local());
    stun.map(a.local(), nat.publicA());
    stun.map(b.local(), nat.publicB());
    Sink lostA, lostB; // where the internal probes end up
    hub.rewrite = [&](RelayedMessage& m) { redirectInternal(m, {{A, lostA.addr()}, {B, lostB.addr()}}); };
    pumps.push_back([&] { nat.pump(); });
    pumps.push_back([&] { lostA.pump(); });
    pumps.push_back([&] { lostB.pump(); });

    acquireAll();
    EXPECT_TRUE(same(*a.puncher.getExternalEndpoint(), nat.publicA()));
    ASSERT_TRUE(a.puncher.startPunch(B));
    ASSERT_TRUE(runUntil([&] { return !a.events.established.empty() && !b.events.established.empty(); }, 5000));

    // Each side sent its six internal probes, more than 50 ms apart, before the external ones.
    for (auto [side, lost] : {std::pair{&a, &lostB}, std::pair{&b, &lostA}})
    {
        const std::vector<unsigned> internal = side->lines.times(
            L"Sending PING to player " + std::to_wstring(side == &a ? B : A) + L" " + wstr(lost->addr()));
        EXPECT_EQ(internal.size(), 6u);
        expectGaps(internal, 50);
        ASSERT_TRUE(drain(*lost, 6));
        EXPECT_EQ(lost->got.size(), 6u);
        EXPECT_EQ(countType(lost->got, 0x000C), 6);
    }
    EXPECT_GT(nat.forwarded(), 0);
    ASSERT_NE(a.puncher.getEndpoint(B), nullptr);
    EXPECT_TRUE(same(*a.puncher.getEndpoint(B), nat.publicB()));
    EXPECT_TRUE(same(*b.puncher.getEndpoint(A), nat.publicA()));

    const Bytes ab = {1, 2, 3};
    const Bytes ba = {4, 5};
    EXPECT_TRUE(a.puncher.sendDirect(toJVector(ab), B, false));
    EXPECT_TRUE(b.puncher.sendDirect(toJVector(ba), A, false));
    ASSERT_TRUE(waitFor([&] { return !a.events.received.empty() && !b.events.received.empty(); }));
    ASSERT_EQ(b.events.received.size(), 1u);
    EXPECT_EQ(b.events.received[0].data, ab);
    EXPECT_FALSE(b.events.received[0].relay);
    ASSERT_EQ(a.events.received.size(), 1u);
    EXPECT_EQ(a.events.received[0].data, ba);
}

TEST_F(PunchTest, WhenNoPathOpensBothFailAndMessagesGoThroughTheRelay)
{
    Side& a = add(A);
    Side& b = add(B);
    NatPair nat(a.local(), b.local());
    nat.setDropping(true);
    stun.map(a.local(), nat.publicA());
    stun.map(b.local(), nat.publicB());
    Sink lostA, lostB;
    hub.rewrite = [&](RelayedMessage& m) { redirectInternal(m, {{A, lostA.addr()}, {B, lostB.addr()}}); };
    pumps.push_back([&] { nat.pump(); });
    pumps.push_back([&] { lostA.pump(); });
    pumps.push_back([&] { lostB.pump(); });

    acquireAll();
    ASSERT_TRUE(a.puncher.startPunch(B));
    ASSERT_TRUE(runUntil([&] { return !a.events.failed.empty() && !b.events.failed.empty(); }, 15000));
    EXPECT_TRUE(a.events.established.empty());
    EXPECT_EQ(a.events.failed, std::vector<int>{B});
    EXPECT_EQ(b.events.failed, std::vector<int>{A});
    EXPECT_EQ(a.puncher.getEndpoint(B), nullptr);

    const Bytes data = {9, 8, 7};
    EXPECT_FALSE(a.puncher.sendDirect(toJVector(data), B, false));
    EXPECT_TRUE(a.puncher.sendDirect(toJVector(data), B, true));
    step();
    ASSERT_EQ(b.events.received.size(), 1u);
    EXPECT_EQ(b.events.received[0].data, data);
    EXPECT_EQ(b.events.received[0].player, A);
    EXPECT_TRUE(b.events.received[0].relay);

    // punch messages for a failed player are dropped
    b.puncher.processRelayPackage(toJVector(punchMessage(0x000A, A, &lostA.addr(), &nat.publicA())), A);
    EXPECT_TRUE(b.lines.contains(L"player 1 UNREACHABLE"));
}

// Against a peer that never answers: the exact probe count and spacing of each side of the
// exchange, then the failure report; a new punch starts over with fresh tries.
TEST_F(PunchTest, SilentPeerGetsExactlyTheProbeBudget)
{
    struct Case
    {
        const char* name;
        bool weOffer; // we start, the peer double answers; else the peer offers and we answer
        int internalProbes;
        int externalProbes;
    } cases[] = {
        {"offering side", true, 6, 5},
        {"answering side, not behind a NAT", false, 1, 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sides.clear();
        hub.sent.clear();
        Side& a = add(A);
        acquireAll();
        Sink peerInternal("127.0.0.1");
        Sink peerExternal("127.0.0.3");
        const Bytes peerMessage =
            punchMessage(c.weOffer ? 0x010A : 0x000A, B, &peerInternal.addr(), &peerExternal.addr());
        if (c.weOffer)
        {
            ASSERT_TRUE(a.puncher.startPunch(B));
            step();
            ASSERT_EQ(hub.sent.size(), 1u);
            EXPECT_EQ(typeOf(hub.sent[0].data), 0x000A);
        }
        EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(peerMessage), B));

        ASSERT_TRUE(runUntil([&] { return !a.events.failed.empty(); }, 20000, 5));
        if (!c.weOffer)
        {
            ASSERT_EQ(hub.sent.size(), 1u);
            EXPECT_EQ(typeOf(hub.sent[0].data), 0x010A);
        }
        EXPECT_EQ(a.events.failed, std::vector<int>{B});

        // as sent (stamped by the log line) ...
        const std::vector<unsigned> internal = a.lines.times(L"Sending PING to player 2 " + wstr(peerInternal.addr()));
        const std::vector<unsigned> external = a.lines.times(L"Sending PING to player 2 " + wstr(peerExternal.addr()));
        EXPECT_EQ(internal.size(), size_t(c.internalProbes));
        EXPECT_EQ(external.size(), size_t(c.externalProbes));
        expectGaps(internal, 50);
        expectGaps(external, 1000);
        ASSERT_FALSE(internal.empty());
        ASSERT_FALSE(external.empty());
        EXPECT_GT(external.front() - internal.back(), 1000u);
        EXPECT_GT(a.lines.times(L"connection state 2 -> 4").back() - external.back(), 1000u);

        // ... and as received
        ASSERT_TRUE(drain(peerInternal, size_t(c.internalProbes)));
        ASSERT_TRUE(drain(peerExternal, size_t(c.externalProbes)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        peerInternal.pump();
        peerExternal.pump();
        EXPECT_EQ(countType(peerInternal.got, 0x000C), c.internalProbes);
        EXPECT_EQ(countType(peerExternal.got, 0x000C), c.externalProbes);
        EXPECT_EQ(peerInternal.got.size() + peerExternal.got.size(), 11u);
        for (auto const& d : peerExternal.got)
            EXPECT_EQ(d.data.size(), 28u);

        // restart: a fresh connection that probes again instead of failing at once
        ASSERT_TRUE(a.puncher.startPunch(B));
        step();
        ASSERT_TRUE(a.puncher.processRelayPackage(
            toJVector(punchMessage(0x010A, B, &peerInternal.addr(), &peerExternal.addr())), B));
        peerInternal.got.clear();
        step(60);
        ASSERT_TRUE(drain(peerInternal, 1));
        EXPECT_EQ(countType(peerInternal.got, 0x000C), 1);
        EXPECT_EQ(a.events.failed.size(), 1u);
    }
}

TEST_F(PunchTest, SimultaneousOffersPunchWithoutAnswers)
{
    Side& a = add(A);
    Side& b = add(B);
    acquireAll();
    ASSERT_TRUE(a.puncher.startPunch(B));
    ASSERT_TRUE(b.puncher.startPunch(A));
    ASSERT_TRUE(runUntil([&] { return !a.events.established.empty() && !b.events.established.empty(); }, 3000));
    ASSERT_EQ(hub.sent.size(), 2u);
    for (auto const& m : hub.sent)
        EXPECT_EQ(typeOf(m.data), 0x000A);
}

TEST_F(PunchTest, PunchMessagesMustComeTheRightWay)
{
    Side& a = add(A);
    acquireAll();
    Sink peer("127.0.0.1");
    const sockaddr_in peerAddr = peer.addr();

    // OFFER whose player number is not the relaying player's: logged, not handled
    EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(punchMessage(0x000A, 5, &peerAddr, &peerAddr)), B));
    EXPECT_FALSE(a.puncher.hasConnection(5));
    EXPECT_FALSE(a.puncher.hasConnection(B));

    // OFFER sent straight to the socket: ignored
    peer.send(punchMessage(0x000A, B, &peerAddr, &peerAddr), a.local());
    step();
    EXPECT_FALSE(a.puncher.hasConnection(B));

    // A proper OFFER over the relay; the ANSWER goes out from service.
    EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(punchMessage(0x000A, B, &peerAddr, &peerAddr)), B));
    ASSERT_TRUE(a.puncher.hasConnection(B));
    step();
    EXPECT_EQ(a.puncher.findConnection(B)->mState, PI::PUNCHING);

    // PING from an address B never announced: no PONG, no final address
    Sink stranger("127.0.0.1");
    stranger.send(punchMessage(0x000C, B), a.local());
    EXPECT_TRUE(waitFor([&] { return a.lines.contains(L"not an address of player 2"); }));
    stranger.pump();
    EXPECT_EQ(countType(stranger.got, 0x010C), 0);
    EXPECT_EQ(a.puncher.findConnection(B)->mpFinalAddr, nullptr);

    // PING over the relay: refused too (it has no source to answer)
    EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(punchMessage(0x000C, B)), B));
    EXPECT_EQ(a.puncher.findConnection(B)->mpFinalAddr, nullptr);

    // user data from an address of no connection is dropped
    stranger.send(Bytes{3, 1, 2}, a.local());
    step(1);
    EXPECT_TRUE(a.events.received.empty());

    // A PING from the announced address gets a PONG; the peer counts as connected.
    peer.got.clear();
    peer.send(punchMessage(0x000C, B), a.local());
    ASSERT_TRUE(waitFor(
        [&]
        {
            peer.pump();
            return countType(peer.got, 0x010C) == 1;
        }));
    EXPECT_EQ(a.events.established, std::vector<int>{B});

    // a single relayed byte 3 is an empty user message
    EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(Bytes{3}), B));
    ASSERT_EQ(a.events.received.size(), 1u);
    EXPECT_TRUE(a.events.received[0].data.empty());
    EXPECT_TRUE(a.events.received[0].relay);

    // garbage and empty input
    EXPECT_FALSE(a.puncher.processRelayPackage(toJVector(Bytes{0x42, 0, 0}), B));
    EXPECT_TRUE(a.lines.contains(L"Unknown message first byte 66"));
    EXPECT_FALSE(a.puncher.processRelayPackage(JVector<unsigned char>(), B));

    // ANSWER and PONG for an unknown player
    EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(punchMessage(0x010A, 9, &peerAddr, &peerAddr)), 9));
    EXPECT_TRUE(a.lines.contains(L"Player 9 connection not found"));
}

TEST_F(PunchTest, RelayRefusalLeavesSendFailedUntilRestart)
{
    Side& a = add(A);
    acquireAll();
    hub.refuse = true;
    ASSERT_TRUE(a.puncher.startPunch(B));
    step();
    EXPECT_EQ(a.puncher.findConnection(B)->mState, PI::SEND_FAILED);
    EXPECT_TRUE(a.lines.contains(L"offer send to player 2 failed"));
    EXPECT_FALSE(a.puncher.sendDirect(toJVector(Bytes{1}), B, true));

    hub.refuse = false;
    ASSERT_TRUE(a.puncher.startPunch(B));
    step();
    EXPECT_EQ(a.puncher.findConnection(B)->mState, PI::OFFER_SENT);
}

TEST_F(PunchTest, OfferWaitsForTheExternalEndpoint)
{
    stun.setMode(StunResponder::Mode::SILENT);
    Side& a = add(A);
    ASSERT_TRUE(a.puncher.startPunch(B));
    const sockaddr_in own = a.local();
    EXPECT_TRUE(a.puncher.processRelayPackage(toJVector(punchMessage(0x000A, 3, &own, &own)), 3));
    for (int i = 0; i < 300; ++i)
        step();
    EXPECT_TRUE(hub.sent.empty());
    stun.setMode(StunResponder::Mode::NORMAL);
    acquireAll();
    step();
    ASSERT_EQ(hub.sent.size(), 2u);
    EXPECT_EQ(typeOf(hub.sent[0].data), 0x000A);
    EXPECT_EQ(typeOf(hub.sent[1].data), 0x010A);
}

TEST(PunchWithoutSocket, OnlyTheRelayWorks)
{
    // no route to the STUN server: init fails, the listener is kept for relayed data
    StunSettings settings(endpoint("255.255.255.255", 3478));
    RelayHub hub;
    RelayHub::End end(hub, A);
    Quarnel::Common::Logger logger(1);
    LineRecorder lines;
    logger.setListener(lines);
    Puncher p(&end, logger);
    Recorder events;
    EXPECT_FALSE(p.init(&events));
    EXPECT_TRUE(lines.contains(L"Failed to create socket"));
    EXPECT_EQ(p.getLocalEndpoint(), nullptr);
    p.service();
    EXPECT_TRUE(p.sendDirect(toJVector(Bytes{1}), B, true));
    EXPECT_TRUE(p.processRelayPackage(toJVector(Bytes{3, 4}), B));
    ASSERT_EQ(events.received.size(), 1u);
    EXPECT_EQ(events.received[0].data, Bytes{4});
}
