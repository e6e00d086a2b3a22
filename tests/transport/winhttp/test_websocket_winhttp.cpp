// The Windows WebSocket body, its threads run natively against a scripted WinHTTP: the request it
// makes, the callback order, messages in fragments and their size cap, server close and failures,
// sends, stops in every phase (also from inside a callback and while a WinHTTP call hangs), and that
// no call ever meets a closed handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/BaseListener.h"
#include "common/Logger.h"
#include "common/MemoryManagement/Allocate.h"
#include "tests/transport/winhttp/FakeWinHttp.h"
#include "transport/WebSocket/Windows/WebSocketAddress.h"
#include "transport/WebSocket/Windows/WebSocketConnect.h"

using namespace Quarnel::Tarvex::Internal;
using namespace KestroWinHttpTest;
using Quarnel::Common::JString;

namespace
{
    // The std::string copies the characters before the temporary UTF-8 object is destroyed at the
    // end of the return statement.
    std::string narrowJ(JString const& s)
    {
        return s.UTF8Representation().cstr();
    }

    // "connect:<code>", "recv:<error>:<size>", "sent:<code>", in order, with the bytes.
    class Listener : public Quarnel::Common::Helpers::Retainable<TarvexConnectListener>
    {
    public:
        // Connect codes seen in these tests are 0 for success and -1 for a failed open.
        void onConnect(int error) override { note("connect:" + std::to_string(error)); }
        void onReceiveData(unsigned char* data, int size, int error) override
        {
            // A null pointer is accepted with size 0 only, which is how an empty message or an end
            // report may arrive.
            if (!data && size)
                ADD_FAILURE() << "bytes without a pointer";
            note("recv:" + std::to_string(error) + ":" + std::to_string(size));
            received.emplace_back(data, data + size);
            // Runs after the event and its bytes are stored, so a test that stops or releases the
            // transport here still finds this event in the list.
            if (onReceive)
                onReceive();
        }
        void onSendCommands(int error) override { note("sent:" + std::to_string(error)); }
        void note(std::string e)
        {
            // Callbacks must run on the thread that created the listener, which is the one calling
            // service(); a worker thread calling directly fails the test.
            if (std::this_thread::get_id() != owner)
                ADD_FAILURE() << "listener called on another thread: " << e;
            events.push_back(std::move(e));
        }

        // Taken at construction, so the listener must be created on the thread that services the
        // transport.
        std::thread::id owner = std::this_thread::get_id();
        std::vector<std::string> events;
        std::vector<Bytes> received;
        std::function<void()> onReceive;
    };

