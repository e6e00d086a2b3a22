/*
 * Turns an address into a ws or wss URL, runs one WebSocketClient at a time on it, and carries
 * that client's events over to the thread that calls service(). Client events arrive on the worker
 * thread and become callback objects in mCallbacks; service() takes the batch and runs it, which
 * is when the listener hears of it. mCallbackMutex guards that queue together with mpClient and
 * the changes of mState, so an event is weighed against the current client and state in one step.
 * A connection runs through startConnection, onOpen, sends and messages, then ended() or
 * stopConnection, after which startConnection may be called again.
 */
#include "transport/WebSocket/WebSocketConnect.h"

#include "common/MemoryManagement/Allocate.h"
#include "common/Helpers/PercentEncoding.h"
#include "common/UTF8String.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using Common::Helpers::percentEncode;
    using Common::Helpers::SharedPointer;
    namespace DebugLevel = Common::DebugLevel;

    namespace
    {
        // Port digits 1-65535; 0 otherwise.
        unsigned short parsePort(JString const& text)
        {
            // Five digits at most keep value at 99999 or below, so the sum cannot overflow. Empty
            // text, as left by "host:", gives 0, which buildUrl takes as unusable.
            if (!text.length() || text.length() > 5)
                return 0;
            unsigned long value = 0;
            for (unsigned int i = 0; i < text.length(); ++i)
            {
                wchar_t const c = text[i];
                if (c < L'0' || c > L'9')
                    return 0;
                value = value * 10 + static_cast<unsigned long>(c - L'0');
            }
            // "9090" builds up as 9, 90, 909, 9090 and is returned, while "70000" passes the
            // length check and is turned into 0 here.
            return value <= 65535 ? static_cast<unsigned short>(value) : 0;
        }
    } // namespace

    JString& Callback::toString(JString& retStr, bool) const
    {
        return retStr += typeToString();
    }

    void OnConnect::operator()()
    {
        if (mCode == 0)
            QL_LOG(mLogger, DebugLevel::INFO, L"the websocket is connected");
        else
            QL_LOG(mLogger, DebugLevel::ERRORS, L"the websocket could not be opened: %ls", mDetail.cstr());
        mListener.onConnect(mCode);
    }

    void OnReceiveData::operator()()
    {
        // The message pointer picks the case: set means data with error 0, null means the
        // connection is over and mError goes to the listener.
        if (mMessage.operator->())
        {
            WebSocketMessage const& message = *mMessage.operator->();
            QL_LOG(mLogger, DebugLevel::ALL, L"received binary data, %d bytes", static_cast<int>(message.getSize()));
            // The listener takes a non-const pointer, hence the cast. The bytes belong to the
            // message, which mMessage keeps alive during the call.
            mListener.onReceiveData(const_cast<unsigned char*>(message.getData()), static_cast<int>(message.getSize()),
                                    0);
        }
        else
        {
            QL_LOG(mLogger, DebugLevel::WARNINGS, L"the websocket connection ended: %ls", mDetail.cstr());
            mListener.onReceiveData(nullptr, 0, mError);
        }
    }

    void OnSendCommands::operator()()
    {
        mListener.onSendCommands(mCode);
    }

    WebSocketConnect::WebSocketConnect(Common::Helpers::Retainable<TarvexConnectListener>& listener,
                                       Common::Logger const& logger, VersionInfo const& version)
        : TarvexConnect(listener), mLogger(logger), mVersion(version)
    {
    }

    WebSocketConnect::~WebSocketConnect()
    {
        WebSocketClient* client;
        {
            // The pointer is taken under the lock but dropped after it: dropClient can wait for a
            // handler call that itself needs mCallbackMutex, so calling it with the lock held
            // could deadlock.
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            client = mpClient;
            mpClient = nullptr;
        }
        dropClient(client);
    }

    // Gives up this transport's reference to a client; null is accepted. Call it without
    // mCallbackMutex held, because setHandler waits for a running handler call. The release comes
    // last, since the client may be gone after it; a worker still busy with the close handshake
    // holds its own reference.
    void WebSocketConnect::dropClient(WebSocketClient* client)
    {
        if (!client)
            return;
        // Once the handler is detached no late event of this client reaches the queue.
        client->setHandler(nullptr);
        client->disconnect();
        client->release();
    }

    bool WebSocketConnect::buildUrl(JString const& address, JString const& appID, JString const& path,
                                    VersionInfo const& version, JString& url, JString& host, unsigned short& port,
                                    bool& secure, JString& pathPart)
    {
        JString rest = address;
        port = DEFAULT_PORT;
        secure = false;
        if (address.startsWith(JString(L"wss://")))
        {
            rest = address.substring(6);
            port = DEFAULT_SECURE_PORT;
            secure = true;
        }
        else if (address.startsWith(JString(L"ws://")))
            rest = address.substring(5);

        // The authority ends at the path or the query.
        int cut = -1;
        for (unsigned int i = 0; i < rest.length(); ++i)
            if (rest[i] == L'/' || rest[i] == L'?')
            {
                cut = static_cast<int>(i);
                break;
            }
        JString authority = cut < 0 ? rest : rest.substring(0, static_cast<unsigned int>(cut));
        pathPart = cut < 0 ? JString() : rest.substring(static_cast<unsigned int>(cut));
        if (pathPart.length() && pathPart[0] == L'?')
            pathPart = JString(L"/") + pathPart;

        bool ok = true;
        bool ipv6 = false;
        if (authority.length() && authority[0] == L'[')
        {
            // In "[::1]:8080" close is 4, so host becomes "::1" and the port text "8080". A
            // missing bracket gives -1 and "[]" gives 1, and both are refused. Anything after the
            // bracket has to start with a colon.
            int const close = authority.indexOf(L']');
            ok = close > 1;
            if (ok)
            {
                host = authority.substring(1, static_cast<unsigned int>(close));
                ipv6 = true;
                JString const after = authority.substring(static_cast<unsigned int>(close) + 1);
                if (after.length())
                {
                    ok = after[0] == L':';
                    if (ok)
                        port = parsePort(after.substring(1));
                }
            }
            else
                host = authority;
        }
        else
        {
            int const first = authority.indexOf(L':');
            // More than one colon without brackets can't be host and port, so "::1" is taken whole
            // and the default port stays.
            if (first >= 0 && authority.lastIndexOf(L':') != first)
            {
                // A bare IPv6 literal: no port can follow it.
                host = authority;
                ipv6 = true;
            }
            else if (first >= 0)
            {
                host = authority.substring(0, static_cast<unsigned int>(first));
                port = parsePort(authority.substring(static_cast<unsigned int>(first) + 1));
            }
            else
                host = authority;
        }
        // A port of 0 stands for port text that did not parse. The URL is still put together
        // below, but the caller must go by the result.
        ok = ok && host.length() && port;

        // A given path is appended as it stands and no query is added. Otherwise the query is
        // built here, with appID percent-encoded so that a character such as '&' in it can't start
        // another parameter.
        if (path.length())
            pathPart += path;
        else
        {
            JString id;
            id = static_cast<unsigned int>(version.getClientLibIdentifier());
            pathPart += JString(L"/?libversion=") + JString(VersionInfo::M_CLIENT_VERSION) + JString(L"&sid=") + id +
                        JString(L"&app=") + percentEncode(appID);
        }
        JString portText;
        portText = static_cast<unsigned int>(port);
        url = JString(secure ? L"wss://" : L"ws://") + (ipv6 ? JString(L"[") + host + JString(L"]") : host) +
              JString(L":") + portText + pathPart;
        return ok;
    }

    // True means only that the worker was started; whether the connection opened is told later by
    // an OnConnect callback. When it returns false it has queued no callback, so the return value
    // is the whole report.
    bool WebSocketConnect::startConnection(JString const& address, JString const& appID, JString const& path)
    {
        int const state = mState.load();
        if (state == TransportState::CONNECTING || state == TransportState::CONNECTED)
            return false;
        WebSocketClient* old;
        {
            // Clearing mpClient along with the state change makes late events of the previous
            // client fail the identity check in the handlers, even before dropClient detaches it.
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            mState.store(TransportState::CONNECTING);
            old = mpClient;
            mpClient = nullptr;
        }
        dropClient(old);

        JString url, host, pathPart;
        unsigned short port = 0;
        bool secure = false;
        bool const usable = buildUrl(address, appID, path, mVersion, url, host, port, secure, pathPart);
        QL_LOG(mLogger, DebugLevel::INFO, L"Connecting to host: %ls, port: %d, secure: %d, path: %ls", host.cstr(),
               static_cast<int>(port), secure ? 1 : 0, pathPart.cstr());

        Common::UTF8String const urlUtf8 = url.UTF8Representation();
        Common::UTF8String const protocol = mVersion.getSubProtocolName().UTF8Representation();
        char const* protocols[1] = {protocol.cstr()};
        WebSocketClient* client = usable ? WebSocketClient::create(urlUtf8.cstr(), protocols, 1) : nullptr;
        if (!client)
        {
            QL_LOG(mLogger, DebugLevel::ERRORS, L"WebSocketConnect::startConnection: failed to create NSURL from %s",
                   urlUtf8.cstr());
            mState.store(TransportState::IDLE);
            return false;
        }
        // Handler and mpClient are both set before connect() starts the worker. An onOpen arriving
        // while mpClient was still null would be discarded, and the state would stay CONNECTING.
        client->setHandler(this);
        {
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            mpClient = client;
        }
        if (!client->connect())
        {
            {
                std::lock_guard<std::mutex> lock(mCallbackMutex);
                mpClient = nullptr;
                mState.store(TransportState::IDLE);
            }
            dropClient(client);
            QL_LOG(mLogger, DebugLevel::ERRORS, L"the websocket client could not be started");
            return false;
        }
        QL_LOG(mLogger, DebugLevel::INFO, L"startConnection OK");
        return true;
    }

    void WebSocketConnect::service()
    {
        // Lets an idle call return without taking the mutex. A callback queued just after this
        // check is picked up by the next call.
        if (!mQueued.load(std::memory_order_acquire))
            return;
        Common::JVector<SharedPointer<Callback>> taken(0, 1);
        {
            // The batch is moved out and run unlocked because a listener may call sendPackage from
            // its callback, which locks this same non-recursive mutex. Whatever gets queued
            // meanwhile waits for the next service().
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            taken = mCallbacks;
            mCallbacks.removeAllElements();
            mQueued.store(0, std::memory_order_release);
        }
        // A callback may stop, restart or even release this transport: only locals from here on.
        for (unsigned int i = 0; i < taken.getSize(); ++i)
            (*taken[i].operator->())();
    }

    // Returns CLOSED when nothing was connecting or connected, yet still drops the client left
    // over from a connection that ended by itself. Callbacks already queued stay and are run by
    // service().
    int WebSocketConnect::stopConnection(bool)
    {
        WebSocketClient* client;
        int state;
        {
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            state = mState.load();
            client = mpClient;
            mpClient = nullptr;
            mState.store(TransportState::IDLE);
        }
        bool const active = state == TransportState::CONNECTING || state == TransportState::CONNECTED;
        if (active)
            QL_LOG(mLogger, DebugLevel::INFO, L"Stopping the connection\n");
        dropClient(client);
        if (!active)
            return TransportResult::CLOSED;
        QL_LOG(mLogger, DebugLevel::INFO, L"stopConnection OK");
        return TransportResult::SUCCESS;
    }

    // Both outcomes queue an OnSendCommands, with 0 or CLOSED, besides the return value. Null data
    // is accepted only with size 0. SUCCESS means the client took the message into its queue, not
    // that it reached the server.
    int WebSocketConnect::sendPackage(unsigned char const* data, int size)
    {
        bool const usable = size >= 0 && (data || size == 0);
        // Under the queue's lock, so the report of this send goes before anything the server
        // answers to it.
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        if (usable && mState.load() == TransportState::CONNECTED && mpClient &&
            mpClient->sendBinary(data, static_cast<std::size_t>(size)))
        {
            mBytesOut.fetch_add(static_cast<unsigned int>(size));
            QL_LOG(mLogger, DebugLevel::ALL, L"sendPackage OK: %d bytes", size);
            queue(Common::MemoryManagement::allocate<OnSendCommands>(mListener, mLogger, 0));
            return TransportResult::SUCCESS;
        }
        queue(Common::MemoryManagement::allocate<OnSendCommands>(mListener, mLogger,
                                                                 static_cast<int>(TransportResult::CLOSED)));
        return TransportResult::CLOSED;
    }

    // Takes ownership of callback. The caller must hold mCallbackMutex; locking it here would
    // deadlock.
    void WebSocketConnect::queue(Callback* callback, bool atFront)
    {
        SharedPointer<Callback> entry(callback);
        if (atFront && mCallbacks.getSize())
        {
            // Puts the entry first by rebuilding the vector: A, B with C at the front becomes C,
            // A, B.
            Common::JVector<SharedPointer<Callback>> reordered(0, 1);
            reordered.addElement(entry);
            for (unsigned int i = 0; i < mCallbacks.getSize(); ++i)
                reordered.addElement(mCallbacks[i]);
            mCallbacks = reordered;
        }
        else
            mCallbacks.addElement(entry);
        mQueued.store(mCallbacks.getSize(), std::memory_order_release);
    }

    void WebSocketConnect::onOpen(WebSocketClient& client)
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        // stopConnection and startConnection clear mpClient before they detach the handler, so an
        // event can still slip in between; it is dropped here.
        if (&client != mpClient)
            return;
        // The connect report goes before anything queued earlier.
        queue(Common::MemoryManagement::allocate<OnConnect>(mListener, mLogger, 0), true);
        mState.store(TransportState::CONNECTED);
    }

    void WebSocketConnect::onBinaryMessage(WebSocketClient& client, WebSocketMessagePointer const& message)
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        if (&client != mpClient)
            return;
        queue(Common::MemoryManagement::allocate<OnReceiveData>(mListener, mLogger, message, 0));
        // Counted on arrival, before service() hands the message to the listener. Text messages
        // are not counted.
        mBytesIn.fetch_add(static_cast<unsigned int>(message.operator->()->getSize()));
    }

    // The message layer is binary only: a text message is not one of its messages.
    void WebSocketConnect::onTextMessage(WebSocketClient&, WebSocketMessagePointer const&) {}

    // The state decides the report: CONNECTING becomes a failed OnConnect with -1, CONNECTED an
    // OnReceiveData without a message, and IDLE reports nothing. mpClient stays set, since this
    // runs inside that client's own handler call; the next start, stop or the destructor drops it.
    void WebSocketConnect::ended(WebSocketClient& client, JString const& detail)
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        if (&client != mpClient)
            return;
        int const state = mState.load();
        if (state == TransportState::CONNECTING)
            queue(Common::MemoryManagement::allocate<OnConnect>(mListener, mLogger, -1, detail));
        else if (state == TransportState::CONNECTED)
            queue(Common::MemoryManagement::allocate<OnReceiveData>(mListener, mLogger, WebSocketMessagePointer(),
                                                                    static_cast<int>(TransportResult::CLOSED), detail));
        mState.store(TransportState::IDLE);
    }

    void WebSocketConnect::onClose(WebSocketClient& client, int code, char const* reason)
    {
        JString codeText;
        codeText = code;
        ended(client, JString(L"closed by the server, code ") + codeText + JString(L" ") + JString(reason));
    }

    // The error number is not passed on; the listener gets the same codes as after a close, and
    // the text serves the log.
    void WebSocketConnect::onError(WebSocketClient& client, int, char const* text)
    {
        ended(client, JString(text));
    }
} // namespace Quarnel::Tarvex::Internal
