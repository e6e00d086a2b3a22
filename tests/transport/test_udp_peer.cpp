// The reliable-UDP peer against a scripted server socket on 127.0.0.1. Server datagrams are
// written byte by byte from the protocol tables; time comes from a clock the test advances.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/RudpPeer.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;
using Bytes = std::vector<unsigned char>;

namespace
{
    unsigned int gClock = 1000000;
    unsigned int testClock()
    {
        return gClock;
    }

    void put32(Bytes& b, std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
    }
    std::uint32_t get32(Bytes const& b, std::size_t at)
    {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
               b[at + 3];
    }

    // Commands as the server writes them, straight from the header table.
    Bytes command(unsigned char type, unsigned char channel, unsigned char flags, std::uint32_t seq,
                  Bytes const& payload = {}, unsigned char reserved = 4)
    {
        Bytes b = {type, channel, flags, reserved};
        put32(b, static_cast<std::uint32_t>(12 + payload.size()));
        put32(b, seq);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    Bytes ack(unsigned char channel, std::uint32_t seq, std::uint32_t sentTime)
    {
        Bytes payload;
        put32(payload, seq);
        put32(payload, sentTime);
        return command(1, channel, 0, 0, payload);
    }
    Bytes reliable(unsigned char channel, std::uint32_t seq, Bytes const& message)
    {
        return command(6, channel, 1, seq, message);
    }
    Bytes unreliable(unsigned char channel, std::uint32_t seq, std::uint32_t unseq, Bytes const& message)
    {
        Bytes b = {7, channel, 0, 4};
        put32(b, static_cast<std::uint32_t>(16 + message.size()));
        put32(b, seq);
        put32(b, unseq);
        b.insert(b.end(), message.begin(), message.end());
        return b;
    }
    Bytes fragment(unsigned char channel, std::uint32_t seq, std::uint32_t start, std::uint32_t count,
                   std::uint32_t number, std::uint32_t total, std::uint32_t offset, Bytes const& piece)
    {
        Bytes b = {8, channel, 1, 4};
        put32(b, static_cast<std::uint32_t>(32 + piece.size()));
        put32(b, seq);
        for (std::uint32_t v : {start, count, number, total, offset})
            put32(b, v);
        b.insert(b.end(), piece.begin(), piece.end());
        return b;
    }
    Bytes raw(Bytes const& body)
    {
        Bytes m(body.size() + 2);
        m[0] = 0xF3;
        m[1] = 0x09;
        std::copy(body.begin(), body.end(), m.begin() + 2);
        return m;
    }

    struct ReceivedCommand
    {
        unsigned char type, channel, flags, reserved;
        std::uint32_t length, seq;
        Bytes bytes; // the whole command
    };
    struct ReceivedDatagram
    {
        Bytes bytes;
        std::uint16_t peerID;
        unsigned char flags;
        std::uint32_t sentTime, challenge;
        std::vector<ReceivedCommand> commands;
    };

    struct Listener : TarvexListener
    {
        std::vector<int> statuses;
        std::vector<Bytes> raws;
        std::vector<std::wstring> lines;
        // When set, the listener closes the connection on this status, as a user may.
        int disconnectOn = 0;
        RudpPeer* peer = nullptr;
        void debugReturn(int, JString const& text) override { lines.emplace_back(text.cstr()); }
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int code) override
        {
            statuses.push_back(code);
            if (code == disconnectOn && peer)
                peer->disconnect();
        }
        void onEvent(EventData const&) override {}
        void onRawMessage(unsigned char* data, int size) override { raws.emplace_back(data, data + size); }
        bool logged(wchar_t const* part) const
        {
            for (auto const& l : lines)
                if (l.find(part) != std::wstring::npos)
                    return true;
            return false;
        }
    };

    // A scripted server: one UDP socket, the client's challenge learned from its first datagram.
    struct Server
    {
        int fd = -1;
        unsigned short port = 0;
        sockaddr_in client{};
        std::uint32_t challenge = 0;
        std::uint32_t sentTime = 5000;

        Server()
        {
            fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        ~Server() { ::close(fd); }

        // Waits up to 200 ms; with wait false only takes what is already there (loopback
        // delivers during the send call).
        bool receive(ReceivedDatagram& d, bool wait = true)
        {
            unsigned char buf[2048];
            socklen_t len = sizeof(client);
            ssize_t n =
                ::recvfrom(fd, buf, sizeof(buf), wait ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client), &len);
            if (n < 12)
                return false;
            d.bytes.assign(buf, buf + n);
            d.peerID = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
            d.flags = buf[2];
            d.sentTime = get32(d.bytes, 4);
            d.challenge = get32(d.bytes, 8);
            challenge = d.challenge;
            std::size_t at = d.flags == 0xCC ? 16 : 12;
            d.commands.clear();
            for (int i = 0; i < buf[3] && at + 12 <= d.bytes.size(); ++i)
            {
                ReceivedCommand c{
                    buf[at], buf[at + 1], buf[at + 2], buf[at + 3], get32(d.bytes, at + 4), get32(d.bytes, at + 8), {}};
                c.bytes.assign(d.bytes.begin() + static_cast<long>(at),
                               d.bytes.begin() + static_cast<long>(at + c.length));
                d.commands.push_back(c);
                at += c.length;
            }
            return true;
        }

