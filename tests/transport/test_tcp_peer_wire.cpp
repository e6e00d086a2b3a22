// The stream peer over a scripted transport: the bytes it hands to the transport (init frame, ping,
// queued frames) against vectors written from the frame table, and its state machine on a clock
// the test moves.
#include <gtest/gtest.h>

#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "tests/testkit/TestClock.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TPeer.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "tests/testkit/PeerStubs.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;
using Kestro::Testkit::TestClock;
using Quarnel::Common::JString;
using Bytes = std::vector<unsigned char>;

namespace
{
    using Kestro::Testkit::freePeerData;

    // Stands in for the socket. It never calls back by itself, so the tests invoke onConnect and
    // onReceiveData by hand.
    class ScriptedTransport : public TarvexConnect
    {
    public:
        explicit ScriptedTransport(TarvexConnectListener& l) : TarvexConnect(l) {}
        void service() override {}
        int stopConnection(bool) override { return 0; }
        int sendPackage(unsigned char const* data, int size) override
        {
            // Each call uses up one scripted result. Only 32 refuses the package; any other value,
            // or an empty list, accepts it.
            if (!results.empty())
            {
                int r = results.front();
                results.erase(results.begin());
                if (r == 32)
                    return r;
            }
            // A refused package returns before this point, so sent holds accepted packages only,
            // in order.
            sent.emplace_back(data, data + size);
            return 0;
        }
        int getBytesOut() const override { return 0; }
        int getBytesIn() const override { return 0; }
        bool getUsingIPv6() const override { return false; }
        bool startConnection(JString const&, JString const&, JString const&) override { return true; }

        std::vector<Bytes> sent;
        std::vector<int> results; // next results of sendPackage (32 = would block)
    };

    class ScriptedPeer : public TPeer
    {
    public:
        using TPeer::TPeer;
        // The peer asks for its connection through this hook. The test keeps a second pointer to
        // it to reach the scripted results and the sent bytes.
        TarvexConnect* allocateConnection(Quarnel::Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                          bool) const override
        {
            auto* t = allocate<ScriptedTransport>(listener);
            transport = t;
            return t;
        }
        // Mutable because the hook is const. It is null until the peer allocates a connection, so
        // wire() may be used only after connect().
        mutable ScriptedTransport* transport = nullptr;
    };

    class Statuses : public TarvexListener
    {
    public:
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int code) override { codes.push_back(code); }
        void onEvent(EventData const&) override {}
        std::vector<int> codes;
    };

    struct Fixture
    {
        Statuses listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::OFF};
        Quarnel::Common::Helpers::SharedPointer<PeerData> data{allocate<PeerData>(listener, 1, false), &freePeerData};
        ScriptedPeer* peer;

        Fixture()
        {
            // The clock is shared by all tests, so each fixture sets it back to the same start.
            TestClock::set(5000000);
            peer = allocate<ScriptedPeer>(data, logger, 1);
            peer->setTimeSource(TestClock::source());
        }
        ~Fixture() { peer->release(); }

        // Walks the handshake: onConnect sends the init frame, the init response is queued, and
        // service dispatches it, which makes the peer connected. Without the service call it would
        // stay in CONNECTING.
        void connect()
        {
            ASSERT_TRUE(peer->connect(JString(L"127.0.0.1:4530"), JString(L"app"), Quarnel::Common::Object(), false));
            peer->onConnect(0);
            Bytes initResponse = {0xF3, 0x01};
            peer->onReceiveData(initResponse.data(), 2, 0);
            peer->service(true);
        }
        ScriptedTransport& wire() { return *peer->transport; }
    };

    Bytes initFrame()
    {
        // FB, length 48, 00 01, then the 41-byte init block for protocol 18 (F3 00 01 08, library
        // id 21, 60, 04 00 00) with the application id "app" padded to 32 bytes.
        Bytes b = {0xFB, 0x00, 0x00, 0x00, 0x30, 0x00, 0x01, 0xF3, 0x00, 0x01,
                   0x08, 0x15, 0x60, 0x04, 0x00, 0x00, 'a',  'p',  'p'};
        // The 19 bytes listed grow to 48: the 29 added zeros fill the 32-byte application id after
        // "app".
        b.resize(48, 0x00);
        return b;
    }
} // namespace

TEST(TcpPeerWire, ConnectSendsTheInitFrameAndTheInitResponseConnects)
{
    Fixture f;
    ASSERT_TRUE(f.peer->connect(JString(L"127.0.0.1:4530"), JString(L"app"), Quarnel::Common::Object(), false));
    EXPECT_EQ(f.peer->getPeerState(), PeerState::CONNECTING);
    f.peer->onConnect(0);
    ASSERT_EQ(f.wire().sent.size(), 1u);
    EXPECT_EQ(f.wire().sent[0], initFrame());
    Bytes initResponse = {0xF3, 0x01};
    f.peer->onReceiveData(initResponse.data(), 2, 0);
    // Receiving only queues the response; the state changes when service dispatches it.
    EXPECT_EQ(f.peer->getPeerState(), PeerState::CONNECTING);
    f.peer->service(true);
    EXPECT_EQ(f.peer->getPeerState(), PeerState::CONNECTED);
    EXPECT_EQ(f.listener.codes, (std::vector<int>{StatusCode::CONNECTED}));
}

