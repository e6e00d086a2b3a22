// STUN server list resolution and the punch socket, on loopback.

#include "common/JString.h"
#include "common/Logger.h"
#include "tests/testkit/punch_fixtures.h"
#include "transport/Internal/Punchthrough/SocketImplementation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace punchkit;
using PI::StunServers;
using State = PI::StunServers::DNSResolutionState;

namespace
{
    // Resolver double: answers for the names listed, records every lookup.
    struct FakeDns
    {
        // The resolver hook takes a plain function with no object behind it, so the double keeps
        // its state in function-local statics, shared by all tests in the file.
        static std::mutex& mutex()
        {
            static std::mutex m;
            return m;
        }
        static std::vector<std::string>& asked()
        {
            static std::vector<std::string> v;
            return v;
        }
        static std::map<std::string, std::string>& answers()
        {
            static std::map<std::string, std::string> m;
            return m;
        }
        // Called from the resolver thread while the test may be reading the log, hence the lock.
        // Each lookup is recorded before it is answered, so failed ones appear in the log too. A
        // name without an entry counts as a failed lookup.
        static bool resolve(char const* host, in_addr& out)
        {
            std::lock_guard<std::mutex> lock(mutex());
            asked().push_back(host);
            auto it = answers().find(host);
            if (it == answers().end())
                return false;
            return inet_pton(AF_INET, it->second.c_str(), &out) == 1;
        }
        FakeDns() { StunServers::setResolver(&FakeDns::resolve); }
        // The order matters: the wait lets a running resolution finish first, so no lookup is
        // using the double when the hook is removed and the unlocked clearing begins.
        ~FakeDns()
        {
            StunSettings::waitIdle();
            StunServers::setResolver(nullptr);
            asked().clear();
            answers().clear();
        }
        // Swapping empties the log, so the next comparison sees only the lookups made since.
        static std::vector<std::string> takeAsked()
        {
            std::lock_guard<std::mutex> lock(mutex());
            std::vector<std::string> v;
            v.swap(asked());
            return v;
        }
    };

    // Resolution runs on another thread. Waiting for it makes the state, the address and the log
    // final before the test looks at them.
    void runResolution()
    {
        StunServers::resolveDNS();
        StunSettings::waitIdle();
    }

    // Entry i of kPorts belongs to entry i of kHosts. Only h5 has port 3478, so the port in a
    // result shows that it was taken from the matching entry.
    char const* const kHosts[6] = {"h0", "h1", "h2", "h3", "h4", "h5"};
    unsigned short const kPorts[6] = {19302, 19302, 19302, 19302, 19302, 3478};
} // namespace

TEST(StunServers, RotatesThroughTheHostListAcrossRuns)
{
    FakeDns dns;
    const sockaddr_in fallback = endpoint("127.0.0.1", 9);
    StunSettings settings(kHosts, kPorts, 6, fallback);
    // Until a run has succeeded, the fallback is what callers get.
    EXPECT_TRUE(same(StunServers::getAddress(), fallback));
    EXPECT_EQ(StunServers::getDNSResolutionState(), State::NEVER);

    // h0 fails, h1 answers: its address with port 19302; the next run starts at h2.
    FakeDns::answers()["h1"] = "127.0.0.11";
    runResolution();
    EXPECT_EQ(StunServers::getDNSResolutionState(), State::RESOLVED);
    EXPECT_EQ(str(StunServers::getAddress()), "127.0.0.11:19302");
    // The run stops at the first host that answers, so h2 to h5 are not asked.
    EXPECT_EQ(FakeDns::takeAsked(), (std::vector<std::string>{"h0", "h1"}));

    // Only h5 answers: port 3478, and the run after that starts again at h0.
    FakeDns::answers().clear();
    FakeDns::answers()["h5"] = "127.0.0.15";
    runResolution();
    EXPECT_EQ(str(StunServers::getAddress()), "127.0.0.15:3478");
    // The start index carried over from the previous run, 2. Success at index 5 makes the next
    // start (5 + 1) % 6 = 0.
    EXPECT_EQ(FakeDns::takeAsked(), (std::vector<std::string>{"h2", "h3", "h4", "h5"}));

    FakeDns::answers()["h0"] = "127.0.0.10";
    runResolution();
    EXPECT_EQ(str(StunServers::getAddress()), "127.0.0.10:19302");
    // h5 would still answer, but h0 comes first in this run and ends it.
    EXPECT_EQ(FakeDns::takeAsked(), (std::vector<std::string>{"h0"}));

    // A run starting at h1 that finds nothing tries every host once and ends in state 3,
    // keeping the last address found.
    FakeDns::answers().clear();
    runResolution();
    EXPECT_EQ(StunServers::getDNSResolutionState(), State::FAILED);
    // Starting at index 1, six steps modulo 6 visit 1, 2, 3, 4, 5, 0, so the run ends before
    // asking a host twice.
    EXPECT_EQ(FakeDns::takeAsked(), (std::vector<std::string>{"h1", "h2", "h3", "h4", "h5", "h0"}));
    EXPECT_EQ(str(StunServers::getAddress()), "127.0.0.10:19302");
}