        Bytes datagram(std::vector<Bytes> const& commands, unsigned char flags = 0, int challengeDelta = 0)
        {
            Bytes d = {0x00, 0x07, flags, static_cast<unsigned char>(commands.size())};
            put32(d, sentTime);
            put32(d, challenge + static_cast<std::uint32_t>(challengeDelta));
            if (flags == 0xCC)
                put32(d, 0);
            for (auto const& c : commands)
                d.insert(d.end(), c.begin(), c.end());
            if (flags == 0xCC)
            {
                std::uint32_t crc = RudpPeer::calculateCRC(d.data(), static_cast<int>(d.size()));
                for (int i = 0; i < 4; ++i)
                    d[12 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
            }
            return d;
        }
        void sendRaw(Bytes const& d)
        {
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
        }
        void send(std::vector<Bytes> const& commands, unsigned char flags = 0) { sendRaw(datagram(commands, flags)); }
    };

    struct PeerFixture : testing::Test
    {
        Listener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::ALL};
        Server server;
        Quarnel::Common::Helpers::SharedPointer<PeerData> data;
        RudpPeer* peer = nullptr;

        void SetUp() override
        {
            logger.setListener(listener);
            data = Quarnel::Common::Helpers::SharedPointer<PeerData>(
                Quarnel::Common::MemoryManagement::allocate<PeerData>(listener, static_cast<unsigned char>(0)));
            peer = Quarnel::Common::MemoryManagement::allocate<RudpPeer>(data, logger, static_cast<unsigned char>(0));
            peer->setTimeSource(&testClock);
        }
        void TearDown() override
        {
            peer->release();
            logger.setListener(nullptr);
        }

        // Services the peer (with real sleeps for the loopback) until the server has a datagram.
        bool expectDatagram(ReceivedDatagram& d)
        {
            for (int i = 0; i < 100; ++i)
            {
                peer->service(true);
                if (server.receive(d))
                    return true;
            }
            return false;
        }
        void settle()
        {
            for (int i = 0; i < 5; ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                peer->service(true);
            }
        }

        // Handshake up to CONNECTED with peer ID 7, the init message acknowledged.
        void connect()
        {
            JString address((L"127.0.0.1:" + std::to_wstring(server.port)).c_str());
            ASSERT_TRUE(peer->connect(address, JString(), Quarnel::Common::Object(), false));
            ReceivedDatagram d;
            ASSERT_TRUE(expectDatagram(d));
            ASSERT_EQ(d.commands.size(), 1u);
            ASSERT_EQ(d.commands[0].type, 2);
            server.send({ack(255, 1, d.sentTime), command(3, 255, 1, 1, {0x00, 0x07})});
            ASSERT_TRUE(expectDatagram(d));
            ASSERT_EQ(peer->getConnectionState(), ConnectionState::CONNECTED);
            // The ack of the verify and the init message on channel 0.
            std::uint32_t initSeq = 0;
            for (auto const& c : d.commands)
                if (c.type == 6)
                    initSeq = c.seq;
            ASSERT_EQ(initSeq, 1u);
            server.send({ack(0, 1, d.sentTime)});
            settle();
        }
    };
} // namespace

