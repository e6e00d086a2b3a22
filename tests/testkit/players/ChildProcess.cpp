/*
 * Runs a program and hands its standard output to the caller line by line. start() makes the
 * pipes, spawns the child and begins a reader thread, which cuts the bytes into lines and queues
 * them; nextLine() takes them from the other end. The two threads share the queue and the closed
 * flag under one mutex, while the process id, the input descriptor and the exit status are left to
 * the calling thread. stop() ends the child first and joins the reader after that, because the
 * reader leaves its loop when the output pipe closes.
 */
#include "tests/testkit/players/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Kestro::Testkit
{
    namespace
    {
        // Lines longer than this are cut, so a child cannot make the reader hold without bound.
        constexpr std::size_t MAX_LINE = 1 << 20;
        // Unread lines beyond this drop the oldest.
        constexpr std::size_t MAX_QUEUED = 1 << 16;
    } // namespace

    ChildProcess::~ChildProcess()
    {
        stop(2000);
    }

    bool ChildProcess::start(std::vector<std::string> const& args, bool withInput)
    {
        if (mPid > 0 || args.empty())
        {
            mError = mPid > 0 ? "already started" : "no program";
            return false;
        }
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        // Close-on-exec keeps these descriptors out of children spawned elsewhere: one that
        // inherited out[1] would hold the pipe open and delay the end of file here. The copies
        // dup2 makes do not carry the flag, so the child keeps its standard streams.
        if (::pipe2(out, O_CLOEXEC) != 0 || (withInput && ::pipe2(in, O_CLOEXEC) != 0))
        {
            mError = std::string("pipe: ") + std::strerror(errno);
            for (int fd : {out[0], out[1], in[0], in[1]})
                if (fd >= 0)
                    ::close(fd);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (withInput)
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (auto const& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself instead of setting errno, and it takes
        // args[0] as a path without searching PATH.
        int const rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        // The parent must now drop its copies of the child's ends: while out[1] stayed open here,
        // read() would not report end of file and the join in stop() would hang.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (withInput)
            ::close(in[0]);
        if (rc != 0)
        {
            mError = "spawn " + args[0] + ": " + std::strerror(rc);
            ::close(out[0]);
            if (withInput)
                ::close(in[1]);
            return false;
        }
        mPid = pid;
        mInput = withInput ? in[1] : -1;
        // A child that went away must not kill the test with SIGPIPE on the next write.
        std::signal(SIGPIPE, SIG_IGN);
        mReader = std::thread([this, fd = out[0]] { readLoop(fd); });
        return true;
    }

    void ChildProcess::readLoop(int fd)
    {
        // Carries an unfinished line across reads: "ab", a newline and "cd", then "e" and a
        // newline, give the lines ab and cde.
        std::string partial;
        char buffer[4096];
        for (;;)
        {
            ssize_t const n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            partial.append(buffer, static_cast<std::size_t>(n));
            // Taken after the blocking read, so a quiet child does not lock out nextLine().
            std::lock_guard<std::mutex> lock(mMutex);
            for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;)
            {
                mLines.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                if (mLines.size() > MAX_QUEUED)
                    mLines.pop_front();
            }
            if (partial.size() > MAX_LINE)
            {
                mLines.push_back(partial.substr(0, MAX_LINE));
                partial.clear();
            }
            mArrived.notify_all();
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mMutex);
        if (!partial.empty())
            mLines.push_back(partial);
        // Set under the same lock as the last push, so a waiter that sees the flag also sees an
        // output tail that had no newline.
        mClosed = true;
        mArrived.notify_all();
    }

    bool ChildProcess::writeLine(std::string const& line)
    {
        if (mInput < 0)
            return false;
        std::string const text = line + "\n";
        std::size_t done = 0;
        while (done < text.size())
        {
            ssize_t const n = ::write(mInput, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool ChildProcess::nextLine(std::string& line, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mLines.empty() || mClosed; });
        if (mLines.empty())
            return false;
        line = std::move(mLines.front());
        mLines.pop_front();
        return true;
    }

    bool ChildProcess::closed() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mClosed && mLines.empty();
    }

    int ChildProcess::stop(int graceMs)
    {
        if (mInput >= 0)
        {
            ::close(mInput);
            mInput = -1;
        }
        if (mPid > 0)
        {
            // Polls without blocking, at 5 ms intervals and at least once even for a wait of 0.
            // ECHILD means there is no such child left to wait for, so it counts as gone with
            // status -1.
            auto reaped = [this](int waitMs)
            {
                auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
                for (;;)
                {
                    int status = 0;
                    pid_t const r = ::waitpid(mPid, &status, WNOHANG);
                    if (r == mPid || (r < 0 && errno == ECHILD))
                    {
                        mStatus = r == mPid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                        return true;
                    }
                    if (std::chrono::steady_clock::now() >= end)
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            };
            if (!reaped(graceMs))
            {
                ::kill(mPid, SIGTERM);
                if (!reaped(2000))
                {
                    ::kill(mPid, SIGKILL);
                    reaped(5000);
                }
                // Overrides what reaped() stored: a child that had to be signalled reports -1 even
                // if it then exited with a code.
                mStatus = -1;
            }
            mPid = -1;
        }
        if (mReader.joinable())
            mReader.join();
        return mStatus;
    }
} // namespace Kestro::Testkit
