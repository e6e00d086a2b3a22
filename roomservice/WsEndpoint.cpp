/*
 * Serves room-service clients over WebSocket. One endpoint thread repeats serviceOnce, and each
 * connection is a WsSession that collects received bytes, answers the HTTP upgrade, cuts the rest
 * into frames and passes whole binary messages to deliver. From there internal operations are
 * answered by the session itself and the others go to the configured handler. Replies run back
 * through sendMessageLayer, sendBinary and write into a per-session output queue. The session map
 * belongs to the endpoint thread, so the public calls that act on sessions post closures, while
 * the recorded requests, handshakes, log and counters are handed out as copies.
 */
#include "roomservice/WsEndpoint.h"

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
#include "roomservice/Loopback.h"
#include "roomservice/ServiceRecord.h"
#include "roomservice/StreamEndpointLoop.h"
#include "roomservice/WsProtocol.h"

namespace Kestro::RoomService
{
    namespace
    {
        using Clock = std::chrono::steady_clock;
        constexpr std::size_t MAX_PENDING_OUT = 16u << 20; // a client that reads nothing is dropped
        char const* const SUB_PROTOCOLS[] = {"GpBinaryV16", "GpBinaryV18"};
    } // namespace

    // Declared ahead because Impl maps descriptors to sessions, while the inline bodies of
    // WsSession need the complete Impl.
    class WsSession;

    struct WsEndpoint::Impl : ServiceRecord<WsCounters, WsFaults>
    {
        // Refers to the endpoint's own mConfig, not to a copy.
        WsConfig& config;
        int listenFd = -1;
        // Taken from the steady clock, so changes of the system time do not move the time sent to
        // clients.
        Clock::time_point epoch = Clock::now();
        std::vector<WsHandshake> handshakes; // under the record's mutex

        // Endpoint thread only.
        WsFaults current;
        // Keyed by socket descriptor. Erasing an entry destroys the session, and its destructor
        // closes the socket.
        std::map<int, std::unique_ptr<WsSession>> sessions;
        std::uint16_t nextPeerID = 1;
        std::shared_ptr<OperationHandler> handler;

        explicit Impl(WsConfig& c) : config(c) {}

        // Milliseconds since epoch on top of clockStart, modulo 2^32. With a clockStart of
        // 0xFFFFFF00, 512 ms later the result is 0x100.
        std::uint32_t now() const
        {
            return config.clockStart +
                   static_cast<std::uint32_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
        }

        // The callback gets the line first, because recording it moves the string away.
        void log(std::string line)
        {
            if (config.log)
                config.log(line);
            record(std::move(line));
        }
    };

    // One client connection, in three stages: before the upgrade mIn holds HTTP text, after it mIn
    // holds WebSocket frames, and once mClosing is set input is discarded while the output queue
    // drains. It owns the descriptor it is given, so no other code may close that.
    class WsSession final : public Session
    {
    public:
        WsSession(WsEndpoint::Impl& svc, int fd, std::uint16_t id, std::string remote)
            : mSvc(svc), mFd(fd), mPeerID(id), mRemote(std::move(remote)), mReader(svc.config.maxMessage)
        {
        }
        ~WsSession() override { ::close(mFd); }

        std::uint16_t peerID() const override { return mPeerID; }
        Protocol protocol() const override { return mInit.protocol; }
        InitRequest const& init() const override { return mInit; }
        bool hasPayloadKey() const override { return mKey.has_value(); }
        // The comma expression stores the key, replacing an earlier one, and then yields true.
        bool usePayloadKey(Crypto::Key const& key) override { return mKey = key, true; }
        std::string remote() const override { return mRemote; }
        std::uint32_t challenge() const override { return 0; }

        // Builds F3, the type byte and the body. Encryption covers the body alone and sets the top
        // bit of the type byte, so type 0x03 goes out as 0x83; deliver undoes this. Without a key
        // an encrypted message is logged and left unsent, never sent in clear.
        void sendMessageLayer(std::uint8_t type, Bytes const& body, SendOptions opts) override
        {
            Bytes message{0xF3, type};
            if (opts.encrypt)
            {
                if (!mKey)
                {
                    mSvc.log(who() + "no payload key, message type " + std::to_string(type) + " not sent");
                    return;
                }
                message[1] |= 0x80;
                Bytes const cipher = Crypto::encrypt(*mKey, body);
                message.insert(message.end(), cipher.begin(), cipher.end());
            }
            else
                message.insert(message.end(), body.begin(), body.end());
            sendBinary(message);
        }
        // The close code stays NORMAL; the service's own reason number travels in the close
        // frame's text.
        void disconnect(std::uint8_t reason) override
        {
            mSvc.log(who() + "disconnect with reason " + std::to_string(reason));
            close(Ws::CloseCode::NORMAL, "disconnect " + std::to_string(reason));
        }
        // The stream under a WebSocket already keeps order and resends, so there is no sequence to
        // hand out.
        std::uint32_t takeReliableSequence(std::uint8_t) override { return 0; }
        void sendCommands(std::vector<Wire::Command> const&) override
        {
            mSvc.log(who() + "reliable-UDP commands have no meaning over WebSocket, not sent");
        }
        // Bytes as they are, past the framing (fault scenarios).
        void sendDatagramBytes(Bytes const& bytes) override { write(bytes); }