TEST_F(PeerFixture, HandshakeBytesAndInitialization)
{
    JString address((L"127.0.0.1:" + std::to_wstring(server.port)).c_str());
    ASSERT_TRUE(peer->connect(address, JString(), Quarnel::Common::Object(), false));
    EXPECT_EQ(peer->getPeerState(), PeerState::CONNECTING);
    ReceivedDatagram d;
    ASSERT_TRUE(expectDatagram(d));
    // FF FF 00 01, sent time, challenge, then the 44-byte connect command with sequence 1.
    ASSERT_EQ(d.bytes.size(), 56u);
    EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 4), (Bytes{0xFF, 0xFF, 0x00, 0x01}));
    Bytes connectCommand = {0x02, 0xFF, 0x01, 0x04, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04,
                            0xB0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(Bytes(d.bytes.begin() + 12, d.bytes.end()), connectCommand);

    // A second connection gets another challenge: it is not the clock reading.
    std::uint32_t firstChallenge = d.challenge;

    gClock += 40;
    server.send({ack(255, 1, d.sentTime), command(3, 255, 1, 1, {0x00, 0x07})});
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_EQ(peer->getPeerID(), 7);
    EXPECT_EQ(d.peerID, 7);
    EXPECT_EQ(peer->getRoundTripTime(), 40); // the connect's sample replaces the start value
    EXPECT_EQ(peer->getPeerState(), PeerState::INITIALIZING);
    ASSERT_EQ(d.commands.size(), 2u);
    EXPECT_EQ(d.commands[0].bytes, ack(255, 1, 5000));
    // The init block: F3 00, version 1.6, library 21, 0x60, 4, 0, 0, "Lite" and 28 zeros.
    Bytes init = {0xF3, 0x00, 0x01, 0x06, 0x15, 0x60, 0x04, 0x00, 0x00, 'L', 'i', 't', 'e'};
    init.resize(41, 0);
    EXPECT_EQ(d.commands[1].bytes, reliable(0, 1, init));

    server.send({ack(0, 1, d.sentTime), reliable(0, 1, {0xF3, 0x01})});
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_EQ(listener.statuses, std::vector<int>{StatusCode::CONNECTED});
    EXPECT_EQ(peer->getPeerState(), PeerState::CONNECTED);
    // The server-time request follows the init response.
    bool sawTimeRequest = false;
    std::uint32_t timeRequestSentTime = d.sentTime;
    for (auto const& c : d.commands)
        if (c.type == 12)
        {
            sawTimeRequest = true;
            EXPECT_EQ(c.bytes, command(12, 255, 1, 2));
        }
    ASSERT_TRUE(sawTimeRequest);
    gClock += 10;
    server.sentTime = 777000;
    server.send({ack(255, 2, timeRequestSentTime)});
    settle();
    EXPECT_TRUE(peer->getServerTimeOffsetIsAvailable());
    EXPECT_EQ(peer->getServerTimeOffset(), static_cast<int>(777000 + 5 - gClock));

    peer->disconnect();
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::DISCONNECTING);
    ASSERT_TRUE(server.receive(d));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].bytes, command(4, 255, 1, 3));
    settle();
    EXPECT_EQ(listener.statuses.back(), StatusCode::DISCONNECTED);

    // Reconnecting starts over: a new init response is needed before CONNECTED.
    listener.statuses.clear();
    ASSERT_TRUE(peer->connect(address, JString(L"abc"), Quarnel::Common::Object(), false));
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_NE(d.challenge, firstChallenge);
    server.send({ack(255, 1, d.sentTime), command(3, 255, 1, 1, {0x00, 0x07})});
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_EQ(peer->getPeerState(), PeerState::INITIALIZING);
    init[9] = 'a';
    init[10] = 'b';
    init[11] = 'c';
    init[12] = 0;
    ASSERT_EQ(d.commands.size(), 2u);
    EXPECT_EQ(d.commands[1].bytes, reliable(0, 1, init));
}

TEST_F(PeerFixture, DeliversReliableInOrderAndUnreliableAfterItsPredecessor)
{
    connect();
    // Reliable 2, 4, 3 (1 was the init response slot: send it too), an unreliable waiting for 3.
    server.send({reliable(0, 1, raw({1})), reliable(0, 2, raw({2})), reliable(0, 4, raw({4}))});
    server.send({unreliable(0, 3, 1, raw({33})), reliable(0, 3, raw({3})), reliable(0, 3, raw({3}))});
    settle();
    std::vector<Bytes> expected = {{1}, {2}, {3}, {33}, {4}};
    EXPECT_EQ(listener.raws, expected);
    // Every reliable command was acknowledged, the duplicate too.
    int acks = 0;
    ReceivedDatagram d;
    while (server.receive(d, false))
        for (auto const& c : d.commands)
            acks += c.type == 1;
    EXPECT_GE(acks, 5);
}

TEST_F(PeerFixture, ReassemblesFragmentsArrivingLastFirst)
{
    connect();
    Bytes message = raw(Bytes(2500, 0x5A));
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i < 2 ? message[i] : i % 251);
    std::uint32_t total = static_cast<std::uint32_t>(message.size());
    auto piece = [&](std::uint32_t n)
    {
        std::uint32_t off = n * 1000;
        std::uint32_t len = std::min<std::uint32_t>(1000, total - off);
        return fragment(0, 1 + n, 1, 3, n, total, off, Bytes(message.begin() + off, message.begin() + off + len));
    };
    server.send({piece(2)});
    server.send({piece(1)});
    settle();
    EXPECT_TRUE(listener.raws.empty());
    server.send({piece(0)});
    settle();
    ASSERT_EQ(listener.raws.size(), 1u);
    EXPECT_EQ(listener.raws[0], Bytes(message.begin() + 2, message.end()));
    // The channel now stands at the last fragment: the next message is number 4.
    server.send({reliable(0, 4, raw({9}))});
    settle();
    ASSERT_EQ(listener.raws.size(), 2u);
}

