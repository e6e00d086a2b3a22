// Our reliable UDP against ENet on loopback, same pattern on both sides: a client sends reliable
// messages, a server in this process echoes them, the client counts and times the echoes. Ours
// talks to our room service (an operation request with a byte array, echoed as a response); ENet
// talks to an ENet echo host on its own thread. Lossy runs go through the fault proxy. On the clean
// link a third side, raw, sends the same payloads to a bare echo thread with no protocol: nothing
// acknowledged, resent, ordered or encoded, only packed as the protocols pack their commands (as
// many as fit in a datagram of 1200 bytes, each behind a two-byte length), the limit a reliable
// protocol approaches on this loopback.
// After the Google Benchmark run a table prints ours / ENet, ours / raw and ENet / raw.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Logger.h"
#include "common/Object.h"
#include "roomservice/RoomService.h"
#include "tests/testkit/InProcessRoomService.h"
#include "tests/testkit/UdpFaultProxy.h"
#include "transport/ConnectionProtocol.h"
#include "transport/OperationRequest.h"
#include "transport/OperationResponse.h"
#include "transport/Parameters.h"
#include "transport/StatusCode.h"
#include "transport/TarvexListener.h"
#include "transport/TarvexPeer.h"

namespace
{
    using Clock = std::chrono::steady_clock;
    using Quarnel::Common::JString;
    namespace Tarvex = Quarnel::Tarvex;
    namespace Testkit = Kestro::Testkit;

    // Message seq travels on channel seq % CHANNELS on each side. Both ENet hosts are created with
    // this count, and OrderCheck sizes its table by it.
    constexpr unsigned char CHANNELS = 4;
    // Messages sent and not yet echoed; the same cap on both sides keeps the pattern identical and
    // the queues bounded.
    constexpr std::uint32_t WINDOW = 128;
    // Limits the connect loops of our side and of ENet; the raw side has no handshake to wait for.
    constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
    // Echoes that arrive in this time are subtracted from the result, so the start of the
    // connection does not weigh on the rate.
    constexpr auto THROUGHPUT_WARMUP = std::chrono::milliseconds(500);
    constexpr auto THROUGHPUT_RUN = std::chrono::seconds(2);
    // The first second runs unmeasured: our client starts its round-trip estimate at 300 ms and
    // moves it by 1/8 per sample, so a loss in that second waits for a cold resend timeout. Its
    // worst round trip is still reported (warmup_max_ms).
    constexpr int LATENCY_WARMUP = 60;
    // Together with the warm-up this makes 360 messages, about 6 s of sending at 60 a second.
    constexpr int LATENCY_MESSAGES = 300;
    constexpr auto LATENCY_PERIOD = std::chrono::microseconds(16667);
    // Extra time after the last planned send, so that resent messages can still come back before
    // the run is called incomplete.
    constexpr auto LATENCY_DRAIN = std::chrono::seconds(10);
    constexpr std::uint32_t EXACTLY_ONCE_MESSAGES = 100000;
    // At 20 % loss every channel stalls on resends; a deeper window keeps the link busy meanwhile.
    constexpr std::uint32_t EXACTLY_ONCE_WINDOW = 2048;
    // Has to stay below SERVICE_LIFETIME_MS together with the connect time: 10 s + 100 s = 110 s,
    // against 120 s.
    constexpr auto EXACTLY_ONCE_DEADLINE = std::chrono::seconds(100);
    // The servers and the proxy are given this limit, so a run that hangs does not leave them
    // working for good. It must exceed the longest run, otherwise the echo stops in
    // mid-measurement.
    constexpr int SERVICE_LIFETIME_MS = 120000;

    // Payload: the sequence number in four bytes, then a pattern derived from it.
    void fillPayload(std::vector<unsigned char>& b, std::uint32_t seq)
    {
        // Most significant byte first, as readPayload puts it together again. The buffer must hold
        // at least these four bytes.
        for (int k = 0; k < 4; ++k)
            b[static_cast<std::size_t>(k)] = static_cast<unsigned char>(seq >> (24 - 8 * k));
        // Only the low byte is kept: with seq 1, byte 4 is 4 * 7 + 1 = 29 and byte 40 is 281 - 256
        // = 25. Neighbouring messages therefore differ in each pattern byte, which shows up mixed
        // contents.
        for (std::size_t k = 4; k < b.size(); ++k)
            b[k] = static_cast<unsigned char>(k * 7 + seq);
    }
    bool readPayload(unsigned char const* data, std::size_t size, std::size_t expectedSize, std::uint32_t& seq)
    {
        // Tested before any byte is read. On this path seq keeps the value the caller gave it.
        if (size != expectedSize || size < 4)
            return false;
        // Written before the pattern is checked, so after a false result seq may hold a number
        // that must not be used.
        seq = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
        for (std::size_t k = 4; k < size; ++k)
            if (data[k] != static_cast<unsigned char>(k * 7 + seq))
                return false;
        return true;
    }

    // One side of the comparison: connect, send message seq reliably on a channel, poll (which
    // reports every echo through the callback).
    class Side
    {
    public:
        using OnEcho = std::function<void(std::uint32_t seq, unsigned char channel, bool intact)>;
        // Rig destroys its side through a pointer to Side.
        virtual ~Side() = default;
        virtual bool connect(std::uint16_t port) = 0;
        // False means the message was refused. Accepted messages may only be queued; the following
        // poll gets them going.
        virtual bool send(std::vector<unsigned char> const& payload, unsigned char channel) = 0;
        // Has to be called continually: it drives sending, receiving and, for the two protocols,
        // acknowledgements and resends. onEcho runs inside it, on the caller's thread.
        virtual void poll() = 0;
        // The harness stops a run as soon as this turns true.
        virtual bool broken() const = 0;
        // The port the server listens on (the proxy forwards there).
        virtual std::uint16_t serverPort() const = 0;
        // Rig asks this before connect; a false answer means there is no port to connect or
        // forward to.
        virtual bool serverStarted() const = 0;
        // Running totals since the start. runThroughput takes one reading after the warm-up and
        // one at the end and uses the difference.
        struct Datagrams
        {
            std::uint64_t up = 0;   // client to server
            std::uint64_t down = 0; // server to client
        };
        // Datagrams sent so far each way (the server's count for ours, the client's for ENet).
        virtual Datagrams datagrams() = 0;
        // Extra figures of one side worth reporting (resends, the round-trip estimate).
        virtual void diagnostics(benchmark::State&) {}
        // Set by the run functions once the side is connected; until then it is empty, so each
        // side tests it before calling.
        OnEcho onEcho;
        // Set by Rig before connecting. An echo of another size is reported as not intact.
        std::size_t payloadSize = 0;
    };