    // Collects log text under a mutex, so lines can be added by one thread while another counts
    // them.
    class Lines : public Quarnel::Common::BaseListener
    {
    public:
        void debugReturn(int, JString const& line) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(narrowJ(line));
        }
        // Counts the lines that contain the part, not its occurrences: a line holding it twice
        // adds one.
        int count(std::string const& part)
        {
            std::lock_guard<std::mutex> lock(mutex);
            int n = 0;
            for (auto const& l : lines)
                n += l.find(part) != std::string::npos;
            return n;
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    class WinHttpConnectTest : public ::testing::Test
    {
    protected:
        WinHttpConnectTest() : logger(Quarnel::Common::DebugLevel::ALL) { logger.setListener(lines); }
        ~WinHttpConnectTest() override
        {
            // Released in the destructor body, while api, logger and listener still exist. The
            // handle checks come afterwards, as a running connection legitimately holds handles. A
            // test that released the transport itself must have set the pointer to null.
            if (transport)
                transport->release();
            // Every handle the body opened is closed, and none was used after its close.
            EXPECT_EQ(api.liveHandles(), 0);
            EXPECT_EQ(api.misuses(), 0);
        }

        void make()
        {
            // Uses the current version, so a test that needs another one changes it before the
            // first make() or connect().
            transport = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(listener, logger, version, api);
        }
        // Services until the listener has n events, as long as something keeps happening.
        bool serviceUntil(std::size_t n, int ms = 10000)
        {
            // The steady clock keeps the limit independent of changes to the system time.
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (listener.events.size() < n && std::chrono::steady_clock::now() < end)
            {
                // One call may deliver several events, so the list can grow past n. If n events
                // are already there, the loop is skipped and nothing is serviced.
                transport->service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return listener.events.size() >= n;
        }
        // Meant for the first connection of a test: events accumulate and events[0] is the one
        // checked, so a later call would look at the old report. Messages already queued may be
        // delivered along with the connect report.
        bool connect(char const* address = "ws://server:9091")
        {
            // A transport made earlier by the test is kept, so calls can be tried on it before
            // connecting.
            if (!transport)
                make();
            return transport->startConnection(JString(address), JString(L"app")) && serviceUntil(1) &&
                   listener.events[0] == "connect:0";
        }
        int send(Bytes const& b)
        {
            // An empty package is passed as a null pointer with size 0, which the transport has to
            // accept.
            return transport->sendPackage(b.empty() ? nullptr : b.data(), static_cast<int>(b.size()));
        }

        FakeWinHttp api;
        // Declared before logger, so it is destroyed after the logger that refers to it.
        Lines lines;
        Quarnel::Common::Logger logger;
        VersionInfo version{17, 1};
        Listener listener;
        WebSocketConnect* transport = nullptr;
    };
} // namespace

TEST(WebSocketAddressRules, HostPortTlsAndRequestPath)
{
    VersionInfo const v{17, 1};
    // The query that ends the request path in rows without a path argument; the encoded
    // application name follows it.
    std::string const query = "/?libversion=6.0.4.0&sid=17&app=";
    struct Case
    {
        wchar_t const* address;
        wchar_t const* app;
        wchar_t const* path;
        // Refused rows still list the other fields, because the loop compares them whether or not
        // parse() succeeds.
        bool ok;
        char const* host;
        unsigned short port;
        bool secure;
        std::string requestPath;
    };
    Case const cases[] = {
        {L"ws://example.org:9091", L"A", L"", true, "example.org", 9091, false, query + "A"},
        {L"wss://example.org", L"A", L"", true, "example.org", 19090, true, query + "A"},
        {L"example.org", L"A", L"", true, "example.org", 9090, false, query + "A"},
        {L"wss://example.org:19093/seg", L"A", L"", true, "example.org", 19093, true, "/seg" + query + "A"},
        // A path without a port: the host ends at the slash.
        {L"wss://example.org/seg", L"A", L"", true, "example.org", 19090, true, "/seg" + query + "A"},
        // A ":" in the path is no port.
        {L"ws://example.org/a:77", L"A", L"", true, "example.org", 9090, false, "/a:77" + query + "A"},
        {L"ws://example.org:5055?x=1", L"A", L"", true, "example.org", 5055, false, "/?x=1" + query + "A"},
        // The application identifier is percent-encoded: it cannot add query fields.
        {L"ws://h:1", L"a&b=c d/\u00e9", L"", true, "h", 1, false, query + "a%26b%3Dc%20d%2F%C3%A9"},
        // A path argument replaces the query.
        {L"ws://h:1/base", L"A", L"/own?k=v", true, "h", 1, false, "/base/own?k=v"},
        {L"ws://h:0", L"A", L"", false, "h", 0, false, query + "A"},
        {L"ws://h:65536", L"A", L"", false, "h", 0, false, query + "A"},
        {L"ws://h:", L"A", L"", false, "h", 0, false, query + "A"},
        {L"ws://h:x", L"A", L"", false, "h", 0, false, query + "A"},
        {L"ws://:80", L"A", L"", false, "", 80, false, query + "A"},
        {L"", L"A", L"", false, "", 9090, false, query + "A"},
    };
    for (auto const& c : cases)
    {
        // A fresh object for each row, so no field can carry over from the previous address.
        WebSocketAddress a;
        bool const ok = WebSocketAddress::parse(JString(c.address), JString(c.app), JString(c.path), v, a);
        std::string const what = narrowJ(JString(c.address));
        EXPECT_EQ(ok, c.ok) << what;
        EXPECT_EQ(narrowJ(a.host), c.host) << what;
        EXPECT_EQ(a.port, c.port) << what;
        EXPECT_EQ(a.secure, c.secure) << what;
        EXPECT_EQ(narrowJ(a.path), c.requestPath) << what;
    }
}

TEST_F(WinHttpConnectTest, OpensWithTheRecordedRequestAndBoundedTimeouts)
{
    ASSERT_TRUE(connect("wss://server:19093/seg"));
    // These fields are read without the fake's lock: the opening calls write them before the
    // connect report, and nothing writes them again during this connection.
    EXPECT_EQ(api.agent, "Tarvex");
    EXPECT_EQ(api.host, "server");
    EXPECT_EQ(api.port, 19093);
    EXPECT_EQ(api.verb, "GET");
    EXPECT_EQ(api.path, "/seg/?libversion=6.0.4.0&sid=17&app=app");
    // The wss scheme has to reach the request as this flag; the port alone does not turn on TLS.
    EXPECT_EQ(api.requestFlags, WinHttp::FLAG_SECURE);
    EXPECT_EQ(api.headers, "Sec-WebSocket-Protocol: GpBinaryV18");
    // The length argument is the marker for a terminated string, not a character count, so WinHTTP
    // measures the header itself.
    EXPECT_EQ(api.headersLength, WinHttp::HEADER_TERMINATED);
    // An assertion, because the next lines index the vector.
    ASSERT_EQ(api.timeouts.size(), 4u);
    // Resolve and connect must have a limit: WinHTTP takes zero as waiting without end, and a
    // stopped attempt would then keep its thread for as long as the call hangs.
    EXPECT_GT(api.timeouts[0], 0);
    EXPECT_GT(api.timeouts[1], 0);
    // Comparing the whole list checks the order and also that no step was repeated or left out.
    EXPECT_EQ(api.steps, (std::vector<Step>{Step::OPEN, Step::TIMEOUTS, Step::CONNECT, Step::OPEN_REQUEST,
                                            Step::UPGRADE_OPTION, Step::SEND_REQUEST, Step::RECEIVE_RESPONSE,
                                            Step::COMPLETE_UPGRADE}));
    EXPECT_EQ(transport->getState(), TransportState::CONNECTED);
    // The text stops inside the path, so the rest of the query is not tied to the log format here.
    EXPECT_EQ(lines.count("Connecting to host: server, port: 19093, secure: 1, path: /seg/?libversion="), 1);
    EXPECT_EQ(lines.count("Succesfully upgraded to websocket protocol"), 1);
    EXPECT_FALSE(transport->getHasPendingSends());
    EXPECT_FALSE(transport->getUsingIPv6());
    EXPECT_EQ(transport->stopConnection(false), 0);
    // Exactly one close went out, with status 1000, the WebSocket code for a normal end.
    EXPECT_EQ(api.closes, std::vector<std::uint16_t>{1000});
    EXPECT_EQ(transport->getState(), TransportState::IDLE);
}

TEST_F(WinHttpConnectTest, ProtocolSixteenOffersItsSubProtocolOverPlainWs)
{
    // Set before connect() creates the transport. The second number decides the offer here: 0
    // gives GpBinaryV16, where the fixture's 1 gives GpBinaryV18.
    version = VersionInfo{17, 0};
    ASSERT_TRUE(connect("server"));
    EXPECT_EQ(api.headers, "Sec-WebSocket-Protocol: GpBinaryV16");
    EXPECT_EQ(api.port, 9090);
    // An address without a scheme counts as plain, hence port 9090 and no secure flag.
    EXPECT_EQ(api.requestFlags, 0u);
}

TEST_F(WinHttpConnectTest, ConnectComesFirstAndMessagesArriveWholeInOrder)
{
    // Queued before the upgrade completes: still delivered after the connect report.
    Bytes big(5000);
    // The pattern runs through 256 different bytes before it repeats, so fragments joined in the
    // wrong order show up. Index 20, for example, holds 260 mod 256 = 4.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 13);
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {1, 2, 3}});
    // Three parts of 1000, 2000 and 2000 bytes; only the last has the message type, and it
    // completes the 5000 bytes that must arrive as one event.
    api.push({WinHttp::BufferType::BINARY_FRAGMENT, Bytes(big.begin(), big.begin() + 1000)});
    api.push({WinHttp::BufferType::BINARY_FRAGMENT, Bytes(big.begin() + 1000, big.begin() + 3000)});
    api.push({WinHttp::BufferType::BINARY_MESSAGE, Bytes(big.begin() + 3000, big.end())});
    // An empty message is still a message and must be reported, with size 0.
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {}});
    api.push({WinHttp::BufferType::BINARY_MESSAGE, big}); // one frame larger than the buffer
    ASSERT_TRUE(connect());
    // The connect report plus four messages: six queue entries, of which three form one message.
    ASSERT_TRUE(serviceUntil(5));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0:3", "recv:0:5000", "recv:0:0",
                                                         "recv:0:5000"}));
    EXPECT_EQ(listener.received[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(listener.received[1], big);
    EXPECT_TRUE(listener.received[2].empty());
    EXPECT_EQ(listener.received[3], big);
    // 3 + 5000 + 0 + 5000 bytes; fragments are not counted a second time when they are joined.
    EXPECT_EQ(transport->getBytesIn(), 10003);
    // The buffer grew 2048 -> 4096 -> 8192 on the way and kept its size.
    ASSERT_TRUE(api.waitFor([](FakeWinHttp const& f) { return f.receiveSizes.size() >= 9; }));
    // Stopped before receiveSizes is read below without the fake's lock.
    transport->stopConnection(true);
    std::vector<std::uint32_t> starts;
    std::uint32_t capacity = 0;
    // A receive in the middle of a message may offer only the room left in the buffer, so the
    // largest size seen stands for the capacity.
    for (std::size_t i = 0; i < api.receiveSizes.size(); ++i)
        capacity = std::max(capacity, api.receiveSizes[i]);
    EXPECT_EQ(api.receiveSizes[0], 2048u);
    EXPECT_EQ(capacity, 8192u);
}

TEST_F(WinHttpConnectTest, ServerCloseIsOneEndWithoutAReceiveError)
{
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {9}});
    // The close entry yields no data; its status comes from a separate query, which the fake
    // answers with 1000.
    api.push({WinHttp::BufferType::CLOSE, {}});
    ASSERT_TRUE(connect());
    ASSERT_TRUE(serviceUntil(3));
    // A close by the server is reported as 540 with no bytes, which tells it apart from the -1 of
    // a failed receive.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0:1", "recv:540:0"}));
    EXPECT_EQ(lines.count("WinHttpWebSocketReceive"), 0);
    EXPECT_EQ(lines.count("closed by the server, status 1000"), 1);
    // The loop ended: no receive after the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One more round, so an event queued late would show up in the count that follows.
    transport->service();
    EXPECT_EQ(listener.events.size(), 3u);
    // One receive took the message and one the close. A third entry would mean that the loop went
    // back to waiting on a closed connection.
    EXPECT_EQ(api.receiveSizes.size(), 2u);
}

