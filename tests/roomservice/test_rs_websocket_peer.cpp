// The stream peer over the project's WebSocket transport against the room service's WebSocket
// endpoint on 127.0.0.1: connect on the unprompted init response, operations both ways, the ping
// over internal operation 1, payload encryption, and a server close as a lost connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "common/Object.h"
#include "roomservice/RoomService.h"
#include "roomservice/WsEndpoint.h"
#include "tests/roomservice/PeerTestSupport.h"
#include "tests/testkit/PeerStubs.h"
#include "transport/Internal/PeerData.h"
#include "transport/Internal/TPeer.h"
#include "transport/ConnectionProtocol.h"
#include "transport/OperationRequest.h"
#include "transport/StatusCode.h"
#include "transport/WebSocket/WebSocketClient.h"
#include "transport/WebSocket/WebSocketConnect.h"

using namespace Quarnel::Tarvex;
using namespace Quarnel::Tarvex::Internal;
using namespace Quarnel::Common::MemoryManagement;
namespace RS = Kestro::RoomService;

namespace
{
    // The stream peer with the WebSocket transport that Linux deliverables do not give it.
    class WebSocketPeer : public TPeer
    {
    public:
        using TPeer::TPeer;
        TarvexConnect* allocateConnection(Quarnel::Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                          bool) const override
        {
            return allocate<WebSocketConnect>(listener, getLogger(), mPeerData->getVersionInfo());
        }
    };

    class WsPeerTest : public ::testing::TestWithParam<unsigned char>
    {
    protected:
        WsPeerTest()
        {
            RS::Config config;
            config.ws = true;
            service = std::make_unique<RS::RoomService>(config);
            started = service->start() && service->ws();
            peer = allocate<WebSocketPeer>(data, logger, ConnectionProtocol::WS);
        }
        ~WsPeerTest() override
        {
            peer->release();
            service->stop();
            // The client's worker is a detached thread: let it end before the test does, or the
            // leak check at exit sees what it still holds.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (WebSocketClient::getRunningWorkerCount() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(WebSocketClient::getRunningWorkerCount(), 0u);
        }

        // Services the peer until pred holds; the deadline moves with every new report.
        bool until(std::function<bool()> const& pred, int quietMs = 5000)
        {
            auto last = std::chrono::steady_clock::now();
            std::size_t seen = 0;
            while (!pred())
            {
                peer->service(true);
                std::size_t const now = recorder.statuses.size() + recorder.responses.size();
                if (now != seen)
                    seen = now, last = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quietMs))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }
        bool connect()
        {
            bool const started = peer->connect(Quarnel::Common::JString(service->ws()->address().c_str()),
                                               Quarnel::Common::JString(L"ws-app"), Quarnel::Common::Object(), false);
            return started && until([&] { return recorder.has(StatusCode::CONNECTED) || recorder.has(StatusCode::DISCONNECTED); }) &&
                   recorder.has(StatusCode::CONNECTED);
        }
        bool operation(unsigned char code, bool encrypt)
        {
            std::size_t const before = recorder.responses.size();
            OperationRequest request(code, Parameters());
            return peer->opCustom(&request, true, 0, encrypt, 2) &&
                   until([&] { return recorder.responses.size() > before; });
        }

        Kestro::PeerTest::Recorder recorder;
        Quarnel::Common::Logger logger{Quarnel::Common::DebugLevel::WARNINGS};
        Quarnel::Common::Helpers::SharedPointer<PeerData> data{allocate<PeerData>(recorder, GetParam(), false),
                                                               &Kestro::Testkit::freePeerData};
        std::unique_ptr<RS::RoomService> service;
        bool started = false;
        WebSocketPeer* peer = nullptr;
    };
} // namespace

TEST_P(WsPeerTest, ConnectsExchangesOperationsAndEncrypts)
{
    ASSERT_TRUE(started);
    ASSERT_TRUE(connect());
    std::string const sub = GetParam() == 1 ? "GpBinaryV18" : "GpBinaryV16";
    EXPECT_TRUE(service->waitForLog("upgraded, app 'ws-app', sub-protocol " + sub + ", sid 21", 5000));
    auto const seen = service->ws()->handshakes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/?libversion=6.0.4.0&sid=21&app=ws-app");
    EXPECT_EQ(seen[0].chosen, sub);

    ASSERT_TRUE(operation(7, false));
    EXPECT_EQ(recorder.responses.back(), 7);

    ASSERT_TRUE(peer->establishEncryption());
    ASSERT_TRUE(until([&] { return recorder.has(StatusCode::ENCRYPTION_ESTABLISHED); }));
    ASSERT_TRUE(operation(8, true));
    auto const captured = service->ws()->captured();
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().code, 8);
    EXPECT_TRUE(captured.back().encrypted);

    // The ping (internal operation 1) is answered; the peer keeps the round trip it measured.
    // (No bound on the figure itself: a loaded machine may stretch a loopback round trip.)
    auto const pingsBefore = service->ws()->counters().pings;
    data->setTimePingInterval(10);
    ASSERT_TRUE(until([&] { return service->ws()->counters().pings > pingsBefore + 1; }));
    EXPECT_GE(peer->getRoundTripTime(), 0);
}

TEST_P(WsPeerTest, ServerCloseIsALostConnection)
{
    ASSERT_TRUE(started);
    ASSERT_TRUE(connect());
    service->ws()->closeAll(1001);
    ASSERT_TRUE(until([&] { return recorder.has(StatusCode::DISCONNECTED); }));
    EXPECT_TRUE(recorder.has(StatusCode::RECEIVE_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Protocols, WsPeerTest, ::testing::Values<unsigned char>(0, 1),
                         [](auto const& info) { return info.param == 1 ? "P18" : "P16"; });
