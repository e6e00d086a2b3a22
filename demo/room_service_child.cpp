/*
 * Starts the room service as a child process, learns its port from its standard output and ends it
 * again. start() spawns the child with its output on a pipe and its error stream in a temporary
 * file, then reads the pipe until the port line is complete. The log functions read that file,
 * also after stop(), which leaves it open. reap() collects the child and clears mPid, the value
 * that start() and stop() test to see whether a child is held.
 */
#include "demo/room_service_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Kestro::Demo
{
    RoomServiceChild::~RoomServiceChild()
    {
        stop();
        if (mLog >= 0)
            ::close(mLog);
    }

    bool RoomServiceChild::start(std::string const& executable, int lifetimeSeconds, int timeoutMs)
    {
        if (mPid > 0)
        {
            mError = "already started";
            return false;
        }
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its
        // standard output does not carry the flag and survives.
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            mError = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        // A file rather than a pipe: the service never blocks on a log nobody reads yet.
        char const* tmp = std::getenv("TMPDIR");
        std::string logPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-demo-service-XXXXXX";
        if (mLog >= 0)
            ::close(mLog);
        // mkostemp replaces the X's in logPath, and unlinking right away leaves a nameless file
        // that vanishes with its last descriptor. If it fails, mLog is -1 and the child keeps the
        // inherited error stream.
        mLog = ::mkostemp(logPath.data(), O_CLOEXEC);
        if (mLog >= 0)
            ::unlink(logPath.c_str());

        std::string lifetime = std::to_string(lifetimeSeconds);
        std::string portArg = "0";
        std::vector<char*> argv{const_cast<char*>(executable.c_str()),
                                const_cast<char*>("--port"),
                                portArg.data(),
                                const_cast<char*>("--lifetime"),
                                lifetime.data(),
                                const_cast<char*>("--verbose"),
                                nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (mLog >= 0)
            posix_spawn_file_actions_adddup2(&actions, mLog, STDERR_FILENO);
        pid_t pid = -1;
        int const rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
        // The parent's write end is closed along with the actions: while it stayed open, read()
        // could not report end of file when the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
        if (rc != 0)
        {
            ::close(fds[0]);
            mError = "cannot start " + executable + ": " + std::strerror(rc);
            return false;
        }
        mPid = pid;
        mOutput = fds[0];

        std::string text;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{mOutput, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[256];
            ssize_t const n = ::read(mOutput, buf, sizeof buf);
            if (n <= 0)
            {
                mError = "the room service ended before it reported its port";
                stop();
                return false;
            }
            text.append(buf, static_cast<std::size_t>(n));
            // A read may end in the middle of a line, so text is searched again as it grows and
            // nothing is parsed until the newline is there.
            std::size_t const at = text.find("PORT ");
            std::size_t const nl = at == std::string::npos ? std::string::npos : text.find('\n', at);
            if (nl != std::string::npos)
            {
                char* end = nullptr;
                unsigned long const port = std::strtoul(text.c_str() + at + 5, &end, 10);
                // The number has to run right up to the newline: PORT 50123 is taken, while PORT
                // 12x, PORT 0 and PORT 70000 end in the error below.
                if (port == 0 || port > 65535 || end != text.c_str() + nl)
                    break;
                mPort = static_cast<unsigned short>(port);
                return true;
            }
            if (text.size() > 4096)
                break;
        }
        mError = "no port from the room service (it printed '" + text + "')";
        stop();
        return false;
    }

    // Without wait, waitpid returns 0 while the child still runs, which yields false. An end by
    // signal is recorded as exit code -1.
    bool RoomServiceChild::reap(bool wait)
    {
        int status = 0;
        pid_t const r = ::waitpid(mPid, &status, wait ? 0 : WNOHANG);
        if (r == -1 && errno == ECHILD)
        {
            mPid = -1; // already collected: never signal that id again
            return true;
        }
        if (r != mPid)
            return false;
        mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        mPid = -1;
        return true;
    }

    int RoomServiceChild::stop()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGTERM);
            // Up to 200 rounds of 10 ms give the child about two seconds to end on its own. A reap
            // that succeeds sets mPid to -1, so the SIGKILL branch is skipped.
            for (int i = 0; i < 200 && !reap(false); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (mPid > 0)
            {
                ::kill(mPid, SIGKILL);
                reap(true);
            }
        }
        if (mOutput >= 0)
        {
            ::close(mOutput);
            mOutput = -1;
        }
        return mExitCode;
    }

    // The log is searched before the clock is checked, so a timeout of 0 still gets one look.
    bool RoomServiceChild::waitForLog(std::string const& part, int timeoutMs) const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            for (std::string const& line : logLines())
                if (line.find(part) != std::string::npos)
                    return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<std::string> RoomServiceChild::logLines() const
    {
        std::vector<std::string> lines;
        if (mLog < 0)
            return lines;
        std::string text;
        char buf[4096];
        off_t at = 0;
        ssize_t n = 0;
        // The child writes through a duplicate of this descriptor and shares its file offset.
        // pread leaves that offset alone, where read() would move the place of the next write.
        // Reading ends at about 1 MiB.
        while ((n = ::pread(mLog, buf, sizeof buf, at)) > 0 && text.size() < (1u << 20))
        {
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::size_t start = 0;
        // A last line without its newline is left out, as it may still be growing.
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }

    std::string findRoomServiceExecutable(char const* argv0)
    {
        std::string self;
        char buf[4096];
        ssize_t const n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            self.assign(buf, static_cast<std::size_t>(n));
        else if (argv0)
            self = argv0;
        std::size_t const slash = self.rfind('/');
        std::string const dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
        // A program at /b/demo/run looks for /b/demo/../roomservice/kestro-roomservice.
        std::string const candidate = dir + "/../roomservice/kestro-roomservice";
        return ::access(candidate.c_str(), X_OK) == 0 ? candidate : std::string();
    }
} // namespace Kestro::Demo