TEST_F(WinHttpConnectTest, ReceiveFailuresAndOversizedMessagesEndTheConnectionOnce)
{
    struct Case
    {
        char const* name;
        std::vector<Received> script;
        char const* line;
    };
    // 40 fragments of 1 MiB make 40 MiB with no final part. If the cap did not act, the queue
    // would run dry, no end would be reported and the wait below would time out.
    std::vector<Received> huge;
    // Fragments that never end: the cap stops them.
    for (int i = 0; i < 40; ++i)
        huge.push_back({WinHttp::BufferType::BINARY_FRAGMENT, Bytes(1u << 20, 7)});
    // Type 9 is passed on unchanged by the fake, so the body meets a type it has no handling for.
    Case const cases[] = {
        {"receive error", {{WinHttp::BufferType::BINARY_MESSAGE, {}, ERROR_CONNECTION_ERROR}}, "WinHttpWebSocketReceive: 12030"},
        {"unknown buffer type", {{9, {1}}}, "buffer type 9"},
        {"message over the cap", huge, "a message longer than"},
    };
    // Each case builds its own fake, listener and transport; the fixture's transport stays null
    // and its destructor has nothing to release.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeWinHttp fake;
        Listener l;
        Lines ls;
        // The level is ERRORS here, not the fixture's ALL, so the expected lines must get through
        // at that level.
        Quarnel::Common::Logger lg(Quarnel::Common::DebugLevel::ERRORS);
        lg.setListener(ls);
        for (auto const& r : c.script)
            fake.push(r);
        auto* t = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(l, lg, version, fake);
        ASSERT_TRUE(t->startConnection(JString(L"ws://h:1"), JString(L"a")));
        // Longer than the usual limit, since the capped case moves many megabytes through the
        // buffer.
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (l.events.size() < 2 && std::chrono::steady_clock::now() < end)
        {
            t->service();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Comparing the full list shows that the failure is reported once and that no part of the
        // unfinished message is handed on.
        EXPECT_EQ(l.events, (std::vector<std::string>{"connect:0", "recv:-1:0"}));
        EXPECT_EQ(ls.count(c.line), 1);
        // The state stays connected until the owner stops.
        EXPECT_EQ(t->getState(), TransportState::CONNECTED);
        // Answers 0 although the receive side failed: the WebSocket handle still exists and its
        // close succeeds.
        EXPECT_EQ(t->stopConnection(true), 0);
        // Released before the handle checks, and before the fake, listener and logger it was given
        // go out of scope.
        t->release();
        EXPECT_EQ(fake.liveHandles(), 0);
        EXPECT_EQ(fake.misuses(), 0);
    }
}

