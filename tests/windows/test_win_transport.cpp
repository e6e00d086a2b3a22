// The transport's Windows bodies under wine against the native room service (started by the lane's
// fixtures; their output files name the ports): reliable UDP with payload encryption and with
// datagram encryption, TCP, WebSocket over WinHTTP, a refused TCP connect reported at once, and
// Winsock held exactly while transports live, also when threads make and drop them at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/JString.h"
#include "common/ValueObject.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/PeerBase.h"
#include "transport/Internal/SocketPlatform.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

using namespace Quarnel::Tarvex;
using Quarnel::Common::JString;

namespace
{
    // "<KEY> <value>" from a fixture's output file (named by the environment variable).
    std::string fixtureValue(char const* variable, std::string const& key)
    {
        // Returns the rest of the first line that starts with the key and a space. The space
        // belongs to the match, so the key "PORT" does not pick up a line beginning "PORTS". An
        // unset variable, a missing file or an absent key all give an empty string.
        char const* file = std::getenv(variable);
        if (!file)
            return {};
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + " ", 0) == 0)
                return line.substr(key.size() + 1);
        return {};
    }

    std::vector<unsigned char> const SECRET = []
    {
        // The same 32 bytes the fixture passes as --datagram-secret.
        std::vector<unsigned char> s(32);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<unsigned char>(0x10 + i);
        return s;
    }();

    // Collects what the peer reports so that Client can wait on it. Statuses are not cleared, so
    // has() tells whether a code was ever reported, not whether it still holds.
    struct Listener : TarvexListener
    {
        std::vector<int> statuses;
        std::vector<std::pair<int, int>> responses; // code, bytes of parameter 1
        void debugReturn(int, JString const& line) override { lines.push_back(line.UTF8Representation().cstr()); }
        std::vector<std::string> lines;
        void onOperationResponse(OperationResponse const& r) override
        {
            Quarnel::Common::Object const& p = r.getParameterForCode(1);
            // A response whose parameter 1 is not a one-dimensional array is recorded with size 0,
            // which is what operation() expects after sending no payload.
            responses.emplace_back(r.getOperationCode(), p.getDimensions() == 1 ? p.getSizes()[0] : 0);
        }
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const&) override {}
        bool has(int code) const
        {
            for (int s : statuses)
                if (s == code)
                    return true;
            return false;
        }
    };

    // The using declaration makes peerBase callable from the tests, where the datagram test asks
    // whether the connection is secure.
    struct Peer : TarvexPeer
    {
        using TarvexPeer::peerBase;
        using TarvexPeer::TarvexPeer;
    };

    struct Client
    {
        // The 4-second disconnect timeout is shorter than the 8 quiet seconds until() allows, so a
        // dead connection can report its end before the wait gives up.
        explicit Client(unsigned char protocol) : peer(listener, protocol, 1) { peer.setDisconnectTimeout(4000); }
        ~Client()
        {
            // A peer still in a state other than 0 is disconnected and then serviced until it says
            // so or until() gives up. This runs in the destructor body, while listener and peer
            // both still exist.
            if (peer.getPeerState() != 0)
            {
                peer.disconnect();
                until([&] { return listener.has(StatusCode::DISCONNECTED); });
            }
        }
        // The budget limits silence, not total time: a new status or response restarts it. If one
        // arrives after 7 seconds, the wait may last until second 15. Debug lines do not count as
        // progress.
        bool until(std::function<bool()> const& pred, int quietMs = 8000)
        {
            auto last = std::chrono::steady_clock::now();
            std::size_t seen = 0;
            while (!pred())
            {
                peer.service();
                std::size_t const now = listener.statuses.size() + listener.responses.size();
                if (now != seen)
                    seen = now, last = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quietMs))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }
        bool connect(std::string const& address, Quarnel::Common::Object const& custom = Quarnel::Common::Object())
        {
            // Waits for either outcome, so a failed connect ends the wait as soon as DISCONNECTED
            // is reported. The last condition then tells the two apart.
            return peer.connect(JString(address.c_str()), JString(L"wine"), custom) &&
                   until([&] { return listener.has(StatusCode::CONNECTED) || listener.has(StatusCode::DISCONNECTED); }) &&
                   listener.has(StatusCode::CONNECTED);
        }
        bool operation(unsigned char code, int bytes, bool encrypt = false)
        {
            Parameters params;
            std::vector<unsigned char> payload(static_cast<std::size_t>(bytes), 0x33);
            // Zero bytes means parameter 1 is left out altogether, rather than sent as an empty
            // array.
            if (bytes)
                params.put(1, Quarnel::Common::ValueObject<unsigned char const*>(payload.data(), bytes));
            // The count is taken before sending, so an earlier response cannot satisfy the wait.
            // The newest one must then match in code and size: operation(2, 40000) needs {2,
            // 40000}. The returned bytes themselves are not compared.
            std::size_t const before = listener.responses.size();
            return peer.opCustom(OperationRequest(code, params), true, 0, encrypt) &&
                   until([&] { return listener.responses.size() > before; }) &&
                   listener.responses.back() == std::make_pair(static_cast<int>(code), bytes);
        }
        // Must stay ahead of peer: members are built in declaration order, and the peer's
        // constructor takes the listener. It is also destroyed after the peer.
        Listener listener;
        Peer peer;
    };

    std::string plainUdp()
    {
        std::string const port = fixtureValue("KESTRO_ROOMSERVICE_OUT", "PORT");
        // Without a port the result is empty rather than a bare host, so the caller's check for an
        // empty address catches it.
        return port.empty() ? std::string() : "127.0.0.1:" + port;
    }
} // namespace

