/*
 * Launches the child through spawnPiped and scans its piped output for the port line, keeping the
 * pid, the pipe and the last wait status in the object. A pid above 0 means a child that has not
 * been reaped yet. Both alive() and stop() may reap it, and whichever does so stores the status
 * and resets the pid, so no signal goes to a pid that has been given back to the system.
 */
#include "tests/testkit/RoomServiceProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "tests/testkit/SpawnPiped.h"

namespace Kestro::Testkit
{
    RoomServiceProcess::~RoomServiceProcess()
    {
        stop();
    }

    bool RoomServiceProcess::start(std::string const& executable, int lifetimeSeconds,
                                   std::vector<std::string> const& extra, int startTimeoutMs)
    {
        if (mPid > 0)
        {
            mError = "already started";
            return false;
        }
        std::vector<std::string> args{executable, "--lifetime", std::to_string(lifetimeSeconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        Spawned const child = spawnPiped(std::move(args), false);
        if (child.pid < 0)
        {
            mError = child.pipeFailed ? std::string("pipe: ") + std::strerror(child.error)
                                      : "spawn " + executable + ": " + std::strerror(child.error);
            return false;
        }
        mPid = child.pid;
        mStdout = child.output;

        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
        // Polling in 20 ms slices lets the deadline be checked even when the child stays silent.
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{mStdout, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
            {
                char buf[256];
                ssize_t const n = ::read(mStdout, buf, sizeof buf);
                if (n <= 0)
                    break; // the child closed its output: it ended
                text.append(buf, static_cast<std::size_t>(n));
                std::size_t const at = text.find("PORT ");
                // The number is parsed only once its newline has arrived, since a read may end in
                // the middle of it. With "ready\nPORT 5000\n", at is 6, the digits start at 11 and
                // nl is 15, so mOutput keeps 16 characters.
                std::size_t const nl = at == std::string::npos ? std::string::npos : text.find('\n', at);
                if (nl != std::string::npos)
                {
                    unsigned long const port = std::strtoul(text.c_str() + at + 5, nullptr, 10);
                    if (port == 0 || port > 65535)
                        break;
                    mPort = static_cast<unsigned short>(port);
                    mOutput = text.substr(0, nl + 1);
                    return true;
                }
                if (text.size() > 4096)
                    break;
            }
        }
        mError = "no port from " + executable + " (output: '" + text + "')";
        stop();
        return false;
    }

    // Asks without blocking. When the child has ended, this call reaps it, so the status is saved
    // here for stop() to return.
    bool RoomServiceProcess::alive()
    {
        if (mPid <= 0)
            return false;
        int status = 0;
        pid_t const r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid)
        {
            mStatus = status;
            mPid = -1;
            return false;
        }
        return true;
    }

    // Allows 200 waits of 10 ms, about two seconds, before SIGKILL. If alive() reaps the child
    // during the wait, mPid is -1 and the kill is skipped. The result is the raw waitpid status,
    // and a repeated call returns the same value.
    int RoomServiceProcess::stop()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGTERM);
            for (int i = 0; i < 200 && alive(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (mPid > 0)
            {
                ::kill(mPid, SIGKILL);
                int status = 0;
                ::waitpid(mPid, &status, 0);
                mStatus = status;
                mPid = -1;
            }
        }
        if (mStdout >= 0)
        {
            ::close(mStdout);
            mStdout = -1;
        }
        return mStatus;
    }
} // namespace Kestro::Testkit
