#pragma once

// The state of one room service and the work of its thread that is not a session's: datagrams in
// and out, sessions by address, timers, the record kept for tests. Service internals, included by
// the room service's own sources only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <utility>
#include <vector>

#include "roomservice/Crypto.h"
#include "roomservice/DatagramSeal.h"
#include "roomservice/RoomService.h"
#include "roomservice/ServiceRecord.h"

namespace Kestro::RoomService
{
    using Clock = std::chrono::steady_clock;

    // Datagrams taken per receive call and handed to the kernel per send call.
    constexpr int IO_BATCH = 32;
    constexpr std::size_t RECEIVE_SLOT = 65536;
    constexpr int MAX_RECEIVED_PER_PASS = 1000;

    std::string addressText(sockaddr_in const& a);

    // One datagram waiting for the pass's send call.
    struct OutDatagram
    {
        sockaddr_in to{};
        Bytes bytes;
    };

    class SessionImpl;

    struct RoomService::Impl : ServiceRecord<Counters, Faults>
    {
        RoomService& owner;
        Config& config;
        int fd = -1;
        Clock::time_point epoch = Clock::now();
        std::uint32_t clockBase = 0;

        std::vector<std::uint16_t> peerIDs; // under the record's mutex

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
        // Key pairs for the key exchanges, made ahead on a helper thread.
        Crypto::KeyPairStock keyPairs;
        // Datagram encryption when the config has a secret: one nonce counter for every session,
        // since all share the key.
        std::unique_ptr<DatagramSeal> seal;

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

        void log(std::string line);

        // Once the record is full nothing more is kept, so callers skip building what it would hold.
        bool captureFull() const { return capturedCount >= RECORD_CAPTURED; }

        void capture(CapturedRequest c);

        void publishPeers();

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
        void commitDatagram(sockaddr_in const& to);

        void sendTo(sockaddr_in const& to, Bytes const& datagram);

        // Hands the queued datagrams to the kernel, several per call.
        void sendPending();

        // Takes the fault switches and counts datagrams that arrived, before handling them.
        void beginReceive(std::uint64_t datagrams);

        void receive(std::uint8_t const* data, std::size_t size, sockaddr_in const& from);
        void handle(std::uint8_t const* data, std::size_t size, sockaddr_in const& from);
        void flushDirty();
        void closeSession(std::uint16_t peerID, std::string const& why);
        void service();
    };
} // namespace Kestro::RoomService
