/*
 * Serves a framed request protocol over TCP, with switchable faults that distort or withhold what
 * is sent. The endpoint's thread repeats serviceOnce(): received bytes gather in a session,
 * parse() cuts them into pings and frames, and deliver() takes the first frame as the init and
 * later ones as operations, answered here or passed to the handler. Replies go through
 * sendMessageLayer(), sendFrame() and write() into a buffer that flush() drains. Sessions belong
 * to that thread, so outside calls that touch them are posted as tasks for its next pass.
 */
#include "roomservice/TcpEndpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "roomservice/Crypto.h"
#include "roomservice/DefaultBehaviour.h"
#include "roomservice/Loopback.h"
#include "roomservice/ServiceRecord.h"
#include "roomservice/StreamEndpointLoop.h"

namespace Kestro::RoomService
{
    namespace
    {
        using Clock = std::chrono::steady_clock;
        // Marker byte 0xFB, a four-byte length and two more bytes, sent as zero. The length counts
        // these seven as well, so a 10-byte message is announced as 17.
        constexpr std::size_t HEADER = 7;

        // Matches twelve 0x7D bytes followed by a zero. Fewer than 13 bytes give false, so parse()
        // waits for 13 before it asks; otherwise a ping split over two reads would end the
        // connection.
        bool isRegionPing(std::uint8_t const* d, std::size_t n)
        {
            if (n < 13 || d[12] != 0)
                return false;
            for (int i = 0; i < 12; ++i)
                if (d[i] != 0x7D)
                    return false;
            return true;
        }
    } // namespace

    class TcpSession;

    struct TcpEndpoint::Impl : ServiceRecord<TcpCounters, TcpFaults>
    {
        // Refers to the endpoint's own mConfig, so this object must not outlive the endpoint.
        TcpConfig& config;
        int listenFd = -1;
        Clock::time_point epoch = Clock::now();

        // Endpoint thread only.
        TcpFaults current;
        std::map<int, std::unique_ptr<TcpSession>> sessions; // by descriptor
        std::uint16_t nextPeerID = 1;
        std::shared_ptr<OperationHandler> handler;

        explicit Impl(TcpConfig& c) : config(c) {}

        // Milliseconds since this object was built, added to clockStart and cut to 32 bits. The
        // value wraps: a clockStart of 0xFFFFFFF0 reads 0x10 after 32 ms.
        std::uint32_t now() const
        {
            return config.clockStart + static_cast<std::uint32_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
        }

        void log(std::string line)
        {
            // The callback gets the line first, because record() below moves it away. It runs on
            // whichever thread is logging, so a slow callback holds up the endpoint.
            if (config.log)
                config.log(line);
            record(std::move(line));
        }

        void capture(CapturedRequest c) { keep(std::move(c)); }
    };

    // One accepted connection. It owns the descriptor and closes it in its destructor, so erasing
    // the session from the map is what closes the socket.
    class TcpSession final : public Session
    {
    public:
        TcpSession(TcpEndpoint::Impl& svc, int fd, std::uint16_t id, std::string remote)
            : mSvc(svc), mFd(fd), mPeerID(id), mRemote(std::move(remote))
        {
        }
        ~TcpSession() override { ::close(mFd); }

        std::uint16_t peerID() const override { return mPeerID; }
        Protocol protocol() const override { return mInit.protocol; }
        InitRequest const& init() const override { return mInit; }
        bool hasPayloadKey() const override { return mKey.has_value(); }
        // Replaces any earlier key at once, for sending and receiving alike.
        bool usePayloadKey(Crypto::Key const& key) override { return mKey = key, true; }
        std::string remote() const override { return mRemote; }
        std::uint32_t challenge() const override { return 0; }

