// WebSocketConnect, the transport for the WebSocket protocols, against the scripted room service
// side on 127.0.0.1 (python3-websockets), ws and wss.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/BaseListener.h"
#include "common/JString.h"
#include "common/Logger.h"
#include "common/UTF8String.h"
#include "tests/transport/test_websocket_support.h"
#include "transport/Internal/VersionInfo.h"
#include "transport/WebSocket/WebSocketConnect.h"

using namespace Quarnel::Tarvex::Internal;
using KestroWsTest::waitUntil;
using Quarnel::Common::JString;

namespace
{
    // The result is a std::string of its own, copied before the temporary UTF-8 string is
    // destroyed.
    std::string narrow(JString const& s)
    {
        return s.UTF8Representation().cstr();
    }

    // What the transport reports, in order: "connect:<code>", "recv:<error>", "sent:<code>".
    class Listener : public Quarnel::Common::Helpers::Retainable<TarvexConnectListener>
    {
    public:
        void onConnect(int error) override { events.push_back("connect:" + std::to_string(error)); }
        // Adds one entry to data_ for each report, errors included, so data_ and the "recv" events
        // stay in step. With null data the size is taken as 0 and the entry is an empty string.
        void onReceiveData(unsigned char* data, int size, int error) override
        {
            events.push_back("recv:" + std::to_string(error));
            data_.emplace_back(reinterpret_cast<char const*>(data), data ? static_cast<std::size_t>(size) : 0u);
        }
        void onSendCommands(int error) override { events.push_back("sent:" + std::to_string(error)); }

        // Plain vectors without a lock: the tests expect reports to come only from service(), on
        // the thread that calls it.
        std::vector<std::string> events;
        std::vector<std::string> data_;
    };

    class Lines : public Quarnel::Common::BaseListener
    {
    public:
        void debugReturn(int, JString const& line) override { lines.push_back(narrow(line)); }
        // Looks for part of a line, so tests need not know the prefix the logger or transport puts
        // before it.
        bool has(std::string const& part) const
        {
            for (auto const& l : lines)
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        }
        std::vector<std::string> lines;
    };

    class WebSocketConnectTest : public KestroWsTest::ServerSuite
    {
    protected:
        // Level ALL lets has() find messages of any severity.
        WebSocketConnectTest() : logger(Quarnel::Common::DebugLevel::ALL) { logger.setListener(lines); }
        // Stops while the transport still exists, so the check shows that stopConnection() itself
        // ends the worker. The result is ignored, because many tests have already stopped or lost
        // the connection.
        ~WebSocketConnectTest() override
        {
            transport.stopConnection(true);
            EXPECT_TRUE(KestroWsTest::workersEnded());
        }

        // Services until the listener has n events (or the time is up).
        bool serviceUntil(std::size_t n, int ms = 5000)
        {
            // Reports are delivered by service(), so merely waiting would never see one. A single
            // call may deliver several, so there can be more than n events on return.
            return waitUntil(
                [&]
                {
                    transport.service();
                    return listener.events.size() >= n;
                },
                ms);
        }

        static JString address(char const* scheme, unsigned short port)
        {
            return JString((std::string(scheme) + "127.0.0.1:" + std::to_string(port)).c_str());
        }
        // Port 0 stands for the server's plain ws port, so a wss caller has to pass a port. True
        // means only that the attempt has begun; its outcome arrives later as a "connect:" event.
        bool start(char const* app = "room", char const* scheme = "ws://", unsigned short port = 0)
        {
            return transport.startConnection(address(scheme, port ? port : server->ws()), JString(app));
        }
        // sendPackage() returns 0 when it accepts the data and 540 when there is no connection.
        bool sendText(std::string const& s)
        {
            return transport.sendPackage(reinterpret_cast<unsigned char const*>(s.data()),
                                         static_cast<int>(s.size())) == 0;
        }

        // The order of these members matters. The transport is built from listener, logger and
        // version, so it is declared last: it is constructed after them and destroyed before them.
        Lines lines;
        Quarnel::Common::Logger logger;
        VersionInfo version{21, 1};
        Listener listener;
        WebSocketConnect transport{listener, logger, version};
    };
} // namespace

