/*
 * Keeps the tokens, the record of secrets and the log that the roles share across threads. A token
 * is a random key into mAccounts: issue() adds it, lookup() and refresh() read it, and revoke() or
 * the size bound removes it. mMutex is not recursive, so a method that calls another locking
 * method must not hold it.
 */
#include "roomservice/Matchmaking/MatchState.h"

#include <chrono>
#include <thread>

#include <openssl/rand.h>

namespace Kestro::RoomService::Match
{
    // Two digits per byte, high half first: 0x3f becomes "3f", so 16 bytes give 32 digits.
    std::string hex(std::uint8_t const* data, std::size_t size)
    {
        static char const digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(size * 2);
        for (std::size_t i = 0; i < size; ++i)
        {
            out.push_back(digits[data[i] >> 4]);
            out.push_back(digits[data[i] & 15]);
        }
        return out;
    }

    std::string SharedState::issue(Account const& account)
    {
        std::uint8_t random[16] = {};
        std::string token;
        while (token.empty())
        {
            // If the random source fails, the caller gets an empty string, which refresh() turns
            // into nullopt.
            if (RAND_bytes(random, sizeof random) != 1)
                return {};
            token = hex(random, sizeof random);
            // Held from the duplicate check to the insertion, so two threads cannot both claim one
            // token. A duplicate goes round again with new bytes.
            std::lock_guard lock(mMutex);
            if (mAccounts.count(token))
            {
                token.clear();
                continue;
            }
            mAccounts[token] = account;
            mIssued.push_back(token);
            // The new token is at the back and survives. A revoked token keeps its place in
            // mIssued, so the erase may find nothing.
            while (mIssued.size() > kMaxTokens)
            {
                mAccounts.erase(mIssued.front());
                mIssued.pop_front();
            }
            // Recording stops at 131072 entries, tokens and keys together; issuing goes on.
            if (mSecrets.size() < kMaxTokens * 2)
                mSecrets.push_back(token);
            if (account.userDataKey && mSecrets.size() < kMaxTokens * 2)
                mSecrets.push_back(hex(account.userDataKey->data(), account.userDataKey->size()));
        }
        return token;
    }

    std::optional<Account> SharedState::lookup(std::string const& token) const
    {
        std::lock_guard lock(mMutex);
        auto it = mAccounts.find(token);
        if (token.empty() || it == mAccounts.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<std::string> SharedState::refresh(std::string const& token)
    {
        auto account = lookup(token);
        if (!account)
            return std::nullopt;
        std::string fresh = issue(*account);
        if (fresh.empty())
            return std::nullopt;
        return fresh;
    }

    void SharedState::revoke(std::string const& token)
    {
        std::lock_guard lock(mMutex);
        // Only this token goes; others issued for the same account, such as by refresh(), stay
        // valid.
        mAccounts.erase(token);
    }

    std::size_t SharedState::tokenCount() const
    {
        std::lock_guard lock(mMutex);
        return mAccounts.size();
    }

    std::string SharedState::assignUserID()
    {
        std::lock_guard lock(mMutex);
        return "user-" + std::to_string(mNextUser++);
    }

    std::vector<std::string> SharedState::secrets() const
    {
        std::lock_guard lock(mMutex);
        return mSecrets;
    }

    void SharedState::noteShapeProblem(std::string const& line)
    {
        std::lock_guard lock(mMutex);
        if (mShapeProblems.size() < 10000)
            mShapeProblems.push_back(line);
    }

    std::vector<std::string> SharedState::shapeProblems() const
    {
        std::lock_guard lock(mMutex);
        return mShapeProblems;
    }

    void SharedState::log(std::string const& role, std::string const& line)
    {
        std::string text = role.empty() ? line : role + ": " + line;
        // The printer is copied under the lock and called after it is released, so it may itself
        // call log() or logLines() without a deadlock. Several threads may be inside it at once.
        std::function<void(std::string const&)> printer;
        {
            std::lock_guard lock(mMutex);
            // Past 100000 lines nothing more is kept, so waitForLog() cannot see later lines,
            // though the printer still gets them.
            if (mLog.size() < 100000)
                mLog.push_back(text);
            printer = mPrinter;
        }
        if (printer)
            printer(text);
    }

    std::vector<std::string> SharedState::logLines() const
    {
        std::lock_guard lock(mMutex);
        return mLog;
    }

    // Scans the kept log from its start each time, so a line logged before the call counts as
    // well. Even a timeout of 0 gets one scan.
    bool SharedState::waitForLog(std::string const& part, int timeoutMs) const
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            {
                std::lock_guard lock(mMutex);
                for (auto const& l : mLog)
                    if (l.find(part) != std::string::npos)
                        return true;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // The lock is released by now, so other threads can log during the pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void SharedState::setPrinter(std::function<void(std::string const&)> printer)
    {
        std::lock_guard lock(mMutex);
        mPrinter = std::move(printer);
    }
} // namespace Kestro::RoomService::Match