TEST_F(PeerFixture, BrokenFragmentSeriesIsAReceiveError)
{
    connect();
    server.send({fragment(0, 1, 1, 2, 0, 10, 0, Bytes(5, 1)), fragment(0, 2, 1, 2, 1, 10, 4, Bytes(5, 2))});
    settle();
    ASSERT_GE(listener.statuses.size(), 2u);
    EXPECT_EQ(listener.statuses[listener.statuses.size() - 2], StatusCode::RECEIVE_ERROR);
    EXPECT_EQ(listener.statuses.back(), StatusCode::DISCONNECTED);
    EXPECT_TRUE(listener.logged(L"invalid fragment series starting at 1"));
}

TEST_F(PeerFixture, ServerDisconnectReasonsBecomeStatusCodes)
{
    struct Case
    {
        unsigned char reserved;
        int status;
    } cases[] = {{1, StatusCode::DISCONNECT_BY_SERVER_REASON_1},
                 {3, StatusCode::DISCONNECT_BY_SERVER_REASON_3},
                 {0, StatusCode::DISCONNECT_BY_SERVER}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(int{c.reserved});
        listener.statuses.clear();
        connect();
        server.send({command(4, 255, 1, 2, {}, c.reserved)});
        settle();
        EXPECT_EQ(listener.statuses, (std::vector<int>{c.status, StatusCode::DISCONNECTED}));
        EXPECT_EQ(peer->getConnectionState(), ConnectionState::DISCONNECTED);
        // The goodbye goes out unacknowledged: flags 2, reserved 2 (sent while FAILED).
        ReceivedDatagram d;
        ASSERT_TRUE(server.receive(d));
        // It carries the control channel's current reliable number (the connect's, 1).
        EXPECT_EQ(d.commands.back().bytes, command(4, 255, 2, 1, {}, 2));
    }
}

TEST_F(PeerFixture, DropsDamagedAndForeignDatagramsWhole)
{
    connect();
    std::size_t logsBefore = listener.lines.size();
    Bytes good = server.datagram({reliable(0, 1, raw({1}))});
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes secondInvalid = server.datagram({reliable(0, 1, raw({1})), ack(0, 1, 0)});
    secondInvalid[3] = 2;
    secondInvalid.resize(secondInvalid.size() - 4); // the ack ends early
    struct Case
    {
        char const* name;
        Bytes bytes;
        wchar_t const* line;
    } cases[] = {
        {"eleven bytes", Bytes(good.begin(), good.begin() + 11), L"invalid length: 11"},
        {"wrong challenge", server.datagram({reliable(0, 1, raw({1}))}, 0, 1), L"mChallenge does not fit"},
        {"trailing byte", trailing, L"1 remaining bytes"},
        {"second command invalid", secondInvalid, L"invalid command 1 of 2"},
        {"encrypted on Linux", Bytes{0, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, L"does not support UDP packet encryption"},
        {"far ahead of the window", server.datagram({reliable(0, 5000, raw({1}))}), L"too far ahead"},
        {"unknown channel", server.datagram({reliable(30, 1, raw({1}))}), L"non-existing channel 30"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        listener.lines.clear();
        server.sendRaw(c.bytes);
        settle();
        EXPECT_TRUE(listener.raws.empty());
        EXPECT_TRUE(listener.logged(c.line));
    }
    (void)logsBefore;
    // The far-ahead command was not acknowledged; the 12-byte empty datagram is fine.
    server.sendRaw(server.datagram({}));
    server.send({reliable(0, 1, raw({1}))});
    settle();
    EXPECT_EQ(listener.raws, std::vector<Bytes>{{1}});
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::CONNECTED);
}

TEST_F(PeerFixture, CRCDatagramsAndTheRuleThatFollows)
{
    connect();
    Bytes withCrc = server.datagram({reliable(0, 1, raw({1}))}, 0xCC);
    Bytes corrupted = withCrc;
    corrupted.back() ^= 0x01;
    server.sendRaw(corrupted);
    settle();
    EXPECT_EQ(peer->getPacketLossByCRC(), 1);
    EXPECT_TRUE(listener.raws.empty());
    server.sendRaw(withCrc);
    settle();
    EXPECT_EQ(listener.raws.size(), 1u);
    EXPECT_TRUE(peer->getCRCRequired());
    server.send({reliable(0, 2, raw({2}))});
    settle();
    EXPECT_EQ(listener.raws.size(), 1u);
    EXPECT_EQ(peer->getPacketLossByCRC(), 2);
    EXPECT_TRUE(listener.logged(L"Ignored package without CRC. flags: 0"));
}

TEST_F(PeerFixture, ClientCRCDatagramsCarryAValidChecksum)
{
    peer->getPeerData().setCRCEnabled(true);
    JString address((L"127.0.0.1:" + std::to_wstring(server.port)).c_str());
    ASSERT_TRUE(peer->connect(address, JString(), Quarnel::Common::Object(), false));
    ReceivedDatagram d;
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_EQ(d.flags, 0xCC);
    ASSERT_EQ(d.bytes.size(), 60u);
    Bytes zeroed = d.bytes;
    std::fill(zeroed.begin() + 12, zeroed.begin() + 16, 0);
    EXPECT_EQ(get32(d.bytes, 12), RudpPeer::calculateCRC(zeroed.data(), static_cast<int>(zeroed.size())));
    EXPECT_EQ(peer->getMaxUnfragmentedLength(6), 1172);
    EXPECT_EQ(peer->getFragmentLength(), 1152);
}

TEST_F(PeerFixture, ResendsOnTheRoundTripRuleThenTimesOut)
{
    logger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS); // ten thousand services
    JString address((L"127.0.0.1:" + std::to_wstring(server.port)).c_str());
    ASSERT_TRUE(peer->connect(address, JString(), Quarnel::Common::Object(), false));
    ReceivedDatagram d;
    ASSERT_TRUE(expectDatagram(d));
    unsigned int start = gClock;
    // RTT 300, variance 0: a command is due once more than its timeout has passed, so the resends
    // come 1 ms after 300, 600, 1200, 2400, 4800 and 9600 ms of waiting.
    std::vector<unsigned int> sendings;
    for (unsigned int t = 0; t <= 10001 && listener.statuses.empty(); ++t)
    {
        gClock = start + t;
        peer->service(true);
        while (server.receive(d, false))
            if (d.commands.size() == 1 && d.commands[0].type == 2)
                sendings.push_back(t);
    }
    EXPECT_EQ(sendings, (std::vector<unsigned int>{301, 602, 1203, 2404, 4805, 9606}));
    // More than the disconnect timeout since the first sending: 1040, before the count limit.
    EXPECT_EQ(gClock - start, 10001u);
    EXPECT_EQ(listener.statuses, (std::vector<int>{StatusCode::TIMEOUT_DISCONNECT, StatusCode::DISCONNECTED}));
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::DISCONNECTED);
}

