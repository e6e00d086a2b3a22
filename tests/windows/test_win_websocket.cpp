// The WebSocket connection over the system's WinHTTP, under wine, against the scripted server
// (python3-websockets, native, on 127.0.0.1): the request as the server saw it, fragmented and
// empty messages, a server close, an abrupt drop, silence, a refused upgrade, a closed port, and a
// stop while the upgrade waits on a server that never answers. (What a stop answers while a receive
// is pending is WinHTTP's and is not asserted here.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/BaseListener.h"
#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/SocketPlatform.h"
#include "transport/WebSocket/Windows/WebSocketConnect.h"

using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;

namespace
{
    // Scans the file named in the environment for a line that starts with PORTS and holds the name
    // between a space and an equals sign. With "PORTS ws=9001 wss=9002" and the name ws, at is 5
    // and the digits start at 5 + 2 + 2 = 9; atoi stops at the next space. The result is 0 when
    // the variable, the file or the name is missing, and the tests take that as having no server.
    int serverPort(std::string const& name)
    {
        char const* file = std::getenv("KESTRO_WS_SERVER_OUT");
        if (!file)
            return 0;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("PORTS ", 0) == 0)
            {
                std::size_t const at = line.find(" " + name + "=");
                if (at != std::string::npos)
                    return std::atoi(line.c_str() + at + name.size() + 2);
            }
        return 0;
    }

    // Turns callbacks into strings such as connect:0 or recv:0:6 (error, then size), so a test can
    // compare a whole sequence of events at once. Send results go to their own vector and do not
    // shift the indices in events.
    class Listener : public Quarnel::Common::Helpers::Retainable<TarvexConnectListener>
    {
    public:
        void onConnect(int error) override { events.push_back("connect:" + std::to_string(error)); }
        void onReceiveData(unsigned char* data, int size, int error) override
        {
            events.push_back("recv:" + std::to_string(error) + ":" + std::to_string(size));
            // A null data pointer gives an empty string whatever the size says, so each receive
            // event still has its entry in received.
            received.emplace_back(reinterpret_cast<char const*>(data), data ? static_cast<std::size_t>(size) : 0u);
        }
        void onSendCommands(int error) override { sent.push_back(error); }
        std::vector<std::string> events;
        std::vector<std::string> received;
        std::vector<int> sent;
    };

    // Keeps the log text for the tests to search. The mutex lets count run while another thread is
    // logging.
    class Lines : public Quarnel::Common::BaseListener
    {
    public:
        void debugReturn(int, JString const& line) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line.UTF8Representation().cstr());
        }
        int count(std::string const& part)
        {
            std::lock_guard<std::mutex> lock(mutex);
            int n = 0;
            // Counts lines, not matches: a line that holds the text twice adds 1.
            for (auto const& l : lines)
                n += l.find(part) != std::string::npos;
            return n;
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    class WinWebSocket : public ::testing::Test
    {
    protected:
        WinWebSocket() : logger(Quarnel::Common::DebugLevel::ALL)
        {
            // Attached before the transport is created, so that what it logs from its construction
            // on is kept.
            logger.setListener(lines);
            transport = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(listener, logger, version);
        }
        // The body runs before the members are destroyed, so the listener, logger and version
        // handed to the transport still exist while it is released.
        ~WinWebSocket() override { transport->release(); }

        // Drives the transport from the test's own thread until events holds at least n entries in
        // total, not n more than before the call. False means the time ran out first; true makes
        // indices up to n - 1 of events valid.
        bool serviceUntil(std::size_t n, int ms = 10000)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (listener.events.size() < n && std::chrono::steady_clock::now() < end)
            {
                transport->service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return listener.events.size() >= n;
        }
        // Connected, and the server's unprompted "F3 01" read.
        bool open(char const* app = "app")
        {
            int const port = serverPort("ws");
            std::string const address = "ws://127.0.0.1:" + std::to_string(port);
            // The order of the chain matters: a port of 0 stops it before any connect, and the
            // first entries are read once two events are in. After a successful open, the reply to
            // the first command is events[2] and received[1].
            return port && transport->startConnection(JString(address.c_str()), JString(app)) && serviceUntil(2) &&
                   listener.events[0] == "connect:0" && listener.received[0] == std::string("\xF3\x01", 2);
        }
        bool ask(std::string const& command)
        {
            return transport->sendPackage(reinterpret_cast<unsigned char const*>(command.data()),
                                          static_cast<int>(command.size())) == 0;
        }

        Lines lines;
        Quarnel::Common::Logger logger;
        VersionInfo version{17, 1};
        Listener listener;
        WebSocketConnect* transport = nullptr;
    };
} // namespace

TEST_F(WinWebSocket, TheServerSeesThePathSubProtocolAndUserAgent)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(ask("CMD:headers"));
    ASSERT_TRUE(serviceUntil(3));
    std::string const seen = listener.received[1];
    EXPECT_NE(seen.find("\"path\": \"/?libversion=6.0.4.0&sid=17&app=app\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"subprotocol\": \"GpBinaryV18\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"User-Agent\": \"Tarvex\""), std::string::npos) << seen;
    EXPECT_EQ(listener.sent, std::vector<int>{0});
}

