// The TCP peer through the facade against our room service's TCP endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "roomservice/TcpEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "transport/ConnectionProtocol.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"

using namespace Kestro::PeerTest;
using namespace Kestro::RoomService;
using Quarnel::Tarvex::ConnectionProtocol;
using Quarnel::Tarvex::TarvexPeer;
namespace StatusCode = Quarnel::Tarvex::StatusCode;
namespace PeerState = Quarnel::Tarvex::PeerState;

namespace
{
    // One server, one listener and one peer for a test. Faults passed to the constructor are in
    // the configuration before the endpoint starts, so they already apply to the connect; faults
    // set later through setFaults leave an earlier handshake alone.
    struct TcpFixture
    {
        explicit TcpFixture(TcpFaults faults = {})
        {
            TcpConfig config;
            config.lifetimeMs = 60000;
            config.faults = faults;
            // Created here and not as a plain member initializer, because the configuration has to
            // be filled in first.
            endpoint = std::make_unique<TcpEndpoint>(config);
            started = endpoint->start();
        }

        // True means that the attempt has ended, not that it succeeded, since CONNECT_FAILED also
        // ends the wait. The recorder keeps old statuses, so before a second connect they have to
        // be cleared, or the first CONNECTED would satisfy the wait at once.
        bool connect()
        {
            bool ok = false;
            call(recorder, [&] { ok = peer.connect(text(endpoint->address()), text("app")); });
            return ok &&
                   pump(peer, recorder,
                        [&]
                        { return recorder.has(StatusCode::CONNECTED) || recorder.has(StatusCode::CONNECT_FAILED); });
        }

        // Declared before the peer, which is constructed with it, and therefore destroyed after
        // it.
        Recorder recorder;
        TarvexPeer peer{recorder, ConnectionProtocol::TCP, 1};
        std::unique_ptr<TcpEndpoint> endpoint;
        bool started = false;
    };
} // namespace

TEST(TcpPeerLoopback, ConnectsSendsTheInitFrameAndGetsConnected)
{
    TcpFixture f;
    ASSERT_TRUE(f.started);
    ASSERT_TRUE(f.connect());
    // Compares the whole list, so a repeated or an additional status fails too.
    EXPECT_EQ(f.recorder.statuses, (std::vector<int>{StatusCode::CONNECTED}));
    EXPECT_EQ(f.peer.getPeerState(), PeerState::CONNECTED);
    EXPECT_TRUE(f.endpoint->waitForLog("init from app 'app', protocol 18", 2000));
    // The init block went out in one frame: 41 bytes + 7.
    EXPECT_EQ(f.peer.getBytesOut(), 48);
    EXPECT_EQ(f.recorder.outsideCalls, 0);
}

TEST(TcpPeerLoopback, RawMessagesArriveWhateverTheServerWritesTogetherOrApart)
{
    // The first entry is the default behaviour, as a baseline. Each setting gets a new fixture, so
    // the counts start from zero.
    for (TcpFaults faults : {TcpFaults{}, TcpFaults{1, 1, false}, TcpFaults{3, 1, true}, TcpFaults{0, 0, true}})
    {
        TcpFixture f;
        ASSERT_TRUE(f.started);
        ASSERT_TRUE(f.connect());
        // Set after the connect, so the handshake runs under the defaults and the messages below
        // are what meets the faults.
        f.endpoint->setFaults(faults);
        f.endpoint->forEachSession(
            [](Session& s)
            {
                // Message i is i * 5 bytes, all of value i: 5 ones, 10 twos, 15 threes, 20 fours.
                // A wrong cut, a merge or a swap therefore shows in the length or the content.
                for (unsigned char i = 1; i <= 4; ++i)
                    s.sendRawMessage(Bytes(i * 5u, i), {});
            });
        ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.raw.size() == 4; }));
        for (unsigned char i = 1; i <= 4; ++i)
            EXPECT_EQ(f.recorder.raw[i - 1u], Bytes(i * 5u, i));
        EXPECT_EQ(f.recorder.outsideCalls, 0);
    }
}