    // --- ours -------------------------------------------------------------------------------------

    class OursSide final : public Side, private Tarvex::TarvexListener
    {
    public:
        static constexpr unsigned char OP_ECHO = 10;
        static constexpr unsigned char KEY_DATA = 1;

        // The peer gets this object as its listener, so the callbacks further down run from within
        // mPeer.service().
        OursSide() : mService(config()), mPeer(*this, Tarvex::ConnectionProtocol::UDP, 1)
        {
            mPeer.setDebugOutputLevel(Quarnel::Common::DebugLevel::ERRORS);
        }
        ~OursSide() override
        {
            if (mConnected)
            {
                // The disconnect needs service rounds to complete. The wait ends early once
                // onStatusChanged reports it, and after 500 ms at the latest.
                mPeer.disconnect();
                auto const end = Clock::now() + std::chrono::milliseconds(500);
                while (!mDisconnected && Clock::now() < end)
                {
                    mPeer.service();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }

        bool serverStarted() const override { return mServiceStarted; }
        std::uint16_t serverPort() const override { return mPort; }

        bool connect(std::uint16_t port) override
        {
            std::string const address = "127.0.0.1:" + std::to_string(port);
            if (!mPeer.connect(JString(address.c_str()), JString(L"kestro-bench")))
                return false;
            auto const end = Clock::now() + CONNECT_TIMEOUT;
            // connect only starts the attempt; its outcome arrives through onStatusChanged, which
            // sets one of the two flags during service.
            while (!mConnected && !mBroken && Clock::now() < end)
            {
                mPeer.service();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return mConnected && !mBroken;
        }
        bool send(std::vector<unsigned char> const& payload, unsigned char channel) override
        {
            Tarvex::Parameters parameters;
            // Dimension and bytes travel as one byte-array parameter; onOperationResponse looks
            // for it under the same key.
            parameters.put(KEY_DATA, Quarnel::Common::Object(payload.data(), static_cast<int>(payload.size()), true));
            // The request takes over the parameters by move, so a new set is built for each
            // message.
            return mPeer.opCustom(Tarvex::OperationRequest(OP_ECHO, std::move(parameters)), true, channel, false);
        }
        void poll() override { mPeer.service(); }
        Datagrams datagrams() override
        {
            // Counted at the server: what came in is the client's direction, what went out is the
            // echo's. Behind a lossy proxy the first figure therefore covers what arrived, not
            // what the client sent.
            auto const c = mService->counters();
            return {c.datagramsIn, c.datagramsOut};
        }
        void diagnostics(benchmark::State& state) override
        {
            state.counters["client_resends"] = mPeer.getResentReliableCommands();
            state.counters["server_resends"] = static_cast<double>(mService->counters().resends);
            state.counters["client_rtt_ms"] = mPeer.getRoundTripTime();
        }
        bool broken() const override { return mBroken; }

    private:
        static Kestro::RoomService::Config config()
        {
            Kestro::RoomService::Config c;
            c.lifetimeMs = SERVICE_LIFETIME_MS;
            // Long enough that a session stalled by losses is not given up; ENet's peer gets the
            // same 30 s as its upper limit.
            c.sessionTimeoutMs = 30000;
            return c;
        }

        void debugReturn(int, JString const&) override {}
        void onOperationResponse(Tarvex::OperationResponse const& response) override
        {
            // An answer to something else or a failed one is passed on as not intact, which
            // OrderCheck turns into a violation and so ends the run.
            if (response.getOperationCode() != OP_ECHO || response.getReturnCode() != 0)
            {
                if (onEcho)
                    onEcho(0, 0, false);
                return;
            }
            // Read in place, as ENet's side reads its packet.
            Quarnel::Common::Object const* data = response.getParameters().getValue(KEY_DATA);
            std::uint32_t seq = 0;
            // The order of the tests matters: a missing parameter is caught before its dimensions
            // are asked for, and the dimensions before the first size is read.
            bool const intact = data && data->getDimensions() == 1 &&
                                readPayload(static_cast<unsigned char const*>(data->getData()),
                                            static_cast<std::size_t>(data->getSizes()[0]), payloadSize, seq);
            // The channel is worked out from the sequence number, not taken from the response. For
            // this side OrderCheck thus tests the order within each channel.
            if (onEcho)
                onEcho(seq, static_cast<unsigned char>(seq % CHANNELS), intact);
        }
        // Translates status codes into the flags that connect, the destructor and broken() read.
        // Codes not listed here change nothing.
        void onStatusChanged(int code) override
        {
            namespace SC = Tarvex::StatusCode;
            if (code == SC::CONNECTED)
                mConnected = true;
            else if (code == SC::DISCONNECTED)
            {
                // Sets both flags: the destructor waits for the first, and a disconnect in the
                // middle of a run counts as a lost connection through the second.
                mDisconnected = true;
                mBroken = true;
            }
            else if (code == SC::CONNECT_FAILED || code == SC::TIMEOUT_DISCONNECT || code == SC::CONNECTION_LOST ||
                     code == SC::SEND_ERROR || code == SC::RECEIVE_ERROR || code == SC::DISCONNECT_BY_SERVER)
                mBroken = true;
        }
        void onEvent(Tarvex::EventData const&) override {}

        // The declaration order is needed: the started flag reads the service, the port reads the
        // flag, and the peer comes last. Destruction goes the other way, so the peer is gone
        // before the service.
        Testkit::InProcessRoomService mService;
        bool mServiceStarted = mService.started();
        std::uint16_t mPort = mServiceStarted ? mService.port() : 0;
        Tarvex::TarvexPeer mPeer;
        bool mConnected = false;
        bool mDisconnected = false;
        bool mBroken = false;
    };

    // --- ENet -------------------------------------------------------------------------------------

    // Echoes every reliable packet on its channel, from its own thread, until stopped.
    class EnetEchoHost
    {
    public:
        EnetEchoHost()
        {
            ENetAddress address{};
            enet_address_set_host_ip(&address, "127.0.0.1");
            // Port 0 lets the system pick a free one; the number actually bound is read back from
            // the socket below.
            address.port = 0;
            // Room for 32 peers; the two zeros leave the bandwidth unlimited in both directions.
            mHost = enet_host_create(&address, 32, CHANNELS, 0, 0);
            if (!mHost)
                return;
            ENetAddress bound{};
            if (enet_socket_get_address(mHost->socket, &bound) != 0)
                return;
            // Stays 0 on each failure above, which is what serverStarted() tests. It is written
            // before the thread starts and not changed later, so it needs no lock.
            mPort = bound.port;
            mThread = std::thread([this] { run(); });
        }
        ~EnetEchoHost()
        {
            // The thread must have ended before the host is destroyed, because run() uses the host
            // without a lock.
            mStop.store(true);
            if (mThread.joinable())
                mThread.join();
            if (mHost)
                enet_host_destroy(mHost);
        }
        std::uint16_t port() const { return mPort; }

    private:
        void run()
        {
            auto const deadline = Clock::now() + std::chrono::milliseconds(SERVICE_LIFETIME_MS);
            // The stop flag is looked at between service calls, so the destructor waits about 5 ms
            // at most when the link is idle.
            while (!mStop.load() && Clock::now() < deadline)
            {
                ENetEvent event;
                // Waits up to 5 ms for a datagram, like our room service.
                int r = enet_host_service(mHost, &event, 5);
                // Handles the events already queued without waiting again; enet_host_check_events
                // does not touch the socket.
                while (r > 0)
                {
                    if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    {
                        // ENet copies the bytes into the new packet, so the received one can be
                        // destroyed independently of the echo.
                        ENetPacket* echo =
                            enet_packet_create(event.packet->data, event.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
                        // On success ENet owns the echo and frees it after the acknowledgement; on
                        // failure it still belongs to the caller.
                        if (echo && enet_peer_send(event.peer, event.channelID, echo) != 0)
                            enet_packet_destroy(echo);
                        // A received packet belongs to the application and would leak without
                        // this.
                        enet_packet_destroy(event.packet);
                    }
                    r = enet_host_check_events(mHost, &event);
                }
                // Sends the queued echoes now instead of leaving them until the next service call.
                enet_host_flush(mHost);
            }
        }

        ENetHost* mHost = nullptr;
        std::uint16_t mPort = 0;
        std::thread mThread;
        std::atomic<bool> mStop{false};
    };

    class EnetSide final : public Side
    {
    public:
        // A null address makes this a client host that accepts no incoming connections; one peer
        // is enough for the one server.
        EnetSide() : mHost(enet_host_create(nullptr, 1, CHANNELS, 0, 0)) {}
        ~EnetSide() override
        {
            if (mPeer && mConnected)
            {
                // Only asks for the disconnect; the loop below services the host until the
                // confirming event, an error or 500 ms.
                enet_peer_disconnect(mPeer, 0);
                auto const end = Clock::now() + std::chrono::milliseconds(500);
                ENetEvent event;
                while (Clock::now() < end)
                {
                    int r = enet_host_service(mHost, &event, 1);
                    // Echoes still arriving are thrown away, but their packets have to be freed.
                    if (r > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
                        enet_packet_destroy(event.packet);
                    if (r > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT)
                        break;
                    if (r < 0)
                        break;
                }
            }
            if (mHost)
                enet_host_destroy(mHost);
        }

        // Needs both halves: the client host and the echo host with a bound port.
        bool serverStarted() const override { return mHost && mEcho.port() != 0; }
        std::uint16_t serverPort() const override { return mEcho.port(); }

        bool connect(std::uint16_t port) override
        {
            ENetAddress address{};
            enet_address_set_host_ip(&address, "127.0.0.1");
            address.port = port;
            // Reserves the peer and queues the request. The connection stands only when the
            // CONNECT event reaches handle().
            mPeer = enet_host_connect(mHost, &address, CHANNELS, 0);
            if (!mPeer)
                return false;
            // ENet's default gives up after about 5 resends of one command, which 20 % loss each way
            // reaches within seconds at this rate; let it try as long as ours does (10 s).
            enet_peer_timeout(mPeer, 1024, 10000, 30000);
            auto const end = Clock::now() + CONNECT_TIMEOUT;
            ENetEvent event;
            while (!mConnected && !mBroken && Clock::now() < end)
            {
                int r = enet_host_service(mHost, &event, 1);
                if (r < 0)
                    mBroken = true;
                else if (r > 0)
                    handle(event);
            }
            return mConnected && !mBroken;
        }
        bool send(std::vector<unsigned char> const& payload, unsigned char channel) override
        {
            ENetPacket* packet = enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE);
            if (!packet)
                return false;
            // The same ownership rule as at the echo host: a refused packet is still ours to free.
            if (enet_peer_send(mPeer, channel, packet) != 0)
            {
                enet_packet_destroy(packet);
                return false;
            }
            return true;
        }
        void poll() override
        {
            ENetEvent event;
            // A timeout of 0 keeps this call from blocking, so the harness decides the pace.
            int r = enet_host_service(mHost, &event, 0);
            while (r > 0)
            {
                handle(event);
                r = enet_host_check_events(mHost, &event);
            }
            // r is negative only if servicing or checking failed; 0 means that there are no more
            // events.
            if (r < 0)
                mBroken = true;
            // Replies and acknowledgements produced by the events above go out at once rather than
            // at the next poll.
            enet_host_flush(mHost);
        }
        bool broken() const override { return mBroken; }
        // Counted at the client's host: what it sent and what reached it, in UDP datagrams rather
        // than messages.
        Datagrams datagrams() override { return {mHost->totalSentPackets, mHost->totalReceivedPackets}; }
        void diagnostics(benchmark::State& state) override
        {
            state.counters["client_rtt_ms"] = mPeer ? mPeer->roundTripTime : 0;
        }

    private:
        // Shared by connect and poll, so an event is treated alike during the handshake and during
        // a run.
        void handle(ENetEvent& event)
        {
            switch (event.type)
            {
            case ENET_EVENT_TYPE_CONNECT:
                mConnected = true;
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                mBroken = true;
                // Clearing this makes the destructor skip the disconnect, for which there is no
                // partner any more.
                mConnected = false;
                break;
            case ENET_EVENT_TYPE_RECEIVE:
            {
                std::uint32_t seq = 0;
                // The payload is checked in the packet itself, so the packet is freed only after
                // onEcho has returned. The callback gets plain values and keeps no pointer into
                // it.
                bool const intact = readPayload(event.packet->data, event.packet->dataLength, payloadSize, seq);
                if (onEcho)
                    onEcho(seq, event.channelID, intact);
                enet_packet_destroy(event.packet);
                break;
            }
            default:
                break;
            }
        }

        EnetEchoHost mEcho;
        ENetHost* mHost;
        ENetPeer* mPeer = nullptr;
        bool mConnected = false;
        bool mBroken = false;
    };

    // --- raw UDP ----------------------------------------------------------------------------------

    // A non-blocking UDP socket on 127.0.0.1 (port 0: ephemeral) with room for a full window of
    // the largest payload, so the clean link drops nothing; -1 on failure.
    int rawSocket()
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // 4 MiB each way. A full window of the largest payload used here is 128 * 1024 = 131072
        // bytes.
        int const buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the system chooses one; boundPort reads it back.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::uint16_t boundPort(int fd)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // A failed socket (-1) also gives 0, so callers can test the port alone to see whether
        // there is a usable socket.
        if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }

    // Sends every datagram back to where it came from, from its own thread, until stopped; waits
    // up to 5 ms for a datagram, like the other two servers.
    class RawEchoHost
    {
    public:
        // mSocket is declared before mPort and is therefore set when boundPort reads it.
        RawEchoHost() : mSocket(rawSocket()), mPort(boundPort(mSocket))
        {
            // Without a port no thread is started, and the destructor has nothing to join.
            if (mPort != 0)
                mThread = std::thread([this] { run(); });
        }
        ~RawEchoHost()
        {
            // Stop, join, then close: the thread must not be left using a descriptor that has been
            // closed.
            mStop.store(true);
            if (mThread.joinable())
                mThread.join();
            if (mSocket >= 0)
                ::close(mSocket);
        }
        std::uint16_t port() const { return mPort; }

    private:
        void run()
        {
            auto const deadline = Clock::now() + std::chrono::milliseconds(SERVICE_LIFETIME_MS);
            // Larger than any UDP payload can be, so recvfrom does not cut a datagram short.
            unsigned char buffer[65536];
            while (!mStop.load() && Clock::now() < deadline)
            {
                // The wait spares a busy loop and still returns often enough for the stop flag to
                // be seen.
                pollfd p{mSocket, POLLIN, 0};
                ::poll(&p, 1, 5);
                for (;;)
                {
                    sockaddr_in from{};
                    // recvfrom overwrites the length, so it is set again for each datagram.
                    socklen_t len = sizeof from;
                    ssize_t n = ::recvfrom(mSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                    // On a non-blocking socket this is the normal end: nothing is left to read,
                    // and the outer loop waits again.
                    if (n < 0)
                        break;
                    ::sendto(mSocket, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        }

        int mSocket;
        std::uint16_t mPort;
        std::thread mThread;
        std::atomic<bool> mStop{false};
    };

    // No protocol: payloads packed into datagrams behind a two-byte length and nothing else. What
    // one loop sends leaves at the next poll, as the protocols send what was queued when serviced.
    // The channel is the one the sequence number gives, as the other sides see it.
    class RawSide final : public Side
    {
    public:
        // The limit includes the two-byte lengths. Eleven 100-byte payloads fit (11 * 102 = 1122),
        // but only one of 1024 bytes.
        static constexpr std::size_t DATAGRAM = 1200;

        RawSide() : mSocket(rawSocket()) {}
        ~RawSide() override
        {
            if (mSocket >= 0)
                ::close(mSocket);
        }

        bool serverStarted() const override { return mSocket >= 0 && mEcho.port() != 0; }
        std::uint16_t serverPort() const override { return mEcho.port(); }

        bool connect(std::uint16_t port) override
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            // For UDP this exchanges nothing: it fixes the address that send uses and lets only
            // datagrams from that address in.
            mBroken = ::connect(mSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
            return !mBroken;
        }
        bool send(std::vector<unsigned char> const& payload, unsigned char) override
        {
            // A payload above 1198 bytes would not fit even into an empty datagram.
            if (payload.size() + 2 > DATAGRAM)
                return false;
            // The waiting datagram leaves first when the new message no longer fits. With ten
            // 100-byte messages pending, 1020 + 102 still fits; with eleven, 1122 + 102 does not.
            if (mPending.size() + 2 + payload.size() > DATAGRAM && !flush())
                return false;
            // Length with the high byte first: 1024 is written as 4, 0.
            mPending.push_back(static_cast<unsigned char>(payload.size() >> 8));
            mPending.push_back(static_cast<unsigned char>(payload.size()));
            mPending.insert(mPending.end(), payload.begin(), payload.end());
            return true;
        }
        void poll() override
        {
            // What was queued since the last poll goes out before reading, as nothing else would
            // send a datagram that is only partly full.
            if (!flush())
                mBroken = true;
            for (;;)
            {
                ssize_t n = ::recv(mSocket, mBuffer, sizeof mBuffer, 0);
                if (n < 0)
                {
                    // The first two say that the socket is empty, and after an interrupted call
                    // the next poll carries on. Any other error ends the run.
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        mBroken = true;
                    return;
                }
                ++mDatagrams.down;
                std::size_t const size = static_cast<std::size_t>(n);
                // Steps from message to message: a datagram with two 100-byte payloads is 204
                // bytes long and is read at 0 and at 102.
                for (std::size_t at = 0; at < size;)
                {
                    // With fewer than two bytes left there is no length to read. Taking size
                    // instead makes the fits test below fail.
                    std::size_t const length =
                        at + 2 <= size ? (std::size_t{mBuffer[at]} << 8 | mBuffer[at + 1]) : size;
                    std::uint32_t seq = 0;
                    bool const fits = at + 2 + length <= size;
                    // fits is tested first, so readPayload is not given a range that reaches past
                    // the received bytes.
                    bool const intact = fits && readPayload(mBuffer + at + 2, length, payloadSize, seq);
                    if (onEcho)
                        onEcho(seq, static_cast<unsigned char>(seq % CHANNELS), intact);
                    // After a length that does not fit, the start of the next message is unknown,
                    // so the rest of the datagram is dropped. The echo was already reported as not
                    // intact.
                    if (!fits)
                        break;
                    at += 2 + length;
                }
            }
        }
        bool broken() const override { return mBroken; }
        Datagrams datagrams() override { return mDatagrams; }

    private:
        bool flush()
        {
            if (mPending.empty())
                return true;
            // A datagram goes out whole or not at all, so any other count is a failure. The buffer
            // is emptied in both cases.
            bool const sent = ::send(mSocket, mPending.data(), mPending.size(), 0) == static_cast<ssize_t>(mPending.size());
            mPending.clear();
            ++mDatagrams.up;
            return sent;
        }

        RawEchoHost mEcho;
        int mSocket;
        bool mBroken = false;
        Datagrams mDatagrams;
        std::vector<unsigned char> mPending;
        unsigned char mBuffer[65536];
    };

    // --- harness ----------------------------------------------------------------------------------

    enum class Impl
    {
        OURS,
        ENET,
        RAW
    };
    // These names are the keys in gResults; printRatios looks figures up by the same three
    // strings.
    char const* implName(Impl i)
    {
        return i == Impl::OURS ? "ours" : i == Impl::ENET ? "enet" : "raw";
    }

    struct Link
    {
        double loss = 0;
        double duplicate = 0;
        double reorder = 0;
        unsigned reorderDelayMs = 0;
        std::uint32_t seed = 0;
        // The seed doubles as the switch: the fault rates take effect only with a nonzero seed,
        // because Rig creates no proxy otherwise.
        bool proxied() const { return seed != 0; }
    };

    // A connected side, behind the proxy when the link asks for one.
    struct Rig
    {
        std::unique_ptr<Side> side;
        std::unique_ptr<Testkit::UdpFaultProxy> proxy;
        // Empty means that the rig is usable. The constructor reports failure only here, so
        // callers have to look before they use the side.
        std::string error;

        Rig(Impl impl, Link const& link, std::size_t payloadSize)
        {
            if (impl == Impl::OURS)
                side = std::make_unique<OursSide>();
            else if (impl == Impl::ENET)
                side = std::make_unique<EnetSide>();
            else
                side = std::make_unique<RawSide>();
            // Set before connecting, since an echo cannot be judged without it.
            side->payloadSize = payloadSize;
            if (!side->serverStarted())
            {
                error = "server did not start";
                return;
            }
            std::uint16_t port = side->serverPort();
            if (link.proxied())
            {
                Testkit::ProxyConfig pc;
                pc.serverPort = port;
                pc.seed = link.seed;
                pc.lifetimeMs = SERVICE_LIFETIME_MS;
                Testkit::LinkFaults f;
                f.loss = link.loss;
                f.duplicate = link.duplicate;
                f.reorder = link.reorder;
                f.reorderDelayMs = link.reorderDelayMs;
                // The same faults apply in both directions, so a datagram and its echo both get
                // through less often than the rate suggests: at 20 % loss, 0.8 * 0.8 = 64 % of the
                // time.
                pc.toServer = f;
                pc.toClient = f;
                proxy = std::make_unique<Testkit::UdpFaultProxy>(pc);
                if (!proxy->start())
                {
                    error = "proxy did not start";
                    return;
                }
                // From here on the client talks to the proxy, which forwards to the server's own
                // port.
                port = proxy->port();
            }
            if (!side->connect(port))
                error = "not connected in time";
        }
    };

    // Every figure, for the ratio table: results[scenario][metric][impl].
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> gResults;
    std::mutex gResultsMutex;
    void record(std::string const& scenario, std::string const& metric, Impl impl, double value)
    {
        std::lock_guard<std::mutex> lock(gResultsMutex);
        // A second run with the same scenario, metric and side replaces the earlier figure.
        gResults[scenario][metric][implName(impl)] = value;
    }

    // Checks that echoes come back exactly once and in order on every channel.
    struct OrderCheck
    {
        // How many messages each channel has echoed so far, which also gives the next number
        // expected there.
        std::uint32_t next[CHANNELS] = {};
        std::uint64_t received = 0;
        // The first violation is kept and later echoes are ignored, so the message names the
        // original cause and not what follows from it.
        std::optional<std::string> violation;

        void echo(std::uint32_t seq, unsigned char channel, bool intact)
        {
            if (violation)
                return;
            if (!intact)
            {
                violation = "corrupt or foreign echo";
                return;
            }
            // The range test also protects the index into next below.
            if (channel >= CHANNELS || seq % CHANNELS != channel)
            {
                violation = "echo of message " + std::to_string(seq) + " on channel " + std::to_string(channel);
                return;
            }
            // Channel 1 carries 1, 5, 9 and so on: after two echoes, 2 * 4 + 1 = 9 is expected. A
            // 5 would be a duplicate, a 13 a gap.
            std::uint32_t const expected = next[channel] * CHANNELS + channel;
            if (seq != expected)
            {
                violation = "channel " + std::to_string(channel) + ": expected message " + std::to_string(expected) +
                            ", got " + std::to_string(seq) + (seq < expected ? " (duplicate)" : " (gap)");
                return;
            }
            // Reached only by the expected message, so received cannot exceed the number of
            // messages sent.
            ++next[channel];
            ++received;
        }
    };

    std::string scenarioName(std::string const& what, std::size_t size, Link const& link)
    {
        // The result is the row key in gResults. It leaves out the side so that the figures of all
        // sides meet in one row, for example "throughput 100 B @10% loss".
        std::string s = what + " " + std::to_string(size) + " B";
        if (link.proxied())
            s += " @" + std::to_string(static_cast<int>(std::lround(link.loss * 100))) + "% loss";
        return s;
    }

    // Sends message seq on its channel; false, with the benchmark skipped, when refused.
    bool sendMessage(benchmark::State& state, Side& side, std::vector<unsigned char>& payload, std::uint32_t seq)
    {
        // The caller's buffer is reused for each message, so its size must already be the payload
        // size.
        fillPayload(payload, seq);
        if (side.send(payload, static_cast<unsigned char>(seq % CHANNELS)))
            return true;
        state.SkipWithError("send refused");
        return false;
    }

    // Polls once; false, with the benchmark skipped, on an echo out of order or a lost connection.
    bool pollChecked(benchmark::State& state, Side& side, OrderCheck const& check, std::string const& prefix = "")
    {
        side.poll();
        // A violation is named ahead of a lost connection, because it is the more precise finding.
        // The prefix lets a run say which promise was broken.
        if (check.violation)
            state.SkipWithError((prefix + *check.violation).c_str());
        else if (side.broken())
            state.SkipWithError("connection lost");
        return !check.violation && !side.broken();
    }

    // Keeps WINDOW messages outstanding; counts the echoes after a warm-up.
    void runThroughput(benchmark::State& state, Impl impl, Link const& link)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            Rig rig(impl, link, size);
            if (!rig.error.empty())
            {
                state.SkipWithError(rig.error.c_str());
                return;
            }
            OrderCheck check;
            // Set after the connection is made, so connecting is not part of the check or of the
            // time.
            rig.side->onEcho = [&](std::uint32_t s, unsigned char c, bool ok) { check.echo(s, c, ok); };
            std::vector<unsigned char> payload(size);
            std::uint32_t sent = 0;
            auto const start = Clock::now();
            auto const measureFrom = start + THROUGHPUT_WARMUP;
            auto const end = measureFrom + THROUGHPUT_RUN;
            std::uint64_t receivedAtStart = 0;
            Side::Datagrams datagramsAtStart;
            bool measuring = false;
            Clock::time_point now;
            while ((now = Clock::now()) < end)
            {
                // Taken once, at the first pass after the warm-up. Messages under way at that
                // moment count when their echo arrives, just as those still under way at the end
                // do not count.
                if (!measuring && now >= measureFrom)
                {
                    measuring = true;
                    receivedAtStart = check.received;
                    datagramsAtStart = rig.side->datagrams();
                }
                // Refills the window: with 500 sent and 380 echoed, 120 are outstanding and eight
                // more go out. received never passes sent, so the unsigned difference does not
                // wrap.
                for (; sent - check.received < WINDOW; ++sent)
                    if (!sendMessage(state, *rig.side, payload, sent))
                        return;
                if (!pollChecked(state, *rig.side, check))
                    return;
            }
            double const seconds = std::chrono::duration<double>(THROUGHPUT_RUN).count();
            double const rate = static_cast<double>(check.received - receivedAtStart) / seconds;
            state.counters["msgs_per_s"] = rate;
            state.counters["bytes_per_s"] = rate * static_cast<double>(size);
            std::uint64_t const echoes = check.received - receivedAtStart;
            // Guards the divisions. Values below 1 are normal here, because several small messages
            // share a datagram.
            if (echoes > 0)
            {
                Side::Datagrams const d = rig.side->datagrams();
                state.counters["dgrams_up_per_echo"] =
                    static_cast<double>(d.up - datagramsAtStart.up) / static_cast<double>(echoes);
                state.counters["dgrams_down_per_echo"] =
                    static_cast<double>(d.down - datagramsAtStart.down) / static_cast<double>(echoes);
            }
            rig.side->diagnostics(state);
            record(scenarioName("throughput", size, link), "msgs/s", impl, rate);
        }
    }

    // Takes the samples by value because sorting must not disturb the caller's list, which is
    // passed in several times.
    double percentile(std::vector<double> v, double p)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        // Nearest rank, counted from 1: of 300 samples, 0.50 gives the 150th and 0.99 the 297th.
        // The next line turns this into an index and keeps it in range, so 1.0 gives the largest
        // sample.
        std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
        return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
    }

    // One message every 16.7 ms; every echo's round trip after the warm-up.
    void runLatency(benchmark::State& state, Impl impl, Link const& link)
    {
        std::size_t const size = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            Rig rig(impl, link, size);
            if (!rig.error.empty())
            {
                state.SkipWithError(rig.error.c_str());
                return;
            }
            OrderCheck check;
            constexpr int TOTAL = LATENCY_WARMUP + LATENCY_MESSAGES;
            // Indexed by sequence number. Each entry is written before its message is sent, so it
            // is there when the echo comes back.
            std::vector<Clock::time_point> sentAt(TOTAL);
            std::vector<double> rtts;
            rtts.reserve(LATENCY_MESSAGES);
            double warmupMax = 0;
            rig.side->onEcho = [&](std::uint32_t s, unsigned char c, bool ok)
            {
                check.echo(s, c, ok);
                // After a violation the number may be wrong, so no time is derived from it; the
                // second test keeps the index within the table.
                if (check.violation || s >= sentAt.size())
                    return;
                double const rtt = std::chrono::duration<double, std::milli>(Clock::now() - sentAt[s]).count();
                // Messages 0 to 59 only feed warmupMax; 60 to 359 give the 300 samples.
                if (s < static_cast<std::uint32_t>(LATENCY_WARMUP))
                    warmupMax = std::max(warmupMax, rtt);
                else
                    rtts.push_back(rtt);
            };
            std::vector<unsigned char> payload(size);
            int sent = 0;
            auto nextSend = Clock::now();
            // 360 periods of 16.667 ms are about 6 s; with the drain the run has about 16 s.
            auto const deadline = nextSend + LATENCY_PERIOD * TOTAL + LATENCY_DRAIN;
            while (check.received < static_cast<std::uint64_t>(TOTAL) && Clock::now() < deadline)
            {
                if (sent < TOTAL && Clock::now() >= nextSend)
                {
                    auto const seq = static_cast<std::uint32_t>(sent);
                    // Stamped before the send, so encoding and queueing count towards the round
                    // trip.
                    sentAt[seq] = Clock::now();
                    if (!sendMessage(state, *rig.side, payload, seq))
                        return;
                    ++sent;
                    // Advances from the planned time, not from now: a late pass is made up for by
                    // the next ones and the average rate stays at 60 a second.
                    nextSend += LATENCY_PERIOD;
                }
                if (!pollChecked(state, *rig.side, check))
                    return;
                // Keeps the loop from spinning. The pause between polls is part of the measured
                // times, equally for all sides.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            // A percentile over only the echoes that made it would look too good, so an incomplete
            // run gives no figures.
            if (check.received < static_cast<std::uint64_t>(TOTAL))
            {
                state.SkipWithError(
                    ("deadline: " + std::to_string(check.received) + " of " + std::to_string(TOTAL) + " echoes")
                        .c_str());
                return;
            }
            double const p50 = percentile(rtts, 0.50);
            double const p99 = percentile(rtts, 0.99);
            state.counters["p50_ms"] = p50;
            state.counters["p99_ms"] = p99;
            state.counters["max_ms"] = percentile(rtts, 1.0);
            state.counters["warmup_max_ms"] = warmupMax;
            rig.side->diagnostics(state);
            std::string const name = scenarioName("rtt 60 Hz", size, link);
            record(name, "p50 ms", impl, p50);
            record(name, "p99 ms", impl, p99);
        }
    }

    // 10^5 reliable messages through a lossy, reordering, duplicating link: every echo must come
    // back exactly once and in order on its channel.
    void runExactlyOnce(benchmark::State& state, Impl impl)
    {
        constexpr std::size_t SIZE = 16;
        Link link;
        link.loss = 0.2;
        link.duplicate = 0.05;
        link.reorder = 0.1;
        link.reorderDelayMs = 5;
        // Nonzero, so the proxy is used, and the same for both sides.
        link.seed = 20261221;
        for (auto _ : state)
        {
            Rig rig(impl, link, SIZE);
            if (!rig.error.empty())
            {
                state.SkipWithError(rig.error.c_str());
                return;
            }
            OrderCheck check;
            rig.side->onEcho = [&](std::uint32_t s, unsigned char c, bool ok) { check.echo(s, c, ok); };
            std::vector<unsigned char> payload(SIZE);
            std::uint32_t sent = 0;
            auto const start = Clock::now();
            auto const deadline = start + EXACTLY_ONCE_DEADLINE;
            while (check.received < EXACTLY_ONCE_MESSAGES && Clock::now() < deadline)
            {
                // Limited twice: by the total and by the window, which lets up to 2048 messages
                // wait for their echo.
                for (; sent < EXACTLY_ONCE_MESSAGES && sent - check.received < EXACTLY_ONCE_WINDOW; ++sent)
                    if (!sendMessage(state, *rig.side, payload, sent))
                        return;
                if (!pollChecked(state, *rig.side, check, "exactly-once violated: "))
                    return;
            }
            // Taken before the settling time below, which must not lower the rate.
            double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (check.received < EXACTLY_ONCE_MESSAGES)
            {
                state.SkipWithError(("deadline: " + std::to_string(check.received) + " of " +
                                     std::to_string(EXACTLY_ONCE_MESSAGES) + " echoes")
                                        .c_str());
                return;
            }
            // Give stray duplicates a moment to show up: none may be delivered.
            auto const settle = Clock::now() + std::chrono::milliseconds(200);
            while (Clock::now() < settle && !check.violation)
            {
                // Polls directly rather than through pollChecked; the violation is tested once
                // after the loop.
                rig.side->poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (check.violation || check.received != EXACTLY_ONCE_MESSAGES)
            {
                state.SkipWithError("exactly-once violated after the last echo");
                return;
            }
            double const rate = static_cast<double>(EXACTLY_ONCE_MESSAGES) / seconds;
            state.counters["msgs_per_s"] = rate;
            state.counters["seconds"] = seconds;
            // Both directions are added up, to show how much disturbance the run really went
            // through.
            if (rig.proxy)
            {
                state.counters["dropped"] =
                    static_cast<double>(rig.proxy->statsToServer().dropped + rig.proxy->statsToClient().dropped);
                state.counters["duplicated"] =
                    static_cast<double>(rig.proxy->statsToServer().duplicated + rig.proxy->statsToClient().duplicated);
            }
            rig.side->diagnostics(state);
            // Both sides must use the identical name to land in one row. The text repeats the
            // link's figures by hand and has to change with them.
            record("exactly-once 1e5 x 16 B @20% loss+reorder+dup", "msgs/s", impl, rate);
        }
    }

    // The default seed of 0 means no proxy: the client talks straight to the server.
    Link clean()
    {
        return {};
    }
    // 10 % is lost each way, so about 81 % of round trips (0.9 * 0.9) survive untouched. The fixed
    // seed is shared by the sides compared.
    Link lossy()
    {
        Link l;
        l.loss = 0.1;
        l.seed = 4242;
        return l;
    }

    void BM_Throughput_Ours(benchmark::State& s)
    {
        runThroughput(s, Impl::OURS, clean());
    }
    void BM_Throughput_Enet(benchmark::State& s)
    {
        runThroughput(s, Impl::ENET, clean());
    }
    // The raw side appears only on the clean link: it resends nothing, so the first lost datagram
    // would be a gap for OrderCheck.
    void BM_Throughput_Raw(benchmark::State& s)
    {
        runThroughput(s, Impl::RAW, clean());
    }
    void BM_Latency_Ours(benchmark::State& s)
    {
        runLatency(s, Impl::OURS, clean());
    }
    void BM_Latency_Enet(benchmark::State& s)
    {
        runLatency(s, Impl::ENET, clean());
    }
    void BM_Latency_Raw(benchmark::State& s)
    {
        runLatency(s, Impl::RAW, clean());
    }
    void BM_ThroughputLoss10_Ours(benchmark::State& s)
    {
        runThroughput(s, Impl::OURS, lossy());
    }
    void BM_ThroughputLoss10_Enet(benchmark::State& s)
    {
        runThroughput(s, Impl::ENET, lossy());
    }
    void BM_LatencyLoss10_Ours(benchmark::State& s)
    {
        runLatency(s, Impl::OURS, lossy());
    }
    void BM_LatencyLoss10_Enet(benchmark::State& s)
    {
        runLatency(s, Impl::ENET, lossy());
    }
    void BM_ExactlyOnce_Ours(benchmark::State& s)
    {
        runExactlyOnce(s, Impl::OURS);
    }
    void BM_ExactlyOnce_Enet(benchmark::State& s)
    {
        runExactlyOnce(s, Impl::ENET);
    }

    // Each run is one long, self-timed iteration; the counters carry the figures.
#define KESTRO_RUDP_BENCH(fn) BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    // The arguments are payload sizes in bytes. The larger one still fits into a raw datagram with
    // its length: 1026 of 1200.
    KESTRO_RUDP_BENCH(BM_Throughput_Ours)->Arg(100)->Arg(1024);
    KESTRO_RUDP_BENCH(BM_Throughput_Enet)->Arg(100)->Arg(1024);
    KESTRO_RUDP_BENCH(BM_Throughput_Raw)->Arg(100)->Arg(1024);
    KESTRO_RUDP_BENCH(BM_Latency_Ours)->Arg(100);
    KESTRO_RUDP_BENCH(BM_Latency_Enet)->Arg(100);
    KESTRO_RUDP_BENCH(BM_Latency_Raw)->Arg(100);
    KESTRO_RUDP_BENCH(BM_ThroughputLoss10_Ours)->Arg(100)->Arg(1024);
    KESTRO_RUDP_BENCH(BM_ThroughputLoss10_Enet)->Arg(100)->Arg(1024);
    KESTRO_RUDP_BENCH(BM_LatencyLoss10_Ours)->Arg(100);
    KESTRO_RUDP_BENCH(BM_LatencyLoss10_Enet)->Arg(100);
    // Takes no argument because runExactlyOnce fixes its own payload size.
    KESTRO_RUDP_BENCH(BM_ExactlyOnce_Ours);
    KESTRO_RUDP_BENCH(BM_ExactlyOnce_Enet);
#undef KESTRO_RUDP_BENCH

    void printRatios()
    {
        std::lock_guard<std::mutex> lock(gResultsMutex);
        // Nothing was recorded, for example when a filter selected no benchmark or the selected
        // ones were skipped.
        if (gResults.empty())
            return;
        std::printf("\n%-46s %-8s %12s %12s %12s %10s %9s %9s\n", "scenario", "metric", "ours", "enet", "raw",
                    "ours/enet", "ours/raw", "enet/raw");
        for (auto const& [scenario, metrics] : gResults)
            for (auto const& entry : metrics)
            {
                // Plain names: clang 14 cannot capture structured bindings in a lambda.
                std::string const& metric = entry.first;
                auto const& sides = entry.second;
                auto figure = [&](char const* side) -> std::string
                {
                    auto it = sides.find(side);
                    // A side that did not run shows as "-", as raw does in the lossy rows.
                    return it == sides.end() ? "-" : std::to_string(it->second);
                };
                auto ratio = [&](char const* top, char const* bottom) -> std::string
                {
                    auto t = sides.find(top);
                    auto b = sides.find(bottom);
                    // Covers a missing side as well as a zero figure below the line, which would
                    // make the division meaningless.
                    if (t == sides.end() || b == sides.end() || b->second <= 0)
                        return "-";
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "%.2f", t->second / b->second);
                    return buf;
                };
                // The precision in %12.12s cuts the figures to the column width, since
                // std::to_string writes six decimals.
                std::printf("%-46s %-8s %12.12s %12.12s %12.12s %10s %9s %9s\n", scenario.c_str(), metric.c_str(),
                            figure("ours").c_str(), figure("enet").c_str(), figure("raw").c_str(),
                            ratio("ours", "enet").c_str(), ratio("ours", "raw").c_str(), ratio("enet", "raw").c_str());
            }
        std::printf("(msgs/s: higher is better; ms: lower is better; raw: no protocol, payloads packed behind a length)\n");
    }
} // namespace

int main(int argc, char** argv)
{
    // Has to come before the first host is created, which happens when a benchmark builds its rig.
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "enet_initialize failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed after the run so that the table follows the library's own report and has the figures
    // of all sides.
    printRatios();
    // By now each rig has been destroyed together with its ENet hosts, as they live only inside
    // the run functions.
    enet_deinitialize();
    return 0;
}
