// The RFC 6455 client against a third-party server (python3-websockets) on 127.0.0.1, ws and wss.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/test_websocket_support.h"
#include "transport/WebSocket/WebSocketClient.h"

using namespace Quarnel::Tarvex::Internal;
using KestroWsTest::waitUntil;

namespace
{
    // Records what the client reports: "open", "bin:<hex>", "text:<t>", "close:<code>", "error:<n>".
    class Recorder : public WebSocketClientHandler
    {
    public:
        // add() takes mMutex itself and std::mutex is not recursive, so the lock for mProtocol is
        // taken after that call. Taking it first would deadlock.
        void onOpen(WebSocketClient& client) override
        {
            add("open");
            std::lock_guard<std::mutex> lock(mMutex);
            mProtocol = client.getProtocol();
        }
        void onBinaryMessage(WebSocketClient&, WebSocketMessagePointer const& message) override
        {
            WebSocketMessage const& m = *message.operator->();
            // One lock covers both vectors, so a reader who takes mMutex never finds the payload
            // without its "bin" entry. The bytes are copied with an explicit size, which keeps
            // zero bytes and leaves nothing pointing into the message.
            std::lock_guard<std::mutex> lock(mMutex);
            mBinary.emplace_back(reinterpret_cast<char const*>(m.getData()), m.getSize());
            mEvents.push_back("bin");
        }
        void onTextMessage(WebSocketClient&, WebSocketMessagePointer const& message) override
        {
            WebSocketMessage const& m = *message.operator->();
            add("text:" + std::string(reinterpret_cast<char const*>(m.getData()), m.getSize()));
        }
        void onClose(WebSocketClient&, int code, char const*) override { add("close:" + std::to_string(code)); }
        void onError(WebSocketClient&, int error, char const* text) override
        {
            add("error:" + std::to_string(error));
            std::lock_guard<std::mutex> lock(mMutex);
            mErrorText = text;
        }

        // Returns a copy, so a test can walk the list while callbacks go on adding to the
        // original.
        std::vector<std::string> events()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            return mEvents;
        }
        std::vector<std::string> binary()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            return mBinary;
        }
        std::string errorText()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            return mErrorText;
        }
        std::string protocol()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            return mProtocol;
        }
        // True once a close or an error has been recorded. rfind with position 0 can match only at
        // the start of the string, so this is a prefix test and a text event containing "close:"
        // does not count.
        bool ended()
        {
            for (auto const& e : events())
                if (e.rfind("close:", 0) == 0 || e.rfind("error:", 0) == 0)
                    return true;
            return false;
        }
        bool waitEnded(int ms = 5000)
        {
            return waitUntil([this] { return ended(); }, ms);
        }
        // n is the total since the recorder was made, not the number of new messages. The server's
        // init response is the first, so the answer to a session's first command is awaited with
        // waitBinary(2).
        bool waitBinary(std::size_t n, int ms = 5000)
        {
            return waitUntil([&] { return binary().size() >= n; }, ms);
        }
        // Gives an empty string when nothing was recorded, so a comparison then fails instead of
        // reading back() of an empty vector.
        std::string last()
        {
            auto e = events();
            return e.empty() ? "" : e.back();
        }

    private:
        // Locks mMutex, so callers must not hold it.
        void add(std::string e)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(std::move(e));
        }
        // Guards the four fields below: the client's callbacks write them while the test thread
        // reads.
        std::mutex mMutex;
        std::vector<std::string> mEvents;
        std::vector<std::string> mBinary;
        std::string mErrorText;
        std::string mProtocol;
    };

    // One client with its recorder; detached, disconnected and released at the end.
    struct Session
    {
        Recorder recorder;
        WebSocketClient* client = nullptr;

        // Offers one sub-protocol and starts connecting. False means that create() refused the URL
        // or protocol, which leaves client null, or that connect() refused to start. True does not
        // mean open: later failures arrive through the recorder. A maxMessage of 0 keeps the
        // client's own limit.
        bool open(std::string const& url, char const* protocol = "GpBinaryV18", std::size_t maxMessage = 0,
                  unsigned int openTimeoutMs = 5000)
        {
            char const* protocols[] = {protocol};
            client = WebSocketClient::create(url.c_str(), protocols, 1);
            if (!client)
                return false;
            if (maxMessage)
                client->setMaxMessageSize(maxMessage);
            client->setOpenTimeout(openTimeoutMs);
            // The handler is set before connect(), so that even the earliest event is recorded.
            client->setHandler(&recorder);
            return client->connect();
        }
        // Needs a client, so call it only after open() has created one. The result is false when
        // the connection is not open.
        bool send(std::string const& bytes)
        {
            return client->sendBinary(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
        }
        ~Session()
        {
            if (client)
            {
                // The client holds a plain pointer to recorder, which is destroyed right after
                // this body. Detaching comes first, so that the disconnect below has no recorder
                // to report to; release() then gives up the reference from create().
                client->setHandler(nullptr);
                client->disconnect();
                client->release();
            }
        }
    };

    class WebSocketClientTest : public KestroWsTest::ServerSuite
    {
    protected:
        // Runs after the test body has returned and its Session objects are gone, so a worker
        // still alive at this point was left behind by a released client.
        void TearDown() override { EXPECT_TRUE(KestroWsTest::workersEnded()); }

        // The app value in the path picks the server's behaviour: "room" is the normal service,
        // while tests below pass names such as "noproto" or "reject".
        static std::string ws(char const* path = "/?app=room")
        {
            return "ws://127.0.0.1:" + std::to_string(server->ws()) + path;
        }
        // Port 0 stands for the server's regular TLS port; other ports present other certificates.
        // The host matters as well, because the certificate is checked against it.
        static std::string wss(char const* host = "127.0.0.1", unsigned short port = 0, char const* path = "/?app=room")
        {
            return std::string("wss://") + host + ":" + std::to_string(port ? port : server->wss()) + path;
        }

        // Asks the server how its connections were closed, until the entry shows (its handler may
        // still be finishing the connection).
        static bool serverSawClose(std::string const& entry)
        {
            // Each attempt uses a fresh connection. Its first binary message is the init response
            // and the second is the answer to CMD:closes, so a probe that fails at any step just
            // counts as "not yet" and is tried again.
            return waitUntil(
                [&]
                {
                    Session probe;
                    if (!probe.open(ws()) || !probe.recorder.waitBinary(1) || !probe.send("CMD:closes") ||
                        !probe.recorder.waitBinary(2))
                        return false;
                    // A substring search, so an entry may be cut short: "[1009, " matches that
                    // code with any reason text.
                    return probe.recorder.binary()[1].find(entry) != std::string::npos;
                },
                3000);
        }

    };
} // namespace