TEST_F(PeerFixture, AgeTimeoutFollowsTheOldestCommandStillUnacknowledged)
{
    logger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS); // fifteen thousand services
    connect();
    ReceivedDatagram d;
    while (server.receive(d, false))
    {
    }
    unsigned int start = gClock;
    Bytes message = {0xF3, 0x02, 0x01, 0x00};
    // A at 0 ms, B at 5000 ms; A is acknowledged at 6000 ms. The timeout then belongs to B alone:
    // 10000 ms after its first sending, not after A's.
    std::uint32_t seqA = 0, sentA = 0;
    for (unsigned int t = 0; t <= 16000 && listener.statuses.empty(); ++t)
    {
        gClock = start + t;
        if (t == 0 || t == 5000)
            peer->send(6, message.data(), static_cast<unsigned int>(message.size()), 1);
        if (t == 6000)
            server.send({ack(1, seqA, sentA)});
        peer->service(true);
        while (server.receive(d, false))
            for (auto const& c : d.commands)
                if (c.type == 6 && seqA == 0)
                {
                    seqA = c.seq;
                    sentA = d.sentTime;
                }
        if (t == 6000)
            settle(); // the acknowledgement travels through the loopback
    }
    ASSERT_NE(seqA, 0u);
    EXPECT_EQ(gClock - start, 15001u);
    EXPECT_EQ(listener.statuses, (std::vector<int>{StatusCode::TIMEOUT_DISCONNECT, StatusCode::DISCONNECTED}));
}

TEST_F(PeerFixture, PingsWhenIdleAndFragmentsLargeSends)
{
    connect();
    ReceivedDatagram d;
    while (server.receive(d, false))
    {
    }
    gClock += 2001;
    ASSERT_TRUE(expectDatagram(d));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].bytes, command(5, 255, 1, 2)); // after the connect's 1
    server.send({ack(255, 2, d.sentTime)});
    settle();

    Bytes message(1177, 0x42);
    peer->send(6, message.data(), 1177, 2);
    ASSERT_TRUE(expectDatagram(d));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].type, 8);
    EXPECT_EQ(d.commands[0].length, 32u + 1156u);
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_EQ(d.commands[0].type, 8);
    EXPECT_EQ(d.commands[0].length, 32u + 21u);
    EXPECT_EQ(get32(d.commands[0].bytes, 12), 1u);    // start
    EXPECT_EQ(get32(d.commands[0].bytes, 16), 2u);    // count
    EXPECT_EQ(get32(d.commands[0].bytes, 28), 1156u); // offset

    Bytes fits(1176, 0x43);
    peer->send(6, fits.data(), 1176, 2);
    ASSERT_TRUE(expectDatagram(d));
    EXPECT_EQ(d.bytes.size(), 1200u);
    EXPECT_EQ(d.commands[0].length, 1188u);
}

