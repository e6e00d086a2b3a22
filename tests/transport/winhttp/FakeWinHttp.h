/*
 * Opening calls, apart from the status query, pass through one shared step routine that logs the
 * call and decides whether it succeeds; those that succeed in making an object hand out an
 * invented handle. After the upgrade, receive calls drain a queue that the test fills. One mutex
 * guards the handle table, the queue and the recorded fields, and one condition variable wakes
 * both a blocked call and a test waiting for progress. Closed handles stay in the table marked as
 * closed, which is how later use is recognised.
 */
#pragma once

// A scripted WinHTTP for the Windows WebSocket body's native tests: it records what the body asks
// for, fails or blocks a chosen step, plays the server's side of the receive calls from a queue
// (cut into fragments by the reader's buffer, as WinHTTP does), and counts every call made on a
// handle that was already closed. Thread-safe: the body calls it from its worker threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/WebSocket/Windows/WinHttpApi.h"

namespace KestroWinHttpTest
{
    namespace WinHttp = Quarnel::Tarvex::Internal::WinHttp;
    using Bytes = std::vector<unsigned char>;

    // WinHTTP's codes the fake answers with.
    constexpr std::uint32_t ERROR_CANNOT_CONNECT = 12029;
    constexpr std::uint32_t ERROR_CONNECTION_ERROR = 12030;
    // The answer for a call cut short by a close: a blocked step whose handle went away, or a
    // receive on an empty queue after webSocketClose or closeHandle.
    constexpr std::uint32_t ERROR_OPERATION_CANCELLED = 12017;
    constexpr std::uint32_t ERROR_INVALID_SERVER_RESPONSE = 12152;

    // The scripted calls in the order a connection makes them. The numeric values count too: tests
    // derive a distinct error code from them, from OPEN = 1 to COMPLETE_UPGRADE = 8.
    enum class Step
    {
        // The resting value of failStep and blockStep; step() is not called with it, so it matches
        // no call.
        NONE,
        OPEN,
        TIMEOUTS,
        CONNECT,
        OPEN_REQUEST,
        UPGRADE_OPTION,
        SEND_REQUEST,
        RECEIVE_RESPONSE,
        COMPLETE_UPGRADE,
    };

    // One queue entry for webSocketReceive. A nonzero error wins: the call returns it and ignores
    // type and bytes.
    struct Received
    {
        unsigned int type = WinHttp::BufferType::BINARY_MESSAGE;
        Bytes bytes;
        std::uint32_t error = 0;
    };

    // Keeps the low byte of each wide character, which is exact for ASCII text only. A null
    // pointer gives an empty string.
    inline std::string narrow(wchar_t const* w)
    {
        std::string s;
        for (; w && *w; ++w)
            s.push_back(static_cast<char>(*w));
        return s;
    }

    class FakeWinHttp final : public WinHttp::Api
    {
    public:
        // Script (set before the connection starts).
        // Script: set before the connection starts, or at any time (they are atomic).
        std::atomic<Step> failStep{Step::NONE};
        // Becomes the calling thread's lastError() when failStep matches.
        std::atomic<std::uint32_t> failCode{ERROR_CANNOT_CONNECT};
        // Clearing this does not free a call that already waits; it only lets later calls pass.
        std::atomic<Step> blockStep{Step::NONE};  // this call waits until unblock()
        std::atomic<std::uint32_t> sendError{0};  // every send answers this
        std::atomic<std::uint32_t> closeError{0}; // webSocketClose answers this
        // What webSocketQueryCloseStatus hands out; it does not depend on the status the body sent
        // in its own close.
        std::atomic<std::uint16_t> closeStatus{1000};
        std::atomic<bool> receiveEndsWhenEmpty{false}; // an empty queue answers ERROR_CONNECTION_ERROR
        std::atomic<std::uint32_t> statusCode{101};     // the HTTP status of the upgrade answer

