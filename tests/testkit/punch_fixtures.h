/*
 * Plays the network around a puncher on one machine, with bytes and time under the test's control.
 * Datagrams wait in the sockets of the doubles, and relay messages in a queue, until the test
 * calls pump or flush; what was seen is then read back from public vectors and counters. The time
 * stamps come from one process-wide fake clock, so a test that compares them keeps a FakeClock
 * alive and moves it between steps. Addresses stay in network byte order inside sockaddr_in and
 * are converted only where they are printed or encoded.
 */
#pragma once

// Loopback doubles for punch-through tests: a fake clock, a relay between punchers, a
// listener that records, a STUN Binding responder, a NAT-like forwarder and a sink. All of
// them are polled from the test thread (loopback UDP is delivered before sendto returns),
// so a test decides exactly when each hop happens.

#include "transport/Internal/Punchthrough/PunchClock.h"
#include "transport/Internal/Punchthrough/StunServers.h"
#include "common/BaseListener.h"
#include "common/JString.h"
#include "transport/Punchthrough/Puncher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace punchkit
{
    using Bytes = std::vector<unsigned char>;
    namespace PT = Quarnel::Tarvex::Punchthrough;
    namespace PI = Quarnel::Tarvex::Internal::Punchthrough;
    using Quarnel::Common::JVector;

    // The empty vector has its own branch, so no range is built from the array pointer when there
    // are no elements.
    inline Bytes toBytes(JVector<unsigned char> const& v)
    {
        return v.getSize() ? Bytes(v.getCArray(), v.getCArray() + v.getSize()) : Bytes();
    }

    inline JVector<unsigned char> toJVector(Bytes const& b)
    {
        return b.empty() ? JVector<unsigned char>() : JVector<unsigned char>(b.data(), static_cast<unsigned>(b.size()));
    }

    // The ip must be dotted decimal, since inet_pton resolves no host names; port is given in host
    // order and swapped here.
    inline sockaddr_in endpoint(char const* ip, uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }

    inline std::string str(sockaddr_in const& a)
    {
        char t[16] = {};
        inet_ntop(AF_INET, &a.sin_addr, t, sizeof(t));
        return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
    }

    // Both sides are in network order, so equality needs no swapping. Family and padding are left
    // out of the comparison.
    inline bool same(sockaddr_in const& a, sockaddr_in const& b)
    {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }

    // Replaces the punch clock; time moves only when a test says so.
    class FakeClock
    {
    public:
        // The start value is stored before the source is installed, so the first read through it
        // already gives 1000000 and not a value left by an earlier test. The pacing reset comes
        // last, with the new clock in place.
        FakeClock()
        {
            now().store(1000000u);
            PI::setPunchTimeSource(&FakeClock::read);
            PT::Puncher::resetExternalEndpointPacing();
        }
        // Uninstalls the source whichever instance set it, so two overlapping FakeClocks would
        // leave the survivor without effect on the punch code. Keep one per test.
        ~FakeClock()
        {
            PI::setPunchTimeSource(nullptr);
            PT::Puncher::resetExternalEndpointPacing();
        }
        // Unsigned arithmetic wraps at 2^32, so a large enough step takes the clock past zero.
        static void advance(unsigned ms) { now().fetch_add(ms); }
        static unsigned read() { return now().load(); }

    private:
        // A function-local static lets this header define the one shared value without a source
        // file. It is atomic because a thread other than the test's may read the time.
        static std::atomic<unsigned>& now()
        {
            static std::atomic<unsigned> value{0};
            return value;
        }
    };

    // A non-blocking UDP socket bound on loopback.
    class Udp
    {
    public:
        explicit Udp(char const* ip = "127.0.0.1", uint16_t port = 0)
        {
            mFd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = endpoint(ip, port);
            if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
                ADD_FAILURE() << "bind " << ip << " failed";
            // Without this the pump loops would block in recvfrom once the socket is drained,
            // instead of ending.
            fcntl(mFd, F_SETFL, O_NONBLOCK);
            // With port 0 the system picks a free port at bind, so the real address has to be read
            // back before addr() can hand it to a peer.
            socklen_t len = sizeof(mAddr);
            getsockname(mFd, reinterpret_cast<sockaddr*>(&mAddr), &len);
        }
        ~Udp() { close(mFd); }
        // The object owns the descriptor; a copy would close the same number twice, perhaps
        // hitting a socket opened in between.
        Udp(Udp const&) = delete;
        Udp& operator=(Udp const&) = delete;

        sockaddr_in const& addr() const { return mAddr; }
        // Takes one waiting datagram. False means nothing was read, and data then keeps its old
        // content. A zero-length datagram still returns true, with data empty. Anything beyond
        // 2048 bytes is cut off by the buffer.
        bool recv(Bytes& data, sockaddr_in& from)
        {
            unsigned char buf[2048];
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(mFd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                return false;
            data.assign(buf, buf + n);
            return true;
        }
        void send(Bytes const& data, sockaddr_in const& to)
        {
            sendto(mFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to));
        }

    private:
        int mFd;
        sockaddr_in mAddr{};
    };

    // Points the STUN settings at one loopback server for the test's lifetime.
    class StunSettings
    {
    public:
        explicit StunSettings(sockaddr_in const& server, char const* host = "127.0.0.1")
        {
            // A resolver run started earlier must be over before the server list changes under it.
            waitIdle();
            const unsigned short port = ntohs(server.sin_port);
            char const* hosts[1] = {host};
            // The server serves both as the single listed entry, through host and its port, and as
            // the fallback address. Passing another host changes only the listed entry.
            EXPECT_TRUE(PI::StunServers::setServers(hosts, &port, 1, server));
        }
        StunSettings(char const* const* hosts, unsigned short const* ports, unsigned count, sockaddr_in const& fallback)
        {
            waitIdle();
            EXPECT_TRUE(PI::StunServers::setServers(hosts, ports, count, fallback));
        }
        ~StunSettings()
        {
            waitIdle();
            PI::StunServers::resetServers();
        }
        // The resolver thread is detached; wait for it so no test ends while it runs.
        static void waitIdle()
        {
            // Polls in real time, not on the fake clock, which would never move here. It gives up
            // without a failure after 5000 sleeps of at least 1 ms, so a stuck resolver costs a
            // test about five seconds or more rather than hanging it.
            for (int i = 0;
                 i < 5000 && PI::StunServers::getDNSResolutionState() == PI::StunServers::DNSResolutionState::RUNNING;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    // RFC 5389 Binding responder, bytes written by hand (independent of the codec).
    class StunResponder
    {
    public:
        enum class Mode
        {
            NORMAL,   // XOR-MAPPED-ADDRESS = the request's source, or the mapping set for it
            NO_XOR,   // success response without the address
            IPV6,     // address of the IPv6 family
            WRONG_ID, // transaction id changed
            BAD_FINGERPRINT,
            SILENT,
            SPOOF_OTHER_PORT // the answer comes from another local port
        };

        StunResponder() : mSocket("127.0.0.1"), mSpoof("127.0.0.1") {}
        sockaddr_in const& addr() const { return mSocket.addr(); }
        void setMode(Mode m) { mMode = m; }
        // Report `reported` to requests from `client` (a NAT in front of the client).
        void map(sockaddr_in const& client, sockaddr_in const& reported) { mMap[key(client)] = reported; }
        int requests() const { return mRequests; }

        void pump()
        {
            Bytes req;
            sockaddr_in from{};
            while (mSocket.recv(req, from))
            {
                // Anything shorter than the 20-byte header or not of type 0x0001 is ignored and
                // not counted.
                if (req.size() < 20 || req[0] != 0x00 || req[1] != 0x01)
                    continue;
                // Counted before the SILENT check, so a test can count retries that get no answer.
                ++mRequests;
                if (mMode == Mode::SILENT)
                    continue;
                sockaddr_in mapped = from;
                auto it = mMap.find(key(from));
                if (it != mMap.end())
                    mapped = it->second;
                // header: success response, length set below, cookie, the request's transaction id
                Bytes resp(req.begin(), req.begin() + 20);
                const unsigned char head[8] = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
                std::memcpy(resp.data(), head, sizeof(head));
                // Byte 19 is the last of the 12 id bytes, so the answer stays well formed and
                // differs from the request's id in that byte alone.
                if (mMode == Mode::WRONG_ID)
                    resp[19] ^= 0xFF;
                if (mMode != Mode::NO_XOR)
                {
                    const uint16_t port = ntohs(mapped.sin_port) ^ 0x2112;
                    const uint32_t ip = ntohl(mapped.sin_addr.s_addr) ^ 0x2112A442u;
                    if (mMode == Mode::IPV6)
                    {
                        resp.insert(resp.end(),
                                    {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, uint8_t(port >> 8), uint8_t(port)});
                        // Sixteen filler bytes complete the length of 0x14 (4 for family and port,
                        // 16 for the address); the mapped IPv4 address is not used.
                        resp.insert(resp.end(), 16, 0x11);
                    }
                    else
                        resp.insert(resp.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port),
                                                 uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)});
                }
                // The value is a constant, not computed from the message. It is appended before
                // the length is taken so that the header covers it.
                if (mMode == Mode::BAD_FINGERPRINT)
                    resp.insert(resp.end(), {0x80, 0x28, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});
                // The length leaves out the header: 12 for a plain answer, 0 with NO_XOR, 24 with
                // IPV6 and 20 with BAD_FINGERPRINT.
                const size_t body = resp.size() - 20;
                resp[2] = uint8_t(body >> 8);
                resp[3] = uint8_t(body);
                (mMode == Mode::SPOOF_OTHER_PORT ? mSpoof : mSocket).send(resp, from);
            }
        }

    private:
        // Packs 32 address bits above 16 port bits, so different endpoints cannot share a key. The
        // fields stay in network order, which is fine for lookup.
        static uint64_t key(sockaddr_in const& a) { return (uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }
        Udp mSocket;
        Udp mSpoof;
        Mode mMode = Mode::NORMAL;
        std::map<uint64_t, sockaddr_in> mMap;
        int mRequests = 0;
    };

    // Two NAT public sides on 127.0.0.2: what reaches one side goes on to its player from the
    // other side's socket, so each player sees the other's public endpoint as the source.
    class NatPair
    {
    public:
        NatPair(sockaddr_in const& playerA, sockaddr_in const& playerB)
            : mPublicA("127.0.0.2"), mPublicB("127.0.0.2"), mA(playerA), mB(playerB)
        {
        }
        sockaddr_in const& publicA() const { return mPublicA.addr(); }
        sockaddr_in const& publicB() const { return mPublicB.addr(); }
        void setDropping(bool drop) { mDrop = drop; }
        int forwarded() const { return mForwarded; }
        void pump()
        {
            Bytes d;
            sockaddr_in from{};
            // The sockets are drained even while dropping, so those datagrams are lost for good
            // and do not turn up once dropping is switched off. The sender's address is not
            // checked.
            while (mPublicA.recv(d, from))
                if (!mDrop)
                {
                    mPublicB.send(d, mA);
                    ++mForwarded;
                }
            while (mPublicB.recv(d, from))
                if (!mDrop)
                {
                    mPublicA.send(d, mB);
                    ++mForwarded;
                }
        }

    private:
        Udp mPublicA;
        Udp mPublicB;
        sockaddr_in mA;
        sockaddr_in mB;
        bool mDrop = false;
        int mForwarded = 0;
    };

    // Receives and keeps everything, stamped with the fake clock.
    class Sink
    {
    public:
        struct Datagram
        {
            Bytes data;
            sockaddr_in from;
            unsigned at;
        };
        explicit Sink(char const* ip = "127.0.0.1") : mSocket(ip) {}
        sockaddr_in const& addr() const { return mSocket.addr(); }
        void pump()
        {
            Datagram d;
            while (mSocket.recv(d.data, d.from))
            {
                // This is the time of the pump, not of arrival. Pump before advancing the clock,
                // or the datagram gets the later time.
                d.at = FakeClock::read();
                got.push_back(d);
            }
        }
        void send(Bytes const& data, sockaddr_in const& to) { mSocket.send(data, to); }
        std::vector<Datagram> got;

    private:
        Udp mSocket;
    };

    struct RelayedMessage
    {
        int from;
        bool reliable;
        Bytes data;
        std::vector<int> targets;
    };

    // The room service between punchers: queues what one end sends and hands it to the
    // targets' punchers on flush, with the sender's number, as room event 220 would.
    class RelayHub
    {
    public:
        class End : public PT::RelayClient
        {
        public:
            End(RelayHub& hub, int id) : mHub(hub), mId(id) {}
            int getLocalID() override { return mId; }
            bool sendRelay(bool reliable, JVector<unsigned char> const& data, JVector<int> const& targets) override
            {
                // A refused or empty message reports failure to the puncher and leaves no trace in
                // sent or queue.
                if (!data.getSize() || mHub.refuse)
                    return false;
                RelayedMessage m{mId, reliable, toBytes(data), {}};
                for (unsigned i = 0; i < targets.getSize(); ++i)
                    m.targets.push_back(targets[i]);
                // Two copies: sent is the lasting record as the puncher produced it, while queue
                // is emptied by flush, where rewrite may alter its copy.
                mHub.sent.push_back(m);
                mHub.queue.push_back(m);
                return true;
            }

        private:
            RelayHub& mHub;
            int mId;
        };

        // The pointer is not owned. Attach nullptr under the same id before destroying a puncher
        // if flush may still run; flush skips null and unknown targets.
        void attach(int id, PT::Puncher* puncher) { mPunchers[id] = puncher; }
        // Delivers everything queued; `rewrite` may change a message on its way.
        void flush()
        {
            // Held messages stay queued in order and go out with the first flush after hold is
            // cleared.
            if (hold)
                return;
            std::vector<RelayedMessage> now;
            // A puncher may send again while handling a message. Swapping first puts such replies
            // in the emptied queue, where they wait for the next flush, and keeps the loop's
            // vector unchanged.
            now.swap(queue);
            for (RelayedMessage& m : now)
            {
                // Runs once per message, before the targets are read, so it can also change the
                // sender or redirect or drop the delivery.
                if (rewrite)
                    rewrite(m);
                for (int t : m.targets)
                {
                    auto it = mPunchers.find(t);
                    if (it != mPunchers.end() && it->second)
                        it->second->processRelayPackage(toJVector(m.data), m.from);
                }
            }
        }
        bool refuse = false;
        bool hold = false;
        std::function<void(RelayedMessage&)> rewrite;
        std::vector<RelayedMessage> sent;
        std::vector<RelayedMessage> queue;

    private:
        std::map<int, PT::Puncher*> mPunchers;
    };

    // Keeps a logger's lines.
    // Keeps a logger's lines, each stamped with the fake clock when it was written.
    class LineRecorder : public Quarnel::Common::BaseListener
    {
    public:
        void debugReturn(int level, Quarnel::Common::JString const& line) override
        {
            // lines and at grow together and times() pairs them by index, so a test that clears
            // one must clear the other.
            lines.push_back({level, std::wstring(line.cstr())});
            at.push_back(FakeClock::read());
        }
        int count(std::wstring const& text) const
        {
            int n = 0;
            // Counts lines, not occurrences: a line holding the text twice adds one. An empty text
            // matches each line.
            for (auto const& l : lines)
                n += l.second.find(text) != std::wstring::npos;
            return n;
        }
        bool contains(std::wstring const& text) const { return count(text) > 0; }
        // Stamps of the lines that contain text.
        std::vector<unsigned> times(std::wstring const& text) const
        {
            std::vector<unsigned> t;
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].second.find(text) != std::wstring::npos)
                    t.push_back(at[i]);
            return t;
        }
        std::vector<std::pair<int, std::wstring>> lines;
        std::vector<unsigned> at;
    };

    // For searching LineRecorder's wide lines. Widening char by char is enough because str()
    // yields only digits, dots and a colon.
    inline std::wstring wstr(sockaddr_in const& a)
    {
        const std::string s = str(a);
        return std::wstring(s.begin(), s.end());
    }

    class Recorder : public PT::PunchListener
    {
    public:
        struct Received
        {
            Bytes data;
            int player;
            bool relay;
        };
        void onDirectConnectionEstablished(int playerNr) override { established.push_back(playerNr); }
        void onDirectConnectionFailedToEstablish(int playerNr) override { failed.push_back(playerNr); }
        void onReceiveDirect(JVector<unsigned char> const& data, int playerNr, bool relay) override
        {
            // The bytes are copied, so they can be checked after the callback has returned.
            received.push_back({toBytes(data), playerNr, relay});
        }
        std::vector<int> established;
        std::vector<int> failed;
        std::vector<Received> received;
    };

    // Punch message bytes written by hand: header, then the attributes given.
    inline Bytes punchMessage(uint16_t type, int player, sockaddr_in const* internalAddr = nullptr,
                              sockaddr_in const* externalAddr = nullptr)
    {
        Bytes m = {uint8_t(type >> 8), uint8_t(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
        // A fixed transaction id completes the 20-byte header and keeps the output the same from
        // run to run.
        m.insert(m.end(), 12, 0x77);
        // Port and address are copied as they lie in memory, already in network order, and without
        // the XOR masking the STUN responder applies. The length of 8 covers family, port and
        // address.
        auto addAddr = [&m](uint16_t attr, sockaddr_in const& a)
        {
            m.insert(m.end(), {uint8_t(attr >> 8), uint8_t(attr), 0x00, 0x08, 0x00, 0x01});
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&a.sin_port);
            m.insert(m.end(), p, p + 2);
            const unsigned char* ip = reinterpret_cast<const unsigned char*>(&a.sin_addr);
            m.insert(m.end(), ip, ip + 4);
        };
        if (internalAddr)
            addAddr(0x802C, *internalAddr);
        if (externalAddr)
            addAddr(0x0001, *externalAddr);
        // The unsigned cast makes the shifts well defined for negative numbers too: -1 is written
        // as FF FF FF FF, and 5 as 00 00 00 05.
        const uint32_t p = static_cast<uint32_t>(player);
        m.insert(m.end(), {0x00, 0x2A, 0x00, 0x04, uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        // With both addresses the body is 12 + 12 + 8 = 32 bytes, with none it is 8. Attribute
        // sizes are multiples of four, so no padding is needed.
        const size_t body = m.size() - 20;
        m[2] = uint8_t(body >> 8);
        m[3] = uint8_t(body);
        return m;
    }

    // Reads the big-endian type; a message too short to have one gives 0.
    inline uint16_t typeOf(Bytes const& m)
    {
        return m.size() >= 2 ? uint16_t((m[0] << 8) | m[1]) : 0;
    }
} // namespace punchkit
