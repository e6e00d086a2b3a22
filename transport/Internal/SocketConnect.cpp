/*
 * Opens a socket connection without blocking the caller on the name lookup, then pumps its sends
 * and receives. startConnection() splits the address and hands a request to a resolver thread,
 * which writes the resolved address back and moves mState from RESOLVING to RESOLVED or ERROR.
 * From there service() has to be called repeatedly: it connects, confirms the connection, retries
 * queued bytes, drains received units and makes the listener callbacks. mResolveMutex and
 * mGeneration keep the resolver of an abandoned attempt from touching a newer one. sendPackage()
 * sends directly and queues what the socket leaves over.
 */
#include "transport/Internal/SocketConnect.h"

#include <cstring>

#include "common/Helpers/ClockMath.h"
#include "common/Helpers/Thread.h"
#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Tarvex::Internal
{
    using Common::JString;
    using namespace Common::MemoryManagement;

    std::atomic<unsigned int> SocketConnect::mInstanceCount{0};

    namespace
    {
        constexpr unsigned int MAX_INSTANCES = 65535;

        // Atomic because resolver threads load it while another thread may be replacing it.
        std::atomic<SocketConnect::Resolver> resolver{&getaddrinfo};

        // One resolution attempt: its own copy of host and port, so a restart cannot change
        // what an older resolver reads.
        struct ResolveRequest
        {
            // A plain pointer; the retain() in startConnection keeps the transport alive until
            // getAddrInfo releases it.
            SocketConnect* transport;
            Common::UTF8String host;
            unsigned short port;
            unsigned int generation;
        };

        // Leading decimal digits as a port; none, or a value above 65535, gives 0 (refused later).
        unsigned short parsePort(JString const& text)
        {
            unsigned long value = 0;
            unsigned int i = 0;
            for (; i < text.length() && text[i] >= L'0' && text[i] <= L'9'; ++i)
            {
                value = value * 10 + static_cast<unsigned long>(text[i] - L'0');
                // Leaving inside the loop also bounds the arithmetic: value never exceeds 65535 *
                // 10 + 9 = 655359, however long the digit string is. "8080/x" gives 8080, "65536"
                // gives 0.
                if (value > 65535)
                    return 0;
            }
            return static_cast<unsigned short>(value);
        }
    } // namespace

    // Exposed for the resolver thread, which must not see the class internals unlocked.
    struct SocketConnectResolver
    {
        // Stores the outcome of a lookup, with a null result meaning failure. The lookup ran
        // without the lock, so whether the attempt is still wanted is decided again here.
        static void publish(SocketConnect& t, ResolveRequest const& request, addrinfo const* result)
        {
            std::lock_guard<std::mutex> lock(t.mResolveMutex);
            // If attempt 1 is still resolving when startConnection runs again, mGeneration becomes
            // 2 and the late result of 1 is dropped. stopConnection does not change the
            // generation, so the state test is what catches a stop.
            if (request.generation != t.mGeneration || t.mState.load() != TransportState::RESOLVING)
                return;
            if (!result)
            {
                // The error is set before the state, so a service() call that sees ERROR also
                // finds the reason.
                t.setLastError(TransportResult::SOCKET_FAILED);
                int expected = TransportState::RESOLVING;
                t.mState.compare_exchange_strong(expected, TransportState::ERROR);
                return;
            }
            // Clears what an earlier attempt left, since an IPv4 address fills only part of the
            // storage.
            std::memset(&t.mResolvedAddress, 0, sizeof(t.mResolvedAddress));
            t.mIPv6 = result->ai_family == AF_INET6;
            std::size_t length =
                result->ai_addrlen < sizeof(t.mResolvedAddress) ? result->ai_addrlen : sizeof(t.mResolvedAddress);
            // Copied by value because getAddrInfo frees the result list right after this returns.
            // Only the first entry of the list is used.
            std::memcpy(&t.mResolvedAddress, result->ai_addr, length);
            if (t.mIPv6)
                reinterpret_cast<sockaddr_in6*>(&t.mResolvedAddress)->sin6_port = htons(request.port);
            else
                reinterpret_cast<sockaddr_in*>(&t.mResolvedAddress)->sin_port = htons(request.port);
            // The state changes last: service() reads the address and mIPv6 without the lock, and
            // seeing RESOLVED is what guarantees they are completely written.
            int expected = TransportState::RESOLVING;
            t.mState.compare_exchange_strong(expected, TransportState::RESOLVED);
        }
    };

    SocketConnect::SocketConnect(TarvexConnectListener& listener, VersionInfo const&,
                                 Common::Helpers::SharedPointer<SocketSendBuffer> sendQueue, bool)
        : TarvexConnect(listener), mSendQueue(sendQueue)
    {
        initialize();
        mSocketLibrary = SocketPlatform::acquire();
    }

    SocketConnect::~SocketConnect()
    {
        if (mSocket >= 0)
        {
            if (mSendQueue)
                mSendQueue->clean();
            mState.store(TransportState::IDLE);
            closeSocket();
        }
        deinitialize();
        // Comes after closeSocket() so that the socket is closed while the library is still held.
        if (mSocketLibrary)
            SocketPlatform::release();
    }

    int SocketConnect::initialize()
    {
        unsigned int count = mInstanceCount.load();
        do
        {
            // A failed compare_exchange_weak reloads count, so the limit is tested again on each
            // try. At 65534 the count goes to 65535; the next call is refused and leaves it
            // unchanged.
            if (count >= MAX_INSTANCES)
                return TransportResult::INSTANCES_EXHAUSTED;
        } while (!mInstanceCount.compare_exchange_weak(count, count + 1));
        return 0;
    }

    void SocketConnect::deinitialize()
    {
        unsigned int count = mInstanceCount.load();
        do
        {
            // Stopping at zero keeps the unsigned counter from wrapping to its maximum.
            if (count == 0)
                return;
        } while (!mInstanceCount.compare_exchange_weak(count, count - 1));
    }

    void SocketConnect::splitAddress(JString const& address, unsigned short defaultPort, JString& host,
                                     unsigned short& port)
    {
        int scheme = address.indexOf(JString(L"://"));
        JString text = scheme >= 0 ? address.substring(static_cast<unsigned int>(scheme) + 3) : address;
        port = defaultPort;
        if (text.length() > 0 && text[0] == L'[')
        {
            int close = text.indexOf(L']');
            if (close < 0)
            {
                // With no closing bracket, the rest of the text is the host and the default port
                // stays.
                host = text.substring(1);
                return;
            }
            // For "[::1]:5055" close is 4, so the host is characters 1 to 3, "::1", and the port
            // text starts at index 6.
            host = text.substring(1, static_cast<unsigned int>(close));
            unsigned int after = static_cast<unsigned int>(close) + 1;
            if (after < text.length() && text[after] == L':')
                port = parsePort(text.substring(after + 1));
            return;
        }
        int first = text.indexOf(L':');
        if (first < 0)
        {
            host = text;
            return;
        }
        if (text.lastIndexOf(L':') != first)
        {
            // Two or more colons without brackets: a bare IPv6 literal, which cannot carry a port.
            host = text;
            return;
        }
        host = text.substring(0, static_cast<unsigned int>(first));
        // A colon with no digits after it, as in "host:", replaces the default with 0, which
        // connect() later refuses.
        port = parsePort(text.substring(static_cast<unsigned int>(first) + 1));
    }

    void SocketConnect::convertAddressToHostnameAndPort(JString const& address)
    {
        JString host;
        unsigned short port = 0;
        splitAddress(address, getDefaultPort(), host, port);
        mHost = host;
        mPort = port;
    }

    // Begins a new attempt and returns before the name is resolved. False is returned only for an
    // empty address; other failures, including a thread that cannot be created, reach the listener
    // through service() as onConnect(-1).
    bool SocketConnect::startConnection(JString const& address, JString const&, JString const&)
    {
        ResolveRequest* request = nullptr;
        {
            std::lock_guard<std::mutex> lock(mResolveMutex);
            // Raised even when the address turns out to be empty, so that a resolver still running
            // for the previous attempt becomes outdated in either case.
            ++mGeneration;
            // Left in place for an empty address, which makes the next service() call report the
            // failure.
            mState.store(TransportState::ERROR);
            if (address.length() == 0)
            {
                setLastError(TransportResult::INVALID_ADDRESS);
                return false;
            }
            convertAddressToHostnameAndPort(address);
            mState.store(TransportState::RESOLVING);
            request = allocate<ResolveRequest>(ResolveRequest{this, mHost, mPort, mGeneration});
        }
        // Taken before the thread exists, because the thread may finish and call release() before
        // create() even returns.
        retain();
        if (!Common::Helpers::Thread::create(&SocketConnect::getAddrInfo, request))
        {
            deallocate(request);
            setLastError(TransportResult::SOCKET_FAILED);
            // The exchange succeeds only from RESOLVING, so an IDLE set by stopConnection in the
            // meantime is not overwritten.
            int expected = TransportState::RESOLVING;
            mState.compare_exchange_strong(expected, TransportState::ERROR);
            release();
        }
        return true;
    }

    // Body of the resolver thread. It owns the request and one reference to the transport, and
    // gives up both at the end on every path.
    void SocketConnect::getAddrInfo(void* arg)
    {
        auto* request = static_cast<ResolveRequest*>(arg);
        SocketConnect& transport = *request->transport;
        bool current;
        {
            std::lock_guard<std::mutex> lock(transport.mResolveMutex);
            // Skips a lookup that is already outdated. The lock is dropped before the lookup,
            // which can block for long and would otherwise hold up startConnection and
            // stopConnection.
            current =
                request->generation == transport.mGeneration && transport.mState.load() == TransportState::RESOLVING;
        }
        if (current)
        {
            // Zeroed hints leave the address family open, so the result may be IPv4 or IPv6. No
            // service name is passed, which is why publish() fills in the port.
            addrinfo hints{};
            addrinfo* result = nullptr;
            char const* host = request->host;
            if (resolver.load(std::memory_order_acquire)(host, nullptr, &hints, &result) != 0)
                result = nullptr;
            SocketConnectResolver::publish(transport, *request, result);
            if (result)
                freeaddrinfo(result);
        }
        deallocate(request);
        // Must stay last: this may drop the final reference and destroy the transport together
        // with its mutex.
        transport.release();
    }

    void SocketConnect::setResolverForTests(Resolver replacement)
    {
        resolver.store(replacement ? replacement : &getaddrinfo, std::memory_order_release);
    }

    // Starts the connect to the resolved address. True means only that it is under way; service()
    // confirms it through checkConnection(). Each false return leaves a last error for service()
    // to report.
    bool SocketConnect::connect()
    {
        bool ipv6 = mIPv6;
        unsigned short port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&mResolvedAddress)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&mResolvedAddress)->sin_port);
        if (port == 0)
        {
            setLastError(TransportResult::INVALID_ADDRESS);
            return false;
        }
        if (mSocket < 0)
        {
            int s = getSocket();
            if (s < 0)
            {
                setLastError(TransportResult::SOCKET_FAILED);
                return false;
            }
            mSocket = s;
        }
        int receiveBuffer = 65536;
        setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char const*>(&receiveBuffer),
                   sizeof(receiveBuffer));
        // Has to precede ::connect, which could otherwise block the thread that calls service().
        if (!SocketPlatform::setNonBlocking(mSocket))
        {
            stopConnection(true);
            setLastError(TransportResult::SOCKET_FAILED);
            return false;
        }
        socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (::connect(mSocket, reinterpret_cast<sockaddr*>(&mResolvedAddress), length) != 0)
        {
            // Read before stopConnection(), since closing the socket can overwrite the system's
            // last error. WOULD_BLOCK is no failure here; it means the connect is still in
            // progress.
            SocketPlatform::Error const error = SocketPlatform::classify(SocketPlatform::lastError());
            if (error != SocketPlatform::Error::WOULD_BLOCK)
            {
                stopConnection(true);
                // Set after stopConnection(), which has already returned the state to IDLE and
                // closed the socket.
                setLastError((error == SocketPlatform::Error::NETWORK_DOWN ||
                              error == SocketPlatform::Error::NETWORK_UNREACHABLE)
                                 ? TransportResult::NETWORK_UNREACHABLE
                                 : TransportResult::OTHER);
                return false;
            }
        }
        // The broken-pipe signal is suppressed per send (SocketPlatform::send).
        mState.store(TransportState::CONNECTING);
        setLastError(0);
        return true;
    }

    // Advances the connection by one step per call and, once connected, handles one send step and
    // then the receive loop. While IDLE or RESOLVING it does nothing.
    void SocketConnect::service()
    {
        switch (mState.load())
        {
        case TransportState::RESOLVED:
            if (connect())
                return;
            [[fallthrough]];
        case TransportState::ERROR:
            // Set before the callback, so a listener that starts a new connection from onConnect
            // does not have its state overwritten afterwards.
            mState.store(TransportState::IDLE);
            if (getLastError() == 0)
                setLastError(TransportResult::OTHER);
            mListener.onConnect(-1);
            return;
        case TransportState::CONNECTING:
            if (!checkConnection())
                return;
            mState.store(TransportState::CONNECTED);
            mListener.onConnect(0);
            break;
        case TransportState::CONNECTED:
            break;
        default:
            return;
        }
        // onConnect(0) may have stopped the connection, in which case nothing more is sent or
        // received.
        if (mState.load() != TransportState::CONNECTED)
            return;

        switch (mSendState)
        {
        case TransportSendState::PENDING:
        {
            int size = static_cast<int>(mSendQueue->getSize());
            // On return size holds the bytes not taken. With 1000 offered and 400 taken it is 600,
            // so 1000 - 600 = 400 are removed and the state stays PENDING. A result other than 0
            // or -1 changes nothing, and the same bytes are offered again next time.
            int result = sendBuffer(reinterpret_cast<char const*>(mSendQueue->getCArray()), size);
            if (result == 0 && size > 0)
                mSendQueue->removeElements(mSendQueue->getSize() - static_cast<unsigned int>(size));
            else if (result == 0 || result == -1)
            {
                mSendQueue->removeElements(mSendQueue->getSize());
                mSendState = TransportSendState::IDLE;
                mListener.onSendCommands(getLastError());
            }
            break;
        }
        case TransportSendState::SENT:
            setLastError(0);
            // Reset before the callback, because the listener may call sendPackage() from it and
            // so set a new send state.
            mSendState = TransportSendState::IDLE;
            mListener.onSendCommands(0);
            break;
        case TransportSendState::FAILED:
            if (getLastError() == 0)
                setLastError(TransportResult::OTHER);
            mSendState = TransportSendState::IDLE;
            mListener.onSendCommands(getLastError());
            break;
        default:
            break;
        }

        // Drain what is waiting, but never spin forever under a flood.
        for (int round = 0; round < 10000 && mState.load() == TransportState::CONNECTED; ++round)
        {
            unsigned char* data = nullptr;
            int size = 0;
            int result = receiveNext(data, &size);
            // Data, a failure and a close are passed on; other results, such as nothing waiting,
            // end the loop silently. The callback may stop the connection, which the loop
            // condition notices.
            if (result == 0 || result == -1 || result == TransportResult::CLOSED)
                mListener.onReceiveData(data, size, result);
            if (result != 0)
                break;
        }
        // Units held in mReceived are freed here, so a listener must copy data it wants to keep.
        mReceived.reset();
    }

    int SocketConnect::receiveNext(unsigned char*& data, int* outSize)
    {
        mReceived.reset();
        *outSize = 0;
        int result = recvBuffer(mReceived, outSize);
        data = mReceived.get();
        return result;
    }

    int SocketConnect::stopConnection(bool clearSendQueue)
    {
        if (clearSendQueue && mSendQueue)
            mSendQueue->clean();
        {
            // Excludes publish(), so a resolver finishing now either completes before the stop or
            // finds IDLE and drops its result. The send queue is cleaned before this point, even
            // when the transport is already idle.
            std::lock_guard<std::mutex> lock(mResolveMutex);
            if (mState.load() == TransportState::IDLE)
                return TransportResult::CLOSED;
            mState.store(TransportState::IDLE);
        }
        closeSocket();
        return 0;
    }

    void SocketConnect::closeSocket()
    {
        if (mSocket >= 0)
        {
            SocketPlatform::close(mSocket);
            mSocket = -1;
        }
    }

    bool SocketConnect::getHasPendingSends()
    {
        return mSendQueue && mSendQueue->getSize() != 0;
    }

    // Returns 0 when the socket took the whole package and 1 when a remainder was queued. A
    // further package is refused while one is pending, which keeps the bytes in order.
    int SocketConnect::sendPackage(unsigned char const* data, int size)
    {
        if (mSocket < 0)
            return TransportResult::NO_SOCKET;
        if (mSendState == TransportSendState::PENDING)
            return TransportResult::WOULD_BLOCK;
        if (size <= 0 || !data)
            return 0;
        if (mState.load() == TransportState::CONNECTING && !checkConnection())
        {
            setLastError(TransportResult::CLOSED);
            return 1;
        }
        int remaining = size;
        // Only the remainder matters here. Of 1000 bytes with 300 taken, the 700 from offset 300
        // are queued, and service() retries them and reports any error from that retry.
        sendBuffer(reinterpret_cast<char const*>(data), remaining);
        if (remaining == 0)
        {
            // Completion is not reported from here; the next service() call on a connected
            // transport makes the callback.
            mSendState = TransportSendState::SENT;
            return 0;
        }
        mSendQueue->addElements(data + (size - remaining), static_cast<unsigned int>(remaining));
        mSendState = TransportSendState::PENDING;
        return 1;
    }

    int SocketConnect::sendBuffer(char const* data, int& size)
    {
        long const n = SocketPlatform::send(mSocket, data, static_cast<std::size_t>(size));
        if (n >= 0)
        {
            // The counters wrap past 2^31 bytes; readers take differences modulo 2^32.
            mBytesOut = Common::Helpers::timeAdd(mBytesOut, static_cast<int>(n));
            size -= static_cast<int>(n);
            setLastError(0);
            return 0;
        }
        using SocketPlatform::Error;
        switch (SocketPlatform::classify(SocketPlatform::lastError()))
        {
        case Error::WOULD_BLOCK:
            // A full socket buffer is not an error: size is unchanged and the caller keeps the
            // bytes for later.
            setLastError(0);
            return TransportResult::WOULD_BLOCK;
        case Error::MESSAGE_SIZE:
            setLastError(TransportResult::PACKAGE_TOO_LARGE);
            break;
        case Error::NETWORK_DOWN:
        case Error::NETWORK_UNREACHABLE:
            setLastError(TransportResult::NETWORK_UNREACHABLE);
            break;
        case Error::CONNECTION_RESET:
        case Error::NOT_CONNECTED:
            setLastError(TransportResult::CLOSED);
            break;
        default:
            setLastError(TransportResult::OTHER);
            break;
        }
        return -1;
    }

    // Takes the error code as an argument so that the caller reads it straight after the failed
    // call, before anything else can replace it.
    int SocketConnect::receiveFailure(int error)
    {
        SocketPlatform::Error const meaning = SocketPlatform::classify(error);
        if (meaning == SocketPlatform::Error::WOULD_BLOCK)
        {
            setLastError(0);
            return TransportResult::WOULD_BLOCK;
        }
        setLastError((meaning == SocketPlatform::Error::NETWORK_DOWN ||
                      meaning == SocketPlatform::Error::CONNECTION_REFUSED)
                         ? TransportResult::NETWORK_UNREACHABLE
                         : TransportResult::OTHER);
        return -1;
    }

    int SocketConnect::recvBuffer(unsigned char* buffer, int size, int* outSize)
    {
        long const n = SocketPlatform::recv(mSocket, buffer, static_cast<std::size_t>(size));
        if (n < 0)
        {
            *outSize = 0;
            return receiveFailure(SocketPlatform::lastError());
        }
        // On a stream socket, zero bytes means the peer has closed its side. mState is not changed
        // here; the listener learns of it through onReceiveData.
        if (n == 0)
        {
            *outSize = 0;
            setLastError(TransportResult::CLOSED);
            return TransportResult::CLOSED;
        }
        setLastError(0);
        *outSize = static_cast<int>(n);
        mBytesIn = Common::Helpers::timeAdd(mBytesIn, static_cast<int>(n));
        return 0;
    }
} // namespace Quarnel::Tarvex::Internal
