/*
 * Runs a WebSocket connection on two worker threads and reports back through a callback queue.
 * startConnection() starts the connect thread, which opens the WinHTTP handles one by one, starts
 * the send thread after the upgrade and stays in the receive loop. sendPackage() only queues, and
 * service() runs the callbacks on its caller's thread. mHandleMutex guards the handles together
 * with changes of state and phase, while the epoch tells one attempt from the next. Worker threads
 * may need mHandleMutex but do not take mStartStopMutex, so threads are joined with the second
 * held, not the first.
 */
#include <chrono>
#include <cstring>

#include "common/MemoryManagement/Allocate.h"
#include "transport/WebSocket/Windows/WebSocketAddress.h"
#include "transport/WebSocket/Windows/WebSocketConnect.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using Common::JVector;
    using Common::Helpers::SharedPointer;
    namespace DebugLevel = Common::DebugLevel;
    using namespace Common::MemoryManagement;

    namespace
    {
        void sleepOneMs()
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } // namespace

    JString& WebSocketConnect::Callback::toString(JString& retStr, bool) const
    {
        return retStr += typeToString();
    }

    void WebSocketConnect::OnReceiveData::operator()()
    {
        unsigned int const size = mBytes.getSize();
        mListener.onReceiveData(size ? mBytes.getCArray() : nullptr, static_cast<int>(size), mError);
    }

    WebSocketConnect::WebSocketConnect(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                       Common::Logger const& logger, VersionInfo const& version, WinHttp::Api& api)
        : TarvexConnect(listener), mApi(api), mLogger(logger), mVersion(version)
    {
    }

    WebSocketConnect::~WebSocketConnect()
    {
        // The stop either joins the connect thread or detaches it, so joins alone do not prove
        // that the threads are gone. The wait on mConnectThreads below does, before any member is
        // destroyed.
        stopConnection(true);
        joinThreads();
        {
            // A connect thread a stop let go of may still wait in a WinHTTP call (bounded by the
            // timeouts); it finds the stop when the call returns.
            std::unique_lock<std::mutex> lock(mThreadsMutex);
            mThreadsDone.wait(lock, [this] { return mConnectThreads == 0; });
        }
        std::lock_guard<std::mutex> lock(mHandleMutex);
        closeHandles();
    }

    // Must be called without mHandleMutex: a connect thread on its way out may still need it in
    // connErr() or storeHandle(), and the join would not return. Threads already joined or
    // detached are skipped.
    void WebSocketConnect::joinThreads()
    {
        for (std::thread* t : {&mSendThread, &mConnectThread})
            if (t->joinable())
                t->join();
    }

    // The caller holds mHandleMutex. Request and WebSocket are closed before the connection and
    // session they came from, and each member is nulled, so a second call closes nothing twice.
    void WebSocketConnect::closeHandles()
    {
        for (WinHttp::Handle* h : {&mRequest, &mWebSocket, &mConnection, &mSession})
            if (*h)
            {
                mApi.closeHandle(*h);
                *h = nullptr;
            }
    }

    // Takes ownership of the callback. atFront is for onConnect: the send thread starts before
    // that result is queued, so an onSendCommands may already wait and must not reach the listener
    // first. With [send, send] waiting, the new list is [connect, send, send].
    void WebSocketConnect::queue(Callback* callback, bool atFront)
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        SharedPointer<Callback> entry(callback);
        if (atFront && mCallbacks.getSize())
        {
            JVector<SharedPointer<Callback>> reordered(mCallbacks.getSize() + 1, 1);
            reordered.addElement(entry);
            for (unsigned int i = 0; i < mCallbacks.getSize(); ++i)
                reordered.addElement(mCallbacks[i]);
            mCallbacks = reordered;
        }
        else
            mCallbacks.addElement(entry);
        // Stored under the lock, so the count matches the list. service() reads it without the
        // lock, and a zero read too early only delays the callbacks to its next call.
        mQueued.store(mCallbacks.getSize(), std::memory_order_release);
    }

    bool WebSocketConnect::startConnection(JString const& address, JString const& appID, JString const& path)
    {
        std::lock_guard<std::mutex> startStop(mStartStopMutex);
        int const state = mState.load();
        // IDLE and FAILED may start again. After a failure the connect thread is still joinable,
        // and assigning a new std::thread over a joinable one would terminate the program, hence
        // the join that follows.
        if (state == TransportState::CONNECTING || state == TransportState::CONNECTED)
            return false;
        joinThreads();

        WebSocketAddress where;
        bool const usable = WebSocketAddress::parse(address, appID, path, mVersion, where);
        QL_LOG(mLogger, DebugLevel::INFO, L"Connecting to host: %ls, port: %d, secure: %d, path: %ls",
               where.host.cstr(), static_cast<int>(where.port), where.secure ? 1 : 0, where.path.cstr());
        if (!usable)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"the address %ls gives no host and port to connect to",
                   address.cstr());
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mHandleMutex);
            // What a failed attempt opened stays until here.
            closeHandles();
            mHost = where.host;
            mPort = where.port;
            mSecure = where.secure;
            mPath = where.path;
            mState.store(TransportState::CONNECTING);
            mPhase.store(PHASE_OPENING);
        }
        unsigned int const epoch = mEpoch.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> lock(mThreadsMutex);
            ++mConnectThreads;
        }
        mConnectThread = std::thread(
            [this, epoch]
            {
                connectAndReceive(epoch);
                // The last touch of this object: the destructor waits for it.
                std::lock_guard<std::mutex> lock(mThreadsMutex);
                --mConnectThreads;
                mThreadsDone.notify_all();
            });
        return true;
    }

    bool WebSocketConnect::storeHandle(WinHttp::Handle& member, WinHttp::Handle handle, unsigned int epoch)
    {
        // A stop sets IDLE under this same lock. If the handle is stored first, the stop finds it
        // in the member and closes it; if the stop came first, the handle is closed here. After
        // false the caller must not use it.
        std::lock_guard<std::mutex> lock(mHandleMutex);
        if (stale(epoch))
        {
            mApi.closeHandle(handle);
            return false;
        }
        member = handle;
        return true;
    }

    void WebSocketConnect::connErr(std::uint32_t code, unsigned int epoch)
    {
        {
            // After a stop the listener hears nothing of the failure. Leaving PHASE_OPENING in the
            // same step as the state change makes a later stop join this thread, not detach it, so
            // the callback queued below is in the list before that stop empties it.
            std::lock_guard<std::mutex> lock(mHandleMutex);
            if (stale(epoch))
                return;
            mState.store(FAILED);
            mPhase.store(PHASE_NONE);
        }
        QL_LOG(mLogger, DebugLevel::ERRORS, L"Connection error: %d", static_cast<int>(code));
        queue(allocate<OnConnect>(mListener, -1), true);
    }

    void WebSocketConnect::connectAndReceive(unsigned int epoch)
    {
        JString host, path, headers;
        unsigned short port;
        bool secure;
        {
            // Copied under the lock: once a stop has detached this thread, a new startConnection()
            // may overwrite the members while it still runs.
            std::lock_guard<std::mutex> lock(mHandleMutex);
            if (stale(epoch))
                return;
            host = mHost;
            port = mPort;
            secure = mSecure;
            path = mPath;
        }
        headers = JString(L"Sec-WebSocket-Protocol: ") + mVersion.getSubProtocolName();
        // Between the calls: a stop may have closed the handles while one of them waited.
        auto wanted = [&]
        {
            std::lock_guard<std::mutex> lock(mHandleMutex);
            return !stale(epoch);
        };

        WinHttp::Handle session = mApi.open(L"Tarvex");
        if (!session)
            return connErr(mApi.lastError(), epoch);
        if (!storeHandle(mSession, session, epoch))
            return;
        // A stop must not wait on a resolve or connect without end.
        if (!mApi.setTimeouts(session, RESOLVE_TIMEOUT_MS, CONNECT_TIMEOUT_MS, SEND_TIMEOUT_MS, RECEIVE_TIMEOUT_MS))
            return connErr(mApi.lastError(), epoch);
        if (!wanted())
            return;
        WinHttp::Handle connection = mApi.connect(session, host.cstr(), port);
        if (!connection)
            return connErr(mApi.lastError(), epoch);
        if (!storeHandle(mConnection, connection, epoch))
            return;
        // Certificate checks stay as WinHTTP makes them: no option here relaxes them.
        WinHttp::Handle request =
            mApi.openRequest(connection, L"GET", path.cstr(), secure ? WinHttp::FLAG_SECURE : 0);
        if (!request)
            return connErr(mApi.lastError(), epoch);
        if (!storeHandle(mRequest, request, epoch))
            return;
        // WinHTTP needs the upgrade option on the request before it is sent; without it the
        // request would go out as a plain GET.
        if (!mApi.setUpgradeOption(request))
            return connErr(mApi.lastError(), epoch);
        if (!wanted())
            return;
        if (!mApi.sendRequest(request, headers.cstr(), WinHttp::HEADER_TERMINATED))
            return connErr(mApi.lastError(), epoch);
        if (!wanted())
            return;
        if (!mApi.receiveResponse(request))
            return connErr(mApi.lastError(), epoch);
        if (!wanted())
            return;
        // Only "101 Switching Protocols" is an upgrade: a refusal is a failed open, whatever the
        // HTTP layer makes of it.
        std::uint32_t const status = mApi.queryStatusCode(request);
        if (status != 101)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"the server answered the upgrade with HTTP status %u",
                   static_cast<unsigned int>(status));
            return connErr(WinHttp::INVALID_SERVER_RESPONSE, epoch);
        }
        WinHttp::Handle webSocket = mApi.completeUpgrade(request);
        if (!webSocket)
            return connErr(mApi.lastError(), epoch);
        {
            // Handle, state, phase and send thread change in one step, which storeHandle() could
            // not do. If a stop came first, the new handle is closed here; a stop that comes later
            // sees PHASE_RECEIVING and joins both threads.
            std::lock_guard<std::mutex> lock(mHandleMutex);
            if (stale(epoch))
            {
                mApi.closeHandle(webSocket);
                return;
            }
            mWebSocket = webSocket;
            mState.store(TransportState::CONNECTED);
            mPhase.store(PHASE_RECEIVING);
            // Started under the lock: a stop either sees it or finds the state it made.
            mSendThread = std::thread([this, webSocket, epoch] { sendPackages(webSocket, epoch); });
        }
        QL_LOG(mLogger, DebugLevel::INFO, L"Succesfully upgraded to websocket protocol");
        queue(allocate<OnConnect>(mListener, 0), true);
        QL_LOG(mLogger, DebugLevel::INFO, L"Connected");
        receiveLoop(webSocket, epoch);
    }

    // Gathers one message at a time in a buffer that keeps its size between messages. filled
    // counts the bytes of the unfinished message, and the next receive writes right behind them.
    // Every way out except a stop queues one onReceiveData with an error; mState stays CONNECTED
    // then, and the send thread goes on until stopConnection().
    void WebSocketConnect::receiveLoop(WinHttp::Handle webSocket, unsigned int epoch)
    {
        std::uint32_t capacity = RECEIVE_BUFFER_START;
        unsigned char* buffer = allocateArray<unsigned char>(capacity);
        std::uint32_t filled = 0;
        auto stopped = [&] { return mState.load() != TransportState::CONNECTED || mEpoch.load() != epoch; };
        auto fail = [&](int error)
        { queue(allocate<OnReceiveData>(mListener, JVector<unsigned char>(), error)); };
        while (!stopped())
        {
            if (filled == capacity)
            {
                if (capacity >= MAX_MESSAGE_SIZE)
                {
                    QL_LOG(mLogger, DebugLevel::ERRORS, L"a message longer than %u bytes, the connection ends",
                           static_cast<unsigned int>(MAX_MESSAGE_SIZE));
                    fail(-1);
                    break;
                }
                // Doubles from 2048: a 5000-byte message needs 4096, then 8192. Thirteen doublings
                // reach the limit of 16777216. A message that ends exactly there is still
                // delivered; only one that needs a further read fails above.
                std::uint32_t const grown = capacity * 2 < MAX_MESSAGE_SIZE ? capacity * 2 : MAX_MESSAGE_SIZE;
                unsigned char* bigger = allocateArray<unsigned char>(grown);
                std::memcpy(bigger, buffer, filled);
                deallocateArray(buffer);
                buffer = bigger;
                capacity = grown;
            }
            std::uint32_t read = 0;
            unsigned int type = 0;
            std::uint32_t const error = mApi.webSocketReceive(webSocket, buffer + filled, capacity - filled, &read, &type);
            if (error)
            {
                // A stop closes the WebSocket while this thread may wait in the receive, so an
                // error after it is expected and goes unreported.
                if (stopped())
                    break;
                QL_LOG(mLogger, DebugLevel::ERRORS, L"WinHttpWebSocketReceive: %d", static_cast<int>(error));
                fail(-1);
                break;
            }
            if (read > capacity - filled)
            {
                QL_LOG(mLogger, DebugLevel::ERRORS, L"WinHttpWebSocketReceive: %u bytes read into %u",
                       static_cast<unsigned int>(read), static_cast<unsigned int>(capacity - filled));
                fail(-1);
                break;
            }
            filled += read;
            if (type == WinHttp::BufferType::BINARY_FRAGMENT || type == WinHttp::BufferType::UTF8_FRAGMENT)
                continue;
            if (type == WinHttp::BufferType::CLOSE)
            {
                // The server closed: one report of the end, not a receive failure.
                std::uint16_t status = 0;
                mApi.webSocketQueryCloseStatus(webSocket, &status);
                QL_LOG(mLogger, DebugLevel::INFO, L"closed by the server, status %d", static_cast<int>(status));
                fail(TransportResult::CLOSED);
                break;
            }
            if (type == WinHttp::BufferType::UTF8_MESSAGE)
                QL_LOG(mLogger, DebugLevel::WARNINGS, L"a text message of %u bytes, ignored",
                       static_cast<unsigned int>(filled));
            else if (type == WinHttp::BufferType::BINARY_MESSAGE)
            {
                mBytesIn.fetch_add(filled);
                queue(allocate<OnReceiveData>(mListener, JVector<unsigned char>(buffer, filled), 0));
                QL_LOG(mLogger, DebugLevel::ALL, L"Received: %d bytes", static_cast<int>(filled));
            }
            else
            {
                QL_LOG(mLogger, DebugLevel::ERRORS, L"WinHttpWebSocketReceive: buffer type %u", type);
                fail(-1);
                break;
            }
            filled = 0;
            sleepOneMs();
        }
        deallocateArray(buffer);
    }

    int WebSocketConnect::sendPackage(unsigned char const* data, int size)
    {
        // SUCCESS means queued, not sent; the outcome of the send comes through onSendCommands().
        // A negative size is refused before the cast below, which would turn -1 into 4294967295. A
        // null pointer passes only with size 0.
        if (mState.load() != TransportState::CONNECTED || size < 0 || (!data && size))
            return TransportResult::CLOSED;
        JVector<unsigned char>* message =
            allocate<JVector<unsigned char>>(data, static_cast<unsigned int>(size), static_cast<unsigned int>(size), 1u);
        std::lock_guard<std::mutex> lock(mSendQueueMutex);
        mSendQueue.push(message);
        return TransportResult::SUCCESS;
    }

    // Each send that is tried gives one onSendCommands, 0 or -1, and a failed one does not end the
    // loop: the next message is tried. The queue lock covers only the take, so sendPackage() does
    // not wait for a network send.
    void WebSocketConnect::sendPackages(WinHttp::Handle webSocket, unsigned int epoch)
    {
        auto stopped = [&] { return mState.load() != TransportState::CONNECTED || mEpoch.load() != epoch; };
        while (!stopped())
        {
            JVector<unsigned char>* message;
            {
                std::lock_guard<std::mutex> lock(mSendQueueMutex);
                message = mSendQueue.take();
            }
            if (!message)
            {
                sleepOneMs();
                continue;
            }
            // The stop closes the handles only after this thread ended, so the handle is open here;
            // a message taken after the stop is not sent.
            if (stopped())
            {
                deallocate(message);
                break;
            }
            unsigned int const size = message->getSize();
            std::uint32_t const error = mApi.webSocketSend(webSocket, WinHttp::BufferType::BINARY_MESSAGE,
                                                           size ? message->getCArray() : nullptr, size);
            if (!error)
            {
                mBytesOut.fetch_add(size);
                QL_LOG(mLogger, DebugLevel::ALL, L"Sent: %u bytes", size);
                queue(allocate<OnSendCommands>(mListener, 0));
            }
            else
            {
                QL_LOG(mLogger, DebugLevel::ERRORS, L"WinHttpWebSocketSend: %d", static_cast<int>(error));
                queue(allocate<OnSendCommands>(mListener, -1));
            }
            deallocate(message);
        }
    }

    // The order is fixed: state to IDLE, WebSocket close, send thread joined, handles closed,
    // connect thread joined or detached, queues emptied. It must not run on a worker thread, which
    // would then join itself. A second stop finds IDLE and returns CLOSED.
    int WebSocketConnect::stopConnection(bool clearSendQueue)
    {
        if (clearSendQueue)
        {
            std::lock_guard<std::mutex> lock(mSendQueueMutex);
            mSendQueue.clear();
        }
        std::lock_guard<std::mutex> startStop(mStartStopMutex);
        WinHttp::Handle webSocket;
        bool opening;
        {
            std::lock_guard<std::mutex> lock(mHandleMutex);
            if (mState.load() == TransportState::IDLE)
                return TransportResult::CLOSED;
            mState.store(TransportState::IDLE);
            webSocket = mWebSocket;
            opening = mPhase.load() == PHASE_OPENING;
            mPhase.store(PHASE_NONE);
        }
        mStopCounter.fetch_add(1);
        QL_LOG(mLogger, DebugLevel::INFO, L"Stopping the connection");
        // The local copy stays valid without mHandleMutex, since mStartStopMutex keeps a new start
        // from closing the handles. The close may wait for the server, and the connect thread may
        // need mHandleMutex meanwhile. With no WebSocket yet, as in a stop while connecting, the
        // result is CLOSED although all the steps below are done.
        std::uint32_t const closeError =
            webSocket ? mApi.webSocketClose(webSocket, 1000) : WinHttp::INVALID_HANDLE_CODE;
        // The send thread ends before any handle closes, so no send meets a closed handle.
        if (mSendThread.joinable())
            mSendThread.join();
        {
            std::lock_guard<std::mutex> lock(mHandleMutex);
            closeHandles();
        }
        if (mConnectThread.joinable())
        {
            // While it opens the connection, the thread may wait in a WinHTTP call the closed handles
            // do not end at once: the stop does not wait; the thread finds the stop when it returns.
            if (opening)
                mConnectThread.detach();
            else
                mConnectThread.join();
        }
        {
            // Done whatever clearSendQueue says: a message left here would otherwise go out over
            // the next connection.
            std::lock_guard<std::mutex> lock(mSendQueueMutex);
            mSendQueue.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            mCallbacks.removeAllElements();
            mQueued.store(0, std::memory_order_release);
        }
        if (closeError)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"WinHttpWebSocketClose: %d", static_cast<int>(closeError));
            return TransportResult::CLOSED;
        }
        return TransportResult::SUCCESS;
    }

    void WebSocketConnect::service()
    {
        if (!mQueued.load(std::memory_order_acquire))
            return;
        JVector<SharedPointer<Callback>> taken(0, 1);
        {
            // The list is emptied before anything runs. The callbacks then run without
            // mCallbackMutex and may call stopConnection(), which takes it.
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            taken = mCallbacks;
            mCallbacks.removeAllElements();
            mQueued.store(0, std::memory_order_release);
        }
        // A callback may stop this transport or give up the owner's reference to it.
        retain();
        // A stop made in one callback drops the rest of the batch. The counter shows it even when
        // that callback starts a new connection at once, where the state alone would read
        // CONNECTING again.
        int const stops = mStopCounter.load();
        for (unsigned int i = 0; i < taken.getSize() && mStopCounter.load() == stops; ++i)
            (*taken[i].operator->())();
        // This may destroy the object, so no member is used after it.
        release();
    }
} // namespace Quarnel::Tarvex::Internal
