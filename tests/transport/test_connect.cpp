// The UDP socket transport over real sockets on 127.0.0.1: address parsing, the resolver thread,
// connect reports, sending and the receive pump.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/MemoryManagement/Allocate.h"
#include "transport/Internal/RudpConnect.h"

using namespace Quarnel::Tarvex::Internal;
using Quarnel::Common::JString;
using Bytes = std::vector<unsigned char>;

namespace
{
    // Records every callback in order, so tests can check how often something was reported as well
    // as what.
    struct RecordingListener : TarvexConnectListener
    {
        std::vector<int> connects;
        std::vector<Bytes> received;
        std::vector<int> receiveErrors;
        std::vector<int> sendReports;

        void onConnect(int error) override { connects.push_back(error); }
        void onReceiveData(unsigned char* data, int size, int error) override
        {
            // The bytes are copied because tests compare them after the callback has returned; on
            // an error data is not touched.
            if (error == 0)
                received.emplace_back(data, data + size);
            else
                receiveErrors.push_back(error);
        }
        void onSendCommands(int error) override { sendReports.push_back(error); }
    };

    // A bound UDP socket standing in for a server.
    struct UdpServer
    {
        int fd = -1;
        unsigned short port = 0;
        // The address of the last sender, filled in by receive(). The transport must therefore
        // send something, and the test must receive it, before send() has a destination.
        sockaddr_in peer{};

        UdpServer()
        {
            fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // The port is left at 0, so the system picks a free one at bind and getsockname reads
            // it back. Tests running side by side do not compete for a fixed port.
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            // Limits a blocking receive to two seconds, so a lost datagram fails a comparison
            // instead of hanging the test.
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        ~UdpServer() { ::close(fd); }

        Bytes receive()
        {
            unsigned char buf[2048];
            // recvfrom overwrites the length, so it has to be set to the full size before each
            // call.
            socklen_t len = sizeof(peer);
            ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
            // A timeout or error gives an empty vector, the same as an empty datagram would.
            return n < 0 ? Bytes{} : Bytes(buf, buf + n);
        }
        void send(Bytes const& b)
        {
            ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        }
        JString address() const { return JString((L"127.0.0.1:" + std::to_wstring(port)).c_str()); }
    };

    RudpConnect* makeTransport(TarvexConnectListener& listener)
    {
        // The socket transports never read the version; any object will do.
        alignas(16) static unsigned char versionStorage[256] = {};
        // The object comes from the library allocator, and the tests give it up through release()
        // rather than delete.
        return Quarnel::Common::MemoryManagement::allocate<RudpConnect>(
            listener, *reinterpret_cast<VersionInfo const*>(versionStorage), false);
    }

