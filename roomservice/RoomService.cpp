#include "roomservice/RoomService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <typeinfo>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "roomservice/Crypto.h"
#include "roomservice/Loopback.h"
#include "roomservice/TcpEndpoint.h"

namespace Kestro::RoomService
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        constexpr std::size_t MAX_LOG_LINES = 20000;
        constexpr std::size_t MAX_CAPTURED = 20000;
        constexpr int MAX_SENDINGS = 40;
        constexpr std::uint32_t MIN_RESEND_MS = 2;
        constexpr std::uint32_t MAX_RESEND_MS = 1000;
        constexpr std::size_t MAX_PENDING_UNRELIABLE = 1024;
        // Datagrams taken per receive call and handed to the kernel per send call.
        constexpr int IO_BATCH = 32;
        constexpr std::size_t RECEIVE_SLOT = 65536;
        constexpr int MAX_RECEIVED_PER_PASS = 1000;

        std::string addressText(sockaddr_in const& a)
        {
            char buf[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
            return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
        }

        bool sameAddress(sockaddr_in const& a, sockaddr_in const& b)
        {
            return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
        }

        bool isRegionPing(std::uint8_t const* d, std::size_t n)
        {
            if (n != 13 || d[12] != 0)
                return false;
            for (int i = 0; i < 12; ++i)
                if (d[i] != 0x7D)
                    return false;
            return true;
        }

        struct SentCommand
        {
            Wire::Command command;
            std::uint32_t firstSent = 0;
            std::uint32_t lastSent = 0;
            std::uint32_t timeout = 0;
            int sendings = 0;
        };

        // Held commands of one channel by sequence number, ascending. They nearly always arrive in
        // order and leave from the front, so a sorted vector with a moving head serves without a
        // node per command.
        class SeqQueue
        {
        public:
            using Item = std::pair<std::uint32_t, Wire::Command>;
            using iterator = std::vector<Item>::iterator;

            iterator begin() { return mItems.begin() + static_cast<std::ptrdiff_t>(mHead); }
            iterator end() { return mItems.end(); }
            std::size_t size() const { return mItems.size() - mHead; }
            bool empty() const { return mItems.size() == mHead; }

            iterator find(std::uint32_t key)
            {
                iterator const it = lower(key);
                return it != end() && it->first == key ? it : end();
            }
            bool contains(std::uint32_t key) { return find(key) != end(); }

            // False when the key is held already (the held command stays).
            bool emplace(std::uint32_t key, Wire::Command&& c)
            {
                if (empty() || mItems.back().first < key)
                {
                    mItems.emplace_back(key, std::move(c));
                    return true;
                }
                iterator const it = lower(key);
                if (it != end() && it->first == key)
                    return false;
                mItems.emplace(it, key, std::move(c));
                return true;
            }

            iterator erase(iterator it)
            {
                if (it != begin())
                    return mItems.erase(it);
                it->second = Wire::Command{};
                if (++mHead == mItems.size())
                {
                    mItems.clear();
                    mHead = 0;
                }
                else if (mHead >= 64 && 2 * mHead >= mItems.size())
                {
                    mItems.erase(mItems.begin(), begin());
                    mHead = 0;
                }
                return begin();
            }

        private:
            iterator lower(std::uint32_t key)
            {
                return std::lower_bound(begin(), end(), key,
                                        [](Item const& a, std::uint32_t k) { return a.first < k; });
            }

            std::vector<Item> mItems;
            std::size_t mHead = 0;
        };

        struct Channel
        {
            std::uint32_t outReliable = 0;
            std::uint32_t outUnreliable = 0;
            std::uint32_t inReliable = 0;   // last dispatched
            std::uint32_t inUnreliable = 0; // last dispatched
            SeqQueue reliable;
            SeqQueue unreliable; // by unreliable sequence number
        };

        // One datagram waiting for the pass's send call.
        struct OutDatagram
        {
            sockaddr_in to{};
            Bytes bytes;
        };
    } // namespace

    class SessionImpl;

    struct RoomService::Impl
    {
        RoomService& owner;
        Config& config;
        int fd = -1;
        Clock::time_point epoch = Clock::now();
        std::uint32_t clockBase = 0;

        mutable std::mutex mutex; // guards everything below until the service-thread-only part
        Faults faults;
        std::deque<std::function<void()>> tasks;
        std::deque<std::string> logLines;
        std::vector<CapturedRequest> captured;
        Counters counters;
        std::vector<std::uint16_t> peerIDs;
        mutable std::condition_variable logSignal;

        // Service thread only.
        Faults current;
        std::map<std::uint16_t, std::unique_ptr<SessionImpl>> sessions;
        std::uint16_t nextPeerID = 1;
        unsigned incomingCounter = 0;
        unsigned outgoingCounter = 0;
        std::vector<std::pair<std::uint32_t, std::function<void()>>> timers;
        std::shared_ptr<OperationHandler> handler;
        bool defaultHandler = false; // exactly DefaultBehaviour: its plain echo is answered in place
        std::size_t capturedCount = 0;
        Wire::Datagram received;      // reused for every datagram
        std::vector<OutDatagram> out; // datagrams of this pass, sent together
        std::size_t outCount = 0;
        std::vector<std::uint16_t> dirty; // sessions with replies to write at the end of the pass
        std::vector<Bytes> spare;         // payload buffers of finished commands, for the next ones

        Bytes takeBuffer()
        {
            if (spare.empty())
                return {};
            Bytes b = std::move(spare.back());
            spare.pop_back();
            return b;
        }

        void giveBuffer(Bytes&& b)
        {
            if (b.capacity() == 0 || b.capacity() > 2 * static_cast<std::size_t>(Wire::MTU) || spare.size() >= 256)
                return;
            b.clear();
            spare.push_back(std::move(b));
        }

        Impl(RoomService& o, Config& c) : owner(o), config(c) {}

        std::uint32_t now() const
        {
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count();
            return clockBase + static_cast<std::uint32_t>(ms);
        }

        void log(std::string line)
        {
            if (config.log)
                config.log(line);
            std::lock_guard<std::mutex> lock(mutex);
            if (logLines.size() >= MAX_LOG_LINES)
                logLines.pop_front();
            logLines.push_back(std::move(line));
            logSignal.notify_all();
        }

        void count(std::uint64_t Counters::*field, std::uint64_t n = 1)
        {
            std::lock_guard<std::mutex> lock(mutex);
            counters.*field += n;
        }

        // Once the record is full nothing more is kept, so callers skip building what it would hold.
        bool captureFull() const { return capturedCount >= MAX_CAPTURED; }

        void capture(CapturedRequest c)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (captured.size() < MAX_CAPTURED)
                captured.push_back(std::move(c));
            capturedCount = captured.size();
        }

        void publishPeers()
        {
            std::lock_guard<std::mutex> lock(mutex);
            peerIDs.clear();
            for (auto const& [id, _] : sessions)
                peerIDs.push_back(id);
            owner.mSessionCount.store(sessions.size());
        }

        // A buffer for the next datagram to send; it goes out once committed. Buffers are reused
        // from pass to pass.
        Bytes& beginDatagram()
        {
            if (outCount == out.size())
                out.emplace_back();
            Bytes& b = out[outCount].bytes;
            b.clear();
            return b;
        }

        // Queues the datagram begun last, with the outgoing faults applied.
        void commitDatagram(sockaddr_in const& to)
        {
            if (current.silent || fd < 0)
                return;
            if (current.dropOutgoingEvery && ++outgoingCounter % current.dropOutgoingEvery == 0)
                return;
            if (current.trailingGarbage)
                out[outCount].bytes.push_back(0);
            out[outCount].to = to;
            ++outCount;
            if (current.duplicateOutgoing)
            {
                Bytes& again = beginDatagram();
                again = out[outCount - 1].bytes;
                out[outCount].to = to;
                ++outCount;
            }
            if (outCount >= static_cast<std::size_t>(IO_BATCH))
                sendPending();
        }

        void sendTo(sockaddr_in const& to, Bytes const& datagram)
        {
            beginDatagram() = datagram;
            commitDatagram(to);
        }

        // Hands the queued datagrams to the kernel, several per call.
        void sendPending()
        {
            std::size_t done = 0;
            std::uint64_t sent = 0;
            while (done < outCount)
            {
                std::array<mmsghdr, IO_BATCH> msgs{};
                std::array<iovec, IO_BATCH> iov{};
                std::size_t const n = std::min<std::size_t>(outCount - done, IO_BATCH);
                for (std::size_t i = 0; i < n; ++i)
                {
                    OutDatagram& o = out[done + i];
                    iov[i].iov_base = o.bytes.data();
                    iov[i].iov_len = o.bytes.size();
                    msgs[i].msg_hdr.msg_name = &o.to;
                    msgs[i].msg_hdr.msg_namelen = sizeof o.to;
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                int const r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
                if (r <= 0)
                {
                    // The first one failed; the others get their own try.
                    log("send to " + addressText(out[done].to) + " failed: " + std::strerror(errno));
                    ++done;
                    continue;
                }
                done += static_cast<std::size_t>(r);
                sent += static_cast<std::uint64_t>(r);
            }
            outCount = 0;
            if (sent)
                count(&Counters::datagramsOut, sent);
        }

        // Takes the fault switches and counts datagrams that arrived, before handling them.
        void beginReceive(std::uint64_t datagrams)
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = faults;
            counters.datagramsIn += datagrams;
        }

        void receive(std::uint8_t const* data, std::size_t size, sockaddr_in const& from)
        {
            beginReceive(1);
            handle(data, size, from);
        }
        void handle(std::uint8_t const* data, std::size_t size, sockaddr_in const& from);
        void flushDirty();
        void closeSession(std::uint16_t peerID, std::string const& why);
        void service();
    };

    class SessionImpl final : public Session
    {
    public:
        SessionImpl(RoomService::Impl& svc, std::uint16_t id, sockaddr_in addr, std::uint32_t challenge)
            : mSvc(svc), mPeerID(id), mAddr(addr), mChallenge(challenge)
        {
            mLastReceive = svc.now();
        }

        // Session
        std::uint16_t peerID() const override { return mPeerID; }
        Protocol protocol() const override { return mInit.protocol; }
        InitRequest const& init() const override { return mInit; }
        bool hasPayloadKey() const override { return mKey.has_value(); }
        bool usePayloadKey(Crypto::Key const& key) override { return mKey = key, true; }
        std::string remote() const override { return addressText(mAddr); }
        std::uint32_t challenge() const override { return mChallenge; }

        void sendMessageLayer(std::uint8_t type, Bytes const& body, SendOptions opts) override
        {
            Bytes message;
            message.reserve(2 + body.size() + (opts.encrypt ? 16 : 0));
            message.push_back(0xF3);
            message.push_back(type);
            if (opts.encrypt)
            {
                if (!mKey)
                {
                    mSvc.log("peer " + std::to_string(mPeerID) + ": no payload key, message type " +
                             std::to_string(type) + " not sent");
                    return;
                }
                message[1] |= 0x80;
                Bytes const cipher = mSvc.current.badPadding ? encryptBadPadding(body) : Crypto::encrypt(*mKey, body);
                message.insert(message.end(), cipher.begin(), cipher.end());
            }
            else
                message.insert(message.end(), body.begin(), body.end());
            queueMessage(std::move(message), opts.channel, opts.reliable);
        }

        void disconnect(std::uint8_t reason) override
        {
            if (mClosing)
                return;
            Wire::Command c;
            c.type = Wire::DISCONNECT;
            c.channel = Wire::CONTROL_CHANNEL;
            c.flags = 1;
            c.reserved = reason;
            c.reliableSeq = ++channel(Wire::CONTROL_CHANNEL).outReliable;
            // Nothing queued or in flight before it matters any more; the client stops at the disconnect.
            mOutgoing.clear();
            mSent.clear();
            mResend.clear();
            mInFlight = 0;
            markDirty();
            mOutgoing.push_back(std::move(c));
            mClosing = true;
            mClosingSince = mSvc.now();
            mSvc.log("peer " + std::to_string(mPeerID) + ": disconnect with reason " + std::to_string(reason));
        }

        std::uint32_t takeReliableSequence(std::uint8_t ch) override { return ++channel(ch).outReliable; }

        void sendCommands(std::vector<Wire::Command> const& commands) override
        {
            Bytes& dg = mSvc.beginDatagram();
            dg = Wire::buildDatagram(mPeerID, datagramFlags(), mSvc.now(), stampedChallenge(), commands);
            mSvc.commitDatagram(mAddr);
        }

        void sendDatagramBytes(Bytes const& datagram) override { mSvc.sendTo(mAddr, datagram); }

        // Service side.
        sockaddr_in const& address() const { return mAddr; }
        void rebind(sockaddr_in const& a) { mAddr = a; }
        bool closing() const { return mClosing; }
        bool initialized() const { return mInitialized; }
        std::uint32_t lastReceive() const { return mLastReceive; }
        bool crc() const { return mCrc; }
        bool awaitingAcks() const { return !mSent.empty(); }
        // Replies wait until the end of the pass so that one datagram can carry all of them.
        void markDirty()
        {
            if (mDirty)
                return;
            mDirty = true;
            mSvc.dirty.push_back(mPeerID);
        }
        bool dirty() const { return mDirty; }

        // Handles one accepted datagram. Returns false when the session ended inside it.
        bool onDatagram(Wire::Datagram& d)
        {
            mLastReceive = mSvc.now();
            if (d.flags == Wire::FLAG_CRC)
                mCrc = true;
            for (auto& c : d.commands)
            {
                bool ack = c.reliable();
                if (!execute(c, d.sentTime, ack))
                {
                    flush();
                    return false;
                }
                if (ack && c.reliable())
                {
                    Wire::Command a;
                    a.type = Wire::ACK;
                    a.channel = c.channel;
                    a.flags = 0;
                    a.ackSeq = c.reliableSeq;
                    a.ackSentTime = d.sentTime;
                    mAcks.push_back(a);
                }
            }
            dispatch();
            return !mGone;
        }

        // Resends and session timeout; false when the session should go.
        bool tick()
        {
            std::uint32_t const now = mSvc.now();
            if (now - mLastReceive > static_cast<std::uint32_t>(mSvc.config.sessionTimeoutMs))
            {
                mSvc.log("peer " + std::to_string(mPeerID) + ": silent for " + std::to_string(now - mLastReceive) +
                         " ms, session dropped");
                return false;
            }
            if (mClosing && now - mClosingSince > 2000)
                return false;
            // Nothing is due before the earliest deadline seen at the last scan or send.
            if (!mSent.empty() && static_cast<std::int32_t>(now - mNextResend) >= 0)
            {
                std::uint32_t nextIn = MAX_RESEND_MS;
                for (auto& s : mSent)
                {
                    if (now - s.lastSent < s.timeout)
                    {
                        nextIn = std::min(nextIn, s.timeout - (now - s.lastSent));
                        continue;
                    }
                    if (s.sendings >= MAX_SENDINGS)
                    {
                        mSvc.log("peer " + std::to_string(mPeerID) + ": " + Wire::typeName(s.command.type) + " seq " +
                                 std::to_string(s.command.reliableSeq) + " unacknowledged after " +
                                 std::to_string(s.sendings) + " sendings, session dropped");
                        return false;
                    }
                    s.lastSent = now;
                    s.timeout = std::min<std::uint32_t>(s.timeout * 2, MAX_RESEND_MS);
                    ++s.sendings;
                    nextIn = std::min(nextIn, s.timeout);
                    mResend.push_back(s.command);
                    mSvc.count(&Counters::resends);
                }
                mNextResend = now + nextIn;
            }
            flush();
            return !(mClosing && mSent.empty() && mOutgoing.empty() && mAckedDisconnect);
        }

        // Writes acknowledgements, resends and new commands into as few datagrams as fit.
        void flush()
        {
            mDirty = false;
            if (mAcks.empty() && mResend.empty() && mOutgoing.empty())
                return;
            std::uint32_t const now = mSvc.now();
            std::uint8_t const flags = datagramFlags();
            std::uint32_t const challenge = stampedChallenge();
            Bytes* dg = nullptr;
            unsigned inDatagram = 0;
            auto emit = [&]()
            {
                if (!dg)
                    return;
                (*dg)[3] = static_cast<std::uint8_t>(inDatagram);
                if (flags == Wire::FLAG_CRC)
                {
                    Wire::sealCRC(*dg);
                    if (mSvc.current.corruptCrc)
                        (*dg)[15] ^= 0x5A;
                }
                mSvc.commitDatagram(mAddr);
                dg = nullptr;
                inDatagram = 0;
            };
            auto add = [&](Wire::Command const& c)
            {
                if (dg && (dg->size() + c.wireSize() > static_cast<std::size_t>(Wire::MTU) || inDatagram == 255))
                    emit();
                if (!dg)
                {
                    dg = &mSvc.beginDatagram();
                    Wire::writeHeader(*dg, mPeerID, flags, 0, now, challenge);
                }
                Wire::writeCommand(*dg, c);
                ++inDatagram;
            };
            for (auto const& a : mAcks)
                add(a);
            mAcks.clear();
            for (auto const& c : mResend)
                add(c);
            mResend.clear();
            // New commands go out in queue order while the reliable ones in flight stay within the
            // window, so that a burst cannot overrun the client's receive buffer.
            while (!mOutgoing.empty())
            {
                Wire::Command& front = mOutgoing.front();
                if (front.reliable() && !mSent.empty() && mInFlight + front.wireSize() > mSvc.config.maxInFlightBytes)
                    break;
                if (front.reliable())
                {
                    std::uint32_t const timeout = rto();
                    if (mSent.empty() || static_cast<std::int32_t>(now + timeout - mNextResend) < 0)
                        mNextResend = now + timeout;
                    SentCommand& s = mSent.emplace_back();
                    s.command = std::move(front);
                    s.firstSent = s.lastSent = now;
                    s.timeout = timeout;
                    s.sendings = 1;
                    mInFlight += s.command.wireSize();
                    add(s.command);
                }
                else
                    add(front);
                mOutgoing.pop_front();
            }
            emit();
        }

    private:
        Channel& channel(std::uint8_t n)
        {
            std::unique_ptr<Channel>& c = mChannels[n];
            if (!c)
            {
                c = std::make_unique<Channel>();
                mChannelOrder.insert(std::lower_bound(mChannelOrder.begin(), mChannelOrder.end(), n), n);
            }
            return *c;
        }

        std::uint8_t datagramFlags() const
        {
            return (mCrc || mSvc.current.forceCrc) ? Wire::FLAG_CRC : Wire::FLAG_PLAIN;
        }

        std::uint32_t stampedChallenge() const { return mSvc.current.wrongChallenge ? ~mChallenge : mChallenge; }

        std::uint32_t rto() const
        {
            // The client's rule (round trip plus four deviations). The floor stands for the
            // millisecond clock: a loopback sample of 0 must not make every tick a resend.
            return std::clamp<std::uint32_t>(mRtt + 4 * mRttVar, MIN_RESEND_MS, MAX_RESEND_MS);
        }

        Bytes encryptBadPadding(Bytes const& body) const
        {
            // A valid ciphertext whose last block decrypts to a zero pad byte.
            Bytes cipher = Crypto::encrypt(*mKey, body);
            Bytes plain = body;
            std::size_t const padded = (plain.size() / 16 + 1) * 16;
            plain.resize(padded, 0);
            Bytes withPad = Crypto::encrypt(*mKey, plain); // plain is a block multiple: last block is padding
            withPad.resize(padded);
            return withPad.empty() ? cipher : withPad;
        }

        void queueMessage(Bytes&& message, std::uint8_t ch, bool reliable)
        {
            if (mClosing)
                return;
            markDirty();
            // Sized for the CRC header whatever the current flags: the CRC switch may change
            // before the command goes out, and no datagram may exceed the MTU.
            std::size_t const header = Wire::DATAGRAM_HEADER_CRC;
            std::size_t const maxWhole = Wire::MTU - header - (reliable ? 12 : 16);
            Channel& c = channel(ch);
            if (message.size() <= maxWhole)
            {
                Wire::Command cmd;
                cmd.channel = ch;
                cmd.payload = std::move(message);
                if (reliable)
                {
                    cmd.type = Wire::SEND_RELIABLE;
                    cmd.flags = 1;
                    cmd.reliableSeq = ++c.outReliable;
                }
                else
                {
                    cmd.type = Wire::SEND_UNRELIABLE;
                    cmd.flags = 0;
                    cmd.reliableSeq = c.outReliable;
                    cmd.unreliableSeq = ++c.outUnreliable;
                }
                mOutgoing.push_back(std::move(cmd));
                return;
            }
            // Too large for one datagram: reliable fragments, whatever was asked.
            std::size_t const piece = Wire::MTU - header - 32;
            std::uint32_t const count = static_cast<std::uint32_t>((message.size() + piece - 1) / piece);
            std::uint32_t const start = c.outReliable + 1;
            std::vector<Wire::Command> series;
            for (std::uint32_t i = 0; i < count; ++i)
            {
                Wire::Command f;
                f.type = Wire::SEND_FRAGMENT;
                f.channel = ch;
                f.flags = 1;
                f.reliableSeq = start + i;
                f.startSeq = start;
                f.fragmentCount = count;
                f.fragmentNumber = i;
                f.totalLength = static_cast<std::uint32_t>(message.size());
                f.fragmentOffset = static_cast<std::uint32_t>(i * piece);
                std::size_t const len = std::min(piece, message.size() - i * piece);
                f.payload.assign(message.begin() + static_cast<std::ptrdiff_t>(i * piece),
                                 message.begin() + static_cast<std::ptrdiff_t>(i * piece + len));
                series.push_back(std::move(f));
            }
            c.outReliable = start + count - 1;
            if (mSvc.current.badFragmentOffset && series.size() >= 2)
                series[1].fragmentOffset += 1;
            if (mSvc.current.reverseFragments)
                std::reverse(series.begin(), series.end());
            for (auto& f : series)
                mOutgoing.push_back(std::move(f));
        }

        // Runs one command; ack is cleared for commands that must not be acknowledged. False when
        // the session ends here.
        bool execute(Wire::Command& c, std::uint32_t datagramSentTime, bool& ack)
        {
            (void)datagramSentTime;
            switch (c.type)
            {
            case Wire::ACK:
                onAck(c);
                return true;
            case Wire::CONNECT:
                onConnect(c);
                return true;
            case Wire::PING:
            case Wire::SERVER_TIME:
                return true;
            case Wire::DISCONNECT:
                mSvc.log("peer " + std::to_string(mPeerID) + ": client disconnected (flags " + std::to_string(c.flags) +
                         ", reserved " + std::to_string(c.reserved) + ")");
                if (c.reliable())
                {
                    Wire::Command a;
                    a.type = Wire::ACK;
                    a.channel = c.channel;
                    a.ackSeq = c.reliableSeq;
                    a.ackSentTime = datagramSentTime;
                    mAcks.push_back(a);
                }
                ack = false;
                mGone = true;
                return false;
            case Wire::SEND_RELIABLE:
            case Wire::SEND_UNRELIABLE:
            case Wire::SEND_FRAGMENT:
                if (!store(c))
                    ack = false;
                return true;
            case Wire::SEND_UNSEQUENCED:
                return true;
            default:
                mSvc.log("peer " + std::to_string(mPeerID) + ": unexpected command type " + std::to_string(c.type) +
                         " (" + Wire::typeName(c.type) + ") ignored");
                return true;
            }
        }

        void onAck(Wire::Command const& a)
        {
            for (auto it = mSent.begin(); it != mSent.end(); ++it)
            {
                if (it->command.channel != a.channel || it->command.reliableSeq != a.ackSeq)
                    continue;
                std::uint32_t const sample = mSvc.now() - a.ackSentTime;
                if (sample < 10000 && it->sendings == 1)
                {
                    std::uint32_t const diff = sample > mRtt ? sample - mRtt : mRtt - sample;
                    mRttVar = (3 * mRttVar + diff) / 4;
                    mRtt = (7 * mRtt + sample) / 8;
                }
                if (it->command.type == Wire::DISCONNECT)
                    mAckedDisconnect = true;
                mInFlight -= std::min(mInFlight, it->command.wireSize());
                mSvc.giveBuffer(std::move(it->command.payload));
                mSent.erase(it);
                return;
            }
        }

        void onConnect(Wire::Command const& c)
        {
            if (c.payload.size() >= 12)
            {
                std::uint32_t const n = Wire::getU32(c.payload.data() + 8);
                mUserChannels = n >= 1 && n <= 254 ? n : 20;
            }
            if (mVerified || mSvc.current.noVerifyConnect)
                return;
            mVerified = true;
            Wire::Command v;
            v.type = Wire::VERIFY_CONNECT;
            v.channel = Wire::CONTROL_CHANNEL;
            v.flags = 1;
            v.reliableSeq = ++channel(Wire::CONTROL_CHANNEL).outReliable;
            Wire::putU16(v.payload, mPeerID);
            mOutgoing.push_back(std::move(v));
            markDirty();
        }

        using Queue = SeqQueue;

        // Bytes held in the incoming queues are bounded per session, so a flood of commands that
        // can never be dispatched cannot take the service's memory.
        bool reserve(Wire::Command& c)
        {
            std::size_t const n = c.payload.size() + sizeof(Wire::Command);
            if (mStored + n > mSvc.config.maxStoredBytes)
            {
                mSvc.log("peer " + std::to_string(mPeerID) + ": " + Wire::typeName(c.type) + " seq " +
                         std::to_string(c.reliableSeq) + " on channel " + std::to_string(c.channel) +
                         " exceeds the receive budget, dropped");
                return false;
            }
            mStored += n;
            c.heldBytes = n;
            return true;
        }

        Queue::iterator release(Queue& q, Queue::iterator it)
        {
            // The payload may have been moved out already: release what was counted at arrival.
            mStored -= std::min(mStored, it->second.heldBytes);
            return q.erase(it);
        }

        bool validChannel(std::uint8_t ch) const { return ch == Wire::CONTROL_CHANNEL || ch < mUserChannels; }

        // Stores a data command in its channel; false when it is refused (and must not be acknowledged).
        bool store(Wire::Command& c)
        {
            if (!validChannel(c.channel))
            {
                mSvc.log("peer " + std::to_string(mPeerID) + ": " + Wire::typeName(c.type) + " for channel " +
                         std::to_string(c.channel) + " beyond " + std::to_string(mUserChannels) +
                         " user channels, dropped");
                return false;
            }
            Channel& ch = channel(c.channel);
            if (c.reliable())
            {
                if (c.reliableSeq <= ch.inReliable || ch.reliable.contains(c.reliableSeq))
                    return true; // old or duplicate: acknowledged again, not stored
                if (c.reliableSeq - ch.inReliable > mSvc.config.receiveWindow)
                {
                    mSvc.log("peer " + std::to_string(mPeerID) + ": reliable seq " + std::to_string(c.reliableSeq) +
                             " on channel " + std::to_string(c.channel) + " beyond the receive window, dropped");
                    return false;
                }
                if (c.type == Wire::SEND_FRAGMENT && c.totalLength > mSvc.config.maxMessageSize)
                {
                    mSvc.log("peer " + std::to_string(mPeerID) + ": fragment series of " +
                             std::to_string(c.totalLength) + " bytes exceeds the message limit, dropped");
                    return false;
                }
                if (!reserve(c))
                    return false;
                ch.reliable.emplace(c.reliableSeq, std::move(c));
                c.payload = mSvc.takeBuffer(); // the next command read into c reuses it
                return true;
            }
            if (c.reliableSeq < ch.inReliable || c.unreliableSeq <= ch.inUnreliable)
                return true;
            if (c.reliableSeq - ch.inReliable > mSvc.config.receiveWindow)
                return true; // unreliable: dropping it is allowed
            // A duplicate is dropped before it is counted against the budget: counted and then not
            // stored, its bytes would never be released.
            if (ch.unreliable.contains(c.unreliableSeq))
                return true;
            if (ch.unreliable.size() >= MAX_PENDING_UNRELIABLE)
                release(ch.unreliable, ch.unreliable.begin());
            if (!reserve(c))
                return true;
            ch.unreliable.emplace(c.unreliableSeq, std::move(c));
            c.payload = mSvc.takeBuffer();
            return true;
        }

        void dispatch()
        {
            // By index: a handler may open a channel while its messages are delivered.
            for (std::size_t i = 0; i < mChannelOrder.size(); ++i)
            {
                std::uint8_t const number = mChannelOrder[i];
                Channel& ch = *mChannels[number];
                if (ch.reliable.empty() && ch.unreliable.empty())
                    continue;
                bool progress = true;
                while (progress && !mGone && !mClosing)
                {
                    progress = false;
                    // Unreliable messages whose reliable predecessor has been delivered.
                    for (auto it = ch.unreliable.begin(); it != ch.unreliable.end();)
                    {
                        if (it->second.reliableSeq < ch.inReliable || it->first <= ch.inUnreliable)
                            it = release(ch.unreliable, it);
                        else if (it->second.reliableSeq == ch.inReliable)
                        {
                            Wire::Command c = std::move(it->second);
                            release(ch.unreliable, it);
                            ch.inUnreliable = c.unreliableSeq;
                            deliver(c.payload, number, false);
                            mSvc.giveBuffer(std::move(c.payload));
                            progress = true;
                            break;
                        }
                        else
                            ++it;
                    }
                    if (progress || mGone || mClosing)
                        continue;
                    auto it = ch.reliable.find(ch.inReliable + 1);
                    if (it == ch.reliable.end())
                        break;
                    if (it->second.type != Wire::SEND_FRAGMENT)
                    {
                        Wire::Command c = std::move(it->second);
                        release(ch.reliable, it);
                        ch.inReliable = c.reliableSeq;
                        deliver(c.payload, number, true);
                        mSvc.giveBuffer(std::move(c.payload));
                        progress = true;
                        continue;
                    }
                    Bytes whole;
                    int const r = assemble(ch, it->second, whole);
                    if (r == 0)
                        break; // waiting for the rest
                    if (r < 0)
                    {
                        mSvc.log("peer " + std::to_string(mPeerID) + ": invalid fragment series starting at " +
                                 std::to_string(ch.inReliable + 1) + " on channel " + std::to_string(number) +
                                 ", session closed");
                        disconnect(0);
                        return;
                    }
                    deliver(whole, number, true);
                    progress = true;
                }
            }
        }

        // 1 assembled, 0 incomplete, -1 invalid.
        int assemble(Channel& ch, Wire::Command const& first, Bytes& out)
        {
            if (first.fragmentNumber != 0 || first.startSeq != first.reliableSeq)
                return -1;
            std::uint32_t const count = first.fragmentCount;
            std::uint64_t offset = 0;
            for (std::uint32_t i = 0; i < count; ++i)
            {
                auto it = ch.reliable.find(first.startSeq + i);
                if (it == ch.reliable.end())
                    return 0;
                Wire::Command const& f = it->second;
                if (f.type != Wire::SEND_FRAGMENT || f.startSeq != first.startSeq || f.fragmentCount != count ||
                    f.totalLength != first.totalLength || f.fragmentOffset != offset)
                    return -1;
                offset += f.payload.size();
            }
            if (offset != first.totalLength)
                return -1;
            out.clear();
            out.reserve(first.totalLength);
            std::uint32_t const start = first.startSeq;
            for (std::uint32_t i = 0; i < count; ++i)
            {
                auto it = ch.reliable.find(start + i);
                out.insert(out.end(), it->second.payload.begin(), it->second.payload.end());
                release(ch.reliable, it);
            }
            ch.inReliable = start + count - 1;
            return 1;
        }

        void deliver(Bytes const& message, std::uint8_t ch, bool reliable);
        // The default behaviour's plain echo, answered from the request's bytes; false when the
        // request needs the full path.
        bool echoInPlace(std::uint8_t const* body, std::size_t size, std::uint8_t ch, bool reliable);
        void onInternal(OperationRequest const& req, MessageInfo const& info);
        void answerKeyExchange(Bytes clientKey, bool clientEncrypted, std::uint8_t ch);

        RoomService::Impl& mSvc;
        std::uint16_t mPeerID;
        sockaddr_in mAddr;
        std::uint32_t mChallenge;
        std::uint32_t mLastReceive = 0;
        std::uint32_t mUserChannels = 20;
        bool mCrc = false;
        bool mVerified = false;
        bool mInitialized = false;
        bool mClosing = false;
        bool mAckedDisconnect = false;
        bool mGone = false;
        bool mKeyExchangePending = false;
        std::uint32_t mClosingSince = 0;
        std::size_t mStored = 0;
        std::size_t mInFlight = 0; // wire bytes of reliable commands awaiting acknowledgement
        std::uint32_t mRtt = 100;
        std::uint32_t mRttVar = 25;
        InitRequest mInit;
        std::optional<Crypto::Key> mKey;
        std::array<std::unique_ptr<Channel>, 256> mChannels;
        std::vector<std::uint8_t> mChannelOrder; // numbers of the channels in use, ascending
        std::vector<Wire::Command> mAcks;
        std::deque<Wire::Command> mOutgoing;
        std::deque<SentCommand> mSent;
        std::uint32_t mNextResend = 0; // no command in flight is due before this
        std::vector<Wire::Command> mResend;
        bool mDirty = false;

        friend struct RoomService::Impl;
    };

    bool SessionImpl::echoInPlace(std::uint8_t const* body, std::size_t size, std::uint8_t ch, bool reliable)
    {
        // The default behaviour answers a plain operation with its own parameters: the response
        // body is the request's code, return code 0, a null debug message and the request's count
        // and parameter bytes as they came. The section is walked, not decoded; a body the full
        // parse would refuse goes that way and gets its log line there.
        if (size == 0)
            return false;
        std::uint8_t const code = body[0];
        if (code >= DefaultBehaviour::OP_RAISE_EVENT && code <= DefaultBehaviour::OP_LARGE_RESPONSE)
            return false;
        Protocol const p = protocol();
        std::size_t const countSize = p == Protocol::P18 ? 1 : 2;
        if (size < 1 + countSize)
            return false;
        unsigned const count = p == Protocol::P18 ? body[1] : Wire::getU16(body + 1);
        std::size_t const start = 1 + countSize;
        std::size_t pos = start;
        bool const record = !mSvc.captureFull();
        std::vector<std::uint8_t> keys;
        bool complete = true;
        for (unsigned i = 0; i < count; ++i)
        {
            if (pos >= size)
                return false;
            std::uint8_t const key = body[pos];
            std::size_t const n = typedValueSize(body + pos + 1, size - pos - 1, p);
            if (n == 0)
            {
                complete = false; // a kind the small codec does not read: echoed as it came
                break;
            }
            if (record)
                keys.push_back(key);
            pos += 1 + n;
        }
        if (complete && pos != size)
            return false;
        if (record)
        {
            CapturedRequest cap;
            cap.peerID = mPeerID;
            cap.messageType = MessageType::OPERATION_REQUEST;
            cap.code = code;
            cap.encrypted = false;
            cap.reliable = reliable;
            cap.channel = ch;
            cap.keys = std::move(keys);
            cap.rawParams.assign(body + start, body + size);
            mSvc.capture(std::move(cap));
        }
        Bytes message = mSvc.takeBuffer();
        message.reserve(5 + 1 + size);
        message.insert(message.end(), {0xF3, MessageType::OPERATION_RESPONSE, code, 0x00, 0x00});
        writeValue(message, p, Null{});
        message.insert(message.end(), body + 1, body + size);
        queueMessage(std::move(message), ch, reliable);
        return true;
    }

    void SessionImpl::deliver(Bytes const& message, std::uint8_t ch, bool reliable)
    {
        auto who = [this] { return "peer " + std::to_string(mPeerID) + ": "; };
        if (!mInitialized)
        {
            std::string why;
            if (!parseInit(message, mInit, &why))
            {
                mSvc.log(who() + "bad init (" + why + "), session closed");
                disconnect(0);
                return;
            }
            mInitialized = true;
            mSvc.log(who() + "init from app '" + mInit.appID + "', protocol " +
                     (mInit.protocol == Protocol::P18 ? "18" : "16") + (mInit.textForm ? ", text form" : ""));
            if (!mSvc.current.noInitResponse)
                sendMessageLayer(MessageType::INIT_RESPONSE, {}, SendOptions{ch, true, false});
            mSvc.handler->onConnected(*this);
            return;
        }
        if (message.size() < 2 || message[0] != 0xF3)
        {
            mSvc.log(who() + "message of " + std::to_string(message.size()) + " bytes without the F3 marker, dropped");
            return;
        }
        if (mSvc.defaultHandler && message[1] == MessageType::OPERATION_REQUEST &&
            echoInPlace(message.data() + 2, message.size() - 2, ch, reliable))
            return;
        MessageInfo info;
        info.messageType = message[1] & 0x7F;
        info.encrypted = (message[1] & 0x80) != 0;
        info.reliable = reliable;
        info.channel = ch;
        Bytes body(message.begin() + 2, message.end());
        if (info.encrypted)
        {
            if (!mKey)
            {
                mSvc.log(who() + "encrypted message before any key exchange, dropped");
                return;
            }
            auto plain = Crypto::decrypt(*mKey, body);
            if (!plain)
            {
                mSvc.log(who() + "encrypted message with invalid padding, dropped");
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
        if (!mSvc.captureFull())
        {
            CapturedRequest cap;
            cap.peerID = mPeerID;
            cap.messageType = info.messageType;
            cap.code = req.code;
            cap.encrypted = info.encrypted;
            cap.reliable = reliable;
            cap.channel = ch;
            for (auto const& p : req.params.list)
                cap.keys.push_back(p.key);
            cap.rawParams = req.params.raw;
            mSvc.capture(std::move(cap));
        }
        if (info.messageType == MessageType::INTERNAL_OPERATION_REQUEST)
            onInternal(req, info);
        else
            mSvc.handler->onOperation(*this, req, info);
    }

    void SessionImpl::onInternal(OperationRequest const& req, MessageInfo const& info)
    {
        std::string const who = "peer " + std::to_string(mPeerID) + ": ";
        SendOptions const opts{info.channel, true, false};
        if (req.code == 0)
        {
            Parameter const* p = req.params.find(1);
            Bytes const* key = p && p->value ? std::get_if<Bytes>(&*p->value) : nullptr;
            if (!key || key->empty())
            {
                mSvc.log(who + "key exchange without a public key, refused");
                sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE,
                                 responseBody(protocol(), 0, -1, std::string("missing public key"), {}), opts);
                return;
            }
            if (mKeyExchangePending)
            {
                mSvc.log(who + "second key exchange while one is pending, ignored");
                return;
            }
            int const delay = mSvc.current.keyExchangeDelayMs;
            if (delay > 0)
            {
                mKeyExchangePending = true;
                std::uint16_t const id = mPeerID;
                Bytes k = *key;
                std::uint8_t const ch = info.channel;
                bool const enc = info.encrypted;
                mSvc.timers.emplace_back(mSvc.now() + static_cast<std::uint32_t>(delay),
                                         [svc = &mSvc, id, k, ch, enc]()
                                         {
                                             auto it = svc->sessions.find(id);
                                             if (it != svc->sessions.end())
                                                 it->second->answerKeyExchange(k, enc, ch);
                                         });
                return;
            }
            answerKeyExchange(*key, info.encrypted, info.channel);
            return;
        }
        if (req.code == 1)
        {
            // Ping: {2: server time, 1: the client's time echoed}.
            Parameter const* p = req.params.find(1);
            ParameterWriter w(protocol());
            w.add(2, static_cast<std::int32_t>(mSvc.now()));
            if (p && p->value)
                w.addRaw(1, p->raw);
            sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 1, 0, {}, w.take()),
                             opts);
            return;
        }
        mSvc.log(who + "unknown internal operation " + std::to_string(req.code) + ", ignored");
    }

    void SessionImpl::answerKeyExchange(Bytes clientKey, bool clientEncrypted, std::uint8_t ch)
    {
        (void)clientEncrypted;
        mKeyExchangePending = false;
        std::string const who = "peer " + std::to_string(mPeerID) + ": ";
        SendOptions const opts{ch, true, false};
        Faults const& f = mSvc.current;
        if (f.keyExchangeReturnCode != 0)
        {
            sendMessageLayer(
                MessageType::INTERNAL_OPERATION_RESPONSE,
                responseBody(protocol(), 0, f.keyExchangeReturnCode, std::string("key exchange refused"), {}), opts);
            return;
        }
        if (f.keyExchangeWithoutKey)
        {
            sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 0, 0, {}, {}), opts);
            return;
        }
        auto pair = Crypto::generateKeyPair();
        std::optional<Crypto::Key> key = pair ? Crypto::deriveKey(pair->privateKey, clientKey) : std::nullopt;
        if (!key)
        {
            mSvc.log(who + "key exchange with a degenerate or invalid public key, refused");
            sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE,
                             responseBody(protocol(), 0, -1, std::string("invalid public key"), {}), opts);
            return;
        }
        ParameterWriter w(protocol());
        w.add(1, pair->publicKey);
        sendMessageLayer(MessageType::INTERNAL_OPERATION_RESPONSE, responseBody(protocol(), 0, 0, {}, w.take()), opts);
        // The answer itself travels plain; everything after may be encrypted.
        mKey = key;
        mSvc.log(who + "payload encryption established");
    }

    void DefaultBehaviour::onOperation(Session& session, OperationRequest const& request, MessageInfo const& info)
    {
        SendOptions const opts{info.channel, info.reliable, info.encrypted};
        auto number = [&request](std::uint8_t key, std::int64_t fallback)
        {
            Parameter const* p = request.params.find(key);
            if (!p || !p->value)
                return fallback;
            return asInteger(*p->value).value_or(fallback);
        };
        switch (request.code)
        {
        case OP_RAISE_EVENT:
            session.sendResponse(request.code, 0, std::nullopt, {}, opts);
            session.sendEvent(static_cast<std::uint8_t>(number(1, 1)), request.params, opts);
            return;
        case OP_DISCONNECT:
            session.disconnect(static_cast<std::uint8_t>(number(1, 0)));
            return;
        case OP_DISCONNECT_MESSAGE:
        {
            std::optional<std::string> text;
            if (Parameter const* p = request.params.find(2); p && p->value)
                if (auto const* s = std::get_if<std::string>(&*p->value))
                    text = *s;
            session.sendDisconnectMessage(static_cast<std::int16_t>(number(1, 0)), text, {}, opts);
            return;
        }
        case OP_MESSAGE:
        {
            Parameter const* p = request.params.find(1);
            Bytes value;
            if (p)
                value = p->raw;
            else
                writeValue(value, session.protocol(), Null{});
            session.sendMessage(value, opts);
            return;
        }
        case OP_RAW_MESSAGE:
        {
            Parameter const* p = request.params.find(1);
            Bytes const* b = p && p->value ? std::get_if<Bytes>(&*p->value) : nullptr;
            session.sendRawMessage(b ? *b : Bytes{}, opts);
            return;
        }
        case OP_LARGE_RESPONSE:
        {
            std::int64_t const n = std::clamp<std::int64_t>(number(1, 0), 0, 1 << 20);
            Bytes payload(static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
            ParameterWriter w(session.protocol());
            w.add(1, payload);
            session.sendResponse(request.code, 0, std::nullopt, w.take(), opts);
            return;
        }
        default:
            session.sendResponse(request.code, 0, std::nullopt, request.params, opts);
            return;
        }
    }

    void RoomService::Impl::handle(std::uint8_t const* data, std::size_t size, sockaddr_in const& from)
    {
        // The switches were taken when the datagram had arrived (beginReceive), so switches set
        // before it was sent apply to it.
        if (current.ignoreIncoming)
            return;
        if (current.dropIncomingEvery && ++incomingCounter % current.dropIncomingEvery == 0)
            return;
        auto src = [&from] { return addressText(from); };
        if (size == 0)
        {
            count(&Counters::dropped);
            log("empty datagram from " + src() + " dropped");
            return;
        }
        if (isRegionPing(data, size))
        {
            count(&Counters::pings);
            Bytes& reply = beginDatagram();
            reply.assign(data, data + size);
            commitDatagram(from);
            return;
        }
        Wire::Datagram& d = received;
        std::string why;
        if (!Wire::parseDatagram(data, size, d, &why))
        {
            count(&Counters::dropped);
            log("datagram of " + std::to_string(size) + " bytes from " + src() + " dropped: " + why);
            return;
        }
        bool const hasConnect = std::any_of(d.commands.begin(), d.commands.end(),
                                            [](Wire::Command const& c) { return c.type == Wire::CONNECT; });
        SessionImpl* session = nullptr;
        for (auto& [id, s] : sessions)
            if (sameAddress(s->address(), from))
            {
                session = s.get();
                break;
            }
        if (session && session->challenge() != d.challenge)
        {
            if (hasConnect && d.peerID == 0xFFFF)
            {
                // The same address connects anew: the old connection is over.
                closeSession(session->peerID(), "replaced by a new connect from the same address");
                session = nullptr;
            }
            else
            {
                count(&Counters::dropped);
                log("datagram from " + src() + " dropped: challenge " + std::to_string(d.challenge) +
                    " does not fit the session's");
                return;
            }
        }
        if (!session && d.peerID != 0xFFFF)
        {
            // A client whose transport restarted comes back from a new port with its peer ID and challenge.
            auto it = sessions.find(d.peerID);
            if (it != sessions.end() && it->second->challenge() == d.challenge)
            {
                log("peer " + std::to_string(d.peerID) + " moved from " + it->second->remote() + " to " + src());
                it->second->rebind(from);
                session = it->second.get();
            }
        }
        if (!session)
        {
            if (!hasConnect)
            {
                count(&Counters::dropped);
                log("datagram from unknown " + src() + " without CT_CONNECT dropped");
                return;
            }
            if (sessions.size() >= config.maxSessions)
            {
                count(&Counters::dropped);
                log("connect from " + src() + " refused: " + std::to_string(sessions.size()) + " sessions open");
                return;
            }
            std::uint16_t id = nextPeerID;
            while (id == 0xFFFF || id == 0 || sessions.count(id))
                ++id;
            nextPeerID = static_cast<std::uint16_t>(id + 1);
            auto s = std::make_unique<SessionImpl>(*this, id, from, d.challenge);
            session = s.get();
            sessions.emplace(id, std::move(s));
            count(&Counters::sessionsOpened);
            publishPeers();
            log("peer " + std::to_string(id) + " connects from " + src());
        }
        if (session->crc() && d.flags != Wire::FLAG_CRC)
        {
            count(&Counters::dropped);
            log("datagram from " + src() + " without CRC dropped (the session uses CRC)");
            return;
        }
        std::uint16_t const id = session->peerID();
        if (!session->onDatagram(d))
        {
            closeSession(id, "closed");
            return;
        }
        session->markDirty();
    }

    void RoomService::Impl::flushDirty()
    {
        for (std::uint16_t id : dirty)
        {
            auto it = sessions.find(id);
            if (it != sessions.end() && it->second->dirty())
                it->second->flush();
        }
        dirty.clear();
    }

    void RoomService::Impl::closeSession(std::uint16_t peerID, std::string const& why)
    {
        auto it = sessions.find(peerID);
        if (it == sessions.end())
            return;
        log("peer " + std::to_string(peerID) + " session ended: " + why);
        if (it->second->initialized())
            handler->onClosed(*it->second);
        sessions.erase(it);
        count(&Counters::sessionsClosed);
        publishPeers();
    }

    void RoomService::Impl::service()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = faults;
        }
        std::uint32_t const t = now();
        for (std::size_t i = 0; i < timers.size();)
        {
            if (static_cast<std::int32_t>(t - timers[i].first) >= 0)
            {
                auto fn = std::move(timers[i].second);
                timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
                fn();
            }
            else
                ++i;
        }
        std::vector<std::uint16_t> gone;
        for (auto& [id, s] : sessions)
            if (!s->tick())
                gone.push_back(id);
        for (auto id : gone)
            closeSession(id, "timed out or finished");
    }

    RoomService::RoomService(Config config) : mConfig(std::move(config)), mImpl(std::make_unique<Impl>(*this, mConfig))
    {
        mImpl->faults = mConfig.faults;
        mImpl->handler = mConfig.handler ? mConfig.handler : std::make_shared<DefaultBehaviour>();
        OperationHandler const& h = *mImpl->handler;
        mImpl->defaultHandler = typeid(h) == typeid(DefaultBehaviour);
    }

    RoomService::~RoomService()
    {
        stop();
    }

    bool RoomService::start()
    {
        if (mRunning.load() || mThread.joinable())
            return false;
        LoopbackOptions options;
        options.port = mConfig.port;
        options.receiveBuffer = 1 << 20;
        int const fd = openLoopback(SOCK_DGRAM, options, mPort);
        if (fd < 0)
            return false;
        mImpl->fd = fd;
        if (mConfig.tcp && !mTcp)
        {
            TcpConfig tcp;
            tcp.lifetimeMs = mConfig.lifetimeMs;
            tcp.handler = mImpl->handler;
            tcp.log = [im = mImpl.get()](std::string const& line) { im->log(line); };
            tcp.firstPeerID = 0x8001; // apart from the UDP sessions' IDs
            mTcp = std::make_unique<TcpEndpoint>(tcp);
            if (!mTcp->bind())
                mTcp.reset();
        }
        mStop.store(false);
        mRunning.store(true);
        mThread = std::thread([this] { run(); });
        return true;
    }

    void RoomService::stop()
    {
        mStop.store(true);
        if (mThread.joinable())
            mThread.join();
        if (mImpl->fd >= 0)
        {
            ::close(mImpl->fd);
            mImpl->fd = -1;
        }
        mRunning.store(false);
    }

    void RoomService::run()
    {
        Impl& im = *mImpl;
        auto const deadline = Clock::now() + std::chrono::milliseconds(mConfig.lifetimeMs);
        im.log("room service on 127.0.0.1:" + std::to_string(mPort));
        // Slots for one receive call; left uninitialised, the kernel writes what arrives.
        std::unique_ptr<std::uint8_t[]> const buf(new std::uint8_t[IO_BATCH * RECEIVE_SLOT]);
        std::array<mmsghdr, IO_BATCH> msgs{};
        std::array<iovec, IO_BATCH> iov{};
        std::array<sockaddr_in, IO_BATCH> from{};
        while (!mStop.load() && Clock::now() < deadline)
        {
            // Resends are due within milliseconds of a loopback round trip; wake often enough for them.
            int wait = 5;
            for (auto const& [id, s] : im.sessions)
                if (s->awaitingAcks())
                    wait = 1;
            pollfd p{im.fd, POLLIN, 0};
            ::poll(&p, 1, wait);
            {
                std::lock_guard<std::mutex> lock(im.mutex);
                im.current = im.faults;
            }
            // Several datagrams per call; every datagram of a call is answered before the next call,
            // the replies of one session in as few datagrams as fit.
            for (int taken = 0; taken < MAX_RECEIVED_PER_PASS;)
            {
                int const want = std::min(IO_BATCH, MAX_RECEIVED_PER_PASS - taken);
                for (int i = 0; i < want; ++i)
                {
                    iov[static_cast<std::size_t>(i)] = {buf.get() + static_cast<std::size_t>(i) * RECEIVE_SLOT,
                                                        RECEIVE_SLOT};
                    msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
                    h = msghdr{};
                    h.msg_name = &from[static_cast<std::size_t>(i)];
                    h.msg_namelen = sizeof(sockaddr_in);
                    h.msg_iov = &iov[static_cast<std::size_t>(i)];
                    h.msg_iovlen = 1;
                }
                int const n = ::recvmmsg(im.fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
                if (n <= 0)
                    break;
                taken += n;
                im.beginReceive(static_cast<std::uint64_t>(n));
                for (int i = 0; i < n; ++i)
                    im.handle(static_cast<std::uint8_t const*>(iov[static_cast<std::size_t>(i)].iov_base),
                              msgs[static_cast<std::size_t>(i)].msg_len, from[static_cast<std::size_t>(i)]);
                im.flushDirty();
                im.sendPending();
                if (n < want)
                    break;
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(im.mutex);
                tasks.swap(im.tasks);
            }
            for (auto& t : tasks)
                t();
            im.flushDirty();
            im.sendPending();
            im.service();
            im.flushDirty();
            im.sendPending();
            if (mTcp)
                mTcp->serviceOnce(0);
        }
        if (!mStop.load())
            im.log("room service lifetime of " + std::to_string(mConfig.lifetimeMs) + " ms is over, stopping");
        im.sessions.clear();
        im.publishPeers();
        mRunning.store(false);
    }

    void RoomService::feed(std::uint8_t const* data, std::size_t size, std::uint16_t fromPort)
    {
        if (mThread.joinable())
            return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(fromPort);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mImpl->receive(data, size, from);
        mImpl->flushDirty();
        mImpl->service();
        mImpl->flushDirty();
        mImpl->outCount = 0; // nowhere to send them
    }

    void RoomService::setFaults(Faults const& f)
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->faults = f;
    }

    Faults RoomService::faults() const
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->faults;
    }

    void RoomService::withSession(std::uint16_t peerID, std::function<void(Session&)> fn)
    {
        Impl* im = mImpl.get();
        std::lock_guard<std::mutex> lock(im->mutex);
        im->tasks.push_back(
            [im, peerID, fn = std::move(fn)]()
            {
                auto it = im->sessions.find(peerID);
                if (it == im->sessions.end())
                    return;
                fn(*it->second);
                it->second->flush();
            });
    }

    void RoomService::forEachSession(std::function<void(Session&)> fn)
    {
        Impl* im = mImpl.get();
        std::lock_guard<std::mutex> lock(im->mutex);
        im->tasks.push_back(
            [im, fn = std::move(fn)]()
            {
                for (auto& [id, s] : im->sessions)
                {
                    fn(*s);
                    s->flush();
                }
            });
    }

    std::vector<CapturedRequest> RoomService::captured() const
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->captured;
    }

    std::vector<std::string> RoomService::logLines() const
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return {mImpl->logLines.begin(), mImpl->logLines.end()};
    }

    bool RoomService::waitForLog(std::string const& part, int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock(mImpl->mutex);
        return mImpl->logSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&]
                                         {
                                             for (auto const& l : mImpl->logLines)
                                                 if (l.find(part) != std::string::npos)
                                                     return true;
                                             return false;
                                         });
    }

    Counters RoomService::counters() const
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->counters;
    }

    std::vector<std::uint16_t> RoomService::peerIDs() const
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        return mImpl->peerIDs;
    }
} // namespace Kestro::RoomService