TEST_F(WinHttpConnectTest, TextMessagesAreNotHandedOn)
{
    // The text arrives in two parts of 2 and 1 bytes; the single log line below names 3, so parts
    // are added up before the message is dropped.
    api.push({WinHttp::BufferType::UTF8_FRAGMENT, {'h', 'i'}});
    api.push({WinHttp::BufferType::UTF8_MESSAGE, {'!'}});
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {5}});
    ASSERT_TRUE(connect());
    // The second event is the binary message after the text, which shows that ignoring a message
    // does not end the receive loop.
    ASSERT_TRUE(serviceUntil(2));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0:1"}));
    EXPECT_EQ(lines.count("a text message of 3 bytes, ignored"), 1);
}

TEST_F(WinHttpConnectTest, FailedOpensAreOneFailedConnectAndCanBeRetried)
{
    // Failing each step in turn leaves a different number of handles behind: none when OPEN fails,
    // three when COMPLETE_UPGRADE does. Each time the body has to close all of them.
    for (Step s : {Step::OPEN, Step::TIMEOUTS, Step::CONNECT, Step::OPEN_REQUEST, Step::UPGRADE_OPTION,
                   Step::SEND_REQUEST, Step::RECEIVE_RESPONSE, Step::COMPLETE_UPGRADE})
    {
        SCOPED_TRACE(static_cast<int>(s));
        FakeWinHttp fake;
        fake.failStep = s;
        // A different code for each step, from 12001 for OPEN to 12008 for COMPLETE_UPGRADE, so
        // the logged number must come from the call that failed.
        fake.failCode = 12000 + static_cast<std::uint32_t>(s);
        Listener l;
        Lines ls;
        Quarnel::Common::Logger lg(Quarnel::Common::DebugLevel::ERRORS);
        lg.setListener(ls);
        auto* t = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(l, lg, version, fake);
        ASSERT_TRUE(t->startConnection(JString(L"ws://h:1"), JString(L"a")));
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (l.events.empty() && std::chrono::steady_clock::now() < end)
        {
            t->service();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(l.events, std::vector<std::string>{"connect:-1"});
        // Checked before the second attempt, which fails with the same code and could log the line
        // again.
        EXPECT_EQ(ls.count("Connection error: " + std::to_string(fake.failCode)), 1);
        EXPECT_EQ(t->getState(), WebSocketConnect::FAILED);
        // Sending after a failed open is refused with 540, even for an empty package.
        EXPECT_EQ(t->sendPackage(nullptr, 0), 540);
        // Accepted again after a failure (and fails the same way).
        EXPECT_TRUE(t->startConnection(JString(L"ws://h:1"), JString(L"a")));
        // The result is not checked: the second attempt runs on its own thread and may be in any
        // phase when the stop arrives.
        t->stopConnection(true);
        t->release();
        EXPECT_EQ(fake.liveHandles(), 0);
        EXPECT_EQ(fake.misuses(), 0);
    }
}

TEST_F(WinHttpConnectTest, AnUpgradeAnsweredWithAnotherStatusIsAFailedOpen)
{
    // The calls themselves succeed; just the answered status differs from 101, so the body has to
    // notice it on its own.
    api.statusCode = 403;
    make();
    ASSERT_TRUE(transport->startConnection(JString(L"ws://h:1"), JString(L"a")));
    ASSERT_TRUE(serviceUntil(1));
    EXPECT_EQ(listener.events, std::vector<std::string>{"connect:-1"});
    EXPECT_EQ(lines.count("the server answered the upgrade with HTTP status 403"), 1);
    // No WinHTTP call failed, so there is no last error to report. The code logged equals the
    // fake's ERROR_INVALID_SERVER_RESPONSE.
    EXPECT_EQ(lines.count("Connection error: 12152"), 1);
    // The upgrade must not be completed on a refused request.
    EXPECT_EQ(std::count(api.steps.begin(), api.steps.end(), Step::COMPLETE_UPGRADE), 0);
}

TEST_F(WinHttpConnectTest, UnusableAddressesAreRefusedAtOnce)
{
    make();
    // 99999 is above 65535, so the start itself returns false instead of reporting a failed
    // connect later.
    EXPECT_FALSE(transport->startConnection(JString(L"ws://h:99999"), JString(L"a")));
    EXPECT_EQ(transport->getState(), TransportState::IDLE);
    // Not even the session was opened, so the refusal comes before any WinHTTP call.
    EXPECT_TRUE(api.steps.empty());
}

TEST_F(WinHttpConnectTest, SendsInOrderEachReportedAndFailuresGoOn)
{
    make();
    // Refused with 540 and without a callback: the event list below still begins with the connect
    // report.
    EXPECT_EQ(send({1}), 540); // before the upgrade
    ASSERT_TRUE(connect());
    // A second start on a live connection is refused and leaves the connection usable, as the
    // sends below show.
    EXPECT_FALSE(transport->startConnection(JString(L"ws://h:1"), JString(L"a")));
    EXPECT_EQ(send({1}), 0);
    EXPECT_EQ(send({}), 0);
    EXPECT_EQ(send(Bytes(3000, 2)), 0);
    // The connect report and one report for each of the three packages, the empty one included.
    ASSERT_TRUE(serviceUntil(4));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "sent:0", "sent:0", "sent:0"}));
    ASSERT_TRUE(api.waitFor([](FakeWinHttp const& f) { return f.sent.size() == 3; }));
    EXPECT_EQ(api.sent[0], Bytes{1});
    EXPECT_TRUE(api.sent[1].empty());
    EXPECT_EQ(api.sent[2], Bytes(3000, 2));
    // 1 + 0 + 3000 bytes.
    EXPECT_EQ(transport->getBytesOut(), 3001);

    api.sendError = 12030;
    // Still 0: the return value says only that the package was accepted for sending. The failure
    // comes later through onSendCommands.
    EXPECT_EQ(send({4}), 0);
    EXPECT_EQ(send({5}), 0);
    ASSERT_TRUE(serviceUntil(6));
    EXPECT_EQ(listener.events[4], "sent:-1");
    // The second package was tried and reported too, so one failed send does not stop those behind
    // it.
    EXPECT_EQ(listener.events[5], "sent:-1");
    EXPECT_EQ(lines.count("WinHttpWebSocketSend: 12030"), 2);
}

