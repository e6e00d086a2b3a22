// The reliable-UDP peer against our room service over 127.0.0.1: handshake and init, server time,
// ordered delivery on several channels, fragments, CRC, timeouts, server disconnect reasons and a
// lossy, reordering, duplicating link.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "common/ValueObject.h"
#include "roomservice/RoomService.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/TestClock.h"
#include "tests/testkit/UdpFaultProxy.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Kestro::Testkit::InProcessRoomService;
using Kestro::Testkit::TestClock;
using Quarnel::Common::JString;
namespace RS = Kestro::RoomService;
using Bytes = std::vector<unsigned char>;

namespace
{
    // Stores what the peer reports so that a test can check it after servicing. Nothing is removed
    // here; a test that wants a fresh start clears the vector itself.
    struct Listener : TarvexListener
    {
        std::vector<int> statuses;
        std::vector<Bytes> raws;
        std::vector<OperationResponse> responses;
        std::vector<EventData> events;
        std::vector<short> disconnectMessages;
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(OperationResponse const& r) override { responses.push_back(r); }
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const& e) override { events.push_back(e); }
        void onDisconnectMessage(DisconnectMessage const& d) override { disconnectMessages.push_back(d.getCode()); }
        // Copies the bytes, so a stored message does not depend on the peer's buffer after the
        // callback.
        void onRawMessage(unsigned char* data, int size) override { raws.emplace_back(data, data + size); }
        // Searches the whole history: once a status has come in, this stays true for the rest of
        // the client's life.
        bool has(int code) const
        {
            for (int s : statuses)
                if (s == code)
                    return true;
            return false;
        }
    };

    // Owns a peer together with the listener and logger it reports to. It must not be copied,
    // since both copies would release the same peer.
    struct Client
    {
        Listener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::WARNINGS};
        RudpPeer* peer;

        // disconnectTimeoutMs 0 keeps the transport's default.
        explicit Client(int disconnectTimeoutMs = 0)
        {
            logger.setListener(listener);
            Quarnel::Common::Helpers::SharedPointer<PeerData> data(
                Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(1)));
            if (disconnectTimeoutMs > 0)
                data->setDisconnectTimeout(disconnectTimeoutMs);
            peer = Quarnel::Common::MemoryManagement::allocate<RudpPeer>(data, logger, static_cast<unsigned char>(0));
        }
        ~Client()
        {
            // The peer was made with allocate, so it ends with release() and not with delete. It
            // goes before the logger loses its listener, and both members outlive this body, so
            // whatever the peer still reports has somewhere to go.
            peer->release();
            logger.setListener(nullptr);
        }

        // Only starts the connect. The result shows up in the listener once the peer has been
        // serviced.
        bool connect(unsigned short port)
        {
            JString address((L"127.0.0.1:" + std::to_wstring(port)).c_str());
            return peer->connect(address, JString(L"kestro-test"), Quarnel::Common::Object(), false);
        }

        // Services every millisecond until done. The limit is on a stall: it starts again whenever
        // a datagram arrives, so a loaded machine that is still making progress never trips it. A
        // link that stays busy without the condition ever holding ends at the cap.
        template <typename Pred> bool serviceUntil(Pred done, int stallMs = 5000)
        {
            using Clock = std::chrono::steady_clock;
            auto const cap = Clock::now() + std::chrono::seconds(120);
            auto lastProgress = Clock::now();
            int bytesIn = peer->getBytesIn();
            // The condition is tested before any servicing, so one that already holds returns true
            // without touching the peer.
            while (!done())
            {
                auto const now = Clock::now();
                // With the default of 5000, a datagram that arrives after 4900 ms moves the limit
                // to about 9900 ms. The cap of 120 seconds does not move.
                if (now - lastProgress > std::chrono::milliseconds(stallMs) || now > cap)
                    return false;
                peer->service(true);
                if (peer->getBytesIn() != bytesIn)
                {
                    bytesIn = peer->getBytesIn();
                    lastProgress = Clock::now();
                }
                // Gives the processor to the room service, which runs in this same process.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }
        // False covers both a connect that could not start and a CONNECTED that did not come
        // before the stall limit.
        bool connectAndInit(unsigned short port)
        {
            return connect(port) && serviceUntil([&] { return listener.has(StatusCode::CONNECTED); });
        }
    };

    RS::Config config()
    {
        RS::Config c;
        c.lifetimeMs = 60000;
        return c;
    }

    // Payload of message i on a channel: the channel, then i in four bytes.
    Bytes numbered(unsigned char channel, std::uint32_t i, std::size_t size = 5)
    {
        // Sizes below 5 are raised to 5, so the channel and the index always fit.
        Bytes b(size < 5 ? 5 : size, 0);
        b[0] = channel;
        // High byte first: i = 258 is stored as 0, 0, 1, 2.
        for (int k = 0; k < 4; ++k)
            b[1 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(i >> (24 - 8 * k));
        // The filler depends on the position and on the message: byte 5 of message 1 is 5 * 7 + 1
        // = 36. Fragments put together wrongly or taken from another message then show up in a
        // comparison.
        for (std::size_t k = 5; k < b.size(); ++k)
            b[k] = static_cast<unsigned char>(k * 7 + i);
        return b;
    }
    // The inverse of numbered(). The caller has to make sure that there are at least 5 bytes. The
    // casts come before the shifts because a byte of 128 or more moved up by 24 does not fit in an
    // int.
    std::uint32_t indexOf(Bytes const& b)
    {
        return (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
    }

    // Returns the first ID, or 0 without a session, so it identifies a client only while a single
    // one is connected.
    std::uint16_t onlyPeer(RS::RoomService& rs)
    {
        auto ids = rs.peerIDs();
        return ids.empty() ? 0 : ids[0];
    }
} // namespace

TEST(UdpEndToEnd, ConnectsInitializesAndSyncsServerTime)
{
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    Client client;
    ASSERT_TRUE(client.connectAndInit(rs.port()));
    EXPECT_EQ(client.peer->getPeerState(), PeerState::CONNECTED);
    // Has to be checked before the cast below, which would turn -1 into 65535, a value that looks
    // like an ID.
    EXPECT_NE(client.peer->getPeerID(), -1);
    EXPECT_EQ(static_cast<std::uint16_t>(client.peer->getPeerID()), onlyPeer(rs.service()));
    // CONNECTED does not yet mean that the time is known, so servicing goes on until the offset is
    // there.
    ASSERT_TRUE(client.serviceUntil([&] { return client.peer->getServerTimeOffsetIsAvailable(); }));
    EXPECT_NE(client.peer->getServerTime(), 0);

    client.peer->disconnect();
    // Unlike the TCP peer, this one is serviced further after disconnect() until the status
    // arrives.
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.has(StatusCode::DISCONNECTED); }));
    EXPECT_EQ(client.peer->getPeerState(), PeerState::DISCONNECTED);
    // The server removes its session in its own time, so this is waited for and not checked once.
    EXPECT_TRUE(client.serviceUntil([&] { return rs->sessionCount() == 0; }));
}