TEST(WindowsTransport, ReliableUdpWithPayloadEncryption)
{
    std::string const address = plainUdp();
    ASSERT_FALSE(address.empty());
    Client c(ConnectionProtocol::UDP);
    ASSERT_TRUE(c.connect(address));
    EXPECT_TRUE(c.operation(1, 0));
    // 40000 bytes are far more than one 1500-byte Ethernet frame holds, so this covers splitting
    // and reassembly as well as the echo.
    EXPECT_TRUE(c.operation(2, 40000));
    // Starts the exchange only. The encrypted operation must wait for ENCRYPTION_ESTABLISHED,
    // which arrives through servicing.
    ASSERT_TRUE(c.peer.establishEncryption());
    ASSERT_TRUE(c.until([&] { return c.listener.has(StatusCode::ENCRYPTION_ESTABLISHED); }));
    EXPECT_TRUE(c.operation(3, 500, true));
}

TEST(WindowsTransport, ReliableUdpWithDatagramEncryption)
{
    std::string const port = fixtureValue("KESTRO_ROOMSERVICE_SEALED_OUT", "PORT");
    ASSERT_FALSE(port.empty());
    Client c(ConnectionProtocol::UDP);
    // The secret is set before connecting, so that it is already in place when the connection is
    // made. This service writes its port to an output file of its own.
    c.peer.initUDPEncryption(
        Quarnel::Common::JVector<unsigned char>(SECRET.data(), static_cast<unsigned int>(SECRET.size())));
    ASSERT_TRUE(c.connect("127.0.0.1:" + port, Quarnel::Common::ValueObject<int>(1)));
    EXPECT_TRUE(c.peer.peerBase().getIsConnectionSecure());
    EXPECT_TRUE(c.operation(1, 0));
    EXPECT_TRUE(c.operation(2, 20000));
}

TEST(WindowsTransport, Tcp)
{
    std::string const address = fixtureValue("KESTRO_ROOMSERVICE_OUT", "TCP");
    ASSERT_FALSE(address.empty());
    Client c(ConnectionProtocol::TCP);
    ASSERT_TRUE(c.connect(address));
    EXPECT_TRUE(c.operation(1, 0));
    EXPECT_TRUE(c.operation(2, 40000));
    ASSERT_TRUE(c.peer.establishEncryption());
    ASSERT_TRUE(c.until([&] { return c.listener.has(StatusCode::ENCRYPTION_ESTABLISHED); }));
    EXPECT_TRUE(c.operation(3, 500, true));
}

