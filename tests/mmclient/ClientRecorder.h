/*
 * Turns the callbacks of a matchmaking client into strings that tests can search and compare. A
 * test starts a request, then pump() calls service() in the test's own thread until a condition
 * over the recorded calls holds, and the test compares the record. The recorder doesn't empty
 * itself, so a test that waits twice for the same report has to clear calls in between, or the
 * second wait ends on the old entry.
 */
#pragma once

// A matchmaking client with a listener that writes every report as one line ("connectReturn(0,,eu,)"),
// debug lines kept apart, and a pump that services it until a condition or a deadline.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "matchmaking/Client.h"

namespace Kestro::MatchClientTest
{
    using Quarnel::Common::JString;
    using Quarnel::Common::JVector;

    // Returns an owning std::string, so callers may keep it after the converted text is gone.
    inline std::string utf8(JString const& s)
    {
        return s.UTF8Representation().cstr();
    }

    // Separates entries with a space and adds none at the ends: eu and us give "eu us", an empty
    // list gives an empty string.
    inline std::string join(JVector<JString> const& list)
    {
        std::string out;
        for (unsigned i = 0; i < list.getSize(); ++i)
            out += (i ? " " : "") + utf8(list[i]);
        return out;
    }

    class Recorder : public Quarnel::Brannic::Listener
    {
    public:
        // Kept out of calls so that comparing the exact sequence of reports doesn't depend on the
        // debug level.
        void debugReturn(int level, JString const& text) override { lines.push_back({level, utf8(text)}); }
        void connectionErrorReturn(int code) override { add("connectionErrorReturn(" + std::to_string(code) + ")"); }
        void clientErrorReturn(int code) override { add("clientErrorReturn(" + std::to_string(code) + ")"); }
        void warningReturn(int code) override { add("warningReturn(" + std::to_string(code) + ")"); }
        void serverErrorReturn(int code) override { add("serverErrorReturn(" + std::to_string(code) + ")"); }
        // Room events leave just their name here; a test that needs the arguments overrides them
        // in a derived recorder.
        void joinRoomEventAction(int, JVector<int> const&, Quarnel::Brannic::Player const&) override
        {
            add("joinRoomEventAction");
        }
        void leaveRoomEventAction(int, bool) override { add("leaveRoomEventAction"); }
        void customEventAction(int, unsigned char, Quarnel::Common::Object const&) override { add("customEventAction"); }
        // The code comes first so that a prefix such as "connectReturn(0" is enough to tell
        // success, whatever region and cluster follow.
        void connectReturn(int code, JString const& text, JString const& region, JString const& cluster) override
        {
            add("connectReturn(" + std::to_string(code) + "," + utf8(text) + "," + utf8(region) + "," + utf8(cluster) +
                ")");
        }
        void disconnectReturn() override { add("disconnectReturn"); }
        void leaveRoomReturn(int code, JString const&) override { add("leaveRoomReturn(" + std::to_string(code) + ")"); }
        void joinLobbyReturn() override { add("joinLobbyReturn"); }
        void onAvailableRegions(JVector<JString> const& regions, JVector<JString> const& servers) override
        {
            add("onAvailableRegions(" + join(regions) + "|" + join(servers) + ")");
        }
        // The value goes to token and not into the call line, so sequences stay comparable
        // whatever the secret is.
        void onSecretReceival(JString const& secret) override
        {
            token = utf8(secret);
            add("onSecretReceival");
        }
        void onCustomAuthenticationIntermediateStep(
            Quarnel::Common::Dictionary<JString, Quarnel::Common::Object> const&) override
        {
            add("onCustomAuthenticationIntermediateStep");
        }
        void onCustomAuthenticationResponse(Quarnel::Common::Dictionary<JString, Quarnel::Common::Object> const&) override
        {
            add("onCustomAuthenticationResponse");
        }
        void onCustomOperationResponse(Quarnel::Tarvex::OperationResponse const& r) override
        {
            add("onCustomOperationResponse(" + std::to_string(r.getOperationCode()) + ")");
        }

        void add(std::string s) { calls.push_back(std::move(s)); }
        bool has(std::string const& s) const
        {
            for (auto const& c : calls)
                if (c == s)
                    return true;
            return false;
        }
        // rfind from position 0 can match only at the start. Mind longer numbers:
        // "connectReturn(1" fits code 1049 as well as code 1.
        bool hasPrefix(std::string const& s) const
        {
            for (auto const& c : calls)
                if (c.rfind(s, 0) == 0)
                    return true;
            return false;
        }
        // Counts whole entries, not prefixes.
        int count(std::string const& s) const
        {
            int n = 0;
            for (auto const& c : calls)
                n += c == s;
            return n;
        }
        // A debug line at level holding text.
        bool logged(int level, std::string const& text) const
        {
            for (auto const& l : lines)
                if (l.level == level && l.text.find(text) != std::string::npos)
                    return true;
            return false;
        }
        bool errorLogged(std::string const& text) const { return logged(1, text); }

        struct Line
        {
            int level;
            std::string text;
        };
        std::vector<std::string> calls;
        std::vector<Line> lines;
        // The latest secret; clearing calls leaves it in place.
        std::string token;
    };

    // Services the client until done() or the deadline; false on the deadline.
    inline bool pump(Quarnel::Brannic::Client& client, std::function<bool()> const& done, int timeoutMs = 8000)
    {
        // The steady clock doesn't follow changes of the system time, so the deadline can't jump.
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            // Service comes before the test, so even a condition that already holds gets one
            // round.
            client.service();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Covers a condition that came true during the last sleep, and a timeout of 0, where the
        // loop body doesn't run.
        return done();
    }

    // Connects as name through the name server at address and waits for the answer; what the
    // listener heard so far is dropped.
    inline bool connectTo(Quarnel::Brannic::Client& client, Recorder& listener, std::string const& address,
                          wchar_t const* name)
    {
        // If connect() refuses, the short circuit below skips a wait of 8 s for an answer that
        // can't come.
        bool const sent = client.connect(
            Quarnel::Brannic::ConnectOptions(Quarnel::Brannic::AuthenticationValues(), name, JString(address.c_str())));
        // Calls must hold no earlier success here, or the wait ends on it. A refusal doesn't match
        // and gives false after the deadline.
        bool const answered = sent && pump(client, [&] { return listener.hasPrefix("connectReturn(0"); });
        listener.calls.clear();
        return answered;
    }
} // namespace Kestro::MatchClientTest