        void sendMessageLayer(std::uint8_t type, Bytes const& body, SendOptions opts) override
        {
            Bytes message{0xF3, type};
            if (opts.encrypt)
            {
                // Without a key the message is dropped and logged, not sent unencrypted.
                if (!mKey)
                {
                    mSvc.log(who() + "no payload key, message type " + std::to_string(type) + " not sent");
                    return;
                }
                // The type's high bit tells the receiver that the body is encrypted: type 3 leaves
                // as 0x83. The marker and type stay outside the encryption, and deliver() undoes
                // the same layout.
                message[1] |= 0x80;
                Bytes const cipher = Crypto::encrypt(*mKey, body);
                message.insert(message.end(), cipher.begin(), cipher.end());
            }
            else
                message.insert(message.end(), body.begin(), body.end());
            sendFrame(message);
        }
        // A stream has no disconnect command: the connection just closes.
        void disconnect(std::uint8_t reason) override
        {
            mSvc.log(who() + "disconnect with reason " + std::to_string(reason));
            // Only marks the session. The loop still tries to flush what is queued, then removes
            // it at the end of the pass.
            mClosing = true;
        }
        std::uint32_t takeReliableSequence(std::uint8_t) override { return 0; }
        void sendCommands(std::vector<Wire::Command> const&) override
        {
            mSvc.log(who() + "reliable-UDP commands have no meaning over TCP, not sent");
        }
        // The bytes go out as given, without a frame header and without waiting to be paired.
        void sendDatagramBytes(Bytes const& bytes) override { write(bytes); }

        void sendFrame(Bytes const& message)
        {
            Bytes frame{0xFB};
            Wire::putU32(frame, mSvc.current.oversizedLength ? 0x7FFFFFF0u
                                                             : static_cast<std::uint32_t>(message.size() + HEADER));
            frame.push_back(0);
            frame.push_back(0);
            frame.insert(frame.end(), message.begin(), message.end());
            // Every first frame is held back and leaves in front of the second in one buffer, so a
            // receiver may get both in a single read. An odd last frame waits until another is
            // sent. An empty mHeld can mean "nothing held" because a frame has at least its seven
            // header bytes.
            if (mSvc.current.pairFrames)
            {
                if (mHeld.empty())
                {
                    mHeld = std::move(frame);
                    return;
                }
                frame.insert(frame.begin(), mHeld.begin(), mHeld.end());
                mHeld.clear();
            }
            write(frame);
        }

        void write(Bytes const& bytes)
        {
            // Drops only new output; bytes already in mOut are still flushed by the loop.
            if (mSvc.current.silent)
                return;
            mOut.insert(mOut.end(), bytes.begin(), bytes.end());
            // The result can be ignored here: after a failure the unsent bytes stay in mOut, and
            // the loop's own flush() tries them again and reports the end.
            flush();
        }

        // False when the connection is over.
        bool flush()
        {
            // 0 means no splitting. With a piece of 4, ten queued bytes leave in sends of at most
            // 4, 4 and 2, with a pause after each but the last.
            std::size_t const piece = mSvc.current.splitWrites;
            while (!mOut.empty())
            {
                std::size_t const n = piece ? std::min(piece, mOut.size()) : mOut.size();
                // MSG_NOSIGNAL turns a write to a closed connection into an error code; without it
                // SIGPIPE would by default end the process.
                ssize_t const sent = ::send(mFd, mOut.data(), n, MSG_NOSIGNAL);
                if (sent < 0)
                {
                    // A full socket buffer is no failure. The rest stays in mOut, in order, for
                    // the next pass.
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        return true;
                    mSvc.log(who() + "send failed: " + std::strerror(errno));
                    return false;
                }
                mOut.erase(mOut.begin(), mOut.begin() + sent);
                if (piece && !mOut.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(mSvc.current.splitDelayMs));
            }
            return true;
        }

        // Reads what arrived; false when the connection is over.
        bool onReadable()
        {
            std::uint8_t buf[65536];
            // Drains the socket until it would block, then parses everything together. This relies
            // on the descriptor being non-blocking, as the accept loop sets it.
            for (;;)
            {
                ssize_t const n = ::recv(mFd, buf, sizeof buf, 0);
                if (n == 0)
                {
                    mSvc.log(who() + "closed by the client");
                    return false;
                }
                if (n < 0)
                {
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    mSvc.log(who() + "receive failed: " + std::strerror(errno));
                    return false;
                }
                mIn.insert(mIn.end(), buf, buf + n);
            }
            // The flag is checked after parsing because a handler may have called disconnect()
            // while its message was being delivered.
            return parse() && !mClosing;
        }

