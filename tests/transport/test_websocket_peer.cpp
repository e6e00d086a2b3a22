// The stream peer in WebSocket mode over the WebSocket transport, against the scripted room
// service side (python3-websockets) on 127.0.0.1: connect (init response "F3 01" without an init
// request), a server close and a failed open reach the listener as status codes at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "tests/transport/test_websocket_support.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TPeer.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/WebSocket/WebSocketConnect.h"
#include "tests/testkit/PeerStubs.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;
using KestroWsTest::waitUntil;

namespace
{
    using Kestro::Testkit::freePeerData;

    class Listener : public TarvexListener
    {
    public:
        void debugReturn(int, Quarnel::Common::JString const&) override {}
        void onOperationResponse(OperationResponse const&) override {}
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const&) override {}
        // Looks through everything recorded since the last clear, so a code from an earlier
        // connection still counts until statuses is emptied.
        bool has(int code) const { return std::find(statuses.begin(), statuses.end(), code) != statuses.end(); }
        std::vector<int> statuses;
    };

    // The stream peer with the WebSocket transport this build does not give it.
    class WebSocketPeer : public TPeer
    {
    public:
        using TPeer::TPeer;
        // Replaces the choice of transport and nothing else, so the rest of TPeer runs unchanged
        // over WebSocket. The unnamed flag is ignored.
        TarvexConnect* allocateConnection(Quarnel::Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                          bool) const override
        {
            return allocate<WebSocketConnect>(listener, getLogger(), mPeerData->getVersionInfo());
        }
    };

    // Builds a fresh peer and listener for each test, while the server is shared by the whole
    // suite.
    class WebSocketPeerTest : public KestroWsTest::ServerSuite
    {
    protected:
        WebSocketPeerTest() { peer = allocate<WebSocketPeer>(data, logger, protocol); }
        ~WebSocketPeerTest() override
        {
            // The peer goes first, while the data and the listener it was built on still exist:
            // members are destroyed only after this body. The worker check has to follow, since a
            // live peer may still hold a running connection.
            peer->release();
            EXPECT_TRUE(KestroWsTest::workersEnded());
        }
        // Drives the peer from the test thread: each round calls service and then looks for the
        // code. It returns false if the code has not arrived within ms.
        bool serviceUntil(int code, int ms = 5000)
        {
            return waitUntil(
                [&]
                {
                    peer->service(true);
                    return listener.has(code);
                },
                ms);
        }
        // True means only that the attempt has begun. A refused port also returns true here and
        // reports its failure later through the listener.
        bool connect(std::string const& address, char const* app = "room")
        {
            return peer->connect(Quarnel::Common::JString(address.c_str()), Quarnel::Common::JString(app),
                                 Quarnel::Common::Object(), false);
        }

        unsigned char protocol = 4;
        // Declared before data, whose initialiser takes it. Members are destroyed in reverse
        // order, so the listener also outlives the peer data.
        Listener listener;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::WARNINGS};
        Quarnel::Common::Helpers::SharedPointer<PeerData> data{allocate<PeerData>(listener, 1, false), &freePeerData};
        WebSocketPeer* peer = nullptr;
    };
} // namespace

TEST_F(WebSocketPeerTest, ConnectsOnTheInitResponseOverWsAndWss)
{
    for (std::string const& address :
         {"ws://127.0.0.1:" + std::to_string(server->ws()), "wss://127.0.0.1:" + std::to_string(server->wss())})
    {
        SCOPED_TRACE(address);
        // Without this the CONNECTED of the ws round would satisfy the wait in the wss round at
        // once.
        listener.statuses.clear();
        ASSERT_TRUE(connect(address));
        ASSERT_TRUE(serviceUntil(StatusCode::CONNECTED));
        // Compares the whole list, so an extra or repeated status before the connection is up
        // fails as well.
        EXPECT_EQ(listener.statuses, std::vector<int>{StatusCode::CONNECTED});
        peer->disconnect();
        // The same peer connects again in the next round, so the old connection has to be fully
        // down first.
        ASSERT_TRUE(serviceUntil(StatusCode::DISCONNECTED));
    }
}

TEST_F(WebSocketPeerTest, FailedOpenIsAFailedConnect)
{
    // Covers two stages of failure: a TCP port where nothing listens, and a TLS server whose port
    // the script lists as untrusted.
    for (std::string const& address : {"ws://127.0.0.1:" + std::to_string(KestroWsTest::closedPort()),
                                       "wss://127.0.0.1:" + std::to_string(server->untrusted())})
    {
        SCOPED_TRACE(address);
        listener.statuses.clear();
        ASSERT_TRUE(connect(address));
        ASSERT_TRUE(serviceUntil(StatusCode::DISCONNECTED, 3000)); // long before any idle timeout
        // The wait ended on DISCONNECTED, so CONNECT_FAILED must already be in the list by then;
        // nothing is serviced in between.
        EXPECT_TRUE(listener.has(StatusCode::CONNECT_FAILED));
        EXPECT_FALSE(listener.has(StatusCode::CONNECTED));
    }
}

TEST_F(WebSocketPeerTest, ServerCloseIsALostConnection)
{
    ASSERT_TRUE(connect("ws://127.0.0.1:" + std::to_string(server->ws())));
    ASSERT_TRUE(serviceUntil(StatusCode::CONNECTED));
    // One message asking the scripted server to close.
    std::string const ask = "CMD:close:1000";
    std::vector<unsigned char> bytes(ask.begin(), ask.end());
    peer->send(9, bytes.data(), static_cast<unsigned int>(bytes.size()), 0);
    peer->sendOutgoingCommands();
    // The test never calls disconnect, so this status has to result from the close the server was
    // asked for.
    ASSERT_TRUE(serviceUntil(StatusCode::DISCONNECTED, 3000));
    EXPECT_TRUE(listener.has(StatusCode::RECEIVE_ERROR));
}
