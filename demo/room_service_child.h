#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Kestro::Demo
{
    // kestro-roomservice as a child process on 127.0.0.1 with an ephemeral port. The child stops by
    // itself after its lifetime; stop() (also run by the destructor) ends it early, by its process id.
    class RoomServiceChild
    {
    public:
        RoomServiceChild() = default;
        ~RoomServiceChild();
        RoomServiceChild(RoomServiceChild const&) = delete;
        RoomServiceChild& operator=(RoomServiceChild const&) = delete;

        // Starts the executable and waits up to timeoutMs for its "PORT <n>" line. False, with
        // error(), when it cannot be started or reports no port in time. The service's own log
        // goes to an unnamed temporary file, for logLines().
        bool start(std::string const& executable, int lifetimeSeconds, int timeoutMs);
        // SIGTERM, SIGKILL after a grace period. Returns the exit code, or -1 when it did not exit
        // normally (or was never started).
        int stop();

        // What the service has logged so far, one entry per line.
        std::vector<std::string> logLines() const;
        // True once a logged line contains part; gives up after timeoutMs.
        bool waitForLog(std::string const& part, int timeoutMs) const;

        unsigned short port() const { return mPort; }
        pid_t pid() const { return mPid; }
        std::string const& error() const { return mError; }

    private:
        bool reap(bool wait);

        pid_t mPid = -1;
        int mOutput = -1;
        int mLog = -1;
        int mExitCode = -1;
        unsigned short mPort = 0;
        std::string mError;
    };

    // The room service executable beside this program's build folder (<build>/roomservice/), or
    // an empty string when there is none.
    std::string findRoomServiceExecutable(char const* argv0);
} // namespace Kestro::Demo