TEST(UdpEndToEnd, OperationsResponsesAndEventsInProtocol18)
{
    using Quarnel::Common::ValueObject;
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    Client client;
    ASSERT_TRUE(client.connectAndInit(rs.port()));

    Parameters parameters;
    parameters.put(1, ValueObject<int>(5));
    // Letters outside ASCII make the echo prove the text encoding as well as the transport.
    parameters.put(2, ValueObject<JString>(JString(L"grüße")));
    OperationRequest echo(10, parameters);
    ASSERT_TRUE(client.peer->opCustom(&echo, true, 2, false, 2));
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.responses.size() == 1; }));
    // Refers into the vector, which may move its elements when the next response is added. It is
    // valid only until the peer is serviced again, so it is used up before that.
    OperationResponse const& r = client.listener.responses[0];
    EXPECT_EQ(r.getOperationCode(), 10);
    EXPECT_EQ(r.getReturnCode(), 0);
    EXPECT_EQ(ValueObject<int>(r.getParameterForCode(1)).getValueCopy(), 5);
    EXPECT_EQ(ValueObject<JString>(r.getParameterForCode(2)).getValueCopy(), JString(L"grüße"));

    // A raised event: the response, then the event with the code of parameter 1.
    Parameters raise;
    raise.put(1, ValueObject<unsigned char>(77));
    OperationRequest raiseEvent(RS::DefaultBehaviour::OP_RAISE_EVENT, raise);
    ASSERT_TRUE(client.peer->opCustom(&raiseEvent, false, 1, false, 2));
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.events.size() == 1; }));
    EXPECT_EQ(client.listener.events[0].getCode(), 77);

    // Large both ways: a 60 000-byte request and a 200 000-byte response travel in fragments.
    Bytes big(60000);
    // The value is i * 31 modulo 256, so neighbouring bytes differ: byte 8 is 248, byte 9 is 279 -
    // 256 = 23.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 31);
    Parameters large;
    large.put(3, Quarnel::Common::Object(big.data(), static_cast<int>(big.size()), true));
    OperationRequest bigEcho(11, large);
    ASSERT_TRUE(client.peer->opCustom(&bigEcho, true, 0, false, 2));
    // Counts all responses so far: the first echo, the raised event's own response and this one,
    // which is therefore at index 2.
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.responses.size() == 3; }, 10000));
    Quarnel::Common::Object echoed = client.listener.responses[2].getParameterForCode(3);
    // Asserted before the comparison, which reads 60000 bytes from the returned array and would
    // run past the end of a shorter one.
    ASSERT_EQ(echoed.getSizes()[0], 60000);
    EXPECT_EQ(Bytes(static_cast<unsigned char const*>(echoed.getData()),
                    static_cast<unsigned char const*>(echoed.getData()) + 60000),
              big);
    Parameters sizeOnly;
    // Asks for the length of the answer. The byte array comes back under the same key, and only
    // its size is checked.
    sizeOnly.put(1, ValueObject<int>(200000));
    OperationRequest largeResponse(RS::DefaultBehaviour::OP_LARGE_RESPONSE, sizeOnly);
    ASSERT_TRUE(client.peer->opCustom(&largeResponse, true, 0, false, 2));
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.responses.size() == 4; }, 10000));
    EXPECT_EQ(client.listener.responses[3].getParameterForCode(1).getSizes()[0], 200000);

    Parameters goodbye;
    // The code and a text are sent, but the listener keeps only the code.
    goodbye.put(1, ValueObject<short>(42));
    goodbye.put(2, ValueObject<JString>(JString(L"bye")));
    OperationRequest disconnectMessage(RS::DefaultBehaviour::OP_DISCONNECT_MESSAGE, goodbye);
    ASSERT_TRUE(client.peer->opCustom(&disconnectMessage, true, 0, false, 2));
    ASSERT_TRUE(client.serviceUntil([&] { return !client.listener.disconnectMessages.empty(); }));
    EXPECT_EQ(client.listener.disconnectMessages[0], 42);
}