TEST(StunServers, RunStartingAtFourWrapsAround)
{
    FakeDns dns;
    StunSettings settings(kHosts, kPorts, 6, endpoint("127.0.0.1", 9));
    FakeDns::answers()["h3"] = "127.0.0.13";
    runResolution(); // h0..h3, next starts at h4
    FakeDns::takeAsked();
    FakeDns::answers().clear();
    FakeDns::answers()["h2"] = "127.0.0.12";
    runResolution();
    // From index 4 the wrap comes in the middle of the run: 4, 5, 0, 1, 2. The success at h2 is
    // the fifth lookup.
    EXPECT_EQ(FakeDns::takeAsked(), (std::vector<std::string>{"h4", "h5", "h0", "h1", "h2"}));
    EXPECT_EQ(str(StunServers::getAddress()), "127.0.0.12:19302");
}

TEST(StunServers, WithoutAnyAnswerTheFallbackStays)
{
    FakeDns dns;
    const sockaddr_in fallback = endpoint("127.0.0.1", 19302);
    StunSettings settings(kHosts, kPorts, 6, fallback);
    runResolution();
    EXPECT_EQ(StunServers::getDNSResolutionState(), State::FAILED);
    // No earlier run found an address here, so the failed one leaves the configured fallback in
    // place.
    EXPECT_TRUE(same(StunServers::getAddress(), fallback));
}

TEST(StunServers, SettingsAreCheckedAndNumericHostsResolveLocally)
{
    const sockaddr_in fallback = endpoint("127.0.0.1", 1);
    // One entry with a null host name, which has to be refused even though the count is valid.
    char const* tooLong[1] = {nullptr};
    unsigned short port = 1;
    EXPECT_FALSE(StunServers::setServers(tooLong, &port, 1, fallback));
    EXPECT_FALSE(StunServers::setServers(kHosts, kPorts, 0, fallback));
    // The arrays hold six entries, so seven must be refused on the count alone, before a seventh
    // entry is read.
    EXPECT_FALSE(StunServers::setServers(kHosts, kPorts, 7, fallback));

    // the system resolver on a numeric loopback name asks nobody
    StunSettings settings(endpoint("127.0.0.1", 3478));
    runResolution();
    EXPECT_EQ(StunServers::getDNSResolutionState(), State::RESOLVED);
    EXPECT_EQ(str(StunServers::getAddress()), "127.0.0.1:3478");
}

// Under ThreadSanitizer: the resolver thread publishes while the servicing thread reads.
TEST(StunServersThreads, ReadersSeeOnlyWholeAddressesWhileResolving)
{
    FakeDns dns;
    const sockaddr_in fallback = endpoint("127.0.0.1", 9);
    StunSettings settings(kHosts, kPorts, 6, fallback);
    // Filled before the first run starts, so no lock is needed. Since the start index rotates,
    // runs end by turns at h1 and h4, and the published address keeps changing under the reader.
    FakeDns::answers()["h1"] = "127.0.0.11";
    FakeDns::answers()["h4"] = "127.0.0.14";
    int runs = 0;
    for (int i = 0; i < 20000 && runs < 40; ++i)
    {
        const int state = StunServers::getDNSResolutionState();
        // A new run is started only when none is in progress. The loop ends after 40 runs, or
        // after 20000 reads if the runs are slow.
        if (state != State::RUNNING)
        {
            StunServers::resolveDNS();
            ++runs;
        }
        const std::string seen = str(StunServers::getAddress());
        // Only the fallback and the two answers are whole values. A mixture, such as the address
        // from h1 with the fallback's port 9, would match none of them.
        EXPECT_TRUE(seen == "127.0.0.1:9" || seen == "127.0.0.11:19302" || seen == "127.0.0.14:19302") << seen;
    }
    StunSettings::waitIdle();
    // Each run can reach all six hosts and two of them answer, so the last one must end resolved.
    EXPECT_EQ(StunServers::getDNSResolutionState(), State::RESOLVED);
}

