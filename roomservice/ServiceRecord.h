/*
 * Keeps logs, captured requests, counters and fault switches where the endpoint thread and a test
 * can both reach them. Writers lock for one short change and readers get copies, so no method
 * hands out a reference to guarded data. Tasks go in through post and come out of takeTasks as a
 * whole queue. Adding a log line also wakes waitForLog.
 */
#pragma once

// What every endpoint of the room service keeps for tests, and the tasks other threads hand to
// its thread; one mutex guards all of it. Service internals.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "roomservice/Session.h"

namespace Kestro::RoomService
{
    // Bounded: a long test run cannot grow the record without limit.
    constexpr std::size_t RECORD_LOG_LINES = 20000;
    constexpr std::size_t RECORD_CAPTURED = 20000;

    template <class Counters, class Faults>
    struct ServiceRecord
    {
        // Mutable so that the const copy methods can lock it. It is not recursive, so a method
        // here must not call another while holding it.
        mutable std::mutex mutex;
        Faults faults;
        std::deque<std::function<void()>> tasks;
        std::deque<std::string> logLines;
        std::vector<CapturedRequest> captured;
        Counters counters;
        mutable std::condition_variable logSignal;

        void record(std::string line)
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A full log gives up its oldest line first, so it stays at its bound and holds the
            // newest lines.
            if (logLines.size() >= RECORD_LOG_LINES)
                logLines.pop_front();
            logLines.push_back(std::move(line));
            logSignal.notify_all();
        }

        void count(std::uint64_t Counters::*field, std::uint64_t n = 1)
        {
            std::lock_guard<std::mutex> lock(mutex);
            counters.*field += n;
        }

        // Returns how many requests the record holds.
        std::size_t keep(CapturedRequest c)
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Unlike the log, a full record keeps its first requests and drops the new one; the
            // size returned then stays at RECORD_CAPTURED.
            if (captured.size() < RECORD_CAPTURED)
                captured.push_back(std::move(c));
            return captured.size();
        }

        void post(std::function<void()> task)
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }

        std::deque<std::function<void()>> takeTasks()
        {
            // The swap empties the shared queue in one step, so the caller can run the tasks with
            // the mutex free. A task may then call post itself, and what it posts waits for the
            // next take.
            std::deque<std::function<void()>> taken;
            std::lock_guard<std::mutex> lock(mutex);
            taken.swap(tasks);
            return taken;
        }

        // The fault switches as they are now, for the endpoint thread's next pass.
        Faults currentFaults() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return faults;
        }

        void setFaults(Faults const& f)
        {
            std::lock_guard<std::mutex> lock(mutex);
            faults = f;
        }

        std::vector<CapturedRequest> capturedCopy() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return captured;
        }

        std::vector<std::string> logCopy() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return {logLines.begin(), logLines.end()};
        }

        Counters countersCopy() const
        {
            std::lock_guard<std::mutex> lock(mutex);
            return counters;
        }

        // Looks through the lines still held before it waits, so one logged earlier counts too.
        // False when the time runs out without a match.
        bool waitForLog(std::string const& part, int timeoutMs) const
        {
            std::unique_lock<std::mutex> lock(mutex);
            return logSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&]
                                      {
                                          for (auto const& l : logLines)
                                              if (l.find(part) != std::string::npos)
                                                  return true;
                                          return false;
                                      });
        }
    };
} // namespace Kestro::RoomService