TEST_F(WebSocketClientTest, OpensWsAndWssAndExchangesBinaryMessages)
{
    // The regular certificate has to hold for the address as well as for the name localhost, hence
    // two wss URLs.
    for (std::string const& url : {ws(), wss(), wss("localhost")})
    {
        SCOPED_TRACE(url);
        Session s;
        ASSERT_TRUE(s.open(url));
        // The room service's unprompted init response comes first.
        ASSERT_TRUE(s.recorder.waitBinary(1));
        EXPECT_EQ(s.recorder.events().front(), "open");
        EXPECT_EQ(s.recorder.binary()[0], std::string("\xF3\x01"));
        EXPECT_EQ(s.recorder.protocol(), "GpBinaryV18");
        EXPECT_TRUE(s.client->getIsOpen());

        // 70000 bytes exceed 65535 and so need the 64-bit length form of a frame. The factor 31 is
        // odd, so the pattern runs through all 256 byte values before it repeats, and lost or
        // shifted bytes show up in the comparison.
        std::string big(70000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 31);
        // The sizes cover the three length forms of RFC 6455: 3 and 0 fit in 7 bits, 200 needs 16
        // bits and 70000 needs 64. The explicit 3 keeps the trailing zero byte, which would
        // otherwise end the literal.
        std::vector<std::string> const sent = {std::string("\xF3\x02\x00", 3), std::string(), std::string(200, 'x'),
                                               big};
        for (auto const& m : sent)
            ASSERT_TRUE(s.send(m));
        // One init response plus four echoes makes five messages, which is why the echoes start at
        // got[1].
        ASSERT_TRUE(s.recorder.waitBinary(1 + sent.size()));
        auto const got = s.recorder.binary();
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(got[1 + i], sent[i]) << i;
    }
}

