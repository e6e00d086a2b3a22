/*
 * Runs a WebSocket client connection on a worker thread of its own. Callers append masked frames
 * to mPendingOut under mOutMutex and write to an eventfd; the worker wakes from poll, takes the
 * whole queue, encrypts it for wss and sends it. Incoming bytes travel the other way, from the
 * socket through TLS into mAppIn, then through the frame reader to the handler. The worker holds
 * its own reference to the client, so the client outlives it. A client connects once: its phase
 * moves forward and does not return to CREATED.
 */
#include "transport/WebSocket/WebSocketClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/Helpers/Thread.h"
#include "common/MemoryManagement/Allocate.h"
#include "transport/WebSocket/WebSocketFrames.h"
#include "transport/WebSocket/WebSocketHandshake.h"

namespace Quarnel::Tarvex::Internal
{
    using namespace Common::MemoryManagement;

    namespace
    {
        // Guarded by mOutMutex. connect() leaves CREATED, the worker makes the later moves, and a
        // failed opening goes from CONNECTING straight to ENDED. Frames are accepted from callers
        // in OPEN alone.
        enum Phase : int
        {
            CREATED = 0,
            CONNECTING = 1,
            OPEN = 2,
            CLOSING = 3,
            ENDED = 4
        };

        // Raised before a thread starts and lowered as the last step of runWorker(), so at 0 the
        // sockets and client references of the workers are gone too.
        std::atomic<unsigned int> gRunningWorkers{0};

        // Extra trust for wss, as PEM text; read when a connection builds its TLS context.
        // Kept until cleared: a pointer, so nothing is freed during static destruction.
        std::mutex gTrustMutex;
        WebSocketBuffer* gpTrustedPems = nullptr;