TEST_F(PeerFixture, ReceiveErrorRestartsTheTransportOnceThenFails)
{
    connect();
    // Nobody listens on the server port any more: the next sends come back as refused.
    ::close(server.fd);
    server.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char message[] = {0xF3, 0x02, 0x01, 0x00, 0x00};
    EXPECT_FALSE(peer->getDidReconnectAttempt());
    auto sendUntil = [&](auto done)
    {
        for (int round = 0; round < 200 && !done(); ++round)
        {
            peer->send(6, message, sizeof(message), 0);
            peer->service(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    sendUntil([&] { return peer->getDidReconnectAttempt(); });
    EXPECT_TRUE(listener.statuses.empty());
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::CONNECTED);
    sendUntil([&] { return !listener.statuses.empty(); });
    // The first error restarted the transport (same address); the second, within the disconnect
    // timeout, ends the connection.
    EXPECT_EQ(listener.statuses, (std::vector<int>{StatusCode::RECEIVE_ERROR, StatusCode::DISCONNECTED}));
    EXPECT_TRUE(peer->getDidReconnectAttempt());
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::DISCONNECTED);
}

TEST_F(PeerFixture, ListenerMayCloseTheConnectionInsideAWarning)
{
    connect();
    listener.peer = peer;
    listener.disconnectOn = StatusCode::QUEUE_INCOMING_RELIABLE_WARNING;
    // 101 commands waiting for number 1: the warning comes while the datagram is being executed,
    // and the rest of the datagram must not touch the freed channels.
    std::vector<Bytes> commands;
    for (std::uint32_t n = 2; n <= 60; ++n)
        commands.push_back(reliable(0, n, raw({1})));
    server.send(commands);
    commands.clear();
    for (std::uint32_t n = 61; n <= 110; ++n)
        commands.push_back(reliable(0, n, raw({1})));
    server.send(commands);
    settle();
    ASSERT_GE(listener.statuses.size(), 2u);
    std::vector<int> tail(listener.statuses.end() - 2, listener.statuses.end());
    EXPECT_EQ(tail, (std::vector<int>{StatusCode::QUEUE_INCOMING_RELIABLE_WARNING, StatusCode::DISCONNECTED}));
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::DISCONNECTED);
    listener.peer = nullptr;
}

// Acknowledgements echo a time from the network. One that cannot be a round trip of this connection
// (from the future, older than the disconnect timeout, about 2^31 ms old) leaves the estimate and
// the resend timeouts alone, and the connection goes on.
TEST_F(PeerFixture, ImplausibleRoundTripSamplesAreRefused)
{
    connect();
    logger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS);
    struct Case
    {
        char const* name;
        std::uint32_t age; // subtracted from the echoed sent time
    } const cases[] = {{"from the future", static_cast<std::uint32_t>(-1000)},
                       {"older than the disconnect timeout", 20000},
                       {"2^31 - 1 ms old", 0x7FFFFFFFu},
                       {"2^31 ms old", 0x80000000u}};
    std::uint32_t seq = 1;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        int const rtt = peer->getRoundTripTime();
        int const variance = peer->getRoundTripTimeVariance();
        unsigned char message[] = {0xF3, 2, 1, 0, 0};
        peer->send(RudpCommandType::SENDRELIABLE, message, sizeof message, 0);
        ReceivedDatagram d;
        ASSERT_TRUE(expectDatagram(d));
        ++seq;
        server.send({ack(0, seq, d.sentTime - c.age)});
        settle();
        EXPECT_EQ(peer->getRoundTripTime(), rtt);
        EXPECT_EQ(peer->getRoundTripTimeVariance(), variance);
        EXPECT_TRUE(listener.statuses.empty());
        EXPECT_EQ(peer->getSentReliableCommandsCount(), 0u);
    }
    // The next command is still resent on the usual rule: once, about one timeout later.
    unsigned char message[] = {0xF3, 2, 1, 0, 0};
    peer->send(RudpCommandType::SENDRELIABLE, message, sizeof message, 0);
    ReceivedDatagram d;
    ASSERT_TRUE(expectDatagram(d));
    unsigned int const start = gClock;
    int resent = 0;
    for (unsigned int t = 1; t <= 2000 && resent == 0; ++t)
    {
        gClock = start + t;
        peer->service(true);
        while (server.receive(d, false))
            ++resent;
    }
    EXPECT_EQ(resent, 1);
    EXPECT_LE(gClock - start, static_cast<unsigned int>(peer->getRoundTripTime() + 4 * peer->getRoundTripTimeVariance() + 2));
}

