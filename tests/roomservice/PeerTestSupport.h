/*
 * The recorder's callbacks append what the peer reports to lists, in order of arrival, and tests
 * read these directly or through has() and logged(). call() raises inCall around one use of the
 * peer, and callbacks that find it lowered add to outsideCalls. pump() sends each service()
 * through call(), but evaluates its condition outside it.
 */
#pragma once

// A listener that records what the peer reports and checks that every report arrives inside one of
// the peer's own calls, plus a pump that services a peer until a condition holds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/JString.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

namespace Kestro::PeerTest
{
    using Bytes = std::vector<unsigned char>;

    struct PingResult
    {
        std::string address;
        unsigned int time;
        unsigned int sendTime;
    };

    class Recorder : public Quarnel::Tarvex::TarvexListener
    {
    public:
        // Log text is recorded without check(), so a line logged outside a guarded call is not
        // counted.
        void debugReturn(int, Quarnel::Common::JString const& text) override
        {
            lines.push_back(text.UTF8Representation().cstr());
        }
        void onOperationResponse(Quarnel::Tarvex::OperationResponse const& r) override
        {
            check();
            responses.push_back(r.getOperationCode());
        }
        void onStatusChanged(int code) override
        {
            check();
            statuses.push_back(code);
            // The code is already in statuses here, so the hook can use has() for it. The hook
            // still runs inside the peer's callback.
            if (onStatus)
                onStatus(code);
        }
        void onEvent(Quarnel::Tarvex::EventData const& e) override
        {
            check();
            events.push_back(e.getCode());
        }
        void onRawMessage(unsigned char* data, int size) override
        {
            check();
            raw.emplace_back(data, data + size);
        }
        void onPingResponse(Quarnel::Common::JString const& address, unsigned int time, unsigned int sendTime) override
        {
            check();
            pings.push_back({address.UTF8Representation().cstr(), time, sendTime});
        }

        // Searches the whole history: a code seen once keeps matching after later statuses, so
        // clear statuses before waiting for the same code again.
        bool has(int code) const
        {
            for (int s : statuses)
                if (s == code)
                    return true;
            return false;
        }
        bool logged(std::string const& part) const
        {
            for (auto const& l : lines)
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        }

        // Set by the pump around the peer's calls.
        bool inCall = false;
        int outsideCalls = 0;
        std::vector<int> statuses;
        std::vector<int> responses;
        std::vector<int> events;
        std::vector<Bytes> raw;
        std::vector<PingResult> pings;
        std::vector<std::string> lines;
        std::function<void(int)> onStatus;

    private:
        void check()
        {
            // Only counts; a test that cares must compare outsideCalls with 0 itself.
            if (!inCall)
                ++outsideCalls;
        }
    };

    // One guarded call of the peer.
    template <typename F> void call(Recorder& r, F&& f)
    {
        // Restoring the previous value, not false, lets calls nest: when an onStatus hook uses
        // call(), the outer call's remaining reports still find inCall true.
        bool const outer = r.inCall;
        r.inCall = true;
        f();
        r.inCall = outer;
    }

    // Services the peer every millisecond until done() or the time is up; true when done.
    inline bool pump(Quarnel::Tarvex::TarvexPeer& peer, Recorder& r, std::function<bool()> done, int timeoutMs = 5000)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            call(r, [&] { peer.service(); });
            // Runs after every service round, so done() may also do per-round work, such as moving
            // a test clock forward.
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One last look catches a condition met during the final sleep; with a timeout of 0 it is
        // normally the only look, without any service().
        return done();
    }

    inline Quarnel::Common::JString text(std::string const& s)
    {
        return Quarnel::Common::JString(s.c_str());
    }
} // namespace Kestro::PeerTest