// Ordering holds within a channel, not between channels, so each channel is checked against its
// own counter.
TEST(UdpEndToEnd, DeliversInOrderOnSeveralChannelsWithFragments)
{
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    Client client;
    ASSERT_TRUE(client.connectAndInit(rs.port()));
    std::uint16_t id = onlyPeer(rs.service());
    rs->withSession(id,
                    [](RS::Session& s)
                    {
                        // 200 indices on 4 channels make 800 messages. The large ones are indices
                        // 7, 57, 107 and 157, so 16 messages of 70000 bytes, with small ones
                        // queued behind them that must not overtake.
                        for (std::uint32_t i = 0; i < 200; ++i)
                            for (unsigned char ch = 0; ch < 4; ++ch)
                            {
                                // Every 50th message is large enough to travel in fragments.
                                std::size_t size = i % 50 == 7 ? 70000 : 20;
                                RS::SendOptions o;
                                o.channel = ch;
                                s.sendRawMessage(numbered(ch, i, size), o);
                            }
                    });
    // At least 800 ends the wait even if there are too many; the exact count at the end then
    // catches the surplus.
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.raws.size() >= 800; }, 20000));
    // A channel that is not in the map yet starts at 0, which is also the first index sent on it.
    std::map<unsigned char, std::uint32_t> next;
    for (Bytes const& b : client.listener.raws)
    {
        // The channel and the index are read from the first 5 bytes, so a shorter message has to
        // stop the test here.
        ASSERT_GE(b.size(), 5u);
        unsigned char ch = b[0];
        std::uint32_t i = indexOf(b);
        EXPECT_EQ(i, next[ch]++) << "channel " << int{ch};
        // Rebuilds the message from its channel and index, so every byte of it is compared, filler
        // included.
        EXPECT_EQ(b, numbered(ch, i, i % 50 == 7 ? 70000 : 20));
    }
    EXPECT_EQ(client.listener.raws.size(), 800u);
}

TEST(UdpEndToEnd, CRCBothWaysAndCorruptionIsCountedNotDelivered)
{
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    Client client;
    // Set before the connect, so that CRC can be settled while the connection is being set up.
    client.peer->getPeerData().setCRCEnabled(true);
    ASSERT_TRUE(client.connectAndInit(rs.port()));
    // The faults below make sense only once the client insists on a CRC, and CONNECTED alone does
    // not say so.
    ASSERT_TRUE(client.serviceUntil([&] { return client.peer->getCRCRequired(); }));

    RS::Faults faults;
    faults.corruptCrc = true;
    rs->setFaults(faults);
    std::uint16_t id = onlyPeer(rs.service());
    rs->withSession(id, [](RS::Session& s) { s.sendRawMessage({1, 2, 3}, RS::SendOptions{}); });
    ASSERT_TRUE(client.serviceUntil([&] { return client.peer->getPacketLossByCRC() > 0; }));
    // The corrupt datagram has been counted by now, so an empty list means that it was dropped and
    // not merely late.
    EXPECT_TRUE(client.listener.raws.empty());
    rs->setFaults(RS::Faults{});
    // The server resends: once the CRC is right, the message arrives.
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.raws.size() == 1; }));
    EXPECT_EQ(client.listener.raws[0], (Bytes{1, 2, 3}));
}

