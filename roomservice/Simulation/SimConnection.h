#pragma once
// The plug-in's end of a player's datagram transport: three channels (1 state, 2 reliable and
// ordered, 3 unreliable), messages cut into fragments of at most 1112 bytes, every datagram
// numbered and acknowledging the player's with the newest sequence and a 64-bit mask; reliable
// fragments lost are sent again, an unreliable message loses whole.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "roomservice/Simulation/SimBytes.h"
#include "roomservice/Simulation/SimConstants.h"

namespace Kestro::RoomService::Sim {

// (object, room version) pairs a queued state packet carries, back with its fate.
struct StateEnvelope {
    std::vector<std::pair<ObjectId, std::uint32_t>> entries;
};

class Connection {
public:
    class Host {
    public:
        virtual ~Host() = default;
        virtual double ElapsedSeconds() = 0;
        // One datagram: its 24-byte header and the fragment's bytes (empty for an acknowledgement).
        // The connection must outlive this call (the other callbacks may end it).
        virtual void SendDatagram(View header, View payload) = 0;
        // A whole message of a channel, in the channel's order.
        virtual void Received(std::uint8_t channel, View message) = 0;
        // A queued message delivered or lost, with its envelope and bytes handed back.
        virtual void Finished(std::uint8_t channel, bool delivered, std::unique_ptr<StateEnvelope> envelope,
                              Bytes message) = 0;
    };

    enum Status : int { Accepted = 0, Refused = 2 };
    // What a caller may keep queued on the reliable channel, in fragments.
    static constexpr std::size_t MaxReliableBacklog = 65536;

    explicit Connection(Host& host);
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // The reliable channel always takes a message; an unreliable one once its last is all sent.
    bool CanQueue(std::uint8_t channel) const;
    bool Queue(std::uint8_t channel, Bytes message, std::unique_ptr<StateEnvelope> envelope = nullptr);
    // One send tick: up to four fragments over the channels, or an acknowledgement alone.
    void Send();
    Status Receive(View datagram);
    // Reports finished messages, then hands over what arrived complete.
    void Update();
    void SetGameUncapped(bool on) { uncapped_ = on; }

    double RoundTripTime() const { return rtt_; }
    std::uint16_t SendSequence() const { return sendSequence_; }
    std::uint16_t LastReceivedSequence() const { return lastReceived_; }
    std::size_t InFlight() const { return inFlightCount_; }
    // Received fragments of a channel waiting for the rest of their message.
    std::size_t HeldFragments(std::uint8_t channel) const {
        Channel const* c = Find(channel);
        return c ? c->held.size() : 0;
    }

private:
    struct Group {
        std::uint8_t channel = 0;
        std::uint32_t number = 0, fragments = 0, delivered = 0, inFlight = 0;
        bool finished = false, lost = false;
        std::vector<bool> acked;
        Bytes bytes;
        std::unique_ptr<StateEnvelope> envelope;
    };
    struct Fragment {
        std::shared_ptr<Group> group;
        std::uint32_t index = 0;
        std::uint16_t sequence = 0;
        double sentAt = 0;
    };
    struct Held {
        bool last = false;
        std::vector<std::uint8_t> bytes;
    };
    struct Channel {
        std::uint8_t id = 0;
        bool reliable = false;
        std::uint32_t lastQueued = 0, lastDelivered = 0;
        std::deque<Fragment> pending, resend;
        std::size_t reliableBacklog = 0;  // fragments of the channel not yet acknowledged
        std::deque<std::shared_ptr<Group>> finished;
        std::map<std::uint64_t, Held> held;  // by group, then fragment index
    };

    Channel* Find(std::uint8_t id);
    Channel const* Find(std::uint8_t id) const;
    bool SendChannel(Channel& c);
    void Transmit(Fragment f);
    void WriteHeader(std::uint8_t* out, std::uint8_t kind, std::uint8_t channel, std::uint32_t group,
                     std::uint32_t index);
    void Acknowledge(std::uint16_t ack, std::uint64_t mask);
    void Finish(Channel& c, std::shared_ptr<Group> const& g, bool delivered);
    // True for a sequence not seen before.
    bool Record(std::uint16_t sequence, int diff);
    // False when the connection went away inside a callback.
    bool Notify(Channel& c);
    bool Deliver(Channel& c);

    Host& host_;
    double rtt_ = 0;
    std::uint16_t lastReceived_ = 0;
    std::uint64_t receiveMask_ = 0;
    int validBits_ = 0;
    std::uint16_t sendSequence_ = 0;
    std::deque<Fragment> inFlight_;  // in sequence order; fragments of a lost message wait here dead
    std::size_t inFlightCount_ = 0;   // the live ones
    bool uncapped_ = false;
    Channel channels_[3];
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Kestro::RoomService::Sim