// Without doubling (quick resends up to the byte's limit) and an allowance beyond what the sending
// counter holds, the count still ends the resends instead of wrapping.
TEST_F(PeerFixture, SentCountAllowanceBeyondTheCounterStillEndsTheResends)
{
    logger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS);
    data->setQuickResendAttempts(255);
    data->setSentCountAllowance(1000);
    data->setDisconnectTimeout(10000000);
    connect();
    unsigned char message[] = {0xF3, 2, 1, 0, 0};
    peer->send(RudpCommandType::SENDRELIABLE, message, sizeof message, 0);
    ReceivedDatagram d;
    ASSERT_TRUE(expectDatagram(d));
    unsigned int const start = gClock;
    int sendings = 1;
    for (unsigned int t = 0; t < 400 * 310 && listener.statuses.empty(); t += 10)
    {
        gClock = start + t;
        peer->service(true);
        while (server.receive(d, false))
            for (auto const& c : d.commands)
                sendings += c.type == 6 ? 1 : 0;
    }
    EXPECT_EQ(listener.statuses, (std::vector<int>{StatusCode::TIMEOUT_DISCONNECT, StatusCode::DISCONNECTED}));
    EXPECT_EQ(sendings, 255);
}

// sendAcksOnly: only the acknowledgements go out; due commands are neither resent nor aged but
// count as unsent, so they go out again as first sendings with the next service.
TEST_F(PeerFixture, SendAcksOnlySendsOnlyAcknowledgementsAndDefersResends)
{
    logger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS);
    EXPECT_FALSE(peer->sendAcksOnly()) << "disconnected";
    connect();
    ReceivedDatagram d;

    // Nothing to acknowledge: no datagram.
    EXPECT_FALSE(peer->sendAcksOnly());
    EXPECT_FALSE(server.receive(d));

    // A reliable message arrives and the client queues one of its own: only the ack goes out.
    Bytes incoming = server.datagram({reliable(0, 2, {0xF3, 4, 1, 0})});
    peer->onReceiveData(incoming.data(), static_cast<int>(incoming.size()), 0);
    ASSERT_EQ(peer->getOutgoingAcknowledgementsCount(), 1u);
    unsigned char message[] = {0xF3, 2, 1, 0, 0};
    peer->send(RudpCommandType::SENDRELIABLE, message, sizeof message, 0);
    EXPECT_FALSE(peer->sendAcksOnly());
    ASSERT_TRUE(server.receive(d));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].type, 1);
    EXPECT_EQ(get32(d.commands[0].bytes, 12), 2u); // acknowledges reliable sequence number 2
    EXPECT_EQ(peer->getOutgoingAcknowledgementsCount(), 0u);
    EXPECT_FALSE(server.receive(d, false));

    // The queued message goes out with service and is never acknowledged.
    ASSERT_TRUE(expectDatagram(d));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].type, 6);
    unsigned int const start = gClock;
    // Only sendAcksOnly for 9.7 s: nothing is resent and the age timeout does not run.
    for (unsigned int t = 100; t <= 9700; t += 100)
    {
        gClock = start + t;
        EXPECT_FALSE(peer->sendAcksOnly());
    }
    EXPECT_FALSE(server.receive(d, false));
    EXPECT_EQ(peer->getResentReliableCommands(), 0);
    // The next service sends it again; the age timeout counts from this sending, so 10.5 s after
    // the first one the connection still stands.
    gClock = start + 9701;
    peer->service(true);
    ASSERT_TRUE(server.receive(d));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].type, 6);
    for (unsigned int t = 9702; t <= 10500; ++t)
    {
        gClock = start + t;
        peer->service(true);
    }
    EXPECT_TRUE(listener.statuses.empty());
    EXPECT_EQ(peer->getConnectionState(), ConnectionState::CONNECTED);
}