        void sendBinary(Bytes const& message)
        {
            // No data frame may come before the upgrade response or after a close frame.
            if (!mOpen || mCloseSent)
                return;
            if (mSvc.current.emptyBefore)
                write(Ws::frame(Ws::Opcode::BINARY, nullptr, 0));
            std::size_t const piece = mSvc.current.fragmentSize;
            if (!piece || message.size() <= piece)
            {
                write(Ws::frame(Ws::Opcode::BINARY, message));
                return;
            }
            // With a piece size of 1000, a message of 2500 bytes becomes BINARY 1000, CONTINUATION
            // 1000 and CONTINUATION 500. The last argument is true for the final piece alone,
            // which is how the receiver knows that the message is complete.
            for (std::size_t at = 0; at < message.size(); at += piece)
            {
                std::size_t const n = std::min(piece, message.size() - at);
                write(Ws::frame(at ? Ws::Opcode::CONTINUATION : Ws::Opcode::BINARY, message.data() + at, n,
                                at + n == message.size()));
            }
        }

        // A repeated call sends no second close frame. Before the upgrade none is sent at all,
        // since the client still expects HTTP; the session is just marked as closing.
        void close(std::uint16_t code, std::string const& reason)
        {
            if (mOpen && !mCloseSent)
            {
                write(Ws::closeFrame(code, reason));
                mCloseSent = true;
            }
            mClosing = true;
        }

        // Emptying the queue makes finished() true at once, so nothing more is sent, not even a
        // close frame.
        void drop() { mClosing = true, mOut.clear(); }

        void write(Bytes const& bytes)
        {
            // The silent fault applies once the session is open. The upgrade response and refusals
            // are written before that and still go out.
            if (mSvc.current.silent && mOpen)
                return;
            // The limit counts bytes the socket has not yet taken, plus the new ones.
            if (mOut.size() + bytes.size() > MAX_PENDING_OUT)
            {
                mSvc.log(who() + "client reads nothing, dropped");
                drop();
                return;
            }
            mOut.insert(mOut.end(), bytes.begin(), bytes.end());
            flush();
        }

        // False when the connection is over.
        bool flush()
        {
            // Sends until the queue is empty or the socket takes no more. A partial send removes
            // just the bytes taken, and the rest waits for a later call. Both this loop and the
            // one in onReadable rely on a non-blocking socket to report EAGAIN.
            while (!mOut.empty())
            {
                // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
                // SIGPIPE, which ends the process by default.
                ssize_t const sent = ::send(mFd, mOut.data(), mOut.size(), MSG_NOSIGNAL);
                if (sent < 0)
                {
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        return true;
                    mSvc.log(who() + "send failed: " + std::strerror(errno));
                    return false;
                }
                mOut.erase(mOut.begin(), mOut.begin() + sent);
            }
            return true;
        }

        // Reads until the socket has no more. False means that the connection is over, by the
        // client's close or an error; a refused upgrade or broken stream still returns true, so
        // that queued output can leave first.
        bool onReadable()
        {
            std::uint8_t buf[65536];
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
                if (mClosing)
                    continue; // after our close only the client's end is awaited
                mIn.insert(mIn.end(), buf, buf + n);
                if (!mOpen)
                    handshake(); // incomplete: read on; refused: closing, the refusal goes out first
                // Tested again instead of using else: a read that completes the upgrade may
                // already carry the first frames, and no further read event need come for them.
                if (mOpen)
                    frames();
            }
            return true;
        }

        bool closing() const { return mClosing; }
        // A closing session lives on until its last bytes, such as a close frame or refusal, have
        // been sent.
        bool finished() const { return mClosing && mOut.empty(); }
        bool initialized() const { return mOpen; }

    private:
        std::string who() const { return "ws peer " + std::to_string(mPeerID) + ": "; }