TEST(WebSocketConnectUrl, BuildsTheUrlFromAddressApplicationAndPath)
{
    VersionInfo const v18(21, 1);
    // sid=21 is the first VersionInfo argument.
    std::string const query = "/?libversion=6.0.4.0&sid=21&app=";
    struct Case
    {
        char const* address;
        char const* app;
        char const* path;
        bool ok;
        std::string url;
        int port;
        bool secure;
    };
    // Without a port, ws gets 9090 and wss 19090; without a scheme, ws is taken. A given path
    // replaces the whole generated query, application included. Ports must lie in 1 to 65535:
    // 70000 has to be refused, not cut down to 16 bits, where it would become 4464.
    std::vector<Case> const cases = {
        {"wss://host:19093", "A", "", true, "wss://host:19093" + query + "A", 19093, true},
        {"ws://host", "A", "", true, "ws://host:9090" + query + "A", 9090, false},
        {"host:5055", "A", "", true, "ws://host:5055" + query + "A", 5055, false},
        {"wss://host", "A", "", true, "wss://host:19090" + query + "A", 19090, true},
        {"ws://host:9091", "A", "/custom?x=1", true, "ws://host:9091/custom?x=1", 9091, false},
        // A path in the address stays after the port.
        {"ws://host/sub", "A", "", true, "ws://host:9090/sub" + query + "A", 9090, false},
        {"ws://host:1/sub", "A", "", true, "ws://host:1/sub" + query + "A", 1, false},
        {"ws://[::1]:9091", "A", "", true, "ws://[::1]:9091" + query + "A", 9091, false},
        {"ws://[::1]", "A", "", true, "ws://[::1]:9090" + query + "A", 9090, false},
        // Query values are percent-encoded.
        {"ws://host", "a b&c=d\xC3\xA9", "", true, "ws://host:9090" + query + "a%20b%26c%3Dd%C3%A9", 9090, false},
        {"ws://host:abc", "A", "", false, "", 0, false},
        {"ws://host:70000", "A", "", false, "", 0, false},
        {"ws://host:0", "A", "", false, "", 0, false},
        {"ws://:9090", "A", "", false, "", 0, false},
        {"", "A", "", false, "", 0, false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.address);
        JString url, host, pathPart;
        unsigned short port = 0;
        bool secure = false;
        JString app;
        // The name is passed as UTF-8, so that é, the bytes C3 A9, comes out as %C3%A9.
        app.setFromUTF8Characters(c.app);
        bool const ok = WebSocketConnect::buildUrl(JString(c.address), app, JString(c.path), v18, url, host, port,
                                                   secure, pathPart);
        EXPECT_EQ(ok, c.ok);
        // After a refusal the output arguments are not looked at.
        if (!c.ok)
            continue;
        EXPECT_EQ(narrow(url), c.url);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(secure, c.secure);
    }
}

TEST_F(WebSocketConnectTest, ConnectReportComesFirstAndMessagesKeepTheirOrder)
{
    // Refused for want of a connection, yet it still queues a report, which turns up below as
    // "sent:540".
    EXPECT_EQ(transport.sendPackage(reinterpret_cast<unsigned char const*>("x"), 1), 540);
    ASSERT_TRUE(start());
    EXPECT_NE(transport.getState(), TransportState::IDLE);
    EXPECT_FALSE(start()); // refused while connecting
    // Let the open and the server's init response arrive before the first service().
    ASSERT_TRUE(waitUntil([&] { return transport.getBytesIn() == 2; }));
    transport.service();
    // The refused send happened before the connection was even started, but its report is held
    // back behind "connect:0".
    ASSERT_EQ(listener.events, (std::vector<std::string>{"connect:0", "sent:540", "recv:0"}));
    EXPECT_EQ(listener.data_[0], std::string("\xF3\x01"));
    EXPECT_TRUE(lines.has("the websocket is connected"));
    EXPECT_TRUE(lines.has("Connecting to host: 127.0.0.1, port: " + std::to_string(server->ws()) +
                          ", secure: 0, path: /?libversion=6.0.4.0&sid=21&app=room"));
    // Refused again, this time because the connection is already up.
    EXPECT_FALSE(start());

    for (std::string const m : {"one", "two", "three"})
        ASSERT_TRUE(sendText(m));
    // Three events are already there; three sends and three echoes bring the total to nine.
    ASSERT_TRUE(serviceUntil(9));
    // Each send is reported before the server's answer to it; answers keep their order.
    std::vector<std::string> const rest(listener.events.begin() + 3, listener.events.end());
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "sent:0"), 3);
    EXPECT_EQ(rest.front(), "sent:0");
    // Running totals check the order without fixing how the events interleave: sent, recv, sent,
    // sent, recv, recv passes, while an answer reported ahead of its send would make received
    // exceed sent.
    int sent = 0, received = 0;
    for (auto const& e : rest)
    {
        (e == "sent:0" ? sent : received) += 1;
        EXPECT_LE(received, sent);
    }
    EXPECT_EQ(std::vector<std::string>(listener.data_.begin() + 1, listener.data_.end()),
              (std::vector<std::string>{"one", "two", "three"}));
    // Message bytes only, no framing: 11 out, 2 + 11 in.
    EXPECT_EQ(transport.getBytesOut(), 11);
    EXPECT_EQ(transport.getBytesIn(), 13);
    EXPECT_FALSE(transport.getUsingIPv6());
    EXPECT_FALSE(transport.getHasPendingSends());
}