// A server that floods every channel but 0 with reliable commands that can never be dispatched
// (their channel's first is never sent): the incoming queues stop at their byte limit, the commands
// they refuse are not acknowledged, and what the server then sends in order still arrives: single
// commands, a message in fragments, an unreliable one, and the flooded channels once the server
// sends what they wait for and resends what was refused.
TEST_F(PeerFixture, IncomingQueuesHoldABoundedAmountAgainstAFlood)
{
    connect();
    logger.setDebugOutputLevel(Quarnel::Common::DebugLevel::WARNINGS);
    ReceivedDatagram d;
    while (server.receive(d, false))
    {
    }
    // The flood's acknowledgements, by channel and number.
    std::set<std::pair<unsigned, std::uint32_t>> acked;
    auto drainAcks = [&]
    {
        while (server.receive(d, false))
            for (auto const& c : d.commands)
                if (c.type == 1)
                    acked.insert({c.channel, get32(c.bytes, 12)});
    };
    // The counter against the queues' contents.
    auto recount = [&]
    {
        std::size_t held = 0;
        for (unsigned channel = 0; channel < 20; ++channel)
            for (RudpCommandQueue const* q : {&peer->getChannel(static_cast<unsigned char>(channel))->incomingReliableCommands,
                                              &peer->getChannel(static_cast<unsigned char>(channel))->incomingUnreliableCommands})
                for (unsigned i = 0; i < q->getSize(); ++i)
                    held += sizeof(RudpCommand) + static_cast<std::size_t>((*q)[i].getPayloadLength());
        return held;
    };
    Bytes payload = raw(Bytes(1098, 0x66));
    std::size_t const cost = sizeof(RudpCommand) + payload.size();
    constexpr std::uint32_t perChannel = 1000; // 19 channels: about 24 MB
    for (std::uint32_t n = 2; n < 2 + perChannel; ++n)
        for (unsigned char channel = 1; channel < 20; ++channel)
        {
            server.send({reliable(channel, n, payload)});
            // Loopback delivers during the send: a few datagrams at a time fit the socket.
            if (channel % 10 == 0)
            {
                peer->service(true);
                drainAcks();
            }
        }
    // Every stored command is acknowledged in the end; as long as acknowledgements come, wait.
    std::size_t held = peer->getIncomingBytes();
    for (std::size_t before = 0, idle = 0; idle < 20 && acked.size() < held / cost; ++idle)
    {
        before = acked.size();
        peer->service(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        drainAcks();
        if (acked.size() > before)
            idle = 0;
    }
    EXPECT_LE(held, RudpPeer::MAX_INCOMING_BYTES);
    EXPECT_GT(held + cost, RudpPeer::MAX_INCOMING_BYTES);
    EXPECT_EQ(held, recount());
    EXPECT_EQ(acked.size(), held / cost);
    EXPECT_TRUE(listener.logged(L"incoming queues hold"));
    EXPECT_TRUE(listener.raws.empty());
    // Unreliable commands waiting for a reliable one to come are not stored either.
    server.send({unreliable(2, 500, 1, payload)});
    peer->service(true);
    EXPECT_EQ(peer->getIncomingBytes(), held);

    // Channel 0 in order, each in its own datagram, while the queues stay full.
    for (std::uint32_t n = 1; n <= 3; ++n)
    {
        server.send({reliable(0, n, raw({static_cast<unsigned char>(n)}))});
        peer->service(true);
    }
    Bytes message = raw(Bytes(2998, 0)); // 3000 bytes in three fragments
    for (std::size_t i = 2; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i % 251);
    std::uint32_t total = static_cast<std::uint32_t>(message.size());
    for (std::uint32_t k = 0; k < 3; ++k)
    {
        std::uint32_t off = k * 1000, len = std::min<std::uint32_t>(1000, total - off);
        server.send({fragment(0, 4 + k, 4, 3, k, total, off, Bytes(message.begin() + off, message.begin() + off + len))});
        peer->service(true);
    }
    server.send({unreliable(0, 6, 1, raw({0x77}))});
    peer->service(true);
    std::vector<Bytes> expected = {{1}, {2}, {3}, Bytes(message.begin() + 2, message.end()), {0x77}};
    EXPECT_EQ(listener.raws, expected);
    EXPECT_LE(peer->getIncomingBytes(), RudpPeer::MAX_INCOMING_BYTES);
    EXPECT_EQ(peer->getIncomingBytes(), recount());

    // Channel 1 gets its first command and what it refused, resent: everything of it arrives, in
    // order, and the room it leaves serves the rest.
    listener.raws.clear();
    server.send({reliable(1, 1, raw({0x01}))});
    peer->service(true);
    for (std::uint32_t n = 2; n < 2 + perChannel; ++n)
    {
        drainAcks();
        if (acked.count({1u, n}))
            continue;
        server.send({reliable(1, n, payload)});
        peer->service(true);
    }
    peer->service(true);
    ASSERT_EQ(listener.raws.size(), 1u + perChannel);
    EXPECT_EQ(listener.raws.front(), Bytes{0x01});
    EXPECT_EQ(listener.raws.back(), Bytes(payload.begin() + 2, payload.end()));
    EXPECT_EQ(peer->getIncomingBytes(), recount());
    peer->clearAllQueues();
    EXPECT_EQ(peer->getIncomingBytes(), 0u);
}