TEST_F(WebSocketClientTest, JoinsFragmentsAnswersPingsAndTakesText)
{
    Session s;
    ASSERT_TRUE(s.open(ws()));
    ASSERT_TRUE(s.recorder.waitBinary(1));
    ASSERT_TRUE(s.send("CMD:fragment"));
    ASSERT_TRUE(s.recorder.waitBinary(2));
    // The fragments must arrive as one joined message; if each were delivered by itself, element 1
    // would be just a part of it.
    EXPECT_EQ(s.recorder.binary()[1], "abcdef");
    // The server pings and reports once our pong is back.
    ASSERT_TRUE(s.send("CMD:ping"));
    ASSERT_TRUE(s.recorder.waitBinary(3));
    EXPECT_EQ(s.recorder.binary()[2], "PONGED");
    ASSERT_TRUE(s.send("CMD:text"));
    ASSERT_TRUE(s.recorder.waitBinary(4));
    EXPECT_EQ(s.recorder.binary()[3], "AFTER");
    // The text message goes to the event list, not to binary(). "AFTER" follows it on the same
    // connection, so once that has arrived the text must already be recorded and no further wait
    // is needed.
    auto const events = s.recorder.events();
    EXPECT_NE(std::find(events.begin(), events.end(), "text:hello"), events.end());
    EXPECT_TRUE(s.client->sendText("echo", 4));
    // No binary marker follows this echo, so the event list itself has to be polled.
    ASSERT_TRUE(waitUntil(
        [&]
        {
            auto e = s.recorder.events();
            return std::find(e.begin(), e.end(), "text:echo") != e.end();
        }));
}

TEST_F(WebSocketClientTest, KeepsOrderOfABurst)
{
    Session s;
    ASSERT_TRUE(s.open(wss()));
    ASSERT_TRUE(s.recorder.waitBinary(1));
    ASSERT_TRUE(s.send("CMD:burst:300"));
    ASSERT_TRUE(s.recorder.waitBinary(301));
    auto const got = s.recorder.binary();
    for (unsigned int i = 0; i < 300; ++i)
    {
        // Each message is "M" and its index as four big-endian bytes: index 258 gives 00 00 01 02.
        // Appending single chars keeps the zero bytes.
        std::string const expected = std::string("M") + static_cast<char>(i >> 24) + static_cast<char>(i >> 16) +
                                     static_cast<char>(i >> 8) + static_cast<char>(i);
        ASSERT_EQ(got[1 + i], expected) << i;
    }
}

TEST_F(WebSocketClientTest, ServerCloseAndDropAreReported)
{
    {
        Session s;
        ASSERT_TRUE(s.open(ws()));
        ASSERT_TRUE(s.recorder.waitBinary(1));
        ASSERT_TRUE(s.send("CMD:close:4001"));
        ASSERT_TRUE(s.recorder.waitEnded());
        // The code comes from the server's close frame and is passed on unchanged.
        EXPECT_EQ(s.recorder.last(), "close:4001");
        EXPECT_FALSE(s.client->getIsOpen());
        EXPECT_FALSE(s.send("late"));
    }
    for (std::string const& url : {ws(), wss()})
    {
        SCOPED_TRACE(url);
        Session s;
        ASSERT_TRUE(s.open(url));
        ASSERT_TRUE(s.recorder.waitBinary(1));
        ASSERT_TRUE(s.send("CMD:drop"));
        ASSERT_TRUE(s.recorder.waitEnded());
        // Without a close handshake there is no code to pass on, so the end is reported through
        // onError and not onClose, over plain and TLS connections alike.
        EXPECT_EQ(s.recorder.last(), "error:" + std::to_string(WebSocketClientError::CONNECTION_LOST));
    }
}

TEST_F(WebSocketClientTest, DisconnectRunsTheCloseHandshake)
{
    Session s;
    ASSERT_TRUE(s.open(wss()));
    ASSERT_TRUE(s.recorder.waitBinary(1));
    s.client->disconnect(4002);
    ASSERT_TRUE(s.recorder.waitEnded());
    // After a completed handshake the client reports the code it was given itself. From then on
    // sends are refused.
    EXPECT_EQ(s.recorder.last(), "close:4002");
    EXPECT_FALSE(s.send("after"));

    // The server saw our code.
    EXPECT_TRUE(serverSawClose("[4002, \"\"]"));
}