TEST_F(WinWebSocket, FragmentedLargeAndEmptyMessagesArriveWhole)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(ask("CMD:fragment"));
    ASSERT_TRUE(ask("CMD:big:70000"));
    // A null pointer with size 0 sends an empty message, and the server's answer to it must
    // surface as a receive of size 0 instead of being swallowed.
    ASSERT_TRUE(transport->sendPackage(nullptr, 0) == 0);
    ASSERT_TRUE(serviceUntil(5));
    // Five events are the connect, the greeting and one per request, in the order of the requests.
    // A message delivered in pieces would add entries and break the comparison.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0:2", "recv:0:6", "recv:0:70000", "recv:0:0"}));
    EXPECT_EQ(listener.received[1], "abcdef");
    EXPECT_EQ(listener.received[2], std::string(70000, '\x5A'));
    EXPECT_TRUE(listener.received[3].empty());
}

TEST_F(WinWebSocket, ServerCloseIsOneEndWithoutAnError)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(ask("CMD:close:1000"));
    ASSERT_TRUE(serviceUntil(3));
    EXPECT_EQ(listener.events[2], "recv:540:0");
    // The wait and one more service call give a second end notice the time to show up; the count
    // must stay at 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    transport->service();
    EXPECT_EQ(listener.events.size(), 3u);
    // An orderly close must not be logged as a failed receive, while the abrupt drop in the next
    // test must be, exactly once.
    EXPECT_EQ(lines.count("WinHttpWebSocketReceive"), 0);
    EXPECT_EQ(lines.count("closed by the server, status 1000"), 1);
}

TEST_F(WinWebSocket, AbruptDropIsAReceiveFailure)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(ask("CMD:drop"));
    ASSERT_TRUE(serviceUntil(3));
    EXPECT_EQ(listener.events[2], "recv:-1:0");
    EXPECT_EQ(lines.count("WinHttpWebSocketReceive: "), 1);
}

TEST_F(WinWebSocket, SilenceKeepsTheConnection)
{
    ASSERT_TRUE(open());
    // Service keeps being called during the two quiet seconds, so a receive timeout taken for a
    // lost connection would show up as a third event or a changed state.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end)
    {
        transport->service();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(listener.events.size(), 2u);
    EXPECT_EQ(transport->getState(), TransportState::CONNECTED);
    transport->stopConnection(true);
    // The state is checked with no service call in between: the stop itself must bring the
    // transport to IDLE.
    EXPECT_EQ(transport->getState(), TransportState::IDLE);
}

TEST_F(WinWebSocket, RefusedUpgradeAndClosedPortAreFailedConnects)
{
    int const port = serverPort("ws");
    ASSERT_NE(port, 0);
    std::string const refused = "ws://127.0.0.1:" + std::to_string(port);
    // The application name travels in the request's query, and the scripted server refuses the
    // upgrade for this one.
    ASSERT_TRUE(transport->startConnection(JString(refused.c_str()), JString(L"reject")));
    ASSERT_TRUE(serviceUntil(1));
    EXPECT_EQ(listener.events, std::vector<std::string>{"connect:-1"});
    EXPECT_EQ(transport->getState(), WebSocketConnect::FAILED);
    EXPECT_EQ(lines.count("Connection error: "), 1);

    // serviceUntil counts from the start of events, so the old entry has to go or the next wait
    // would end at once. The same transport is started again here, which shows that FAILED is no
    // dead end.
    listener.events.clear();
    ASSERT_TRUE(transport->startConnection(JString(L"ws://127.0.0.1:1"), JString(L"app")));
    ASSERT_TRUE(serviceUntil(1));
    EXPECT_EQ(listener.events, std::vector<std::string>{"connect:-1"});
}

TEST_F(WinWebSocket, StopWhileTheUpgradeWaitsReturnsAtOnce)
{
    namespace SP = Quarnel::Tarvex::Internal::SocketPlatform;
    // A server that takes the connection and never answers the request.
    ASSERT_TRUE(SP::acquire());
    int const fd = SP::open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    // Zeroing leaves the port at 0, so bind picks a free one and getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(a);
    ASSERT_EQ(::bind(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The system completes the TCP handshake for a listening socket even though accept is not
    // called, so the client connects, sends its request and then waits.
    ASSERT_EQ(::listen(static_cast<SOCKET>(fd), 4), 0);
    ASSERT_EQ(::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::string const address = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_TRUE(transport->startConnection(JString(address.c_str()), JString(L"app")));
    // Gives the connect time to get as far as waiting for the answer; stopping sooner would test a
    // different moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto const start = std::chrono::steady_clock::now();
    transport->stopConnection(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(transport->getState(), TransportState::IDLE);
    // A connect that was stopped must stay silent: even a later service call may not report a
    // result for it.
    transport->service();
    EXPECT_TRUE(listener.events.empty());
    SP::close(fd);
    SP::release();
}
