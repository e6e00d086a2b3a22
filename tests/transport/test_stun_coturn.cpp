// A puncher learns its external endpoint from a third-party STUN server (coturn in STUN-only
// mode), started on 127.0.0.1 for this test and stopped after it.

#include "common/Logger.h"
#include "tests/testkit/punch_fixtures.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

// Runs a real STUN server as a child process and checks that a puncher learns its external
// endpoint from it. The test picks a port, starts the server on it, polls until it answers a
// hand-made Binding request, and only then points the puncher's STUN settings at it. The puncher
// advances only while the test calls service(). The server object owns the child and its temporary
// directory, so leaving the test, even through a failed assertion, stops the one and removes the
// other.
extern char** environ;

using namespace punchkit;

namespace
{
    char const* const kTurnserver = "/usr/bin/turnserver";

    // Reads back the port a temporary socket was bound to. The socket is local to this function,
    // so the caller receives only the number.
    uint16_t freeUdpPort()
    {
        Udp probe("127.0.0.1");
        return ntohs(probe.addr().sin_port);
    }

    class Coturn
    {
    public:
        explicit Coturn(uint16_t port) : mPort(port)
        {
            char dirTemplate[] = "/tmp/kestro-coturn-XXXXXX";
            // mkdtemp overwrites the X characters in place, which is why the template is a
            // writable array. If it fails, mDir stays empty and the destructor removes nothing.
            if (mkdtemp(dirTemplate))
                mDir = dirTemplate;
            const std::string portText = std::to_string(port);
            const std::string db = mDir + "/turndb";
            const std::string pid = mDir + "/turnserver.pid";
            const std::string log = mDir + "/turn.log";
            std::vector<std::string> args = {kTurnserver,  "-n",         "--stun-only",  "--listening-ip",
                                             "127.0.0.1",  "--relay-ip", "127.0.0.1",    "--listening-port",
                                             portText,     "--no-tls",   "--no-dtls",    "--no-cli",
                                             "--db",       db,           "--pidfile",    pid,
                                             "--log-file", log,          "--simple-log", "--no-stdout-log"};
            // These pointers refer into the strings of args, so args must stay unchanged until the
            // spawn. The closing null marks the end of the list.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            if (posix_spawn(&mPid, kTurnserver, nullptr, nullptr, argv.data(), environ) != 0)
                mPid = -1;
        }
        // Asks the server to stop and polls for up to 200 x 10 ms = 2 s before killing it. The
        // directory is removed last, when the child no longer writes there.
        ~Coturn()
        {
            if (mPid > 0)
            {
                kill(mPid, SIGTERM);
                for (int i = 0; i < 200; ++i)
                {
                    // waitpid also reaps the child. Setting mPid to -1 then keeps the SIGKILL
                    // below from going to a process ID that is no longer ours.
                    if (waitpid(mPid, nullptr, WNOHANG) == mPid)
                    {
                        mPid = -1;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (mPid > 0)
                {
                    kill(mPid, SIGKILL);
                    waitpid(mPid, nullptr, 0);
                }
            }
            if (!mDir.empty())
            {
                std::error_code ignored;
                std::filesystem::remove_all(mDir, ignored);
            }
        }
        // Tells only that the spawn succeeded. Whether the server listens is for waitReady() to
        // find out.
        bool started() const { return mPid > 0; }

        // Binding requests by hand until the server answers, at most ~5 s.
        bool waitReady()
        {
            Udp client("127.0.0.1");
            const sockaddr_in server = endpoint("127.0.0.1", mPort);
            // Binding request with an empty body: type 0x0001, length 0, the magic cookie and 1 to
            // 12 as transaction ID.
            const Bytes request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                   3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
            for (int i = 0; i < 50; ++i)
            {
                // Sent anew in each round, because a datagram that arrives before the server has
                // bound its port is lost.
                client.send(request, server);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                Bytes reply;
                sockaddr_in from{};
                // 0x0101 is the Binding success response, and 20 bytes is the smallest STUN
                // message.
                if (client.recv(reply, from) && reply.size() >= 20 && reply[0] == 0x01 && reply[1] == 0x01)
                    return true;
            }
            return false;
        }

    private:
        uint16_t mPort;
        pid_t mPid = -1;
        std::string mDir;
    };
} // namespace

TEST(StunCoturn, PuncherLearnsItsEndpointFromARealServer)
{
    if (access(kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed";
    const uint16_t port = freeUdpPort();
    Coturn server(port);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitReady()) << "coturn did not answer on 127.0.0.1:" << port;

    // The pacing is reached through a static call, so it could carry over from tests run earlier
    // in this process.
    PT::Puncher::resetExternalEndpointPacing();
    StunSettings settings(endpoint("127.0.0.1", port));
    RelayHub hub;
    RelayHub::End end(hub, 1);
    Quarnel::Common::Logger logger(1);
    PT::Puncher puncher(&end, logger);
    Recorder events;
    ASSERT_TRUE(puncher.init(&events));

    // real clock: the first request goes out as soon as the server address is resolved
    for (int i = 0; i < 800 && !puncher.getExternalEndpointAcquired(); ++i)
    {
        // Gives the puncher up to 800 x 10 ms = 8 s and leaves as soon as the endpoint is known.
        puncher.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(puncher.getExternalEndpointAcquired());
    ASSERT_NE(puncher.getExternalEndpoint(), nullptr);
    // No address translation takes place on loopback, so the server must see the very endpoint the
    // puncher is bound to.
    EXPECT_TRUE(same(*puncher.getExternalEndpoint(), *puncher.getLocalEndpoint()))
        << str(*puncher.getExternalEndpoint()) << " vs " << str(*puncher.getLocalEndpoint());
    StunSettings::waitIdle();
}