TEST(PunchSocket, CreateBindsToTheInterfaceTowardsTheStunServer)
{
    // Nothing has to listen on this port: connecting a UDP socket sends no datagram, it only makes
    // the system choose a route and with it the local address.
    StunSettings settings(endpoint("127.0.0.1", 3478));
    LineRecorder lines;
    Quarnel::Common::Logger logger(4);
    logger.setListener(lines);
    PI::SocketImplementation socket(logger);
    EXPECT_FALSE(socket.getIsValid());
    EXPECT_EQ(socket.getLocalAddr(), nullptr);
    ASSERT_TRUE(socket.create());
    EXPECT_TRUE(socket.getIsValid());
    ASSERT_NE(socket.getLocalAddr(), nullptr);
    // rfind with position 0 is a test for the prefix. The port is left open because the system
    // picks it; the next check only asks that it is not zero.
    EXPECT_EQ(str(*socket.getLocalAddr()).rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(socket.getLocalAddr()->sin_port, 0);
    EXPECT_TRUE(lines.contains(L"Bound"));

    // idle: empty and silent
    lines.lines.clear();
    sockaddr_in from{};
    // With nothing waiting, recv returns an empty vector at once and logs nothing, so it can be
    // polled without flooding the log.
    EXPECT_EQ(socket.recv(from).getSize(), 0u);
    EXPECT_TRUE(lines.lines.empty());

    // round trip with a peer; a datagram above the MTU arrives cut to it
    Udp peer;
    Bytes hello = {1, 2, 3};
    ASSERT_TRUE(socket.send(peer.addr(), toJVector(hello)));
    Bytes got;
    ASSERT_TRUE(peer.recv(got, from));
    EXPECT_EQ(got, hello);
    // The peer sees the datagram coming from the address getLocalAddr() reports, so that endpoint
    // is the one to answer to.
    EXPECT_TRUE(same(from, *socket.getLocalAddr()));
    // An empty payload is refused and reported as not sent.
    EXPECT_FALSE(socket.send(peer.addr(), JVector<unsigned char>()));

    peer.send(Bytes(1500, 0xAB), *socket.getLocalAddr());
    JVector<unsigned char> big = socket.recv(from);
    // Of the 1500 bytes sent, 1200 arrive. The call still succeeds and names the sender, so a
    // caller cannot tell from the result alone that a datagram was cut.
    EXPECT_EQ(big.getSize(), 1200u);
    EXPECT_TRUE(same(from, peer.addr()));
    // The text form gives the address without the port.
    EXPECT_EQ(std::wstring(PI::SocketImplementation::addrToStr(peer.addr()).cstr()), L"127.0.0.1");
}

TEST(PunchSocket, CreateFailsAtConnectWithoutARoute)
{
    // a UDP socket may not connect to the broadcast address without SO_BROADCAST
    StunSettings settings(endpoint("255.255.255.255", 3478));
    LineRecorder lines;
    Quarnel::Common::Logger logger(1);
    logger.setListener(lines);
    PI::SocketImplementation socket(logger);
    EXPECT_FALSE(socket.create());
    // After a failed create() there is no local address to hand out, the same as before the call.
    EXPECT_EQ(socket.getLocalAddr(), nullptr);
    // The logged text names the step that failed, which separates this case from a failure to open
    // or bind the socket.
    EXPECT_TRUE(lines.contains(L"while attempting to connect for getting the local IP"));
}