        bool closing() const { return mClosing; }
        bool initialized() const { return mInitialized; }
        void close() { mClosing = true; }

    private:
        std::string who() const { return "tcp peer " + std::to_string(mPeerID) + ": "; }

        // Consumes whole units from the front of mIn and returns false when the connection must
        // end. An incomplete unit breaks out of the loop and stays buffered, so any split of the
        // stream across reads gives the same result.
        bool parse()
        {
            std::size_t pos = 0;
            bool ok = true;
            while (ok && !mClosing && pos < mIn.size())
            {
                std::uint8_t const* d = mIn.data() + pos;
                std::size_t const left = mIn.size() - pos;
                // Region pings count only before the init; afterwards 0x7D falls through to the
                // marker check and ends the session.
                if (d[0] == 0x7D && !mInitialized)
                {
                    if (left < 13)
                        break;
                    if (!isRegionPing(d, left))
                    {
                        mSvc.log(who() + "bytes that are neither a frame nor a region ping, closed");
                        return false;
                    }
                    mSvc.count(&TcpCounters::regionPings);
                    write(Bytes(d, d + 13));
                    pos += 13;
                    continue;
                }
                if (d[0] == 0xF0)
                {
                    if (left < 5)
                        break;
                    mSvc.count(&TcpCounters::pings);
                    if (!mSvc.current.ignorePings)
                    {
                        Bytes reply{0xF0};
                        Wire::putU32(reply, mSvc.now());
                        // The reply is nine bytes: the marker, this endpoint's clock, and the
                        // sender's own four bytes unchanged, so it can match the answer to its
                        // ping.
                        reply.insert(reply.end(), d + 1, d + 5);
                        write(reply);
                    }
                    pos += 5;
                    continue;
                }
                if (d[0] != 0xFB)
                {
                    mSvc.log(who() + "stream byte 0x" + std::to_string(d[0]) + " is no frame marker, closed");
                    return false;
                }
                if (left < HEADER)
                    break;
                std::uint32_t const length = Wire::getU32(d + 1);
                // The lower bound keeps the message range below from running backwards; exactly 7
                // gives an empty message. The upper bound is checked before waiting for the rest,
                // so a huge announced length cannot make mIn grow towards it.
                if (length < HEADER || length > mSvc.config.maxFrameLength)
                {
                    mSvc.log(who() + "frame length " + std::to_string(length) + " refused, closed");
                    return false;
                }
                if (left < length)
                    break;
                mSvc.count(&TcpCounters::frames);
                Bytes message(d + HEADER, d + length);
                pos += length;
                ok = deliver(message);
            }
            // Removed once after the loop, because d points into mIn and each erase shifts the
            // bytes behind it.
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(pos));
            return ok;
        }