        // The server side.
        void push(Received r)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.push_back(std::move(r));
            mChanged.notify_all();
        }
        void unblock()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mUnblocked = true;
            mChanged.notify_all();
        }
        // Waits (bounded) until pred holds on the fake under its lock.
        template <typename P> bool waitFor(P pred, int ms = 10000)
        {
            // The predicate runs with mMutex held and the mutex is not recursive, so it may read
            // fields and blocked() but must not call liveHandles() or misuses(), which would lock
            // again. Returns false if the time runs out first.
            std::unique_lock<std::mutex> lock(mMutex);
            return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(*this); });
        }
        // Takes no lock, so that it can be called from a waitFor predicate, where the lock is
        // already held.
        bool blocked() const { return mBlocked; }

        // What the body asked for (read under waitFor, or after the body's threads ended).
        std::string agent, host, path, headers, verb;
        std::uint16_t port = 0;
        // The length is kept as passed, so a marker value given in place of a count can be
        // checked.
        std::uint32_t requestFlags = 0, headersLength = 0;
        std::vector<int> timeouts;
        std::vector<Step> steps;
        std::vector<Bytes> sent;
        // The buffer size offered by each receive call, noted before the call waits. The number of
        // entries therefore also tells how many receives have started.
        std::vector<std::uint32_t> receiveSizes;
        std::vector<std::uint16_t> closes;
        int queries = 0;
        int misuse = 0; // calls on a closed or unknown handle, and handles closed twice
        // Totals over the life of the fake; opened minus closed is the number of live handles, and
        // both can be read inside a waitFor predicate.
        int opened = 0, closed = 0;

        int liveHandles() const
        {
            std::lock_guard<std::mutex> lock(mMutex);
            int n = 0;
            for (auto const& [h, open] : mHandles)
                n += open;
            return n;
        }
        int misuses() const
        {
            std::lock_guard<std::mutex> lock(mMutex);
            return misuse;
        }

        // WinHttp::Api
        WinHttp::Handle open(wchar_t const* userAgent) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            agent = narrow(userAgent);
            // There is no parent handle yet, so null is passed and a blocked open cannot be
            // cancelled by a close.
            return step(lock, Step::OPEN, nullptr) ? make() : nullptr;
        }
        bool setTimeouts(WinHttp::Handle session, int resolve, int connect, int send, int receive) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // The result is ignored here and in the other opening calls: a closed handle is
            // counted as misuse, yet the call goes on, so the test fails through the count.
            use(session);
            timeouts = {resolve, connect, send, receive};
            return step(lock, Step::TIMEOUTS, session);
        }
        WinHttp::Handle connect(WinHttp::Handle session, wchar_t const* h, std::uint16_t p) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            use(session);
            host = narrow(h);
            port = p;
            return step(lock, Step::CONNECT, session) ? make() : nullptr;
        }
        WinHttp::Handle openRequest(WinHttp::Handle connection, wchar_t const* v, wchar_t const* p,
                                    std::uint32_t flags) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            use(connection);
            verb = narrow(v);
            path = narrow(p);
            requestFlags = flags;
            return step(lock, Step::OPEN_REQUEST, connection) ? make() : nullptr;
        }
        bool setUpgradeOption(WinHttp::Handle request) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            use(request);
            return step(lock, Step::UPGRADE_OPTION, request);
        }
        bool sendRequest(WinHttp::Handle request, wchar_t const* h, std::uint32_t length) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            use(request);
            headers = narrow(h);
            headersLength = length;
            return step(lock, Step::SEND_REQUEST, request);
        }
        bool receiveResponse(WinHttp::Handle request) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            use(request);
            return step(lock, Step::RECEIVE_RESPONSE, request);
        }
        std::uint32_t queryStatusCode(WinHttp::Handle request) override
        {
            // No step is recorded and no failure can be scripted here; a refused upgrade is played
            // by changing statusCode.
            std::lock_guard<std::mutex> lock(mMutex);
            use(request);
            return statusCode;
        }
        WinHttp::Handle completeUpgrade(WinHttp::Handle request) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            use(request);
            if (!step(lock, Step::COMPLETE_UPGRADE, request))
                return nullptr;
            WinHttp::Handle ws = make();
            mWebSocket = ws;
            return ws;
        }
        std::uint32_t webSocketSend(WinHttp::Handle ws, unsigned int type, void const* data, std::uint32_t size) override
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!use(ws))
                return WinHttp::INVALID_HANDLE_CODE;
            if (type != WinHttp::BufferType::BINARY_MESSAGE || (!data && size))
                ++misuse;
            // A failing send leaves no trace in sent, so that list holds just the messages that
            // were accepted. An empty message with a null pointer is stored as an empty entry.
            if (!sendError)
                sent.emplace_back(static_cast<unsigned char const*>(data), static_cast<unsigned char const*>(data) + size);
            mChanged.notify_all();
            return sendError;
        }
        std::uint32_t webSocketReceive(WinHttp::Handle ws, void* buffer, std::uint32_t size, std::uint32_t* read,
                                       unsigned int* type) override
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!use(ws))
                return WinHttp::INVALID_HANDLE_CODE;
            receiveSizes.push_back(size);
            mChanged.notify_all();
            // The lock is released while waiting, so the test can push and other calls can run.
            // Closing the handle and webSocketClose both notify, which ends a receive that would
            // otherwise wait for ever.
            mChanged.wait(lock, [&] { return !mReceived.empty() || !isOpen(ws) || mCloseCalled || receiveEndsWhenEmpty; });
            // Queued entries are delivered even after a close; only an empty queue gets here. If
            // the handle is open and no close was called, receiveEndsWhenEmpty must have ended the
            // wait.
            if (mReceived.empty())
                return isOpen(ws) && !mCloseCalled ? ERROR_CONNECTION_ERROR : ERROR_OPERATION_CANCELLED;
            Received& r = mReceived.front();
            if (r.error)
            {
                std::uint32_t const e = r.error;
                mReceived.pop_front();
                return e;
            }
            // With 5000 bytes queued and a 2048 byte buffer, the first call copies 2048 as a
            // fragment and leaves 2952. A second call with 2048 leaves 904, and the third returns
            // those with the entry's own type.
            std::uint32_t const n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(r.bytes.size()));
            // An empty message has nothing to copy, and its data() may be null, which memcpy must
            // not be given even for zero bytes.
            if (n)
                std::memcpy(buffer, r.bytes.data(), n);
            *read = n;
            // An empty message does not take this branch, as 0 is not below 0: it arrives whole
            // with *read set to 0.
            if (n < r.bytes.size())
            {
                // What does not fit comes as a fragment; the rest waits for the next call.
                *type = r.type == WinHttp::BufferType::UTF8_MESSAGE ? WinHttp::BufferType::UTF8_FRAGMENT
                        : r.type == WinHttp::BufferType::BINARY_MESSAGE ? WinHttp::BufferType::BINARY_FRAGMENT
                                                                       : r.type;
                r.bytes.erase(r.bytes.begin(), r.bytes.begin() + n);
            }
            else
            {
                *type = r.type;
                mReceived.pop_front();
            }
            return 0;
        }
        std::uint32_t webSocketClose(WinHttp::Handle ws, std::uint16_t status) override
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!use(ws))
                return WinHttp::INVALID_HANDLE_CODE;
            closes.push_back(status);
            // Not reset afterwards and not tied to one handle: from here on, a receive that finds
            // the queue empty is cancelled at once, also on a WebSocket opened later on the same
            // fake.
            mCloseCalled = true;
            mChanged.notify_all();
            return closeError;
        }
        std::uint32_t webSocketQueryCloseStatus(WinHttp::Handle ws, std::uint16_t* status) override
        {
            std::lock_guard<std::mutex> lock(mMutex);
            use(ws);
            ++queries;
            *status = closeStatus;
            return 0;
        }
        void closeHandle(WinHttp::Handle h) override
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mHandles.find(h);
            if (it == mHandles.end() || !it->second)
                ++misuse;
            else
            {
                // Marked instead of erased, so that a second close or a later use finds the entry
                // closed and is counted.
                it->second = false;
                ++closed;
            }
            mChanged.notify_all();
        }
        std::uint32_t lastError() override { return tLastError; }

    private:
        WinHttp::Handle make()
        {
            // Gives 16, 32, 48 and so on: never null and never used twice, so an old handle cannot
            // be mistaken for a new one. The value is only a key and is not dereferenced.
            WinHttp::Handle h = reinterpret_cast<WinHttp::Handle>(static_cast<std::uintptr_t>(++mNext * 16));
            mHandles[h] = true;
            ++opened;
            mChanged.notify_all();
            return h;
        }
        bool isOpen(WinHttp::Handle h) const
        {
            auto it = mHandles.find(h);
            return it != mHandles.end() && it->second;
        }
        bool use(WinHttp::Handle h)
        {
            if (isOpen(h))
                return true;
            ++misuse;
            return false;
        }
        // Records the step, blocks or fails it as scripted; false = the call fails. A call whose
        // handle is closed while it waits fails, as closing a handle cancels what waits on it.
        bool step(std::unique_lock<std::mutex>& lock, Step s, WinHttp::Handle on)
        {
            // Recorded before any block or failure, so steps also lists calls that hang or fail.
            steps.push_back(s);
            mChanged.notify_all();
            if (blockStep == s)
            {
                mBlocked = true;
                mChanged.notify_all();
                // mUnblocked stays true once set, so after unblock() later calls matching
                // blockStep pass straight through.
                mChanged.wait(lock, [&] { return mUnblocked; });
                mBlocked = false;
                // Checked only after the wait: the handle may have been closed while the lock was
                // released. This comes before failStep, so cancellation wins over a scripted
                // failure.
                if (on && !isOpen(on))
                {
                    tLastError = ERROR_OPERATION_CANCELLED;
                    return false;
                }
            }
            if (failStep == s)
            {
                tLastError = failCode;
                return false;
            }
            return true;
        }

        mutable std::mutex mMutex;
        std::condition_variable mChanged;
        std::map<WinHttp::Handle, bool> mHandles;
        std::deque<Received> mReceived;
        WinHttp::Handle mWebSocket = nullptr;
        std::uintptr_t mNext = 0;
        bool mUnblocked = false;
        bool mBlocked = false;
        bool mCloseCalled = false;
        // One value per thread, as with the Windows last error, so concurrent connection attempts
        // do not overwrite each other's code. It is shared by all fakes used on the same thread.
        static inline thread_local std::uint32_t tLastError = 0;
    };
} // namespace KestroWinHttpTest
