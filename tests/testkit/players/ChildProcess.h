// A child process whose standard output is read line by line on a thread of its own (so a chatty
// child never blocks on a full pipe while the test waits on another one), with an optional pipe to
// its standard input. It is stopped by its own process id when this object goes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Kestro::Testkit
{
    class ChildProcess
    {
    public:
        ChildProcess() = default;
        ~ChildProcess();
        ChildProcess(ChildProcess const&) = delete;
        ChildProcess& operator=(ChildProcess const&) = delete;

        // Starts args[0] (a path) with these arguments; false with error() when it cannot.
        bool start(std::vector<std::string> const& args, bool withInput);
        // Writes one line to the child's input; false once the child is gone.
        bool writeLine(std::string const& line);
        // Takes the next output line, waiting up to timeoutMs; false on time-out or when the child
        // closed its output (closed() then tells).
        bool nextLine(std::string& line, int timeoutMs);
        bool closed() const;
        // Closes the input (the player host ends on it), waits up to graceMs for the exit, then
        // SIGTERM and SIGKILL. Returns the exit status (-1 when it was killed or never ran).
        int stop(int graceMs = 5000);

        pid_t pid() const { return mPid; }
        std::string const& error() const { return mError; }

    private:
        void readLoop(int fd);

        pid_t mPid = -1;
        int mInput = -1;
        int mStatus = -1;
        std::string mError;
        std::thread mReader;
        mutable std::mutex mMutex;
        std::condition_variable mArrived;
        std::deque<std::string> mLines;
        bool mClosed = false;
    };
} // namespace Kestro::Testkit