        // Handles one frame's content. Only a bad init returns false and closes the connection;
        // later messages that cannot be used are logged and dropped, since the frame length
        // already tells where the next one starts.
        bool deliver(Bytes const& message)
        {
            if (!mInitialized)
            {
                std::string why;
                if (!parseInit(message, mInit, &why))
                {
                    mSvc.log(who() + "bad init (" + why + "), closed");
                    return false;
                }
                mInitialized = true;
                mSvc.log(who() + "init from app '" + mInit.appID + "', protocol " +
                         (mInit.protocol == Protocol::P18 ? "18" : "16") + (mInit.textForm ? ", text form" : "") +
                     ", library " + std::to_string(mInit.clientLibrary));
                // Sent before onConnected(), so whatever the handler sends from there follows the
                // init response.
                if (!mSvc.current.noInitResponse)
                    sendMessageLayer(MessageType::INIT_RESPONSE, {}, SendOptions{});
                mSvc.handler->onConnected(*this);
                return true;
            }
            if (message.size() < 2 || message[0] != 0xF3)
            {
                mSvc.log(who() + "message of " + std::to_string(message.size()) +
                         " bytes without the F3 marker, dropped");
                return true;
            }
            MessageInfo info;
            info.messageType = message[1] & 0x7F;
            info.encrypted = (message[1] & 0x80) != 0;
            Bytes body(message.begin() + 2, message.end());
            if (info.encrypted)
            {
                // A missing key and a failed decryption end the same way: no plain text, so the
                // message is dropped.
                auto plain = mKey ? Crypto::decrypt(*mKey, body) : std::nullopt;
                if (!plain)
                {
                    mSvc.log(who() + "encrypted message that cannot be decrypted, dropped");
                    return true;
                }
                body = std::move(*plain);
            }
            if (info.messageType != MessageType::OPERATION_REQUEST &&
                info.messageType != MessageType::INTERNAL_OPERATION_REQUEST)
            {
                mSvc.log(who() + "message type " + std::to_string(info.messageType) + " is not for a server, ignored");
                return true;
            }
            OperationRequest req;
            std::string why;
            if (!parseOperationBody(body, protocol(), req, &why))
            {
                mSvc.log(who() + "malformed operation (" + why + "), dropped");
                return true;
            }
            // Recorded before dispatch, so internal operations and those of the handler are both
            // captured, in order of arrival.
            CapturedRequest cap;
            cap.peerID = mPeerID;
            cap.messageType = info.messageType;
            cap.code = req.code;
            cap.encrypted = info.encrypted;
            for (auto const& p : req.params.list)
                cap.keys.push_back(p.key);
            cap.rawParams = req.params.raw;
            mSvc.capture(std::move(cap));
            if (info.messageType == MessageType::INTERNAL_OPERATION_REQUEST)
                onInternal(req);
            else
                mSvc.handler->onOperation(*this, req, info);
            return true;
        }

