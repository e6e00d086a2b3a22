#pragma once

// Starts kestro-roomservice as a child process and reads the port it prints. The child is bounded by
// its own lifetime argument and is stopped (by its process id) when this object goes.

#include <string>
#include <sys/types.h>
#include <vector>

namespace Kestro::Testkit
{
    class RoomServiceProcess
    {
    public:
        RoomServiceProcess() = default;
        ~RoomServiceProcess();
        RoomServiceProcess(RoomServiceProcess const&) = delete;
        RoomServiceProcess& operator=(RoomServiceProcess const&) = delete;

        // Runs executable with --lifetime and the extra arguments; waits up to startTimeoutMs for
        // "PORT <n>". False (with error()) when it does not start or prints nothing usable.
        bool start(std::string const& executable, int lifetimeSeconds = 30, std::vector<std::string> const& extra = {},
                   int startTimeoutMs = 10000);
        // SIGTERM, then SIGKILL after a grace period; returns the exit status (-1 when none).
        int stop();
        // True while the child has not exited.
        bool alive();

        unsigned short port() const { return mPort; }
        pid_t pid() const { return mPid; }
        std::string const& error() const { return mError; }
        // What the child printed up to and including its PORT line.
        std::string const& output() const { return mOutput; }

    private:
        pid_t mPid = -1;
        int mStdout = -1;
        unsigned short mPort = 0;
        int mStatus = -1;
        std::string mError;
        std::string mOutput;
    };

#ifdef KESTRO_BINARY_DIR
    // The executable built beside the tests.
    inline std::string roomServiceExecutable()
    {
        return std::string(KESTRO_BINARY_DIR) + "/roomservice/kestro-roomservice";
    }
#endif
} // namespace Kestro::Testkit