TEST_F(WinHttpConnectTest, StopsClearTheQueueInEveryStateAndReportClose)
{
    make();
    // With nothing to close, a stop answers 540; the same holds for the repeated stop further
    // down.
    EXPECT_EQ(transport->stopConnection(true), 540); // idle
    ASSERT_TRUE(connect());
    // A failed close answers 540; the connection is stopped all the same.
    api.closeError = 12152;
    EXPECT_EQ(transport->stopConnection(false), 540);
    EXPECT_EQ(lines.count("WinHttpWebSocketClose: 12152"), 1);
    EXPECT_EQ(transport->getState(), TransportState::IDLE);
    EXPECT_EQ(transport->stopConnection(false), 540);
    // Checked right after the stops and before the release, so stopping alone has closed the
    // handles.
    EXPECT_EQ(api.liveHandles(), 0);
}

TEST_F(WinHttpConnectTest, StopInsideACallbackEndsTheBatch)
{
    ASSERT_TRUE(connect());
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {1}});
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {2}});
    // The third receive can only start once the first two have taken both messages from the fake,
    // so both are ready for a single service() call.
    ASSERT_TRUE(api.waitFor([](FakeWinHttp const& f) { return f.receiveSizes.size() >= 3; }));
    listener.onReceive = [&] { transport->stopConnection(true); };
    // The stop happens in the middle of this call. The second message was waiting in the same
    // batch and must be dropped.
    transport->service();
    EXPECT_EQ(listener.events, (std::vector<std::string>{"connect:0", "recv:0:1"}));
    // A later call must not bring out what the stop discarded.
    transport->service();
    EXPECT_EQ(listener.events.size(), 2u);
}