    // Drives the transport until the condition holds. Events reach the listener from service(), so
    // merely sleeping would never make the condition true.
    template <typename Pred> bool serviceUntil(TarvexConnect& t, Pred done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The condition is tested before the time limit, so one that already holds returns true
        // without a call to service().
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            t.service();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
} // namespace

TEST(SocketConnectAddress, SplitsHostAndPort)
{
    // Each row gives an address and the host and port it must split into, with 5055 as the
    // default. A missing port takes the default, while an empty, non-numeric or too large one
    // gives 0. Several colons without brackets belong to an IPv6 host, so fe80::1:2 has no port.
    struct Case
    {
        wchar_t const* address;
        wchar_t const* host;
        unsigned short port;
    } cases[] = {
        {L"127.0.0.1:5056", L"127.0.0.1", 5056},
        {L"127.0.0.1", L"127.0.0.1", 5055},
        {L"localhost", L"localhost", 5055},
        {L"localhost:27001", L"localhost", 27001},
        {L"[::1]:5055", L"::1", 5055},
        {L"[::1]", L"::1", 5055},
        {L"::1", L"::1", 5055},
        {L"fe80::1:2", L"fe80::1:2", 5055},
        {L"127.0.0.1:", L"127.0.0.1", 0},
        {L"127.0.0.1:x", L"127.0.0.1", 0},
        {L"udp://example.org:5058", L"example.org", 5058},
        // Ports above 65535 are refused instead of wrapping to another port.
        {L"127.0.0.1:70000", L"127.0.0.1", 0},
        {L"127.0.0.1:65536", L"127.0.0.1", 0},
        {L"127.0.0.1:65535", L"127.0.0.1", 65535},
        // Single-label host names keep their port.
        {L"gameserver:5056", L"gameserver", 5056},
        // IPv4-mapped literal in brackets, and a scheme before brackets.
        {L"[::ffff:1.2.3.4]:5057", L"::ffff:1.2.3.4", 5057},
        {L"udp://[::1]:6000", L"::1", 6000},
        {L"[::1", L"::1", 5055},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << JString(c.address).UTF8Representation().cstr());
        JString host;
        // Starts at 1, a value no row expects, so a port left unwritten shows up as a failure.
        unsigned short port = 1;
        SocketConnect::splitAddress(JString(c.address), 5055, host, port);
        EXPECT_EQ(host, JString(c.host));
        EXPECT_EQ(port, c.port);
    }
}

TEST(SocketConnectUdp, ConnectsSendsAndDrainsEveryDatagramInOneService)
{
    UdpServer server;
    RecordingListener listener;
    RudpConnect* t = makeTransport(listener);
    // Before startConnection there is no socket, and sending must say so instead of queueing.
    EXPECT_EQ(t->sendPackage(reinterpret_cast<unsigned char const*>("x"), 1), TransportResult::NO_SOCKET);
    ASSERT_TRUE(t->startConnection(server.address(), JString()));
    // A true result only means that the attempt has begun; success is reported later through
    // onConnect during service().
    ASSERT_TRUE(serviceUntil(*t, [&] { return !listener.connects.empty(); }));
    EXPECT_EQ(listener.connects, std::vector<int>{0});
    EXPECT_EQ(t->getState(), TransportState::CONNECTED);
    EXPECT_FALSE(t->getUsingIPv6());

    Bytes hello = {1, 2, 3, 4, 5};
    EXPECT_EQ(t->sendPackage(hello.data(), 5), 0);
    // Besides checking the bytes, this tells the server where to send its replies.
    EXPECT_EQ(server.receive(), hello);
    // The send report is delivered by service(), not from within sendPackage.
    t->service();
    EXPECT_EQ(listener.sendReports, std::vector<int>{0});
    EXPECT_EQ(t->getBytesOut(), 5);

    // An empty datagram between the others is skipped, not read as a close.
    server.send({0xA});
    server.send({});
    server.send({0xB, 0xB});
    server.send(Bytes(1500, 0xC)); // cut at 1200 by the receive
    // Gives the four datagrams time to reach the socket, so that the single service() below has to
    // fetch them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t->service();
    ASSERT_EQ(listener.received.size(), 3u);
    EXPECT_EQ(listener.received[0], Bytes{0xA});
    EXPECT_EQ(listener.received[1], (Bytes{0xB, 0xB}));
    EXPECT_EQ(listener.received[2].size(), 1200u);
    EXPECT_TRUE(listener.receiveErrors.empty());
    // Counts the bytes delivered: the oversized datagram adds 1200 and the empty one nothing.
    EXPECT_EQ(t->getBytesIn(), 1 + 2 + 1200);

    EXPECT_EQ(t->stopConnection(true), 0);
    // A second stop finds nothing open and returns CLOSED instead of success.
    EXPECT_EQ(t->stopConnection(true), TransportResult::CLOSED);
    t->release();
}

TEST(SocketConnectUdp, DrainsSeveralReceiveBatchesInOrderAndAsksAgainAtTheNextService)
{
    UdpServer server;
    RecordingListener listener;
    RudpConnect* t = makeTransport(listener);
    ASSERT_TRUE(t->startConnection(server.address(), JString()));
    ASSERT_TRUE(serviceUntil(*t, [&] { return !listener.connects.empty(); }));
    unsigned char byte = 1;
    // One datagram has to go out first, because the server learns the transport's address from it.
    ASSERT_EQ(t->sendPackage(&byte, 1), 0);
    ASSERT_EQ(server.receive(), Bytes{1});

    // More datagrams than one receive call fetches, an empty one among them.
    int const count = 2 * RudpConnect::RECEIVE_BATCH + 5;
    for (int i = 0; i < count; ++i)
    {
        server.send({static_cast<unsigned char>(i), 0xEE});
        // The empty datagram follows the first RECEIVE_BATCH full ones, so it sits right at the
        // start of the second batch. It must not end the draining there.
        if (i == RudpConnect::RECEIVE_BATCH - 1)
            server.send({});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t->service();
    ASSERT_EQ(listener.received.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(listener.received[static_cast<std::size_t>(i)], (Bytes{static_cast<unsigned char>(i), 0xEE}));
    // Two bytes for each numbered datagram; the empty one does not count.
    EXPECT_EQ(t->getBytesIn(), 2 * count);

    // A drained socket is asked again by the next service().
    server.send({0x77});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t->service();
    ASSERT_EQ(listener.received.size(), static_cast<std::size_t>(count) + 1);
    EXPECT_EQ(listener.received.back(), Bytes{0x77});
    EXPECT_TRUE(listener.receiveErrors.empty());
    t->release();
}

TEST(SocketConnectUdp, FailuresReachTheListenerAsFailedConnects)
{
    // The reason is kept in getLastError, while the listener gets the same -1 in every row. An
    // address without a usable port splits to port 0 and is refused as invalid.
    struct Case
    {
        wchar_t const* address;
        int lastError;
    } cases[] = {
        {L"", TransportResult::INVALID_ADDRESS},
        {L"127.0.0.1:", TransportResult::INVALID_ADDRESS},
        {L"127.0.0.1:70000", TransportResult::INVALID_ADDRESS},
        {L"[]:5055", TransportResult::SOCKET_FAILED}, // empty host: resolution fails without asking DNS
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << JString(c.address).UTF8Representation().cstr());
        RecordingListener listener;
        RudpConnect* t = makeTransport(listener);
        bool started = t->startConnection(JString(c.address), JString());
        // Only the empty address is refused by the call itself. The other rows start and fail
        // later, so callers have to wait for the listener as well as check the result.
        EXPECT_EQ(started, JString(c.address).length() > 0);
        EXPECT_TRUE(serviceUntil(*t, [&] { return !listener.connects.empty(); }));
        // Exactly one report, even when startConnection already returned false.
        EXPECT_EQ(listener.connects, std::vector<int>{-1});
        EXPECT_EQ(t->getLastError(), c.lastError);
        EXPECT_EQ(t->getState(), TransportState::IDLE);
        t->release();
    }
}

TEST(SocketConnectUdp, RefusedPortIsAReceiveError)
{
    // Borrows a free port from the system and closes the socket again, which gives a port number
    // without a listener.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe); // nobody listens there now
    RecordingListener listener;
    RudpConnect* t = makeTransport(listener);
    ASSERT_TRUE(t->startConnection(JString((L"127.0.0.1:" + std::to_wstring(ntohs(a.sin_port))).c_str()), JString()));
    // UDP has no handshake, so connecting succeeds even though nobody listens on the port.
    ASSERT_TRUE(serviceUntil(*t, [&] { return !listener.connects.empty(); }));
    unsigned char byte = 1;
    // Only this datagram provokes the port-unreachable answer, which a later service() passes on
    // as a receive error.
    t->sendPackage(&byte, 1);
    EXPECT_TRUE(serviceUntil(*t, [&] { return !listener.receiveErrors.empty(); }));
    EXPECT_EQ(listener.receiveErrors[0], -1);
    EXPECT_EQ(t->getLastError(), TransportResult::NETWORK_UNREACHABLE);
    t->release();
}

TEST(SocketConnectThreads, RestartDuringResolutionUsesOnlyTheLatestAttempt)
{
    UdpServer server;
    RecordingListener listener;
    RudpConnect* t = makeTransport(listener);
    for (int i = 0; i < 50; ++i)
    {
        // Each round may leave a resolver running for an attempt that was already stopped. The
        // address differs from the server's, so a late result that was wrongly used would send the
        // data elsewhere.
        t->startConnection(JString(L"127.0.0.2:1"), JString());
        t->stopConnection(true);
    }
    ASSERT_TRUE(t->startConnection(server.address(), JString()));
    ASSERT_TRUE(serviceUntil(*t, [&] { return !listener.connects.empty(); }));
    // Exactly one success: none of the fifty abandoned attempts may report anything.
    EXPECT_EQ(listener.connects, std::vector<int>{0});
    unsigned char byte = 7;
    t->sendPackage(&byte, 1);
    EXPECT_EQ(server.receive(), Bytes{7});
    EXPECT_EQ(t->getPort(), server.port);
    // Released while resolvers may still run: they hold their own reference.
    t->startConnection(server.address(), JString());
    t->release();
    // Lets leftover resolver threads finish while the process is still running, so that a mistake
    // in their hold on the transport can show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(RudpSendBuffer, KeepsWholeDatagrams)
{
    RudpSendBuffer queue;
    EXPECT_EQ(queue.getSize(), 0u);
    // An empty queue has size 0 and no data pointer, so callers check before reading.
    EXPECT_EQ(queue.getCArray(), nullptr);
    queue.removeElements(3); // empty: nothing
    unsigned char a[3] = {1, 2, 3}, b[2] = {4, 5};
    queue.addElements(a, 3);
    queue.addElements(b, 2);
    // The size is that of the first datagram, not the total of 5 bytes queued; a sender must put
    // one datagram on the wire at a time.
    EXPECT_EQ(queue.getSize(), 3u);
    EXPECT_EQ(queue.getCArray()[2], 3);
    // The copy has its own data, so the removal below does not change its size of 3. The caller
    // owns it and deallocates it.
    SocketSendBuffer* copy = queue.copy();
    // The count does not split a datagram: asking for 1 byte drops all 3 bytes of the first one,
    // and the next becomes the front.
    queue.removeElements(1); // the whole first datagram
    EXPECT_EQ(queue.getSize(), 2u);
    EXPECT_EQ(queue.getCArray()[0], 4);
    EXPECT_EQ(copy->getSize(), 3u);
    Quarnel::Common::MemoryManagement::deallocate(copy);
    queue.clean();
    EXPECT_EQ(queue.getSize(), 0u);
}