TEST_F(WebSocketClientTest, FailedOpensAreReported)
{
    // Lives for the whole test, so that the port in the timeout case stays taken while the loop
    // runs.
    KestroWsTest::SilentListener silent;
    struct Case
    {
        char const* name;
        std::string url;
        int error;
        char const* text; // part of the reason
    };
    // The cases fail at successive stages: TCP connect, TLS, then the HTTP upgrade. The wrongHost
    // port is tried by name and by address, since the two are matched against different entries of
    // a certificate.
    std::vector<Case> const cases = {
        {"refused", "ws://127.0.0.1:" + std::to_string(KestroWsTest::closedPort()) + "/",
         WebSocketClientError::CONNECT_FAILED, "refused"},
        {"certificate of an untrusted authority", wss("127.0.0.1", server->untrusted()),
         WebSocketClientError::TLS_FAILED, "certificate verify failed"},
        {"certificate for another host", wss("localhost", server->wrongHost()), WebSocketClientError::TLS_FAILED,
         "certificate verify failed"},
        {"certificate for another address", wss("127.0.0.1", server->wrongHost()), WebSocketClientError::TLS_FAILED,
         "certificate verify failed"},
        {"TLS to a plain server", wss("127.0.0.1", server->ws()), WebSocketClientError::TLS_FAILED, "TLS"},
        {"sub-protocol not echoed", ws("/?app=noproto"), WebSocketClientError::HANDSHAKE_FAILED, "sub-protocol"},
        {"another sub-protocol", ws("/?app=wrongproto"), WebSocketClientError::HANDSHAKE_FAILED, "sub-protocol"},
        {"upgrade refused", ws("/?app=reject"), WebSocketClientError::HANDSHAKE_FAILED, "did not switch"},
        {"server never answers", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/", WebSocketClientError::TIMEOUT,
         "timed out"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Session s;
        // open() still succeeds, because these failures come up only after connecting has begun.
        // The 1500 ms limit lets the silent server's timeout fall well within the 5000 ms wait
        // below.
        ASSERT_TRUE(s.open(c.url, "GpBinaryV18", 0, 1500));
        ASSERT_TRUE(s.recorder.waitEnded(5000));
        // Compares the whole list: a failed open gives exactly one error, with no "open" before it
        // and no "close" beside it.
        EXPECT_EQ(s.recorder.events(), std::vector<std::string>{"error:" + std::to_string(c.error)});
        EXPECT_NE(s.recorder.errorText().find(c.text), std::string::npos) << s.recorder.errorText();
    }
}

TEST_F(WebSocketClientTest, WithoutTheTestAuthorityNothingVerifies)
{
    // The trusted authorities are static, so this affects every client in the process, not just
    // this session.
    WebSocketClient::clearTrustedCaPems();
    Session s;
    ASSERT_TRUE(s.open(wss()));
    ASSERT_TRUE(s.recorder.waitEnded());
    EXPECT_EQ(s.recorder.last(), "error:" + std::to_string(WebSocketClientError::TLS_FAILED));
    // Puts the test authority back, as later wss tests need it to verify the server.
    ASSERT_TRUE(WebSocketClient::addTrustedCaPem(server->caPem().data(), server->caPem().size()));
    // 17 is the length of the text. Input that holds no certificate has to be refused.
    EXPECT_FALSE(WebSocketClient::addTrustedCaPem("not a certificate", 17));
}

TEST_F(WebSocketClientTest, OversizedAndMalformedServerFramesFailTheConnection)
{
    struct Case
    {
        char const* name;
        std::string command;
        int serverSees; // close code the server records
    };
    // With the cap of 4096 set below, 5000 bytes are too many. In the second case the length byte
    // 7f announces a 64-bit length, 0000010000000000, which is 2^40; the client must refuse on
    // that number alone, since no payload follows. A server may not mask its frames, nor set
    // reserved bits without an agreed extension.
    std::vector<Case> const cases = {
        {"message over the cap", "CMD:big:5000", 1009},
        {"declared 2^40 bytes", "CMD:raw:827f0000010000000000", 1009},
        {"masked frame", "CMD:raw:828100000000ff", 1002},
        {"reserved bits", "CMD:raw:c20100", 1002},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(s.open(ws(), "GpBinaryV18", 4096));
        ASSERT_TRUE(s.recorder.waitBinary(1));
        ASSERT_TRUE(s.send(c.command));
        ASSERT_TRUE(s.recorder.waitEnded());
        EXPECT_EQ(s.recorder.last(), "error:" + std::to_string(WebSocketClientError::PROTOCOL_ERROR));
        // Still just the init response: nothing of the refused frame reaches the handler.
        EXPECT_EQ(s.recorder.binary().size(), 1u);
    }
    // The server got our close codes (the raw cases' connections may end before it reads them).
    EXPECT_TRUE(serverSawClose("[1009, "));
}

TEST_F(WebSocketClientTest, DisconnectWhileOpeningAndDetachedHandler)
{
    KestroWsTest::SilentListener silent;
    {
        Session s;
        // The 60-second open timeout cannot expire during the 3-second wait, so the end that is
        // seen must come from disconnect().
        ASSERT_TRUE(s.open("ws://127.0.0.1:" + std::to_string(silent.port()) + "/", "GpBinaryV18", 0, 60000));
        s.client->disconnect();
        ASSERT_TRUE(s.recorder.waitEnded(3000)); // well before the open timeout
        // 1006 is the RFC's code for a connection that ended without a close frame. It is reported
        // locally and never sent.
        EXPECT_EQ(s.recorder.last(), "close:1006");
    }
    {
        Session s;
        ASSERT_TRUE(s.open(ws()));
        ASSERT_TRUE(s.recorder.waitBinary(1));
        s.client->setHandler(nullptr);
        ASSERT_TRUE(s.send("CMD:burst:50"));
        // That nothing arrives cannot be waited for, so the burst gets a fixed time in which a
        // wrong delivery would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s.recorder.binary().size(), 1u);
    }
}

TEST_F(WebSocketClientTest, RefusesBadUrlsAndProtocolNames)
{
    char const* good[] = {"GpBinaryV18"};
    // Wrong scheme, port 0, a line break that would smuggle a header into the upgrade request, and
    // user information in the authority. create() answers each with null, before any connection is
    // tried.
    for (char const* url : {"http://127.0.0.1/", "ws://127.0.0.1:0/", "ws://127.0.0.1/\r\nX: y", "ws://a@b/"})
        EXPECT_EQ(WebSocketClient::create(url, good, 1), nullptr) << url;
    // Sub-protocol names are HTTP tokens, which allow neither spaces nor line breaks.
    char const* bad[] = {"Gp Binary"};
    EXPECT_EQ(WebSocketClient::create("ws://127.0.0.1:1/", bad, 1), nullptr);
    char const* injected[] = {"V18\r\nX-Injected: 1"};
    EXPECT_EQ(WebSocketClient::create("ws://127.0.0.1:1/", injected, 1), nullptr);
    // create() does not connect, so nothing has to listen on port 1. No Session owns this client,
    // so the test releases it by hand.
    WebSocketClient* client = WebSocketClient::create("ws://127.0.0.1:1/", good, 1);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->sendBinary(reinterpret_cast<unsigned char const*>("x"), 1)); // not open
    client->release();
}