TEST_F(WebSocketConnectTest, OffersTheSubProtocolOfTheVersionAndTheQuery)
{
    for (unsigned char protocol : {0, 1})
    {
        // Cast so that the trace shows a number and not a control character.
        SCOPED_TRACE(static_cast<int>(protocol));
        VersionInfo const v(21, protocol);
        // The fixture's transport is fixed to protocol value 1, so each round builds its own. The
        // listener is declared first and so outlives the transport that reports to it.
        Listener l;
        WebSocketConnect t(l, logger, v);
        ASSERT_TRUE(t.startConnection(address("ws://", server->ws()), JString("room")));
        // Waits for the connect report and the init response, so the answer to CMD:headers is
        // certain to be data_[1].
        ASSERT_TRUE(waitUntil(
            [&]
            {
                t.service();
                return l.events.size() >= 2;
            }));
        std::string const ask = "CMD:headers";
        ASSERT_EQ(t.sendPackage(reinterpret_cast<unsigned char const*>(ask.data()), static_cast<int>(ask.size())), 0);
        ASSERT_TRUE(waitUntil(
            [&]
            {
                t.service();
                return l.data_.size() >= 2;
            }));
        std::string const json = l.data_[1];
        // Checks what the server agreed to; the Sec-WebSocket-Protocol check further down covers
        // what the client offered. The closing quote in that pattern means that exactly one name
        // was sent.
        EXPECT_NE(json.find(protocol == 1 ? "\"subprotocol\": \"GpBinaryV18\"" : "\"subprotocol\": \"GpBinaryV16\""),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("\"path\": \"/?libversion=6.0.4.0&sid=21&app=room\""), std::string::npos) << json;
        EXPECT_NE(json.find(protocol == 1 ? "\"Sec-WebSocket-Protocol\": \"GpBinaryV18\""
                                          : "\"Sec-WebSocket-Protocol\": \"GpBinaryV16\""),
                  std::string::npos)
            << json;
        EXPECT_EQ(t.stopConnection(false), 0);
    }
    EXPECT_TRUE(KestroWsTest::workersEnded());
}

TEST_F(WebSocketConnectTest, InternalPingIsAnsweredOverWss)
{
    ASSERT_TRUE(start("room", "wss://", server->wss()));
    ASSERT_TRUE(serviceUntil(2));
    EXPECT_EQ(listener.events[0], "connect:0");
    // Internal operation 1 in protocol 18: count 1, key 1, int 0x1234 (zigzag varint 0xE8 0x48).
    std::string const ping("\xF3\x06\x01\x01\x01\x09\xE8\x48", 8);
    ASSERT_TRUE(sendText(ping));
    // Connect, init response, send report and answer make four events.
    ASSERT_TRUE(serviceUntil(4));
    std::string const& answer = listener.data_.back();
    // F3 07 01, return code 0, null debug message, two parameters, the first the server time.
    ASSERT_GE(answer.size(), 9u);
    EXPECT_EQ(answer.substr(0, 8), std::string("\xF3\x07\x01\x00\x00\x08\x02\x02", 8));
    // The server time in the middle varies in length, so the answer is compared from both ends.
    // The last four bytes are key 1 with the value from the ping, sent back unchanged.
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x01\x09\xE8\x48", 4));
}