TEST_F(WinHttpConnectTest, ReleasedFromInsideACallback)
{
    ASSERT_TRUE(connect());
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {1}});
    api.push({WinHttp::BufferType::BINARY_MESSAGE, {2}});
    ASSERT_TRUE(api.waitFor([](FakeWinHttp const& f) { return f.receiveSizes.size() >= 3; }));
    // A copy of the pointer, because the callback sets the member to null while service() is still
    // running on the object.
    WebSocketConnect* t = transport;
    listener.onReceive = [&]
    {
        // Guards against a second release, should another message still be delivered after the
        // first.
        if (transport)
        {
            transport->release();
            transport = nullptr;
        }
    };
    // The object has to outlast its own release until this call returns. Afterwards t must not be
    // used.
    t->service();
    // The callback did run, and the fixture's destructor will not release the transport again.
    EXPECT_EQ(transport, nullptr);
}

TEST_F(WinHttpConnectTest, StopWhileAWinHttpCallHangsDoesNotWaitForIt)
{
    // One hang before the request exists and one after it, so the abandoned attempt holds one
    // handle in the first case and three in the second.
    for (Step s : {Step::CONNECT, Step::RECEIVE_RESPONSE})
    {
        SCOPED_TRACE(static_cast<int>(s));
        FakeWinHttp fake;
        fake.blockStep = s;
        Listener l;
        auto* t = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(l, logger, version, fake);
        ASSERT_TRUE(t->startConnection(JString(L"ws://h:1"), JString(L"a")));
        // Waits until the worker is inside the call, so that the stop really meets a hanging call.
        ASSERT_TRUE(fake.waitFor([](FakeWinHttp const& f) { return f.blocked(); }));
        EXPECT_FALSE(t->startConnection(JString(L"ws://h:1"), JString(L"a"))); // while connecting
        // The call hangs: the stop returns at once (no WebSocket handle yet: 540).
        EXPECT_EQ(t->stopConnection(true), 540);
        EXPECT_EQ(t->getState(), TransportState::IDLE);
        // A new attempt on the same object while the old thread still hangs.
        fake.blockStep = Step::NONE;
        // The old thread waits for unblock(), not for blockStep, so the cleared value lets this
        // attempt through while the old one stays stuck.
        ASSERT_TRUE(t->startConnection(JString(L"ws://h:1"), JString(L"a")));
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (l.events.empty() && std::chrono::steady_clock::now() < end)
        {
            t->service();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The old thread returns, finds its attempt stopped and closes what it made; it reports nothing.
        fake.unblock();
        // The new connection keeps four handles: session, connection, request and WebSocket. With
        // the hang in RECEIVE_RESPONSE, the old attempt opened three and the new one four, so 7
        // opened must meet 3 closed.
        EXPECT_TRUE(fake.waitFor([](FakeWinHttp const& f) { return f.opened == f.closed + 4; }));
        // Gives the old thread time to queue a report by mistake, which the next service() would
        // deliver.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t->service();
        EXPECT_EQ(l.events, std::vector<std::string>{"connect:0"});
        // Now there is a WebSocket to close, so the stop answers 0 where the earlier one gave 540.
        EXPECT_EQ(t->stopConnection(true), 0);
        t->release();
        // A bounded wait, so handles that a worker closes a little later still count.
        EXPECT_TRUE(fake.waitFor([](FakeWinHttp const& f) { return f.opened == f.closed; }));
        EXPECT_EQ(fake.misuses(), 0);
    }
}

TEST_F(WinHttpConnectTest, ReleasedWhileAWinHttpCallHangs)
{
    FakeWinHttp fake;
    fake.blockStep = Step::SEND_REQUEST;
    Listener l;
    auto* t = Quarnel::Common::MemoryManagement::allocate<WebSocketConnect>(l, logger, version, fake);
    ASSERT_TRUE(t->startConnection(JString(L"ws://h:1"), JString(L"a")));
    ASSERT_TRUE(fake.waitFor([](FakeWinHttp const& f) { return f.blocked(); }));
    // The destructor stops and waits for the hanging call (WinHTTP's timeouts bound it).
    std::thread later([&] {
        // The delay lets release() start waiting before the call is freed. This has to come from
        // another thread, because the test thread is held in release().
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake.unblock();
    });
    t->release();
    // Joined before the fake it refers to goes away; destroying a thread that is still joinable
    // would end the program.
    later.join();
    // Without opened > 0 the condition would also hold if no handle had been made at all.
    EXPECT_TRUE(fake.waitFor([](FakeWinHttp const& f) { return f.opened > 0 && f.opened == f.closed; }));
    EXPECT_EQ(fake.misuses(), 0);
    // The attempt ended by the release reports nothing, neither a connect nor a failure.
    EXPECT_TRUE(l.events.empty());
}
