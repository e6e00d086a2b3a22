#pragma once

// The threads a test starts, for tests whose code starts detached helpers (the thread helper
// itself, address resolution, region pings). Such a helper may still be on its way out when the
// result it handed over is seen; a test waits for it to be gone before it ends, so the process
// never exits (and the sanitizers never take their exit snapshot) while a thread of the test is
// leaving.

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <thread>

namespace Kestro::Testkit
{
    // Kernel ids of the threads alive now, from /proc/self/task (empty when it cannot be read).
    inline std::set<long> threadIds()
    {
        std::set<long> ids;
        DIR* dir = ::opendir("/proc/self/task");
        if (dir == nullptr)
            return ids;
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(std::strtol(entry->d_name, nullptr, 10));
        ::closedir(dir);
        return ids;
    }

    // The threads alive when it was made, and those started since.
    class TestThreads
    {
    public:
        TestThreads()
        {
            // A sanitizer may start a thread of its own with the first thread of the process
            // (ThreadSanitizer does): let it do so now, so that it counts as already there.
            std::thread([] {}).join();
            mBefore = threadIds();
        }

        // Threads alive now that were not there at the start.
        std::size_t started() const
        {
            std::size_t n = 0;
            for (long id : threadIds())
                if (mBefore.count(id) == 0)
                    ++n;
            return n;
        }

        // Waits until every thread started since is gone. A helper that has handed over its
        // result only has its exit left, so nothing here is a timing assumption; the guard only
        // ends a hang.
        bool waitUntilGone(std::chrono::seconds guard = std::chrono::seconds(120)) const
        {
            auto const end = std::chrono::steady_clock::now() + guard;
            while (started() > 0)
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }

    private:
        std::set<long> mBefore;
    };
} // namespace Kestro::Testkit