TEST(WindowsTransport, WebSocketOverWinHttp)
{
    std::string const address = fixtureValue("KESTRO_ROOMSERVICE_OUT", "WS");
    ASSERT_FALSE(address.empty());
    Client c(ConnectionProtocol::WS);
    c.peer.setDebugOutputLevel(3);
    // The result is kept instead of asserted at once: on failure the collected debug lines are
    // added to the report first, and only then does the assertion end the test.
    bool const connected = c.connect(address);
    for (auto const& l : c.listener.lines)
        if (!connected)
            ADD_FAILURE() << l;
    ASSERT_TRUE(connected);
    EXPECT_TRUE(c.operation(1, 0));
    EXPECT_TRUE(c.operation(2, 40000));
    ASSERT_TRUE(c.peer.establishEncryption());
    ASSERT_TRUE(c.until([&] { return c.listener.has(StatusCode::ENCRYPTION_ESTABLISHED); }));
    EXPECT_TRUE(c.operation(3, 500, true));
}

TEST(WindowsTransport, RefusedTcpConnectIsReportedAtOnce)
{
    // A port nothing listens on: the refusal comes through select's except set, long before the
    // disconnect timeout.
    std::string const address = "127.0.0.1:1";
    Client c(ConnectionProtocol::TCP);
    // Replaces the constructor's 4 seconds with 60, so the disconnect timeout cannot be what ends
    // the attempt.
    c.peer.setDisconnectTimeout(60000);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.connect(address));
    // connect() also returns false when until() runs out after 8 quiet seconds, so a reported
    // status is required as proof that the refusal was noticed.
    EXPECT_TRUE(c.listener.has(StatusCode::CONNECT_FAILED) || c.listener.has(StatusCode::DISCONNECTED));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(WindowsTransport, WinsockCodesMapToTheTransportsMeanings)
{
    namespace SP = Quarnel::Tarvex::Internal::SocketPlatform;
    struct Case
    {
        int code;
        SP::Error meaning;
    };
    // The last two rows cover the fallback: a real code without a meaning of its own, and 0, both
    // classify as OTHER.
    Case const cases[] = {
        {WSAEWOULDBLOCK, SP::Error::WOULD_BLOCK},          {WSAEINPROGRESS, SP::Error::WOULD_BLOCK},
        {WSAEMSGSIZE, SP::Error::MESSAGE_SIZE},            {WSAENETDOWN, SP::Error::NETWORK_DOWN},
        {WSAENETUNREACH, SP::Error::NETWORK_UNREACHABLE},  {WSAECONNRESET, SP::Error::CONNECTION_RESET},
        {WSAENOTCONN, SP::Error::NOT_CONNECTED},           {WSAECONNREFUSED, SP::Error::CONNECTION_REFUSED},
        {WSAEACCES, SP::Error::OTHER},                     {0, SP::Error::OTHER},
    };
    for (auto const& c : cases)
        EXPECT_EQ(SP::classify(c.code), c.meaning) << c.code;
}

TEST(WindowsTransport, WinsockIsHeldExactlyWhileTransportsLive)
{
    namespace SP = Quarnel::Tarvex::Internal::SocketPlatform;
    // Compared against this starting count rather than zero, since the process may already hold
    // users.
    unsigned int const before = SP::users();
    {
        std::vector<std::thread> threads;
        // Failures are counted atomically and asserted once after the joins, because a fatal
        // assertion inside a thread would leave only that thread's lambda.
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back(
                [&]
                {
                    // Eight threads of 50 rounds make 400 overlapping acquire and release pairs.
                    // Each socket is opened and closed between the two, as Winsock must be started
                    // for both calls.
                    for (int i = 0; i < 50; ++i)
                    {
                        if (!SP::acquire())
                            ++failures;
                        int const fd = SP::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
                        if (fd < 0)
                            ++failures;
                        else
                            SP::close(fd);
                        SP::release();
                    }
                });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
    }
    EXPECT_EQ(SP::users(), before);
    {
        Client c(ConnectionProtocol::UDP);
        ASSERT_TRUE(c.connect(plainUdp()));
        EXPECT_GT(SP::users(), before);
    }
}