        // Answers the two operations the endpoint handles itself: 0 agrees on a payload key, 1
        // reads the clock. Other codes are logged and get no reply.
        void onInternal(OperationRequest const& req)
        {
            SendOptions const opts{};
            if (req.code == 0)
            {
                Parameter const* p = req.params.find(1);
                // Each step yields nothing if the one before it failed, so a missing parameter, a
                // wrong type, an empty key and a failed derivation all reach the single refusal
                // below. The refusal returns -1 and leaves the session open with its earlier key,
                // if any.
                Bytes const* key = p && p->value ? std::get_if<Bytes>(&*p->value) : nullptr;
                auto pair = key && !key->empty() ? Crypto::generateKeyPair() : std::nullopt;
                std::optional<Crypto::Key> k = pair ? Crypto::deriveKey(pair->privateKey, *key) : std::nullopt;
                if (!k)
                {
                    mSvc.log(who() + "key exchange with a missing or invalid public key, refused");
                    sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE,
                                     responseBody(protocol(), 0, -1, std::string("invalid public key"), {}), opts);
                    return;
                }
                ParameterWriter w(protocol());
                w.add(1, pair->publicKey);
                sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 0, 0, {}, w.take()),
                                 opts);
                // Set after the reply is queued, so the new key applies from the next message on.
                // A repeated exchange replaces it.
                mKey = k;
                mSvc.log(who() + "payload encryption established");
                return;
            }
            if (req.code == 1)
            {
                Parameter const* p = req.params.find(1);
                ParameterWriter w(protocol());
                // Uses the same clock as the ping reply, as a signed number. Parameter 1, if sent,
                // is returned in its raw form, so its type does not matter.
                w.add(2, static_cast<std::int32_t>(mSvc.now()));
                if (p && p->value)
                    w.addRaw(1, p->raw);
                sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 1, 0, {}, w.take()),
                                 opts);
                return;
            }
            mSvc.log(who() + "unknown internal operation " + std::to_string(req.code) + ", ignored");
        }

        TcpEndpoint::Impl& mSvc;
        int mFd;
        std::uint16_t mPeerID;
        std::string mRemote;
        bool mInitialized = false;
        bool mClosing = false;
        InitRequest mInit;
        std::optional<Crypto::Key> mKey;
        // Received bytes not yet parsed; its front is always the start of a ping or frame.
        Bytes mIn;
        Bytes mOut;
        Bytes mHeld;

        friend struct TcpEndpoint::Impl;
    };

    TcpEndpoint::TcpEndpoint(TcpConfig config) : mConfig(std::move(config)), mImpl(std::make_unique<Impl>(mConfig))
    {
        mImpl->faults = mConfig.faults;
        // The handler is never null after this, so sessions call it without a check.
        mImpl->handler = mConfig.handler ? mConfig.handler : std::make_shared<DefaultBehaviour>();
    }

    TcpEndpoint::~TcpEndpoint()
    {
        // The thread uses this object and mImpl, so it must be joined before either goes away;
        // destroying a joinable std::thread would also terminate the process.
        stop();
    }

    bool TcpEndpoint::bind()
    {
        return bindStreamEndpoint(*mImpl, mConfig.port, mConfig.firstPeerID, "tcp", mPort);
    }

    bool TcpEndpoint::start()
    {
        // Fails while a thread is still unjoined, even one whose lifetime ran out, until stop() is
        // called. It fails after a separate bind() too, because the socket is already open.
        if (mThread.joinable() || !bind())
            return false;
        mStop.store(false);
        mThread = std::thread([this] { run(); });
        return true;
    }

    void TcpEndpoint::stop()
    {
        stopStreamEndpoint(mStop, mThread, mImpl->listenFd);
    }

    void TcpEndpoint::run()
    {
        auto const deadline = Clock::now() + std::chrono::milliseconds(mConfig.lifetimeMs);
        // The short poll bounds how long an idle thread takes to notice the stop flag or its
        // deadline.
        while (!mStop.load() && Clock::now() < deadline)
            serviceOnce(5);
        // Cleared on this thread, where the sessions live; their destructors close the sockets.
        mImpl->sessions.clear();
        mSessionCount.store(0);
    }

    void TcpEndpoint::serviceOnce(int pollTimeoutMs)
    {
        serviceStreamOnce<TcpSession, TcpCounters>(*mImpl, mConfig.maxConnections, "tcp", pollTimeoutMs,
                                                   [](TcpSession const& s) { return s.closing(); });
        mSessionCount.store(mImpl->sessions.size());
    }

    void TcpEndpoint::setFaults(TcpFaults const& f)
    {
        mImpl->setFaults(f);
    }

    void TcpEndpoint::forEachSession(std::function<void(Session&)> fn)
    {
        Impl* im = mImpl.get();
        // Returns before fn has run. What fn refers to must stay valid until a later pass runs it,
        // and sessions without an init are skipped.
        im->post(
            [im, fn = std::move(fn)]()
            {
                for (auto& [fd, s] : im->sessions)
                    if (s->initialized())
                        fn(*s);
            });
    }

    void TcpEndpoint::sendRaw(Bytes const& bytes)
    {
        Impl* im = mImpl.get();
        // Unlike forEachSession(), this also reaches sessions still waiting for their init. The
        // bytes get no header, so the caller supplies any framing.
        im->post(
            [im, bytes]()
            {
                for (auto& [fd, s] : im->sessions)
                    s->write(bytes);
            });
    }

    void TcpEndpoint::closeAll()
    {
        Impl* im = mImpl.get();
        // The flags are set in the task step, so the write step of the same pass flushes and
        // collects these sessions.
        im->post(
            [im]()
            {
                for (auto& [fd, s] : im->sessions)
                    s->close();
            });
    }

    std::vector<CapturedRequest> TcpEndpoint::captured() const
    {
        // Returned by value, so the caller's list does not change as more requests arrive.
        return mImpl->capturedCopy();
    }

    std::vector<std::string> TcpEndpoint::logLines() const
    {
        return mImpl->logCopy();
    }

    bool TcpEndpoint::waitForLog(std::string const& part, int timeoutMs) const
    {
        return mImpl->waitForLog(part, timeoutMs);
    }

    TcpCounters TcpEndpoint::counters() const
    {
        return mImpl->countersCopy();
    }
} // namespace Kestro::RoomService
