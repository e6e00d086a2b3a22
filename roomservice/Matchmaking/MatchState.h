#pragma once

// What the matchmaking roles of one room service share: the accounts behind the tokens the name
// server hands out (master and game servers accept them), the user-data keys that go with them, and
// one log for every role. Tokens and keys never reach the log; each role runs on its own service
// thread, so everything here is locked.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "roomservice/Crypto.h"

namespace Kestro::RoomService::Match
{
    struct Account
    {
        std::string appID;
        std::string appVersion;
        std::string userID;
        std::string nickname; // empty: the server sets none
        std::string region;   // as the client sent it
        std::optional<Crypto::Key> userDataKey;
    };

    class SharedState
    {
    public:
        // A fresh token (32 hex digits from the system's random source) for the account. At most
        // kMaxTokens are valid at once: the oldest is forgotten first.
        static constexpr std::size_t kMaxTokens = 65536;
        std::string issue(Account const& account);
        std::optional<Account> lookup(std::string const& token) const;
        // A new token for the account behind token; the old one stays valid. nullopt when unknown.
        std::optional<std::string> refresh(std::string const& token);
        void revoke(std::string const& token);
        std::size_t tokenCount() const;
        // A user ID of the server's own, for clients that sent none.
        std::string assignUserID();

        // Every token issued and every key handed out, as text (hex for keys), so that tests can
        // check that none of them was logged.
        std::vector<std::string> secrets() const;

        // Requests that did not have their shape (see RequestShape.h), one line each, for tests.
        void noteShapeProblem(std::string const& line);
        std::vector<std::string> shapeProblems() const;

        void log(std::string const& role, std::string const& line);
        std::vector<std::string> logLines() const;
        bool waitForLog(std::string const& part, int timeoutMs) const;
        // Called for every line as well (null = kept only).
        void setPrinter(std::function<void(std::string const&)> printer);

    private:
        mutable std::mutex mMutex;
        std::map<std::string, Account> mAccounts;
        std::deque<std::string> mIssued; // in issue order; the oldest tokens go past the bound
        std::vector<std::string> mSecrets;
        std::vector<std::string> mLog;
        std::vector<std::string> mShapeProblems;
        std::function<void(std::string const&)> mPrinter;
        unsigned mNextUser = 1;
    };

    std::string hex(std::uint8_t const* data, std::size_t size);
} // namespace Kestro::RoomService::Match
