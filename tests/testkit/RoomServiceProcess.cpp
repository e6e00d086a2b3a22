#include "tests/testkit/RoomServiceProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        {
            mError = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        std::vector<std::string> args{executable, "--lifetime", std::to_string(lifetimeSeconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        pid_t pid = -1;
        int const rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (rc != 0)
        {
            ::close(pipeFds[0]);
            mError = "spawn " + executable + ": " + std::strerror(rc);
            return false;
        }
        mPid = pid;
        mStdout = pipeFds[0];

        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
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
                std::size_t const nl = at == std::string::npos ? std::string::npos : text.find('\n', at);
                if (nl != std::string::npos)
                {
                    unsigned long const port = std::strtoul(text.c_str() + at + 5, nullptr, 10);
                    if (port == 0 || port > 65535)
                        break;
                    mPort = static_cast<unsigned short>(port);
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