TEST_F(WebSocketConnectTest, ServerCloseAndDropAreReportedAsLostConnection)
{
    // An orderly close with code 1000 and a dropped connection must look the same to the listener.
    // The second round also shows that the same transport can be started again after a loss.
    for (char const* command : {"CMD:close:1000", "CMD:drop"})
    {
        SCOPED_TRACE(command);
        // The listener is shared by the rounds, and the event counts below start from zero.
        listener.events.clear();
        listener.data_.clear();
        ASSERT_TRUE(start());
        ASSERT_TRUE(serviceUntil(2));
        ASSERT_TRUE(sendText(command));
        ASSERT_TRUE(serviceUntil(4, 3000)); // long before any idle timeout
        EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0", "sent:0", "recv:540"}));
        EXPECT_EQ(transport.getState(), TransportState::IDLE);
        EXPECT_EQ(transport.sendPackage(reinterpret_cast<unsigned char const*>("x"), 1), 540);
        // The loss has already put the transport back to IDLE, so there is nothing left to stop
        // and 540 is returned.
        EXPECT_EQ(transport.stopConnection(false), 540);
        // Even a refused send gets its report, delivered by the next service().
        transport.service();
        EXPECT_EQ(listener.events.back(), "sent:540");
    }
}

TEST_F(WebSocketConnectTest, FailedOpensAreReported)
{
    struct Case
    {
        char const* name;
        char const* scheme;
        unsigned short port;
        char const* app;
    };
    // Whatever the stage that fails, the listener gets the same "connect:-1"; the cause is left to
    // the log.
    std::vector<Case> const cases = {
        {"refused", "ws://", KestroWsTest::closedPort(), "room"},
        {"sub-protocol not echoed", "ws://", server->ws(), "noproto"},
        {"untrusted certificate", "wss://", server->untrusted(), "room"},
        {"certificate for another host", "wss://", server->wrongHost(), "room"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        listener.events.clear();
        ASSERT_TRUE(start(c.app, c.scheme, c.port));
        ASSERT_TRUE(serviceUntil(1, 3000));
        // The whole list is compared, so a failed open must not add a "recv:" event on top.
        EXPECT_EQ(listener.events, std::vector<std::string>{"connect:-1"});
        EXPECT_EQ(transport.getState(), TransportState::IDLE);
    }
    EXPECT_TRUE(lines.has("the websocket could not be opened"));
}

TEST_F(WebSocketConnectTest, StopDropsLateEventsAndAllowsARestart)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(serviceUntil(2));
    ASSERT_TRUE(sendText("CMD:burst:200"));
    // 0 means a connection was stopped, 540 that there was none, as the second call shows.
    EXPECT_EQ(transport.stopConnection(true), 0);
    EXPECT_EQ(transport.stopConnection(true), 540);
    EXPECT_TRUE(lines.has("Stopping the connection"));
    EXPECT_TRUE(lines.has("stopConnection OK"));
    // Takes out whatever the stop left to be reported, so that the count on the next line is a
    // fair baseline.
    transport.service();
    std::size_t const afterStop = listener.events.size();
    // Gives the server's burst time to arrive; anything that got past the stop would be delivered
    // by the next service().
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    transport.service();
    EXPECT_EQ(listener.events.size(), afterStop);
    EXPECT_EQ(transport.sendPackage(reinterpret_cast<unsigned char const*>("x"), 1), 540);
    transport.service();
    EXPECT_EQ(listener.events.back(), "sent:540");

    listener.events.clear();
    listener.data_.clear();
    ASSERT_TRUE(start());
    ASSERT_TRUE(serviceUntil(2));
    // An exact comparison: a message left over from the old burst would appear as an extra
    // "recv:0" or as wrong data in the last entry.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0"}));
    EXPECT_EQ(listener.data_.back(), std::string("\xF3\x01"));
}