// Each reason has to give its own status, followed by DISCONNECTED. Reason 0 gives the general
// one.
TEST(UdpEndToEnd, ServerDisconnectReasonsReachTheListener)
{
    struct Case
    {
        std::uint8_t reason;
        int status;
    } cases[] = {{1, StatusCode::DISCONNECT_BY_SERVER_REASON_1},
                 {3, StatusCode::DISCONNECT_BY_SERVER_REASON_3},
                 {0, StatusCode::DISCONNECT_BY_SERVER}};
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    for (Case const& c : cases)
    {
        SCOPED_TRACE(int{c.reason});
        Client client;
        ASSERT_TRUE(client.connectAndInit(rs.port()));
        // Uses the client's own ID. onlyPeer() returns the first session, which could still be one
        // from an earlier round, because all rounds share the service.
        std::uint16_t id = static_cast<std::uint16_t>(client.peer->getPeerID());
        rs->withSession(id, [&](RS::Session& s) { s.disconnect(c.reason); });
        ASSERT_TRUE(client.serviceUntil([&] { return client.listener.has(StatusCode::DISCONNECTED); }));
        // CONNECTED and DISCONNECTED are both in the list by now, so it has at least the two
        // entries taken here.
        std::vector<int> tail(client.listener.statuses.end() - 2, client.listener.statuses.end());
        EXPECT_EQ(tail, (std::vector<int>{c.status, StatusCode::DISCONNECTED}));
    }
}