        // Applies the HTTP token rule, since the name goes into a request header. "chat.v2"
        // passes; "a b" fails on the space and "a/b" on the separator. strchr would also match a
        // terminating 0, but the loop ends before c can be 0.
        bool isProtocolToken(char const* p)
        {
            if (!p || !*p)
                return false;
            for (; *p; ++p)
            {
                unsigned char const c = static_cast<unsigned char>(*p);
                if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c))
                    return false;
            }
            return true;
        }

        // With a null store the certificates are only parsed and counted, which lets
        // addTrustedCaPem() test a text before keeping it. Reading stops at the first block that
        // does not parse, so certificates after it are not counted.
        int loadPems(X509_STORE* store, char const* pem, std::size_t size)
        {
            BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(size));
            if (!bio)
                return 0;
            int count = 0;
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            {
                if (!store || X509_STORE_add_cert(store, cert) == 1)
                    ++count;
                // The store takes its own reference, so the one from the PEM reader is dropped in
                // both cases.
                X509_free(cert);
            }
            ERR_clear_error(); // the end of the text reads as an error
            BIO_free(bio);
            return count;
        }
    } // namespace

    // The worker's side of one connection: socket, TLS, frame reader and the close handshake.
    class WebSocketClient::Connection : public WebSocketFrameSink
    {
    public:
        // A maximum message size of 0 on the client selects the reader's default limit.
        explicit Connection(WebSocketClient& client)
            : mClient(client),
              mReader(client.mMaxMessageSize ? client.mMaxMessageSize : WebSocketFrameReader::DEFAULT_MAX_MESSAGE_SIZE)
        {
        }
        ~Connection() override
        {
            if (mSsl)
                SSL_free(mSsl); // frees both memory BIOs
            if (mCtx)
                SSL_CTX_free(mCtx);
            if (mFd >= 0)
                ::close(mFd);
        }
        Connection(Connection const&) = delete;
        Connection& operator=(Connection const&) = delete;

        void run();

        // Runs on the worker, inside mReader.feed(). No more input is read until the handler
        // returns, so a slow handler delays sending and pings as well.
        void onMessage(bool text, WebSocketMessagePointer const& message) override
        {
            report(
                [&](WebSocketClientHandler& h)
                {
                    if (text)
                        h.onTextMessage(mClient, message);
                    else
                        h.onBinaryMessage(mClient, message);
                });
        }
        // The pong repeats the ping's payload, as the protocol asks. After our close frame nothing
        // more may follow, so pings are then left unanswered.
        void onPing(unsigned char const* payload, std::size_t size) override
        {
            if (!mCloseSent)
                sendFrame(WebSocketOpcode::PONG, payload, size);
        }
        void onPong(unsigned char const*, std::size_t) override {}
        // Serves both directions of the close handshake. If our close frame went first, this is
        // the answer: it is only recorded, and the server's code replaces the one we sent.
        // Otherwise the code is echoed here. runOpen() ends the connection once mCloseReceived is
        // set and the output has drained.
        void onClose(int code, char const* reason, std::size_t reasonSize) override
        {
            mCloseReceived = true;
            mCloseCode = code;
            // A control frame holds at most 125 bytes, 2 of them the code, so a reason of up to
            // 123 bytes and its NUL fit the 124 byte array.
            std::size_t const n = reasonSize < sizeof mCloseReason - 1 ? reasonSize : sizeof mCloseReason - 1;
            std::memcpy(mCloseReason, reason, n);
            mCloseReason[n] = 0;
            if (!mCloseSent)
            {
                // Echo the code; a close without one is answered without one.
                unsigned char payload[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
                sendFrame(WebSocketOpcode::CLOSE, payload, code == WebSocketCloseCode::NO_STATUS ? 0 : 2);
                mCloseSent = true;
                mCloseDeadline = Clock::now() + std::chrono::milliseconds(mClient.mCloseTimeoutMs);
            }
        }

    private:
        using Clock = std::chrono::steady_clock;

        // Holds mHandlerMutex for the whole callback, so once setHandler() returns on another
        // thread the former handler is no longer running. The mutex is recursive because a handler
        // may call setHandler() itself. Do not call this with mOutMutex held: handlers may send,
        // and sending locks that mutex.
        template <typename F> void report(F&& f)
        {
            std::lock_guard<std::recursive_mutex> lock(mClient.mHandlerMutex);
            if (mClient.mpHandler)
                f(*mClient.mpHandler);
        }

        // The first error is the one kept, because later ones tend to be its consequences. The
        // return value is false so that callers can fail and return in one statement.
        bool fail(int error, char const* text)
        {
            if (!mError)
            {
                mError = error;
                std::snprintf(mErrorText, sizeof mErrorText, "%s", text);
            }
            return false;
        }
        // The error number is passed in by value, since calls made while building the text may
        // change errno.
        bool failErrno(int error, char const* what, int code)
        {
            char text[200];
            std::snprintf(text, sizeof text, "%s: %s", what, std::strerror(code));
            return fail(error, text);
        }

        bool stopRequested()
        {
            std::lock_guard<std::mutex> lock(mClient.mOutMutex);
            return mClient.mStopRequested;
        }

        // Rounds down and clamps to what poll accepts. With 0.4 ms left the result is 0, so
        // callers compare the clock with the deadline themselves before they call it a timeout.
        static int remainingMs(Clock::time_point deadline)
        {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }

        // One read takes the whole eventfd counter and sets it to 0, so three wakes may arrive as
        // one read of 3; the next read fails with EAGAIN and ends the loop. Callers drain first
        // and look at the shared state afterwards. A wake that comes in between leaves the
        // descriptor readable, so it is not lost.
        void drainWake()
        {
            std::uint64_t value;
            while (::read(mClient.mWakeFd, &value, sizeof value) > 0)
            {
            }
        }

        // What TLS produced goes to the socket's out buffer.
        void moveTlsOut()
        {
            // Has to follow each TLS call that may produce output, because the session writes to a
            // memory BIO and not to the socket. It returns nothing: running out of memory shows in
            // mError, which appWrite() checks at its end.
            if (!mSsl)
                return;
            BIO* wbio = SSL_get_wbio(mSsl);
            while (std::size_t pending = BIO_ctrl_pending(wbio))
            {
                unsigned char* p = mNetOut.prepare(pending);
                if (!p)
                {
                    fail(WebSocketClientError::INTERNAL, "out of memory");
                    return;
                }
                int const n = BIO_read(wbio, p, static_cast<int>(pending > INT_MAX ? INT_MAX : pending));
                if (n <= 0)
                    return;
                mNetOut.commit(static_cast<std::size_t>(n));
            }
        }

        // Takes bytes as the application sees them and leaves them, encrypted for wss, in mNetOut.
        // Nothing reaches the socket until flushOut().
        bool appWrite(unsigned char const* data, std::size_t size)
        {
            if (!mSsl)
            {
                if (!mNetOut.append(data, size))
                    return fail(WebSocketClientError::INTERNAL, "out of memory");
                return true;
            }
            while (size)
            {
                // SSL_write takes an int length, so a 3 GiB buffer goes out in three pieces of 1
                // GiB.
                int const chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
                // The memory BIO grows as needed, so there is no waiting for the network here and
                // a result of 0 or less is treated as a failure.
                int const n = SSL_write(mSsl, data, chunk);
                if (n <= 0)
                    return fail(WebSocketClientError::TLS_FAILED, "TLS write failed");
                data += n;
                size -= static_cast<std::size_t>(n);
                moveTlsOut();
            }
            return !mError;
        }

        // For frames the worker makes itself: pongs and closes. They go straight to appWrite() and
        // skip mPendingOut. Frames enter the stream whole on both paths, so they cannot cut into
        // each other. Each frame gets a fresh random mask.
        bool sendFrame(int opcode, unsigned char const* payload, std::size_t size)
        {
            unsigned char key[4];
            if (RAND_bytes(key, sizeof key) != 1)
                return fail(WebSocketClientError::INTERNAL, "no randomness for the frame mask");
            WebSocketBuffer frame;
            if (!webSocketAppendClientFrame(frame, opcode, payload, size, key))
                return fail(WebSocketClientError::INTERNAL, "out of memory");
            return appWrite(frame.data(), frame.size());
        }

        // True means that the connection still works, not that all was sent. When the socket is
        // full the rest stays in mNetOut, and the next poll asks for POLLOUT because of it.
        bool flushOut()
        {
            while (!mNetOut.empty())
            {
                // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without
                // it SIGPIPE could end the process.
                ssize_t const n = ::send(mFd, mNetOut.data(), mNetOut.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                {
                    mNetOut.consume(static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return true;
                return failErrno(WebSocketClientError::CONNECTION_LOST, "send failed", n < 0 ? errno : EPIPE);
            }
            return true;
        }

        // Reads until TLS asks for more input. Stopping earlier could strand decrypted bytes: poll
        // watches the socket alone and would not report data that already sits inside the session.
        bool drainTls()
        {
            for (;;)
            {
                unsigned char* p = mAppIn.prepare(16384);
                if (!p)
                    return fail(WebSocketClientError::INTERNAL, "out of memory");
                int const n = SSL_read(mSsl, p, 16384);
                if (n > 0)
                {
                    mAppIn.commit(static_cast<std::size_t>(n));
                    continue;
                }
                // The error is fetched before moveTlsOut() makes other OpenSSL calls. Reading can
                // itself produce output, such as the answer to a key update, so that is moved on
                // too.
                int const error = SSL_get_error(mSsl, n);
                moveTlsOut();
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                    return true;
                // The server's TLS close notice counts as the end of input, just like a closed
                // socket.
                if (error == SSL_ERROR_ZERO_RETURN)
                {
                    mEof = true;
                    return true;
                }
                return fail(WebSocketClientError::TLS_FAILED, "TLS read failed");
            }
        }

        // Reads what the socket has (a bounded amount per round).
        bool readSocket()
        {
            // At most 8 reads of 16384 bytes, 131072 in all, so that a fast server cannot keep the
            // worker from sending or from noticing a stop.
            for (int round = 0; round < 8 && !mEof; ++round)
            {
                unsigned char stack[16384];
                // Plain input lands directly in mAppIn. For wss the bytes are ciphertext, so they
                // pass through the stack array into the session's read BIO.
                unsigned char* p = mSsl ? stack : mAppIn.prepare(sizeof stack);
                if (!p)
                    return fail(WebSocketClientError::INTERNAL, "out of memory");
                ssize_t const n = ::recv(mFd, p, sizeof stack, MSG_DONTWAIT);
                if (n < 0)
                {
                    if (errno == EINTR)
                        continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    return failErrno(WebSocketClientError::CONNECTION_LOST, "receive failed", errno);
                }
                if (n == 0)
                {
                    mEof = true;
                    break;
                }
                if (!mSsl)
                    mAppIn.commit(static_cast<std::size_t>(n));
                else if (BIO_write(SSL_get_rbio(mSsl), p, static_cast<int>(n)) != n)
                    return fail(WebSocketClientError::INTERNAL, "out of memory");
            }
            // During the TLS handshake the bytes only wait in the read BIO, where
            // SSL_do_handshake() picks them up. Later they are decrypted here, also when mEof was
            // just set, so that the last data before the end is kept.
            if (mSsl && mTlsReady)
                return drainTls();
            return true;
        }

        // One round while opening: send what waits, wait for the socket (or a stop), read.
        bool pump(bool wantRead, Clock::time_point deadline)
        {
            // Output goes first, since the server may be waiting for exactly those bytes before it
            // answers. True means only that a round has passed; the caller checks again whether it
            // can go on.
            moveTlsOut();
            if (!flushOut())
                return false;
            pollfd fds[2] = {{mFd, static_cast<short>((wantRead ? POLLIN : 0) | (mNetOut.empty() ? 0 : POLLOUT)), 0},
                             {mClient.mWakeFd, POLLIN, 0}};
            int const timeout = remainingMs(deadline);
            int const ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR)
                return failErrno(WebSocketClientError::INTERNAL, "poll failed", errno);
            if (fds[1].revents)
                drainWake();
            // Looked at before the timeout, so a stop that coincides with the deadline still
            // counts as the user's and is reported through onClose rather than onError.
            if (stopRequested())
            {
                mStoppedByUser = true;
                return false;
            }
            if (ready == 0 && Clock::now() >= deadline)
                return fail(WebSocketClientError::TIMEOUT, "timed out opening the connection");
            // POLLHUP and POLLERR arrive without being asked for. Reading then turns them into
            // mEof or a proper error.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
                return readSocket();
            return true;
        }

        bool openTcp(Clock::time_point deadline)
        {
            WebSocketUrl const& url = mClient.mUrl;
            char port[8];
            std::snprintf(port, sizeof port, "%u", static_cast<unsigned int>(url.getPort()));
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* list = nullptr;
            int const rc = ::getaddrinfo(url.getHost(), port, &hints, &list);
            if (rc != 0 || !list)
            {
                char text[400];
                std::snprintf(text, sizeof text, "cannot resolve %s: %s", url.getHost(), ::gai_strerror(rc));
                return fail(WebSocketClientError::RESOLVE_FAILED, text);
            }
            int lastError = ECONNREFUSED;
            // Tries the resolved addresses in order until one connects. The deadline covers them
            // all together, so a timeout ends the opening, while a refused address just moves on
            // to the next.
            for (addrinfo* a = list; a && mFd < 0; a = a->ai_next)
            {
                int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
                if (fd < 0)
                {
                    lastError = errno;
                    continue;
                }
                // Turns off the delay that gathers small writes, so that short frames leave at
                // once.
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
                if (r != 0 && errno == EINPROGRESS)
                {
                    for (;;)
                    {
                        // The socket turns writable when the attempt ends, whether it worked or
                        // not. The wake descriptor is watched as well, so disconnect() can cut the
                        // wait short.
                        pollfd fds[2] = {{fd, POLLOUT, 0}, {mClient.mWakeFd, POLLIN, 0}};
                        int const ready = ::poll(fds, 2, remainingMs(deadline));
                        if (fds[1].revents)
                            drainWake();
                        if (stopRequested())
                        {
                            ::close(fd);
                            ::freeaddrinfo(list);
                            mStoppedByUser = true;
                            return false;
                        }
                        if (ready < 0 && errno == EINTR)
                            continue;
                        if (ready <= 0 && Clock::now() >= deadline)
                        {
                            ::close(fd);
                            ::freeaddrinfo(list);
                            return fail(WebSocketClientError::TIMEOUT, "timed out connecting");
                        }
                        if (fds[0].revents)
                            break;
                    }
                    // SO_ERROR tells how the attempt ended. It is copied into errno so that the
                    // code below treats a late failure like an immediate one.
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    r = error ? -1 : 0;
                    errno = error;
                }
                if (r == 0)
                    mFd = fd;
                else
                {
                    lastError = errno;
                    ::close(fd);
                }
            }
            ::freeaddrinfo(list);
            if (mFd < 0)
                return failErrno(WebSocketClientError::CONNECT_FAILED, "connect failed", lastError);
            return true;
        }

        // Sets up the session over two memory BIOs, so TLS does not touch the socket. flushOut()
        // and readSocket() do the moving, which keeps all waiting in one poll together with the
        // wake descriptor and the deadline.
        bool openTls(Clock::time_point deadline)
        {
            WebSocketUrl const& url = mClient.mUrl;
            mCtx = SSL_CTX_new(TLS_client_method());
            if (!mCtx)
                return fail(WebSocketClientError::TLS_FAILED, "no TLS context");
            SSL_CTX_set_min_proto_version(mCtx, TLS1_2_VERSION);
            SSL_CTX_set_default_verify_paths(mCtx);
            {
                // The certificates are parsed into this context's own store under the lock.
                // Clearing the trusted texts later therefore affects new connections and leaves
                // this one alone.
                std::lock_guard<std::mutex> lock(gTrustMutex);
                if (gpTrustedPems && !gpTrustedPems->empty())
                    loadPems(SSL_CTX_get_cert_store(mCtx), gpTrustedPems->text(), gpTrustedPems->size());
            }
            SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
            mSsl = SSL_new(mCtx);
            BIO* rbio = BIO_new(BIO_s_mem());
            BIO* wbio = BIO_new(BIO_s_mem());
            if (!mSsl || !rbio || !wbio)
            {
                BIO_free(rbio);
                BIO_free(wbio);
                return fail(WebSocketClientError::TLS_FAILED, "no TLS session");
            }
            // The session owns both BIOs from here on, so later failures leave them to the
            // destructor's SSL_free().
            SSL_set_bio(mSsl, rbio, wbio);
            SSL_set_connect_state(mSsl);

            unsigned char address[sizeof(in6_addr)];
            // An address is matched against the certificate's IP entries, and no server name is
            // sent, because that TLS extension carries host names only. For a name, both are set:
            // the one sent to the server and the one the certificate must match.
            bool const literal = url.getHostIsIPv6() || ::inet_pton(AF_INET, url.getHost(), address) == 1;
            if (literal)
            {
                if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mSsl), url.getHost()) != 1)
                    return fail(WebSocketClientError::TLS_FAILED, "bad address for verification");
            }
            else if (SSL_set_tlsext_host_name(mSsl, url.getHost()) != 1 || SSL_set1_host(mSsl, url.getHost()) != 1)
                return fail(WebSocketClientError::TLS_FAILED, "bad host name for verification");

            for (;;)
            {
                // SSL_get_error() also looks at the thread's error queue, so an old entry there
                // could make a plain wait for input look like a failure.
                ERR_clear_error();
                int const r = SSL_do_handshake(mSsl);
                moveTlsOut();
                if (r == 1)
                    break;
                int const error = SSL_get_error(mSsl, r);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                {
                    // A verification failure gets its own text, since it says more than the
                    // general handshake error from the queue.
                    long const verify = SSL_get_verify_result(mSsl);
                    char text[300];
                    if (verify != X509_V_OK)
                        std::snprintf(text, sizeof text, "certificate verify failed: %s",
                                      X509_verify_cert_error_string(verify));
                    else
                    {
                        char detail[200];
                        ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
                        std::snprintf(text, sizeof text, "TLS handshake failed: %s", detail);
                    }
                    // Tell the server why, where TLS produced an alert.
                    moveTlsOut();
                    flushOut();
                    return fail(WebSocketClientError::TLS_FAILED, text);
                }
                // Tested after the handshake step, so that bytes received just before the end are
                // still used.
                if (mEof)
                    return fail(WebSocketClientError::TLS_FAILED, "server closed during the TLS handshake");
                if (!pump(error == SSL_ERROR_WANT_READ, deadline))
                    return false;
            }
            // Application data may have arrived along with the last handshake bytes and would not
            // make the socket readable again, so it is decrypted right away.
            mTlsReady = true;
            return drainTls();
        }

        // Sends the HTTP upgrade request, then checks the answer anew after each round, over all
        // bytes gathered so far, until it is accepted or refused, the input ends, or pump() stops.
        bool handshake(Clock::time_point deadline)
        {
            WebSocketClient& c = mClient;
            if (!WebSocketHandshake::makeKey(mKey))
                return fail(WebSocketClientError::INTERNAL, "no randomness for the handshake key");
            WebSocketBuffer request;
            if (!WebSocketHandshake::buildRequest(request, c.mUrl, mKey, c.mpProtocols, c.mProtocolCount))
                return fail(WebSocketClientError::INTERNAL, "out of memory");
            if (!appWrite(request.data(), request.size()))
                return false;
            for (;;)
            {
                std::size_t headSize = 0;
                int chosen = -1;
                char const* error = nullptr;
                auto const result = WebSocketHandshake::checkResponse(mAppIn.text(), mAppIn.size(), mKey, c.mpProtocols,
                                                                      c.mProtocolCount, headSize, chosen, error);
                if (result == WebSocketHandshake::Result::ACCEPTED)
                {
                    // Only the head is taken out. If 200 bytes came and the head is 160 long, the
                    // other 40 are frame data that runOpen() feeds first.
                    mAppIn.consume(headSize);
                    c.mChosenProtocol.store(chosen, std::memory_order_release);
                    return true;
                }
                if (result == WebSocketHandshake::Result::REFUSED)
                    return fail(WebSocketClientError::HANDSHAKE_FAILED, error);
                if (mEof)
                    return fail(WebSocketClientError::HANDSHAKE_FAILED, "server closed during the handshake");
                if (!pump(true, deadline))
                    return false;
            }
        }

        // Hands over all of mAppIn and empties it, so a frame that is still incomplete has to be
        // kept by the reader. The sink methods run during feed() and add to mNetOut, not to
        // mAppIn, so the bytes being read stay in place.
        bool feedReader()
        {
            if (mAppIn.empty())
                return true;
            bool const ok = mReader.feed(mAppIn.data(), mAppIn.size(), *this);
            mAppIn.clear();
            if (ok)
                return true;
            // Tell the server what it did wrong, then end.
            unsigned char payload[2] = {static_cast<unsigned char>(mReader.getCloseCode() >> 8),
                                        static_cast<unsigned char>(mReader.getCloseCode())};
            if (!mCloseSent)
            {
                sendFrame(WebSocketOpcode::CLOSE, payload, 2);
                mCloseSent = true;
            }
            moveTlsOut();
            flushOut();
            char text[200];
            std::snprintf(text, sizeof text, "protocol error from the server: %s", mReader.getError());
            return fail(WebSocketClientError::PROTOCOL_ERROR, text);
        }

        void runOpen();

        WebSocketClient& mClient;
        int mFd = -1;
        SSL_CTX* mCtx = nullptr;
        SSL* mSsl = nullptr;
        bool mTlsReady = false;
        // Bytes ready for the socket, which for wss means ciphertext. mAppIn holds received bytes
        // after decryption, and mTaken the queued frames that the worker took over but has not yet
        // written.
        WebSocketBuffer mNetOut;
        WebSocketBuffer mAppIn;
        WebSocketBuffer mTaken;
        WebSocketFrameReader mReader;
        char mKey[WebSocketHandshake::KEY_LENGTH + 1] = {};
        bool mEof = false;
        bool mStoppedByUser = false;
        int mError = 0;
        char mErrorText[512] = {};
        bool mCloseSent = false;
        bool mCloseReceived = false;
        // Stands until a close frame is received or sent, so a connection that ends without one
        // reports ABNORMAL.
        int mCloseCode = WebSocketCloseCode::ABNORMAL;
        char mCloseReason[124] = {};
        Clock::time_point mCloseDeadline{};
    };

    // Takes the connection through its whole life and ends with one report, either onError or
    // onClose. The phase is set before each report and mOutMutex released, so a handler may send
    // from within onOpen, and finds the client closed in the final callback.
    void WebSocketClient::Connection::run()
    {
        WebSocketClient& c = mClient;
        Clock::time_point const openDeadline = Clock::now() + std::chrono::milliseconds(c.mOpenTimeoutMs);
        bool const opened =
            openTcp(openDeadline) && (!c.mUrl.getSecure() || openTls(openDeadline)) && handshake(openDeadline);
        if (!opened)
        {
            {
                std::lock_guard<std::mutex> lock(c.mOutMutex);
                c.mPhase = ENDED;
            }
            // A stop by the user during the opening is no error, so it ends in onClose. No close
            // frame was exchanged, hence ABNORMAL and not the code given to disconnect().
            if (mError && !mStoppedByUser)
            {
                char const* text = mErrorText;
                int const error = mError;
                report([&](WebSocketClientHandler& h) { h.onError(c, error, text); });
            }
            else
                report([&](WebSocketClientHandler& h) { h.onClose(c, WebSocketCloseCode::ABNORMAL, ""); });
            return;
        }
        {
            std::lock_guard<std::mutex> lock(c.mOutMutex);
            c.mPhase = OPEN;
        }
        report([&](WebSocketClientHandler& h) { h.onOpen(c); });
        runOpen();

        {
            std::lock_guard<std::mutex> lock(c.mOutMutex);
            c.mPhase = ENDED;
        }
        // OpenSSL does not allow SSL_shutdown() after a fatal error on the session. The notice is
        // only sent; the server's own is not waited for.
        if (mSsl && !mError)
        {
            SSL_shutdown(mSsl);
            moveTlsOut();
            flushOut();
        }
        if (mError)
        {
            char const* text = mErrorText;
            int const error = mError;
            report([&](WebSocketClientHandler& h) { h.onError(c, error, text); });
        }
        else
        {
            int const code = mCloseCode;
            char const* reason = mCloseReason;
            report([&](WebSocketClientHandler& h) { h.onClose(c, code, reason); });
        }
    }

    // Each round takes what callers queued, sends, checks whether the connection is over, and only
    // then waits and reads. Returning ends the connection, and run() tells from mError which way
    // it ended.
    void WebSocketClient::Connection::runOpen()
    {
        WebSocketClient& c = mClient;
        // Frame data that came with the handshake answer.
        if (!feedReader())
            return;
        for (;;)
        {
            bool stop = false;
            int stopCode = WebSocketCloseCode::NORMAL;
            {
                std::lock_guard<std::mutex> lock(c.mOutMutex);
                stop = c.mStopRequested;
                stopCode = c.mStopCode;
                if (!c.mPendingOut.empty())
                {
                    // On a plain connection with nothing left to send, the queued frames become
                    // the output by swapping pointers. Otherwise they go to mTaken and are copied
                    // or encrypted after the lock is released, so that senders do not wait for it.
                    if (!mSsl && mNetOut.empty())
                        mNetOut.swap(c.mPendingOut);
                    else
                        mTaken.swap(c.mPendingOut);
                }
                if (stop || mCloseSent)
                    c.mPhase = CLOSING;
            }
            if (!mTaken.empty())
            {
                bool const ok = appWrite(mTaken.data(), mTaken.size());
                mTaken.clear();
                if (!ok)
                    return;
            }
            // Comes after the queued frames were written, so messages accepted before disconnect()
            // go out ahead of the close frame.
            if (stop && !mCloseSent)
            {
                // The code travels high byte first: 1000 is 0x03E8, so the bytes are 3 and 232.
                unsigned char payload[2] = {static_cast<unsigned char>(stopCode >> 8),
                                            static_cast<unsigned char>(stopCode)};
                if (!sendFrame(WebSocketOpcode::CLOSE, payload, 2))
                    return;
                mCloseSent = true;
                // Reported if the server does not answer in time. An answer replaces it in
                // onClose().
                mCloseCode = stopCode;
                mCloseDeadline = Clock::now() + std::chrono::milliseconds(c.mCloseTimeoutMs);
            }
            moveTlsOut();
            if (!flushOut())
            {
                // A server that closed after its close frame may refuse the echo: that is a clean end.
                if (mCloseReceived)
                    mError = 0;
                return;
            }
            // The echo must have left mNetOut first; otherwise the server could miss its answer.
            if (mCloseReceived && mNetOut.empty())
                return;
            if (mEof)
            {
                // An end without a close frame is an error only if neither side had begun to
                // close.
                if (!mCloseReceived && !mCloseSent)
                    fail(WebSocketClientError::CONNECTION_LOST,
                         "the server closed the connection without a close frame");
                return;
            }
            if (mCloseSent && Clock::now() >= mCloseDeadline)
                return;

            pollfd fds[2] = {{mFd, static_cast<short>(POLLIN | (mNetOut.empty() ? 0 : POLLOUT)), 0},
                             {c.mWakeFd, POLLIN, 0}};
            // While closing, the wait ends with the close deadline. Otherwise an idle round each
            // second does no harm, and new frames or a stop cut it short through the wake
            // descriptor.
            int const timeout = mCloseSent ? remainingMs(mCloseDeadline) : 1000;
            int const ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR)
            {
                failErrno(WebSocketClientError::INTERNAL, "poll failed", errno);
                return;
            }
            if (fds[1].revents)
                drainWake();
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            {
                if (!readSocket())
                {
                    if (mCloseReceived || mCloseSent)
                        mError = 0; // the peer went during the close handshake
                    return;
                }
                if (!feedReader())
                    return;
            }
        }
    }

    // Returns a client that the caller must release(), or null for a bad URL, a bad protocol name
    // or a lack of resources. A null protocol list is accepted only with a count of 0.
    WebSocketClient* WebSocketClient::create(char const* url, char const* const* protocols, unsigned int protocolCount)
    {
        void* block = QL_MALLOC(sizeof(WebSocketClient));
        if (!block)
            return nullptr;
        auto* client = ::new (block) WebSocketClient();
        bool ok = client->mUrl.parse(url) && (protocols || !protocolCount);
        if (ok && protocolCount)
        {
            client->mpProtocols = static_cast<char**>(QL_CALLOC(protocolCount, sizeof(char*)));
            ok = client->mpProtocols != nullptr;
            for (unsigned int i = 0; ok && i < protocolCount; ++i)
            {
                ok = isProtocolToken(protocols[i]);
                if (!ok)
                    break;
                std::size_t const n = std::strlen(protocols[i]);
                client->mpProtocols[i] = static_cast<char*>(QL_MALLOC(n + 1));
                ok = client->mpProtocols[i] != nullptr;
                if (ok)
                    std::memcpy(client->mpProtocols[i], protocols[i], n + 1);
                // Counts the slots reached so far, so that after a failure halfway the destructor
                // goes through those and no others.
                client->mProtocolCount = i + 1;
            }
        }
        if (ok)
        {
            client->mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            ok = client->mWakeFd >= 0;
        }
        if (!ok)
        {
            // Drops the only reference, which runs the destructor on whatever was set up until
            // then.
            client->release();
            return nullptr;
        }
        return client;
    }

    WebSocketClient::~WebSocketClient()
    {
        for (unsigned int i = 0; i < mProtocolCount; ++i)
            QL_FREE(mpProtocols[i]);
        QL_FREE(mpProtocols);
        if (mWakeFd >= 0)
            ::close(mWakeFd);
    }

    // The last holder may be the worker, in which case the client is destroyed on that thread. The
    // block came from QL_MALLOC, so the destructor is called by hand and the memory given back
    // separately.
    void WebSocketClient::release() const
    {
        if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            auto* self = const_cast<WebSocketClient*>(this);
            self->~WebSocketClient();
            QL_FREE(self);
        }
    }

    void WebSocketClient::setHandler(WebSocketClientHandler* handler)
    {
        std::lock_guard<std::recursive_mutex> lock(mHandlerMutex);
        mpHandler = handler;
    }

    // Works once per client; a second call returns false, also after the connection has ended.
    // True means that the worker started, and the outcome comes through the handler.
    bool WebSocketClient::connect()
    {
        {
            std::lock_guard<std::mutex> lock(mOutMutex);
            if (mPhase != CREATED)
                return false;
            mPhase = CONNECTING;
        }
        // Reference and count are taken before the thread exists, because the worker may finish
        // and give both back before create() returns. If no thread starts, both are undone here.
        retain();
        gRunningWorkers.fetch_add(1);
        if (!Common::Helpers::Thread::create(&WebSocketClient::runWorker, this))
        {
            gRunningWorkers.fetch_sub(1);
            {
                std::lock_guard<std::mutex> lock(mOutMutex);
                mPhase = ENDED;
            }
            release();
            return false;
        }
        return true;
    }

    void WebSocketClient::runWorker(void* arg)
    {
        auto* client = static_cast<WebSocketClient*>(arg);
        {
            // The inner block destroys the connection, closing its socket, while the client it
            // refers to is still held.
            Connection connection(*client);
            connection.run();
        }
        client->release();
        // OpenSSL's per-thread state (the random generators the masks and keys came from) goes now,
        // not in the detached thread's exit after the count says it ended: a process that ends
        // once the count is 0 would otherwise find it half freed.
        OPENSSL_thread_stop();
        gRunningWorkers.fetch_sub(1);
    }

    // The eventfd stays readable until the worker drains it, so a wake sent while the worker is
    // busy ends its next poll at once.
    void WebSocketClient::wake()
    {
        std::uint64_t const one = 1;
        ssize_t const n = ::write(mWakeFd, &one, sizeof one);
        (void)n; // a full counter wakes the worker all the same
    }

    // The first call decides the code and later ones do nothing. A code that may not be sent
    // becomes NORMAL. It returns without waiting for the close; the handler learns of the end.
    void WebSocketClient::disconnect(int code)
    {
        {
            std::lock_guard<std::mutex> lock(mOutMutex);
            if (mStopRequested)
                return;
            mStopRequested = true;
            mStopCode = webSocketIsValidCloseCode(code) ? code : WebSocketCloseCode::NORMAL;
        }
        wake();
    }

    namespace
    {
        // Phase and stop come in as references so that they are read under the lock; by value they
        // would be copied before it is taken. The mask is drawn beforehand to keep the lock short.
        // True means queued, not sent.
        bool queueFrame(std::mutex& mutex, WebSocketBuffer& out, int const& phase, bool const& stop, int opcode,
                        unsigned char const* data, std::size_t size)
        {
            unsigned char key[4];
            if (RAND_bytes(key, sizeof key) != 1)
                return false;
            std::lock_guard<std::mutex> lock(mutex);
            if (phase != OPEN || stop)
                return false;
            return webSocketAppendClientFrame(out, opcode, data, size, key);
        }
    } // namespace

    bool WebSocketClient::sendBinary(unsigned char const* data, std::size_t size)
    {
        if (!queueFrame(mOutMutex, mPendingOut, mPhase, mStopRequested, WebSocketOpcode::BINARY, data, size))
            return false;
        wake();
        return true;
    }

    bool WebSocketClient::sendText(char const* text, std::size_t size)
    {
        auto const* bytes = reinterpret_cast<unsigned char const*>(text);
        // Text messages must be valid UTF-8, so a bad text is refused before it takes up a place
        // in the queue.
        if (!webSocketIsValidUtf8(bytes, size) ||
            !queueFrame(mOutMutex, mPendingOut, mPhase, mStopRequested, WebSocketOpcode::TEXT, bytes, size))
            return false;
        wake();
        return true;
    }

    bool WebSocketClient::sendPing(unsigned char const* data, std::size_t size)
    {
        // The protocol limits control frames to 125 payload bytes.
        if (size > 125 ||
            !queueFrame(mOutMutex, mPendingOut, mPhase, mStopRequested, WebSocketOpcode::PING, data, size))
            return false;
        wake();
        return true;
    }

    // Empty until the server's answer is accepted, and also if it chose none. The names do not
    // change after create(), so the pointer stays good as long as the client lives.
    char const* WebSocketClient::getProtocol() const
    {
        int const chosen = mChosenProtocol.load(std::memory_order_acquire);
        return chosen >= 0 && static_cast<unsigned int>(chosen) < mProtocolCount ? mpProtocols[chosen] : "";
    }

    // Turns false as soon as disconnect() is called, even while the worker still sends the close
    // frame. The state may change right after the lock is released, so the result of a send is
    // what counts.
    bool WebSocketClient::getIsOpen() const
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        return mPhase == OPEN && !mStopRequested;
    }

    // Takes a text with at least one readable certificate and uses it for connections that build
    // their TLS context later. The added newline keeps the next text's BEGIN line from joining
    // this one's last line.
    bool WebSocketClient::addTrustedCaPem(char const* pem, std::size_t size)
    {
        if (!pem || !size || size > INT_MAX || loadPems(nullptr, pem, size) == 0)
            return false;
        std::lock_guard<std::mutex> lock(gTrustMutex);
        if (!gpTrustedPems)
            gpTrustedPems = allocate<WebSocketBuffer>();
        return gpTrustedPems->append(pem, size) && gpTrustedPems->append("\n");
    }

    void WebSocketClient::clearTrustedCaPems()
    {
        std::lock_guard<std::mutex> lock(gTrustMutex);
        deallocate(gpTrustedPems);
        gpTrustedPems = nullptr;
    }

    unsigned int WebSocketClient::getRunningWorkerCount()
    {
        return gRunningWorkers.load();
    }
} // namespace Quarnel::Tarvex::Internal
