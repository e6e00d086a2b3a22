/*
 * Runs a Python server for the length of a test suite and gives the tests its ports and CA
 * certificate, both learned from what the child prints on its standard output. ServerSuite starts
 * one Server before the first test, registers its CA with WebSocketClient and undoes both after
 * the last. The trusted CA list is static state of the client, so it is cleared at both ends to
 * keep suites apart. The other helpers poll for a condition or provide local ports that fail in a
 * known way.
 */
#pragma once

// The scripted WebSocket server (ws_roomservice.py on Debian's python3-websockets) as a child
// process, and waiting helpers for the WebSocket tests.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "transport/WebSocket/WebSocketClient.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace KestroWsTest
{
    // Calls done at least once, even with a timeout of 0, and again after each 2 ms sleep before
    // looking at the clock. The condition may do work of its own, such as servicing a peer.
    inline bool waitUntil(std::function<bool()> const& done, int timeoutMs = 5000)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Every client worker has ended (so nothing runs on when a test ends).
    inline bool workersEnded(int timeoutMs = 5000)
    {
        // The count is static, so it covers workers left by any client in the process, not just
        // those of the current test.
        return waitUntil([] { return Quarnel::Tarvex::Internal::WebSocketClient::getRunningWorkerCount() == 0; },
                         timeoutMs);
    }

    class Server
    {
    public:
        ~Server() { stop(); }

        bool start(int lifetimeSeconds = 120)
        {
            int fds[2];
            // Close-on-exec keeps both pipe ends out of the child. The copy made on its standard
            // output does not inherit the flag and stays open.
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return false;
            std::string const python = KESTRO_PYTHON;
            std::string const script = std::string(KESTRO_SOURCE_DIR) + "/tests/transport/ws_roomservice.py";
            std::string const life = std::to_string(lifetimeSeconds);
            // Points into the strings above, which therefore have to live until posix_spawn has
            // returned.
            char const* argv[] = {python.c_str(), script.c_str(), "--lifetime", life.c_str(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            int const rc = ::posix_spawn(&mPid, python.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
            // The parent's write end is closed right after the spawn. While it stayed open, the
            // read below would never see end of file if the child died early.
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[1]);
            if (rc != 0)
            {
                ::close(fds[0]);
                // A failed spawn leaves the pid unspecified, and stop must not signal a process
                // that is not ours.
                mPid = -1;
                return false;
            }
            std::string text;
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Waits for the line end too, because a read may stop inside a number: "ws=90" could
            // be the start of 9090. Reading ends here, so the CAFILE line has to come before PORTS
            // or in the same read.
            auto complete = [&]
            {
                std::size_t const at = text.find("PORTS ");
                return at != std::string::npos && text.find('\n', at) != std::string::npos;
            };
            while (!complete() && std::chrono::steady_clock::now() < deadline)
            {
                // The short timeout returns control to the loop every 50 ms, so a silent child
                // cannot hold it past the deadline.
                pollfd p{fds[0], POLLIN, 0};
                if (::poll(&p, 1, 50) > 0)
                {
                    char buffer[512];
                    ssize_t const n = ::read(fds[0], buffer, sizeof buffer);
                    // End of file or an error. The ports then stay 0 unless their line had
                    // arrived, and start returns false.
                    if (n <= 0)
                        break;
                    text.append(buffer, static_cast<std::size_t>(n));
                }
            }
            ::close(fds[0]);
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line))
            {
                if (line.rfind("CAFILE ", 0) == 0)
                {
                    // Skips the 7 characters of "CAFILE "; the rest of the line is the path.
                    std::ifstream in(line.substr(7));
                    std::stringstream all;
                    all << in.rdbuf();
                    mCaPem = all.str();
                }
                else if (line.rfind("PORTS ", 0) == 0)
                    std::sscanf(line.c_str(), "PORTS ws=%hu wss=%hu wrong=%hu untrusted=%hu", &mWs, &mWss, &mWrong,
                                &mUntrusted);
            }
            // On false the child may still be running. Its pid is kept, so stop or the destructor
            // ends it.
            return mWs && mWss && mWrong && mUntrusted && !mCaPem.empty();
        }

        void stop()
        {
            // Makes a second call harmless. It also matters for kill, where a pid of 0 or -1
            // addresses a whole group of processes.
            if (mPid <= 0)
                return;
            ::kill(mPid, SIGTERM);
            int status = 0;
            // Allows 300 rounds of 10 ms, about 3 seconds, for an orderly exit before SIGKILL.
            // Both ways collect the child with waitpid, so no zombie remains.
            for (int i = 0; i < 300; ++i)
            {
                if (::waitpid(mPid, &status, WNOHANG) == mPid)
                {
                    mPid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            mPid = -1;
        }

        unsigned short ws() const { return mWs; }
        unsigned short wss() const { return mWss; }
        unsigned short wrongHost() const { return mWrong; }
        unsigned short untrusted() const { return mUntrusted; }
        std::string const& caPem() const { return mCaPem; }

    private:
        pid_t mPid = -1;
        unsigned short mWs = 0, mWss = 0, mWrong = 0, mUntrusted = 0;
        std::string mCaPem;
    };

    // A test suite that shares one scripted server, whose CA every WebSocket client trusts while
    // the suite runs.
    class ServerSuite : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            server = new Server();
            ASSERT_TRUE(server->start()) << "the python3-websockets server did not start";
            // Cleared first, so that the server's CA is the only one added when the tests begin.
            Quarnel::Tarvex::Internal::WebSocketClient::clearTrustedCaPems();
            ASSERT_TRUE(Quarnel::Tarvex::Internal::WebSocketClient::addTrustedCaPem(server->caPem().data(),
                                                                                    server->caPem().size()));
        }
        static void TearDownTestSuite()
        {
            Quarnel::Tarvex::Internal::WebSocketClient::clearTrustedCaPems();
            delete server;
            server = nullptr;
        }

        static inline Server* server = nullptr;
    };

    // A port on 127.0.0.1 that nothing listens on (bound, then closed).
    inline unsigned short closedPort()
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    // A listener on 127.0.0.1 that accepts and never answers.
    class SilentListener
    {
    public:
        // Calls listen but never accept. The system completes incoming TCP connections in the
        // backlog by itself, so a client gets connected and then waits for an answer that does not
        // come.
        SilentListener()
        {
            mFd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(mFd, 4);
            socklen_t length = sizeof a;
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &length);
            mPort = ntohs(a.sin_port);
        }
        ~SilentListener() { ::close(mFd); }
        unsigned short port() const { return mPort; }

    private:
        int mFd = -1;
        unsigned short mPort = 0;
    };
} // namespace KestroWsTest