        // False while the request is incomplete or when it was refused.
        bool handshake()
        {
            Ws::UpgradeRequest request;
            std::size_t consumed = 0;
            int status = 0;
            std::string why;
            Ws::HandshakeResult const r =
                Ws::parseUpgrade(mIn, mSvc.config.maxHandshake, request, consumed, status, why);
            // mIn is left untouched, so the request is parsed again from its start when more bytes
            // arrive.
            if (r == Ws::HandshakeResult::INCOMPLETE)
                return false;
            if (r == Ws::HandshakeResult::BAD)
                return refuse(status, why);
            // Recorded before the checks below, so that refused clients show up in handshakes() as
            // well.
            WsHandshake seen{request.path, request.userAgent, request.protocols, {}};
            // The client's order decides: the first offered name that is also in SUB_PROTOCOLS is
            // chosen, and later matches are skipped because chosen is no longer empty.
            for (auto const& offered : request.protocols)
                for (char const* ours : SUB_PROTOCOLS)
                    if (seen.chosen.empty() && offered == ours)
                        seen.chosen = offered;
            {
                // Other threads copy this list through handshakes(). Once it holds RECORD_CAPTURED
                // entries, further handshakes are not kept.
                std::lock_guard<std::mutex> lock(mSvc.mutex);
                if (mSvc.handshakes.size() < RECORD_CAPTURED)
                    mSvc.handshakes.push_back(seen);
            }
            if (mSvc.current.refuseUpgrade)
                return refuse(403, "upgrade refused");
            if (seen.chosen.empty())
                return refuse(400, "none of the sub-protocols GpBinaryV16, GpBinaryV18 offered");

            // Filled before anything is sent, because protocol() and init() read from it. The
            // strings come from the client, so their kept length is capped.
            mInit = InitRequest{};
            mInit.protocol = seen.chosen == "GpBinaryV18" ? Protocol::P18 : Protocol::P16;
            mInit.appID = Ws::queryValue(request.path, "app").substr(0, 256);
            mInit.clientVersion = Ws::queryValue(request.path, "libversion").substr(0, 64);
            std::string const sid = Ws::queryValue(request.path, "sid");
            unsigned long lib = 0;
            // Takes at most three leading digits: a sid of "30ab" gives 30, one without a leading
            // digit gives 0. The cast below keeps the low byte, so 300 becomes 44.
            for (std::size_t i = 0; i < sid.size() && i < 3 && sid[i] >= '0' && sid[i] <= '9'; ++i)
                lib = lib * 10 + static_cast<unsigned long>(sid[i] - '0');
            mInit.clientLibrary = static_cast<std::uint8_t>(lib & 0xFF);
            mInit.host = request.host;

            write(Ws::upgradeResponse(request.key, seen.chosen));
            // Removes just the request, leaving bytes received after it as the start of the frame
            // stream.
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(consumed));
            mOpen = true;
            mSvc.count(&WsCounters::upgrades);
            mSvc.log(who() + "upgraded, app '" + mInit.appID + "', sub-protocol " + seen.chosen + ", sid " +
                     std::to_string(mInit.clientLibrary));
            // Over WebSocket the request carried the init: it is answered at once.
            if (!mSvc.current.noInitResponse)
                sendMessageLayer(MessageType::INIT_RESPONSE, {}, SendOptions{});
            // Called last, so the handler sees an open session with its init data, and whatever it
            // sends follows the init response.
            mSvc.handler->onConnected(*this);
            return true;
        }

        // Queues the refusal and marks the session as closing; it ends once that output has left.
        // The result is always false so that handshake can return it directly.
        bool refuse(int status, std::string const& why)
        {
            mSvc.log(who() + "upgrade refused (" + std::to_string(status) + ", " + why + ")");
            mSvc.count(&WsCounters::refused);
            write(Ws::refusal(status, why));
            mClosing = true;
            return false;
        }

        // False once the connection is closing.
        bool frames()
        {
            std::size_t pos = 0;
            Ws::Event event;
            // mClosing is tested before each frame, since a close, a failure or a handler called
            // from deliver may end the session; frames still in the buffer are then not acted on.
            while (!mClosing && mReader.next(mIn, pos, event))
            {
                switch (event.kind)
                {
                case Ws::Event::NONE:
                case Ws::Event::PONG:
                    break;
                case Ws::Event::PING:
                    mSvc.count(&WsCounters::wsPings);
                    // A PONG has to carry the same payload as the PING it answers.
                    write(Ws::frame(Ws::Opcode::PONG, event.payload));
                    break;
                case Ws::Event::CLOSE:
                    mSvc.count(&WsCounters::closes);
                    mSvc.log(who() + "close from the client, code " + std::to_string(event.code));
                    // Echo the code; 1005 means the client sent none, so none goes back.
                    if (!mCloseSent)
                    {
                        write(event.code == Ws::CloseCode::NO_STATUS ? Ws::frame(Ws::Opcode::CLOSE, nullptr, 0)
                                                                     : Ws::closeFrame(event.code, ""));
                        mCloseSent = true;
                    }
                    mClosing = true;
                    break;
                case Ws::Event::FAILURE:
                    mSvc.log(who() + "broken stream (" + event.reason + "), closed with " + std::to_string(event.code));
                    close(event.code, event.reason);
                    break;
                case Ws::Event::TEXT:
                    mSvc.log(who() + "text message, closed");
                    close(Ws::CloseCode::UNSUPPORTED_DATA, "binary messages only");
                    break;
                case Ws::Event::BINARY:
                    mSvc.count(&WsCounters::messages);
                    deliver(event.payload);
                    break;
                }
            }
            // Whole frames are cut off in one go after the loop; the bytes of an unfinished frame
            // stay for the next read.
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(pos));
            return !mClosing;
        }

        // Checks a message step by step: marker, decryption, type, then operation body. A message
        // that fails a step is logged and dropped, and the connection stays open.
        void deliver(Bytes const& message)
        {
            if (message.size() < 2 || message[0] != 0xF3)
            {
                mSvc.log(who() + "message of " + std::to_string(message.size()) +
                         " bytes without the F3 marker, dropped");
                return;
            }
            MessageInfo info;
            // The low seven bits are the type and the top bit marks encryption: 0x83 is an
            // encrypted message of type 3.
            info.messageType = message[1] & 0x7F;
            info.encrypted = (message[1] & 0x80) != 0;
            Bytes body(message.begin() + 2, message.end());
            if (info.encrypted)
            {
                // A missing key and a failed decryption both end up as nullopt and are handled
                // alike.
                auto plain = mKey ? Crypto::decrypt(*mKey, body) : std::nullopt;
                if (!plain)
                {
                    mSvc.log(who() + "encrypted message that cannot be decrypted, dropped");
                    return;
                }
                body = std::move(*plain);
            }
            if (info.messageType != MessageType::OPERATION_REQUEST &&
                info.messageType != MessageType::INTERNAL_OPERATION_REQUEST)
            {
                mSvc.log(who() + "message type " + std::to_string(info.messageType) + " is not for a server, ignored");
                return;
            }
            OperationRequest req;
            std::string why;
            if (!parseOperationBody(body, protocol(), req, &why))
            {
                mSvc.log(who() + "malformed operation (" + why + "), dropped");
                return;
            }
            // Kept before the operation is carried out, so captured() shows a request whatever the
            // handler does with it. Malformed ones were dropped above and do not appear.
            CapturedRequest cap;
            cap.peerID = mPeerID;
            cap.messageType = info.messageType;
            cap.code = req.code;
            cap.encrypted = info.encrypted;
            for (auto const& p : req.params.list)
                cap.keys.push_back(p.key);
            cap.rawParams = req.params.raw;
            mSvc.keep(std::move(cap));
            // Internal operations stop here; the handler does not get to see them.
            if (info.messageType == MessageType::INTERNAL_OPERATION_REQUEST)
                onInternal(req);
            else
                mSvc.handler->onOperation(*this, req, info);
        }

        // Code 0 agrees on a payload key and code 1 answers a ping with the service's time. Other
        // codes are logged and get no reply.
        void onInternal(OperationRequest const& req)
        {
            SendOptions const opts{};
            if (req.code == 0)
            {
                Parameter const* p = req.params.find(1);
                // Each step yields nothing when the one before did, so the single test of k covers
                // an absent parameter, a value that is not a byte array, an empty key, and a
                // failed key generation or derivation.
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
                // Stored after the reply is sent: the client needs the public key in that reply
                // before it can derive the same key.
                mKey = k;
                mSvc.log(who() + "payload encryption established");
                return;
            }
            if (req.code == 1)
            {
                mSvc.count(&WsCounters::pings);
                Parameter const* p = req.params.find(1);
                ParameterWriter w(protocol());
                // The unsigned time is sent as a signed int with the same bits, so 0xFFFFFFFF goes
                // out as -1.
                w.add(2, static_cast<std::int32_t>(mSvc.now()));
                if (p && p->value)
                    w.addRaw(1, p->raw);
                sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 1, 0, {}, w.take()),
                                 opts);
                return;
            }
            mSvc.log(who() + "unknown internal operation " + std::to_string(req.code) + ", ignored");
        }

        WsEndpoint::Impl& mSvc;
        int mFd;
        std::uint16_t mPeerID;
        std::string mRemote;
        Ws::FrameReader mReader;
        bool mOpen = false;
        bool mClosing = false;
        bool mCloseSent = false;
        InitRequest mInit;
        std::optional<Crypto::Key> mKey;
        // Received bytes not yet consumed; the front is the start of the upgrade request or of the
        // next frame.
        Bytes mIn;
        Bytes mOut;
    };

    // Impl is built from mConfig, since the parameter has been moved from by then. Without a
    // configured handler, DefaultBehaviour takes the operations.
    WsEndpoint::WsEndpoint(WsConfig config) : mConfig(std::move(config)), mImpl(std::make_unique<Impl>(mConfig))
    {
        mImpl->faults = mConfig.faults;
        mImpl->handler = mConfig.handler ? mConfig.handler : std::make_shared<DefaultBehaviour>();
    }

    WsEndpoint::~WsEndpoint()
    {
        // The thread has to be ended before the sessions are cleared here, because it works on the
        // same map.
        stop();
        mImpl->sessions.clear();
    }

    bool WsEndpoint::bind()
    {
        return bindStreamEndpoint(*mImpl, mConfig.port, mConfig.firstPeerID, "ws", mPort);
    }

    bool WsEndpoint::start()
    {
        // A thread that ran out its lifetime is still joinable, so start also returns false until
        // that one has been joined.
        if (mThread.joinable() || !bind())
            return false;
        // Reset before the thread exists; otherwise a restart after stop would leave run at its
        // first test.
        mStop.store(false);
        mThread = std::thread([this] { run(); });
        return true;
    }

    void WsEndpoint::stop()
    {
        stopStreamEndpoint(mStop, mThread, mImpl->listenFd);
    }

    // Ends on stop or when lifetimeMs has passed. The 5 ms poll timeout lets the loop look at both
    // conditions often, even without traffic. The sessions are destroyed on this thread, which
    // closes their sockets.
    void WsEndpoint::run()
    {
        auto const deadline = Clock::now() + std::chrono::milliseconds(mConfig.lifetimeMs);
        while (!mStop.load() && Clock::now() < deadline)
            serviceOnce(5);
        mImpl->sessions.clear();
        mSessionCount.store(0);
    }

    void WsEndpoint::serviceOnce(int pollTimeoutMs)
    {
        serviceStreamOnce<WsSession, WsCounters>(*mImpl, mConfig.maxConnections, "ws", pollTimeoutMs,
                                                 [](WsSession const& s) { return s.finished(); });
        // The map must not be read by other threads, so its size is published separately after
        // each round.
        mSessionCount.store(mImpl->sessions.size());
    }

    void WsEndpoint::setFaults(WsFaults const& f)
    {
        mImpl->setFaults(f);
    }

    // Skips sessions that are not yet upgraded or already closing, so fn meets clients that can
    // receive messages. The closure owns fn by move.
    void WsEndpoint::forEachSession(std::function<void(Session&)> fn)
    {
        Impl* im = mImpl.get();
        im->post(
            [im, fn = std::move(fn)]()
            {
                for (auto& [fd, s] : im->sessions)
                    if (s->initialized() && !s->closing())
                        fn(*s);
            });
    }

    void WsEndpoint::closeAll(std::uint16_t code)
    {
        Impl* im = mImpl.get();
        im->post(
            [im, code]()
            {
                for (auto& [fd, s] : im->sessions)
                    s->close(code, "closed by the service");
            });
    }

    // Unlike closeAll, this sends no close frame and discards pending output, so clients see the
    // connection end without a closing handshake.
    void WsEndpoint::dropAll()
    {
        Impl* im = mImpl.get();
        im->post(
            [im]()
            {
                for (auto& [fd, s] : im->sessions)
                    s->drop();
            });
    }

    std::vector<CapturedRequest> WsEndpoint::captured() const
    {
        return mImpl->capturedCopy();
    }

    std::vector<WsHandshake> WsEndpoint::handshakes() const
    {
        // The copy is made under the lock, since the endpoint thread may be adding an entry.
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->handshakes;
    }

    std::vector<std::string> WsEndpoint::logLines() const
    {
        return mImpl->logCopy();
    }

    bool WsEndpoint::waitForLog(std::string const& part, int timeoutMs) const
    {
        return mImpl->waitForLog(part, timeoutMs);
    }

    WsCounters WsEndpoint::counters() const
    {
        return mImpl->countersCopy();
    }
} // namespace Kestro::RoomService
