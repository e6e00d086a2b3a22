/*
 * Wraps a TarvexPeer in a listener that appends what arrives to vectors, which the tests then
 * search. Incoming traffic is handled while pump() services the peer, and each wait is a pump with
 * a condition over those vectors. Statuses are cleared on connect and disconnect, because
 * waitStatus() accepts any recorded one; responses and events are kept across connections, so
 * callers note the size first and search from there. The vectors have no lock, so a Client belongs
 * to one thread. The free helpers convert between plain C++ values and the library's Object.
 */
#pragma once

// A raw matchmaking client for the room service's roles: the transport facade with a listener that
// keeps whole responses and events, a pump, and the few value helpers the tests need to build and
// read parameters by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/JString.h"
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "transport/ConnectionProtocol.h"
#include "transport/EventData.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

namespace Kestro::MatchTest
{
    using Quarnel::Common::JString;
    using Quarnel::Common::Object;
    using Quarnel::Common::ValueObject;
    using Quarnel::Tarvex::EventData;
    using Quarnel::Tarvex::OperationRequest;
    using Quarnel::Tarvex::OperationResponse;
    using Quarnel::Tarvex::Parameters;
    namespace StatusCode = Quarnel::Tarvex::StatusCode;
    namespace TypeCode = Quarnel::Common::TypeCode;

    inline std::string utf8(JString const& s)
    {
        // The temporary UTF-8 string lives until the return statement ends, so its characters are
        // copied into the std::string before it goes.
        return s.UTF8Representation().cstr();
    }

    inline Object str(std::string const& s)
    {
        return ValueObject<JString>(JString(s.c_str()));
    }
    inline Object byte(unsigned char v)
    {
        return ValueObject<unsigned char>(v);
    }

    // The value when it is of that exact kind, else nullopt.
    inline std::optional<std::string> asString(Object const& o)
    {
        // An array of strings has the same type and differs only in its dimensions, so both are
        // checked before the unchecked cast below.
        if (o.getType() != TypeCode::STRING || o.getDimensions() != 0 || !o.getData())
            return std::nullopt;
        return utf8(*static_cast<JString const*>(o.getData()));
    }
    inline std::optional<std::vector<std::string>> asStrings(Object const& o)
    {
        // Only a wrong kind gives nullopt; a list of length 0 gives an empty vector. The region
        // list test needs that difference.
        if (o.getType() != TypeCode::STRING || o.getDimensions() != 1)
            return std::nullopt;
        std::vector<std::string> out;
        auto const* d = static_cast<JString const*>(o.getData());
        for (int i = 0; d && i < o.getSizes()[0]; ++i)
            out.push_back(utf8(d[i]));
        return out;
    }
    inline std::optional<std::vector<unsigned char>> asBytes(Object const& o)
    {
        if (o.getType() != TypeCode::BYTE || o.getDimensions() != 1)
            return std::nullopt;
        auto const* d = static_cast<unsigned char const*>(o.getData());
        // With null data the range runs from d to d + 0, which C++ allows for a null pointer, and
        // the vector is empty.
        return std::vector<unsigned char>(d, d + (d ? o.getSizes()[0] : 0));
    }

    inline bool hasKey(Parameters const& p, unsigned char key)
    {
        return p.getValue(key) != nullptr;
    }
    inline std::vector<unsigned char> keysOf(Parameters const& p)
    {
        std::vector<unsigned char> out;
        auto const keys = p.getKeys();
        for (unsigned i = 0; i < keys.getSize(); ++i)
            out.push_back(keys[i]);
        // Sorted so that a test can compare with a fixed list whatever order getKeys() gives.
        std::sort(out.begin(), out.end());
        return out;
    }

    class Client : public Quarnel::Tarvex::TarvexListener
    {
    public:
        explicit Client(unsigned char protocol, unsigned char serialization = 1) : peer(*this, protocol, serialization) {}

        void debugReturn(int, JString const& text) override { lines.push_back(utf8(text)); }
        void onOperationResponse(OperationResponse const& r) override { responses.push_back(r); }
        void onStatusChanged(int code) override { statuses.push_back(code); }
        void onEvent(EventData const& e) override { events.push_back(e); }
        void onPingResponse(JString const& address, unsigned int time, unsigned int) override
        {
            pings.emplace_back(utf8(address), time);
        }

