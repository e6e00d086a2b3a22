#pragma once
// The core's own message transport over an unreliable datagram service: three channels, fragments
// of at most 1112 bytes, 16-bit sequences acknowledged with a 64-bit mask, reliable resends, RTT.

#include <cstdint>
#include <list>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "simulation/Buffer.h"
#include "simulation/Ids.h"

namespace KestroCore {

// (object, state packet counter) pairs that travel with a queued state packet.
struct ObjectPacketEnvelope {
    std::vector<std::pair<ObjectId, std::uint32_t>> entries;
};

namespace Notify {

constexpr std::size_t HeaderSize = 24;
constexpr std::size_t FragmentSize = 1112;
constexpr std::uint32_t MaxGroupFragments = 1024;
constexpr std::size_t MAX_GROUP_PAYLOAD_BYTES = MaxGroupFragments * FragmentSize;  // 1,138,688
constexpr int MaxInFlight = 1280;
constexpr int SequenceWindow = 1279;
constexpr std::uint32_t MaxGroupsAhead = 1280;
constexpr std::size_t MaxReceivedFragments = 1280;
// Our limits beyond the wire rules: a reliable fragment sent this often without an acknowledgement
// means the peer is gone; and the reliable backlog a caller may queue.
constexpr std::uint32_t MaxReliableTransmissions = 200;
constexpr std::size_t MaxReliableBacklogFragments = 65536;

constexpr std::uint8_t KindData = 6;
constexpr std::uint8_t KindAck = 4;
constexpr std::uint8_t KindLastBit = 0x80;
constexpr std::uint8_t Version = 1;
// Only these kinds of this version are read: a datagram of any other format is refused whole, so
// a change of the wire fails closed instead of being taken for data.
constexpr bool KnownFormat(std::uint8_t kind, std::uint8_t version) {
    return version == Version && (kind == KindAck || kind == KindData || kind == (KindData | KindLastBit));
}

enum class ReceiveStatus : int { Ok = 0, Refused = 2 };

struct FragmentHeader {
    std::uint8_t kind = KindData;
    std::uint8_t version = 1;
    std::uint8_t channel = 0;
    std::uint8_t reliable = 0;
    std::uint16_t sequence = 0;
    std::uint16_t ack = 0;
    std::uint64_t ackMask = 0;
    std::uint32_t group = 0;
    std::uint32_t fragment = 0;

    void Write(std::uint8_t* out) const;
    static FragmentHeader Read(std::uint8_t const* in);
};

class Connection;
class Channel;

struct FragmentGroup {
    std::unique_ptr<ObjectPacketEnvelope> envelope;
    ByteBuffer bytes;
    bool lost = false, finishedByLoss = false;
    bool delivered = false, finishedByDelivery = false;
    std::uint32_t group = 0;
    std::uint32_t fragmentCount = 0;
    // One bit per acknowledged fragment: in the group itself up to 64 fragments (no second cache
    // line per acknowledgement), in the vector beyond.
    std::uint64_t deliveredSmall = 0;
    std::vector<std::uint8_t> deliveredBits;
    std::uint32_t deliveredCount = 0;
    bool queuedForNotify = false;

    // True when this made the group complete.
    bool SetDelivered(std::uint32_t index);
};

struct SendFragment {
    FragmentGroup* group = nullptr;
    double sentAt = 0;
    FragmentHeader header;
    std::uint8_t const* data = nullptr;
    std::size_t length = 0;
    std::uint32_t transmissions = 0;
};

// Fragments waiting in one queue, oldest first, on a ring that keeps its storage from tick to tick:
// they only leave from the front or by group, so no node is allocated per fragment.
class FragmentQueue {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    SendFragment& front() { return ring_[head_]; }
    void push_back(SendFragment const& f) {
        if (size_ == ring_.size()) Grow();
        ring_[(head_ + size_) & (ring_.size() - 1)] = f;
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) & (ring_.size() - 1);
        if (--size_ == 0) Reset();
    }
    void clear() {
        size_ = 0;
        Reset();
    }
    // Keeps the order of what stays.
    template <typename Pred>
    void remove_if(Pred pred) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            SendFragment& f = At(i);
            if (!pred(f)) At(kept++) = f;
        }
        size_ = kept;
        if (size_ == 0) Reset();
    }
    template <typename Fn>
    void for_each(Fn fn) const {
        for (std::size_t i = 0; i < size_; ++i) fn(ring_[(head_ + i) & (ring_.size() - 1)]);
    }

