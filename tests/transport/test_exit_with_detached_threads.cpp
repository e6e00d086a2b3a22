// Detached helper threads (address resolution, region pings, STUN lookups, the thread helper
// itself) may still run while the process exits. Each case runs in a forked child that starts the
// thread and returns at once; the thread is held until exit has run every static destructor, then
// does its work to the end. The child must end cleanly: status 0, no sanitizer report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/Helpers/Thread.h"
#include "common/JString.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/ConnectionProtocol.h"
#include "transport/Internal/Punchthrough/StunServers.h"
#include "transport/Internal/SocketConnect.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

using namespace Quarnel;
using Quarnel::Common::JString;
using Quarnel::Tarvex::Internal::SocketConnect;

namespace
{
    // Set in the child only; the handler below does nothing in the test process itself.
    std::atomic<bool> inChild{false};
    // Set once exit has destroyed every static object with a destructor.
    std::atomic<bool> staticsGone{false};
    // Set by the helper thread when its own work is done (the cases without a transport).
    std::atomic<bool> threadDone{false};
    std::atomic<bool> waitForTransports{false};

    void waitUntil(std::atomic<bool> const& flag, std::chrono::seconds limit)
    {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (!flag.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Registered before any static initialiser of the executable runs, so exit calls it after
    // every static destructor: it lets the held thread go and waits (bounded) until it is done.
    void lastAtExit()
    {
        if (!inChild.load())
            return;
        staticsGone.store(true);
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        if (waitForTransports.load())
            while (SocketConnect::getInstanceCount() != 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            waitUntil(threadDone, std::chrono::seconds(20));
        // What the thread does after its last transport is gone (freeing its request, the peer
        // and the thread's own record) is short.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool const done = waitForTransports.load() ? SocketConnect::getInstanceCount() == 0 : threadDone.load();
        std::fputs(done ? "THREADS DONE\n" : "THREADS STILL RUNNING\n", stderr);
    }

    [[gnu::constructor(101)]] void registerLastAtExit()
    {
        std::atexit(&lastAtExit);
    }

    // Holds the lookup until the statics are gone, then answers for the numeric loopback only.
    int heldResolver(char const* host, char const* service, addrinfo const*, addrinfo** result)
    {
        waitUntil(staticsGone, std::chrono::seconds(20));
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_family = AF_INET;
        return getaddrinfo(std::strcmp(host, "127.0.0.1") == 0 ? host : "invalid", service, &hints, result);
    }

    bool heldStunResolver(char const*, in_addr& address)
    {
        waitUntil(staticsGone, std::chrono::seconds(20));
        address.s_addr = htonl(INADDR_LOOPBACK);
        threadDone.store(true);
        return true;
    }

    // A bound UDP socket that never answers; its port.
    unsigned short silentPort()
    {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return 0;
        socklen_t length = sizeof(a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }

    JString loopback(unsigned short port)
    {
        return JString((L"127.0.0.1:" + std::to_wstring(port)).c_str());
    }

    struct Listener : Tarvex::TarvexListener
    {
        void debugReturn(int, JString const&) override {}
        void onOperationResponse(Tarvex::OperationResponse const&) override {}
        void onStatusChanged(int) override {}
        void onEvent(Tarvex::EventData const&) override {}
    };

    // A client destroyed right after its connect: the resolution holds the last reference.
    void resolveThenDestroy()
    {
        waitForTransports.store(true);
        SocketConnect::setResolverForTests(&heldResolver);
        Listener listener;
        Tarvex::TarvexPeer peer(listener, Tarvex::ConnectionProtocol::UDP, 1);
        if (!peer.connect(loopback(silentPort()), JString(L"exit-test")))
            std::_Exit(3);
    }

    // A region ping against a silent server, its peer destroyed at once.
    void pingThenDestroy()
    {
        waitForTransports.store(true);
        SocketConnect::setResolverForTests(&heldResolver);
        Listener listener;
        Tarvex::TarvexPeer peer(listener, Tarvex::ConnectionProtocol::UDP, 1);
        peer.pingServer(loopback(silentPort()), 1, Tarvex::ConnectionProtocol::UDP);
        // The ping thread makes its own transport, whose lookup is held: from then on the count
        // stays up until the thread is through.
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (SocketConnect::getInstanceCount() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stunLookup()
    {
        namespace P = Tarvex::Internal::Punchthrough;
        char const* hosts[] = {"stun.test"};
        unsigned short ports[] = {3478};
        sockaddr_in fallback{};
        fallback.sin_family = AF_INET;
        if (!P::StunServers::setServers(hosts, ports, 1, fallback))
            std::_Exit(3);
        P::StunServers::setResolver(&heldStunResolver);
        P::StunServers::resolveDNS();
    }

    // Allocates and frees through the library, a pooled size and one above the pooling threshold.
    void allocatingThread(void*)
    {
        waitUntil(staticsGone, std::chrono::seconds(20));
        using namespace Common::MemoryManagement;
        for (std::size_t size : {std::size_t{24}, std::size_t{100000}})
            QL_FREE(QL_MALLOC(size));
        threadDone.store(true);
    }

    void plainThread()
    {
        if (!Common::Helpers::Thread::create(&allocatingThread, nullptr))
            std::_Exit(3);
    }

    struct ChildResult
    {
        bool exited = false;
        int status = -1;
        std::string output;
    };

    ChildResult runChild(void (*scenario)())
    {
        ChildResult r;
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0)
            return r;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = ::fork();
        if (pid < 0)
            return r;
        if (pid == 0)
        {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::dup2(pipeEnds[1], STDERR_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            inChild.store(true);
            scenario();
            std::exit(0); // as a return from main: atexit handlers and static destructors
        }
        ::close(pipeEnds[1]);
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        for (;;)
        {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
            {
                ::kill(pid, SIGKILL);
                r.output += "\n(child killed after 60 s)";
                break;
            }
            pollfd p{pipeEnds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            ssize_t n = ::read(pipeEnds[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            r.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeEnds[0]);
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        {
            r.exited = true;
            r.status = WEXITSTATUS(status);
        }
        return r;
    }
} // namespace

TEST(ExitWithDetachedThreads, ThreadsThatOutliveMainFinishCleanly)
{
    struct Case
    {
        char const* name;
        void (*scenario)();
    } const cases[] = {{"address resolution of a destroyed client", &resolveThenDestroy},
                       {"region ping of a destroyed peer", &pingThenDestroy},
                       {"STUN server lookup", &stunLookup},
                       {"thread helper allocating and freeing", &plainThread}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        ChildResult r = runChild(c.scenario);
        EXPECT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("THREADS DONE"), std::string::npos) << r.output;
        for (char const* report : {"runtime error", "Sanitizer", "pure virtual"})
            EXPECT_EQ(r.output.find(report), std::string::npos) << r.output;
    }
}