TEST(TcpPeerLoopback, PingsGiveRoundTripTimeAndServerTime)
{
    TcpFixture f;
    ASSERT_TRUE(f.started);
    f.peer.setTimePingInterval(20);
    // No answer yet: the server time is unknown. (After the connect a first answer may already
    // have come in with the connect's own, on a loaded machine.)
    EXPECT_EQ(f.peer.getServerTime(), 0);
    ASSERT_TRUE(f.connect());
    // Pings counted by the server do not prove that an answer has been handled by the client,
    // hence the second wait, for the client's own time offset.
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.endpoint->counters().pings >= 3; }));
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.peer.getServerTimeOffset() != 0; }));
    EXPECT_GE(f.peer.getRoundTripTime(), 0);
    EXPECT_LT(f.peer.getRoundTripTime(), 300);
    EXPECT_NE(f.peer.getServerTime(), 0);
}

// The server falls silent only after the connect, so the timeout hits an established connection
// and CONNECTED stays first in the list.
TEST(TcpPeerLoopback, SilentServerTimesOutAfterTheDisconnectTimeout)
{
    TcpFixture f;
    ASSERT_TRUE(f.started);
    f.peer.setDisconnectTimeout(300);
    f.peer.setTimePingInterval(50);
    // Lets informational messages through to the recorder, whose log is searched for the timeout
    // text below.
    f.peer.setDebugOutputLevel(Quarnel::Common::DebugLevel::INFO);
    ASSERT_TRUE(f.connect());
    f.endpoint->setFaults(TcpFaults{0, 0, false, true});
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump(
        f.peer, f.recorder, [&] { return f.recorder.has(StatusCode::DISCONNECTED); }, 5000));
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The bound lies 50 ms under the 300 ms timeout, because the peer's own count can begin before
    // start is taken.
    EXPECT_GE(ms, 250);
    EXPECT_EQ(f.recorder.statuses,
              (std::vector<int>{StatusCode::CONNECTED, StatusCode::TIMEOUT_DISCONNECT, StatusCode::DISCONNECTED}));
    EXPECT_TRUE(f.recorder.logged("disconnect due to a timeout"));
    EXPECT_EQ(f.peer.getPeerState(), PeerState::DISCONNECTED);
}

// The TCP connection opens but the init gets no answer. The status list must therefore lack
// CONNECTED and begin with the timeout.
TEST(TcpPeerLoopback, ServerThatNeverAnswersTheInitIsTimedOutDuringTheConnect)
{
    TcpFaults faults;
    faults.noInitResponse = true;
    TcpFixture f(faults);
    ASSERT_TRUE(f.started);
    f.peer.setDisconnectTimeout(300);
    bool ok = false;
    // Calls the peer directly: the fixture's connect() waits for CONNECTED or CONNECT_FAILED, and
    // neither is expected here.
    call(f.recorder, [&] { ok = f.peer.connect(text(f.endpoint->address()), text("app")); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.has(StatusCode::DISCONNECTED); }));
    EXPECT_EQ(f.recorder.statuses, (std::vector<int>{StatusCode::TIMEOUT_DISCONNECT, StatusCode::DISCONNECTED}));
}

TEST(TcpPeerLoopback, BrokenStreamsEndInReceiveErrorAndDisconnect)
{
    // The four bytes after FB are the frame's length, high byte first, and that length includes
    // the 7-byte header. The first stream says 5, less than the header alone; the second says
    // 0x7FFFFFF0, which is 2147483632.
    std::vector<Bytes> const streams = {
        {0xFB, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00},       // length below the header
        {0xFB, 0x7F, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0xF3}, // far beyond the cap
    };
    for (auto const& bytes : streams)
    {
        // A broken stream ends the connection, so the next one needs a new fixture.
        TcpFixture f;
        ASSERT_TRUE(f.started);
        ASSERT_TRUE(f.connect());
        f.endpoint->sendRaw(bytes);
        ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.has(StatusCode::DISCONNECTED); }));
        EXPECT_EQ(f.recorder.statuses,
                  (std::vector<int>{StatusCode::CONNECTED, StatusCode::RECEIVE_ERROR, StatusCode::DISCONNECTED}));
    }
    // The same through the endpoint's own switch: every frame announces a huge length.
    TcpFaults huge;
    // Given at construction, this already spoils the answer to the init. The list below therefore
    // has no CONNECTED, unlike in the loop above.
    huge.oversizedLength = true;
    TcpFixture f(huge);
    ASSERT_TRUE(f.started);
    bool ok = false;
    call(f.recorder, [&] { ok = f.peer.connect(text(f.endpoint->address()), text("app")); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.has(StatusCode::DISCONNECTED); }));
    EXPECT_EQ(f.recorder.statuses, (std::vector<int>{StatusCode::RECEIVE_ERROR, StatusCode::DISCONNECTED}));
}