private:
    SendFragment& At(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    void Grow();
    void Reset();

    std::vector<SendFragment> ring_;  // a power of two in size
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The header fields that matter after receipt are kept; the rest was used by Receive. `bytes` is
// storage of a whole datagram (reused from fragment to fragment, or the datagram itself): the
// payload is its `length` bytes after the header's room.
struct RecvFragment {
    std::uint32_t group = 0;
    std::uint32_t index = 0;
    bool last = false;
    std::size_t length = 0;
    ByteBuffer bytes;
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual double ElapsedSeconds() = 0;
    virtual bool Stopped() = 0;
    virtual void Send(Connection& c, ByteView datagram) = 0;
    // A data datagram as its header and its payload: a platform that copies the datagram anyway
    // overrides this to join the two in its own storage. By default they are joined and go to Send.
    virtual void SendParts(Connection& c, ByteView header, ByteView payload);
    virtual void Recv(Connection& c, Channel& ch, ByteView message) = 0;
    virtual void Lost(Connection& c, Channel& ch, std::unique_ptr<ObjectPacketEnvelope> envelope, ByteBuffer payload) = 0;
    virtual void Delivered(Connection& c, Channel& ch, std::unique_ptr<ObjectPacketEnvelope> envelope,
                           ByteBuffer payload) = 0;
};

class Channel {
public:
    Channel(std::uint8_t id, bool reliable) : id_(id), reliable_(reliable) {}
    std::uint8_t Id() const { return id_; }
    bool Reliable() const { return reliable_; }
    std::size_t PendingCount() const { return pending_.size(); }
    std::size_t ResendCount() const { return resend_.size(); }
    std::size_t ReceivedCount() const { return reliable_ ? slotCount_ + (run_.size() - runHead_) : received_.size(); }
    std::uint32_t LastGroup() const { return lastGroup_; }
    std::uint32_t LastDelivered() const { return lastDelivered_; }

private:
    friend class Connection;
    using GroupList = std::list<std::unique_ptr<FragmentGroup>>;

    std::uint8_t id_;
    bool reliable_;
    std::uint64_t fragmentSize_ = FragmentSize;
    GroupList notify_;  // finished, in the order they finished
    GroupList spareGroups_;  // reported groups, kept for the next ones queued
    std::size_t spareGroupCount_ = 0;
    std::uint32_t lastGroup_ = 0;
    FragmentQueue pending_;
    FragmentQueue resend_;
    std::uint32_t lastDelivered_ = 0;
    // Received fragments not yet delivered. Unreliable channels: one list sorted by group, then
    // index. The reliable channel holds groups up to 1280 ahead of the last delivered one, so it
    // keeps them in a ring of slots by group number, each slot sorted by index.
    std::deque<RecvFragment> received_;
    static constexpr std::size_t SlotCount = 2048;
    std::vector<std::vector<RecvFragment>> slots_;
    std::size_t slotCount_ = 0;
    // Groups of one fragment that came in order while no slot held anything: the run of groups
    // after the last delivered one, from runHead_ on. They wait here, in storage that serves
    // every frame, not in their slots, whose storage is cold by the time the ring comes round.
    // Any other arrival first moves the run into its slots.
    std::vector<RecvFragment> run_;
    std::size_t runHead_ = 0;
    std::vector<ByteBuffer> spareFragments_;  // fragment-sized storage of delivered fragments
    GroupList live_;  // queued groups not yet finished
};

class Connection {
public:
    explicit Connection(Platform& platform);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    Channel& StateChannel() { return channels_[0]; }
    Channel& ReliableChannel() { return channels_[1]; }
    Channel& UnreliableChannel() { return channels_[2]; }
    Channel* FindChannel(std::uint8_t id);

    bool CanQueue(Channel const& ch) const { return ch.reliable_ || ch.pending_.empty(); }
    bool Queue(Channel& ch, ByteBuffer message, std::unique_ptr<ObjectPacketEnvelope> envelope = nullptr);
    void Send();
    void Send(double now);  // with a clock reading the caller took just before
    bool SendChannel(Channel& ch);
    ReceiveStatus Receive(ByteView datagram);
    // The same for a datagram the caller copied into storage of DatagramStorageSize (its first
    // `length` bytes): a fragment kept is kept in that storage, not copied, and the caller gets
    // spare storage of the same size back in exchange (or none). Other storage is copied from.
    static constexpr std::size_t DatagramStorageSize = HeaderSize + FragmentSize;
    ReceiveStatus Receive(ByteBuffer& datagram, std::size_t length);
    void Update();
    void SetGameUncapped(bool uncapped) { uncapped_ = uncapped; }

    double RoundTripTime() const { return rtt_; }
    int InFlightCount() const { return static_cast<int>(inFlight_.size()); }
    std::uint16_t LastReceivedSequence() const { return lastReceived_; }
    std::uint64_t ReceiveMask() const { return receiveMask_; }
    int ValidMaskBits() const { return validBits_; }
    std::uint16_t SendSequence() const { return sendSequence_; }
    // The reliable channel gave up on an unacknowledged fragment (the peer is gone).
    bool ReliableFailed() const { return reliableFailed_; }
    // Fragments of a channel queued, waiting for a resend or in flight: not yet acknowledged.
    std::size_t OutstandingFragments(Channel const& ch) const;
    // Datagrams refused for a kind or version this connection does not speak.
    std::uint64_t UnknownFormatDatagrams() const { return unknownFormat_; }

private:
    bool SendChannel(Channel& ch, double now);
    void Transmit(FragmentQueue& from, double now);
    ByteBuffer FragmentStorage(Channel& ch);
    ByteBuffer KeptFragment(Channel& ch, ByteView datagram, ByteBuffer* storage);
    ReceiveStatus ReceiveDatagram(ByteView datagram, ByteBuffer* storage);
    void KeepFragmentStorage(Channel& ch, ByteBuffer storage);
    void SendAckOnly();
    ReceiveStatus ProcessAck(std::uint16_t ack, std::uint64_t mask);
    bool RecordSequence(int diff, std::uint16_t sequence);
    void FinishGroup(Channel& ch, FragmentGroup* g);
    void LoseGroup(Channel& ch, FragmentGroup* g);
    void FailReliable(Channel& ch, std::uint32_t group);
    void NotifyChannel(Channel& ch);
    bool DeliverChannel(Channel& ch);
    bool PlatformStopped();  // what the platform says, its line logged once per stop
    bool DeliverReliable(Channel& ch);
    void FlushRun(Channel& ch);

    double rtt_ = 0;
    Platform& platform_;
    std::uint16_t lastReceived_ = 0;
    std::uint64_t receiveMask_ = 0;
    int validBits_ = 0;
    std::uint16_t sendSequence_ = 0;
    FragmentQueue inFlight_;
    bool uncapped_ = false;
    Channel channels_[3];
    bool reliableFailed_ = false;
    bool stoppedLogged_ = false;
    std::uint64_t unknownFormat_ = 0;
};

}  // namespace Notify
}  // namespace KestroCore