        // Services the peer, tests the condition and sleeps 1 ms, until the condition holds or the
        // time is up. The condition runs many times, so it must be cheap and bear repeating.
        bool pump(std::function<bool()> done, int timeoutMs = 5000)
        {
            auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (std::chrono::steady_clock::now() < end)
            {
                peer.service();
                if (done())
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // One last test without servicing: with a timeout of 0 the loop is not entered and
            // this alone decides.
            return done();
        }
        // Services for a while, for checks that something does not happen.
        void idle(int ms)
        {
            // The condition is never true, so this takes the full time on each call.
            pump([] { return false; }, ms);
        }
        // The first event of that code, once it came.
        std::optional<EventData> waitEvent(unsigned char code, int timeoutMs = 5000)
        {
            // The search starts at the first event kept, so one that came before the call ends the
            // wait at once. Use eventsOf with a start index where only newer events count.
            std::optional<EventData> found;
            pump(
                [&]
                {
                    for (auto const& e : events)
                        if (e.getCode() == code)
                        {
                            found = e;
                            return true;
                        }
                    return false;
                },
                timeoutMs);
            return found;
        }
        bool has(int status) const
        {
            // Tells only that the status came since the last clear, not when or how often.
            return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
        }
        bool waitStatus(int status, int timeoutMs = 5000)
        {
            return pump([&] { return has(status); }, timeoutMs);
        }

        bool connect(std::string const& address)
        {
            // A CONNECTED left from an earlier connection would end the wait before the new one is
            // up.
            statuses.clear();
            return peer.connect(JString(address.c_str()), JString(L"kestroapp")) && waitStatus(StatusCode::CONNECTED);
        }
        bool connectWithToken(std::string const& address, std::string const& token)
        {
            // The token goes with the connect itself, so no 231 request follows. The server
            // announces the result as a 231 response, which the caller collects with next().
            statuses.clear();
            return peer.connect(JString(address.c_str()), JString(L"kestroapp"), str(token)) &&
                   waitStatus(StatusCode::CONNECTED);
        }
        bool encrypt()
        {
            // Statuses are not cleared here: connect() did that, so a key of an earlier connection
            // does not count. A second call on the same connection would be satisfied by the first
            // one's status.
            return peer.establishEncryption() && waitStatus(StatusCode::ENCRYPTION_ESTABLISHED);
        }
        bool disconnect()
        {
            // Cleared first so that an old DISCONNECTED cannot count. Statuses of the ended
            // connection, such as a failure a test wants to see, must be checked before this.
            statuses.clear();
            peer.disconnect();
            return waitStatus(StatusCode::DISCONNECTED);
        }

        // Sends the operation and waits for the response of that code; nullopt when none comes.
        std::optional<OperationResponse> call(unsigned char code, Parameters const& params, bool encrypted,
                                              int timeoutMs = 5000)
        {
            // Taken before sending, so earlier answers to the same code are passed over: with 3
            // responses kept, the search starts at index 3.
            std::size_t const before = responses.size();
            // A request the peer does not take returns at once instead of waiting out the timeout.
            if (!peer.opCustom(OperationRequest(code, params), true, 0, encrypted))
                return std::nullopt;
            return next(code, before, timeoutMs);
        }
        std::optional<OperationResponse> next(unsigned char code, std::size_t from, int timeoutMs = 5000)
        {
            std::optional<OperationResponse> found;
            pump(
                [&]
                {
                    // Matches by operation code alone, so two open requests of the same code
                    // cannot be told apart. Responses of other codes are skipped but stay in the
                    // vector.
                    for (std::size_t i = from; i < responses.size(); ++i)
                        if (responses[i].getOperationCode() == code)
                        {
                            found = responses[i];
                            return true;
                        }
                    return false;
                },
                timeoutMs);
            return found;
        }

        Quarnel::Tarvex::TarvexPeer peer;
        std::vector<int> statuses;
        // No method here clears responses or events, so an index taken from size() stays good
        // across reconnects.
        std::vector<OperationResponse> responses;
        std::vector<EventData> events;
        std::vector<std::pair<std::string, unsigned>> pings;
        std::vector<std::string> lines;
    };

    // The parameters of the requests, written from the operation tables.
    inline Parameters regionsRequest()
    {
        Parameters p;
        // The application ID; the name server refuses a region request without it with -2, as the
        // faults test shows.
        p.put(224, str("kestro-app"));
        return p;
    }
    inline Parameters authOnceRequest(std::string const& region, unsigned char protocol)
    {
        Parameters p;
        p.put(224, str("kestro-app"));
        p.put(220, str("1.0"));
        p.put(210, str(region));
        p.put(193, byte(0));
        // The concurrency test passes 0 for a client on UDP and 1 for one on TCP.
        p.put(195, byte(protocol));
        return p;
    }
} // namespace Kestro::MatchTest