// Contrasts two events: an unknown message inside a valid frame (length 9, the 7-byte header and
// two bytes 0x42) costs only that message, while a close by the server ends the connection.
TEST(TcpPeerLoopback, ServerCloseAndForeignBytes)
{
    TcpFixture f;
    ASSERT_TRUE(f.started);
    ASSERT_TRUE(f.connect());
    // A message whose first byte is neither F0 nor F3 is dropped and the connection stays.
    f.endpoint->sendRaw({0xFB, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x42, 0x42});
    // Waiting for the log line proves that the message was read. Without it the state check below
    // could pass before the bytes had even arrived.
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.logged("but it is: 0x42"); }));
    EXPECT_EQ(f.peer.getPeerState(), PeerState::CONNECTED);
    f.endpoint->closeAll();
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.has(StatusCode::DISCONNECTED); }));
    // To the peer a close by the server is a receive error, so the statuses are the same as for a
    // broken stream.
    EXPECT_EQ(f.recorder.statuses,
              (std::vector<int>{StatusCode::CONNECTED, StatusCode::RECEIVE_ERROR, StatusCode::DISCONNECTED}));
}

TEST(TcpPeerLoopback, RefusedConnectReportsConnectFailed)
{
    // A port that was just free: nothing listens there.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(s);
    Recorder recorder;
    TarvexPeer peer(recorder, ConnectionProtocol::TCP, 1);
    bool ok = false;
    // The port is stored in network byte order, hence ntohs. The connect still returns true,
    // because it only starts the attempt; the refusal arrives as a status.
    call(recorder, [&] { ok = peer.connect(text("127.0.0.1:" + std::to_string(ntohs(a.sin_port))), text("app")); });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(pump(peer, recorder, [&] { return recorder.has(StatusCode::DISCONNECTED); }));
    EXPECT_EQ(recorder.statuses, (std::vector<int>{StatusCode::CONNECT_FAILED, StatusCode::DISCONNECTED}));
}

// Reuses one peer for two connections, so state left over from the first would show in the second.
TEST(TcpPeerLoopback, DisconnectAndReconnectOnTheSameTransport)
{
    TcpFixture f;
    ASSERT_TRUE(f.started);
    ASSERT_TRUE(f.connect());
    call(f.recorder, [&] { f.peer.disconnect(); });
    // Checked without pumping: the state has to change within the disconnect call itself.
    EXPECT_EQ(f.peer.getPeerState(), PeerState::DISCONNECTED);
    EXPECT_EQ(f.recorder.statuses, (std::vector<int>{StatusCode::CONNECTED, StatusCode::DISCONNECTED}));
    // Without this the second connect() would find the old CONNECTED and return before the new
    // connection is up.
    f.recorder.statuses.clear();
    ASSERT_TRUE(f.connect());
    EXPECT_EQ(f.recorder.statuses, (std::vector<int>{StatusCode::CONNECTED}));
    // A message over the second connection shows that receiving works again, not just the
    // handshake.
    f.endpoint->forEachSession([](Session& s) { s.sendRawMessage({7, 7}, {}); });
    ASSERT_TRUE(pump(f.peer, f.recorder, [&] { return f.recorder.raw.size() == 1; }));
    EXPECT_EQ(f.recorder.outsideCalls, 0);
}