TEST(TcpPeerWire, PingGoesOutUnframedOnceTheIntervalHasPassed)
{
    Fixture f;
    f.connect();
    // Drops the init frame so that the counts below cover only what the test causes.
    f.wire().sent.clear();
    f.peer->fetchServerTimestamp(); // connected, but no ping due yet
    EXPECT_TRUE(f.wire().sent.empty());
    // The interval is 2000 and must be exceeded, so 2001 is the first value at which a ping is
    // due.
    TestClock::advance(2001);
    f.peer->sendOutgoingCommands();
    ASSERT_EQ(f.wire().sent.size(), 1u);
    unsigned int t = TestClock::now();
    // The ping is 5 bytes with no FB header. At clock 5002001 it reads F0 00 4C 53 11.
    EXPECT_EQ(f.wire().sent[0], (Bytes{0xF0, static_cast<unsigned char>(t >> 24), static_cast<unsigned char>(t >> 16),
                                       static_cast<unsigned char>(t >> 8), static_cast<unsigned char>(t)}));
    TestClock::advance(2000); // exactly the interval: not yet
    f.peer->sendOutgoingCommands();
    EXPECT_EQ(f.wire().sent.size(), 1u);
}

TEST(TcpPeerWire, WouldBlockKeepsTheQueueAndItsOrder)
{
    Fixture f;
    f.connect();
    f.wire().sent.clear();
    for (unsigned char i = 1; i <= 3; ++i)
    {
        // The byte i numbers the frames so that their order can be checked after the retry.
        Bytes framed = {0xFB, 0, 0, 0, 0, 0, 0, 0xF3, 0x02, i, 0x00};
        f.peer->send(6, framed.data(), static_cast<unsigned int>(framed.size()), 0);
    }
    // Only the first attempt is refused. If the peer went on to the second frame after the 32, the
    // transport would accept it and it would overtake the first; sent staying empty shows that
    // sending stops there.
    f.wire().results = {32};
    f.peer->sendOutgoingCommands();
    EXPECT_TRUE(f.wire().sent.empty());
    EXPECT_EQ(f.peer->getQueuedOutgoingCommands(), 3);
    // The list of results is used up, so all three frames go out in one call. The clock has not
    // moved, so no ping mixes in.
    f.peer->sendOutgoingCommands();
    ASSERT_EQ(f.wire().sent.size(), 3u);
    for (unsigned char i = 1; i <= 3; ++i)
        EXPECT_EQ(f.wire().sent[i - 1u], (Bytes{0xFB, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0xF3, 0x02, i, 0x00}));
    EXPECT_EQ(f.peer->getQueuedOutgoingCommands(), 0);
}

TEST(TcpPeerWire, IdleTimeoutAndReceiveError)
{
    {
        // Each case has its own scope, so one peer is released before the next fixture resets the
        // clock.
        Fixture f;
        f.connect();
        f.listener.codes.clear();
        // Idle time equal to the timeout is still allowed; one more millisecond ends the
        // connection.
        TestClock::advance(static_cast<unsigned int>(f.data->getDisconnectTimeout()));
        f.peer->serviceBasic();
        EXPECT_TRUE(f.listener.codes.empty());
        TestClock::advance(1);
        f.peer->serviceBasic();
        // The reason is reported before DISCONNECTED, so a listener knows the cause when the final
        // status arrives.
        EXPECT_EQ(f.listener.codes, (std::vector<int>{StatusCode::TIMEOUT_DISCONNECT, StatusCode::DISCONNECTED}));
        EXPECT_EQ(f.peer->getPeerState(), PeerState::DISCONNECTED);
    }
    {
        Fixture f;
        f.connect();
        f.listener.codes.clear();
        // With an error code there is no data, so null and size 0 are passed.
        f.peer->onReceiveData(nullptr, 0, 540);
        EXPECT_EQ(f.listener.codes, (std::vector<int>{StatusCode::RECEIVE_ERROR, StatusCode::DISCONNECTED}));
        f.peer->disconnect(); // already closed: nothing more
        EXPECT_EQ(f.listener.codes.size(), 2u);
    }
    {
        // A negative timeout switches the idle check off.
        Fixture f;
        // Set before connecting, so the idle check is off for the whole connection.
        f.data->setDisconnectTimeout(-1);
        f.connect();
        TestClock::advance(1000000);
        f.peer->serviceBasic();
        EXPECT_EQ(f.peer->getPeerState(), PeerState::CONNECTED);
    }
}