TEST_F(WebSocketConnectTest, UnusableAddressesAreRefusedAtOnce)
{
    // A port that is no number, a port above 65535, a space in the host and a line break that
    // could add a header to the request.
    for (char const* bad : {"ws://127.0.0.1:notaport", "ws://127.0.0.1:99999", "ws://bad host:1", "ws://h\r\nX: y:1"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(transport.startConnection(JString(bad), JString("room")));
        EXPECT_EQ(transport.getState(), TransportState::IDLE);
    }
    EXPECT_TRUE(lines.has("WebSocketConnect::startConnection: failed to create NSURL from"));
    transport.service();
    // The false return is the whole answer: no "connect:" event is queued for a start that was
    // refused.
    EXPECT_TRUE(listener.events.empty());
}

TEST_F(WebSocketConnectTest, DestroyedWhileConnected)
{
    // Built on its own, because the fixture's transport is a member and cannot be released halfway
    // through a test.
    auto* t = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(listener, logger, version);
    ASSERT_TRUE(t->startConnection(address("ws://", server->ws()), JString("room")));
    // Waits on the state without calling service(), so that every report stays undelivered.
    ASSERT_TRUE(waitUntil([&] { return t->getState() == TransportState::CONNECTED; }));
    std::string const burst = "CMD:burst:100";
    EXPECT_EQ(t->sendPackage(reinterpret_cast<unsigned char const*>(burst.data()), static_cast<int>(burst.size())), 0);
    // Gives up the test's reference while the burst may still be coming in. The worker has to end
    // without any stopConnection() call.
    t->release();
    EXPECT_TRUE(KestroWsTest::workersEnded());
    // Without service() not even the connect report may reach the listener, and destroying the
    // transport must not deliver the queue.
    EXPECT_TRUE(listener.events.empty());
}

namespace
{
    // The same server fixture, under a name the thread-sanitizer run picks up.
    class WebSocketConnectThreads : public WebSocketConnectTest
    {
    };
} // namespace

TEST_F(WebSocketConnectThreads, StartStopCyclesDuringBursts)
{
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE(round);
        listener.events.clear();
        listener.data_.clear();
        // Even rounds use ws and odd rounds wss, so that both kinds of connection are torn down
        // during a burst.
        ASSERT_TRUE(start("room", round % 2 ? "wss://" : "ws://", round % 2 ? server->wss() : server->ws()));
        ASSERT_TRUE(waitUntil(
            [&]
            {
                transport.service();
                return listener.data_.size() >= 1;
            }));
        ASSERT_TRUE(sendText("CMD:burst:300"));
        // Between 0 and 9 calls, so the stop meets the queue at a different stage each round; in
        // round 0 nothing has been serviced since the send.
        for (int i = 0; i < round; ++i)
            transport.service();
        EXPECT_EQ(transport.stopConnection(false), 0);
        transport.service();
        // The service() call above has emptied the queue, so any later growth would be an event
        // that outlived the stop.
        std::size_t const seen = listener.events.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        transport.service();
        EXPECT_EQ(listener.events.size(), seen);
    }
}

TEST_F(WebSocketConnectTest, InternalPingInProtocol16AndAGivenPath)
{
    VersionInfo const v16(21, 0);
    Listener l;
    WebSocketConnect t(l, logger, v16);
    // The given path takes the place of the generated one. The application argument goes unused,
    // and the server finds app=room in the path instead.
    ASSERT_TRUE(t.startConnection(address("ws://", server->ws()), JString("ignored"), JString("/given?app=room")));
    ASSERT_TRUE(waitUntil(
        [&]
        {
            t.service();
            return l.data_.size() >= 1;
        }));
    // Protocol 16: count BE16 1, key 1, 'i' and the BE32 value 0x1234.
    std::string const ping("\xF3\x06\x01\x00\x01\x01\x69\x00\x00\x12\x34", 11);
    ASSERT_EQ(t.sendPackage(reinterpret_cast<unsigned char const*>(ping.data()), static_cast<int>(ping.size())), 0);
    std::string const ask = "CMD:headers";
    ASSERT_EQ(t.sendPackage(reinterpret_cast<unsigned char const*>(ask.data()), static_cast<int>(ask.size())), 0);
    ASSERT_TRUE(waitUntil(
        [&]
        {
            t.service();
            // Init response, ping answer and headers, in the order they were asked for.
            return l.data_.size() >= 3;
        }));
    std::string const& answer = l.data_[1];
    // The size is fixed too: 3 header bytes, 2 for the return code, 1 for the null message, 2 for
    // the count and two parameters of 6 bytes each make 20.
    ASSERT_EQ(answer.size(), 20u);
    // F3 07 01, return code 0, null '*', count 2, key 2 'i' <server time>, key 1 'i' <echo>.
    EXPECT_EQ(answer.substr(0, 10), std::string("\xF3\x07\x01\x00\x00\x2A\x00\x02\x02\x69", 10));
    // Bytes 10 to 13 hold the server time, which cannot be predicted and is skipped; the second
    // parameter starts at 14.
    EXPECT_EQ(answer.substr(14), std::string("\x01\x69\x00\x00\x12\x34", 6));
    EXPECT_NE(l.data_[2].find("\"path\": \"/given?app=room\""), std::string::npos) << l.data_[2];
    EXPECT_NE(l.data_[2].find("GpBinaryV16"), std::string::npos);
    EXPECT_EQ(t.stopConnection(false), 0);
}