TEST(UdpEndToEnd, SilentServerTimesOutOnTheTestClock)
{
    InProcessRoomService rs(config());
    ASSERT_TRUE(rs.started());
    struct Case
    {
        char const* name;
        bool verify;
    } cases[] = {{"silent after init", true},
                 // The connect is acknowledged, so nothing waits for an acknowledgement: the
                 // connect itself must time out.
                 {"never verifies", false}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Client client;
        // The clock is shared, so each round sets it back to the same start before the peer gets
        // it as its time source.
        TestClock::set(500000);
        client.peer->setTimeSource(TestClock::source());
        RS::Faults faults;
        // Has to be in place before the connect, because it concerns the server's answer to it.
        faults.noVerifyConnect = !c.verify;
        rs->setFaults(faults);
        if (c.verify)
        {
            // Nothing advances the test clock here, so the peer's time stands still during the
            // handshake and no timeout can strike. The waiting itself is limited by real time.
            ASSERT_TRUE(client.connectAndInit(rs.port()));
            faults.silent = true;
            rs->setFaults(faults);
            // Something reliable must be waiting for an acknowledgement.
            rs->withSession(static_cast<std::uint16_t>(client.peer->getPeerID()), [](RS::Session&) {});
            // This request is the command left without an acknowledgement. The resend count
            // checked at the end depends on it.
            client.peer->fetchServerTimestamp();
        }
        else
        {
            ASSERT_TRUE(client.connect(rs.port()));
        }
        // Ten simulated seconds in 50 ms steps; the loopback gets real milliseconds in between.
        for (int step = 0; step < 220 && !client.listener.has(StatusCode::DISCONNECTED); ++step)
        {
            // At most 220 * 50 = 11000 simulated milliseconds go by, in a small fraction of that
            // in real time. The steps are small so that the peer gets to resend before it gives
            // up.
            TestClock::advance(50);
            client.peer->service(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(client.listener.has(StatusCode::TIMEOUT_DISCONNECT));
        EXPECT_TRUE(client.listener.has(StatusCode::DISCONNECTED));
        // The other round has no reliable command waiting, so resends are required only here.
        if (c.verify)
        {
            EXPECT_GT(client.peer->getResentReliableCommands(), 0);
        }
        // The service is shared by the rounds, so the faults must not carry over.
        rs->setFaults(RS::Faults{});
    }
}

TEST(UdpEndToEnd, ExactlyOnceAndInOrderThroughALossyLink)
{
    // Throughput follows how often this loop gets the processor, so a loaded machine takes
    // several times longer: the only limit is on progress (a stall), and the service and the
    // proxy outlive any run the test framework lets finish.
    RS::Config c = config();
    // One hour in place of the usual 60 seconds, which a slow run could exceed.
    c.lifetimeMs = 3600000;
    InProcessRoomService rs(c);
    ASSERT_TRUE(rs.started());
    Kestro::Testkit::ProxyConfig pc;
    pc.serverPort = rs.port();
    pc.seed = 20261221;
    pc.lifetimeMs = 3600000;
    Kestro::Testkit::LinkFaults link;
    // With 20 % loss each way, a message and its acknowledgement both get through in 0.8 * 0.8 =
    // 64 % of cases, so about one in three needs a resend.
    link.loss = 0.2;
    link.duplicate = 0.05;
    link.reorder = 0.1;
    link.reorderDelayMs = 5;
    pc.toServer = link;
    pc.toClient = link;
    Kestro::Testkit::UdpFaultProxy proxy(pc);
    ASSERT_TRUE(proxy.start());

    // At 20 % loss both ways an unanswered ping's resends can all be lost within the default
    // disconnect timeout now and then; this test is about delivery, so the timeout is generous.
    Client client(60000);
    // Connects to the proxy's port and not the service's own; otherwise the traffic would bypass
    // the faults.
    ASSERT_TRUE(client.connect(proxy.port()));
    // Waits here instead of using connectAndInit(), whose stall limit of 5 seconds is tight when
    // handshake datagrams get lost.
    ASSERT_TRUE(client.serviceUntil([&] { return client.listener.has(StatusCode::CONNECTED); }, 20000));
    std::uint16_t id = static_cast<std::uint16_t>(client.peer->getPeerID());

    // Enough for thousands of drops, duplicates and reorderings on every channel; the 10^5 run is
    // the benchmark's (bench_rudp_enet).
    constexpr std::uint32_t TOTAL = 20000;
    constexpr unsigned char CHANNELS = 4;
    // TOTAL has to stay a multiple of this: batches are posted whole, so 10 of them end at exactly
    // 20000, while an uneven size would post more than TOTAL.
    constexpr std::uint32_t BATCH = 2000;
    std::map<unsigned char, std::uint32_t> next;
    std::uint32_t posted = 0;
    std::uint32_t delivered = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    std::uint32_t deliveredBefore = 0;
    // Ends on success or after 30 seconds without a delivery. Unlike serviceUntil, it counts
    // delivered messages and not bytes, so resends alone do not keep it going.
    while (delivered < TOTAL && std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(30))
    {
        // Keep a bounded amount in flight so the queues stay small.
        if (posted < TOTAL && posted - delivered < BATCH)
        {
            // A batch goes out when fewer than 2000 messages are outstanding, so the peak is 3999:
            // with 2000 posted and 1 delivered, the next batch brings posted to 4000.
            std::uint32_t from = posted;
            rs->withSession(id,
                            [from](RS::Session& s)
                            {
                                for (std::uint32_t i = from; i < from + BATCH; ++i)
                                {
                                    RS::SendOptions o;
                                    // Messages go round the channels, each with its own numbering:
                                    // i = 2001 is index 500 on channel 1.
                                    o.channel = static_cast<unsigned char>(i % CHANNELS);
                                    s.sendRawMessage(numbered(o.channel, i / CHANNELS), o);
                                }
                            });
            posted += BATCH;
        }
        client.peer->service(true);
        for (Bytes const& b : client.listener.raws)
        {
            // The counters are kept across batches. A lost message shows as an index that is too
            // high, a duplicate as one that is too low. The first mismatch ends the test, since
            // everything after it on that channel would fail too.
            ASSERT_EQ(indexOf(b), next[b[0]]++) << "channel " << int{b[0]};
            ++delivered;
        }
        // Without this the next pass would count the same messages again and report them as
        // duplicates.
        client.listener.raws.clear();
        if (delivered != deliveredBefore)
        {
            deliveredBefore = delivered;
            lastProgress = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Also tells the two ends of the loop apart: after a stall the number is short of TOTAL.
    EXPECT_EQ(delivered, TOTAL);
    for (unsigned char ch = 0; ch < CHANNELS; ++ch)
        EXPECT_EQ(next[ch], TOTAL / CHANNELS);
    EXPECT_FALSE(client.listener.has(StatusCode::TIMEOUT_DISCONNECT));
    // Shows that the link did drop and duplicate; over a faultless link the checks above would
    // prove nothing about recovery.
    EXPECT_GT(proxy.statsToClient().dropped, 0u);
    EXPECT_GT(proxy.statsToClient().duplicated, 0u);
}