namespace
{
    // The same server fixture, under a name the thread-sanitizer run picks up.
    class WebSocketClientThreads : public WebSocketClientTest
    {
    };
} // namespace

TEST_F(WebSocketClientThreads, SendsFromSeveralThreadsKeepEachThreadsOrder)
{
    Session s;
    ASSERT_TRUE(s.open(wss()));
    ASSERT_TRUE(s.recorder.waitBinary(1));
    constexpr int threads = 4, each = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back(
            [&s, t]
            {
                // t is captured by value because the outer loop goes on changing it while this
                // thread runs.
                for (int i = 0; i < each; ++i)
                    EXPECT_TRUE(s.send(std::to_string(t) + ":" + std::to_string(i)));
            });
    // The joins come before the count is checked, and they keep s alive for as long as a sender
    // uses it.
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(s.recorder.waitBinary(1 + threads * each, 10000));
    // next[t] is the index expected next from thread t. Messages of different threads may mix
    // freely, but "2:17" must find next[2] at 17 and moves it to 18, so a lost, doubled or swapped
    // message fails the comparison.
    std::vector<int> next(threads, 0);
    auto const got = s.recorder.binary();
    for (std::size_t k = 1; k < got.size(); ++k)
    {
        int const t = std::stoi(got[k].substr(0, got[k].find(':')));
        int const i = std::stoi(got[k].substr(got[k].find(':') + 1));
        EXPECT_EQ(i, next[t]++) << got[k];
    }
}

TEST_F(WebSocketClientThreads, DetachAndDisconnectWhileTheServerBursts)
{
    for (int round = 0; round < 10; ++round)
    {
        Session s;
        ASSERT_TRUE(s.open(round % 2 ? wss() : ws()));
        ASSERT_TRUE(s.recorder.waitBinary(1));
        ASSERT_TRUE(s.send("CMD:burst:200"));
        // Waits of 0 to 9 ms make the detach fall at a different point of the burst in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        s.client->setHandler(nullptr);
        // Read after setHandler(nullptr) has returned: from then on no callback may still be
        // adding to the recorder, so the count must not move during or after the disconnect.
        std::size_t const seen = s.recorder.binary().size();
        s.client->disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(s.recorder.binary().size(), seen);
    }
}
