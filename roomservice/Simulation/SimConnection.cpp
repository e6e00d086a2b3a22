/*
 * Carries messages over datagrams on three channels, splitting them into fragments and joining
 * them again. Queue cuts a message into pending fragments, Send transmits a few per call, and each
 * stays in inFlight_ until an acknowledgement in a received header settles it as delivered, lost
 * or due for resending. Receive only stores incoming fragments; Update then reports finished
 * messages and hands over whole ones. Those two host callbacks may destroy the connection, so the
 * code after them checks a shared flag before touching a member.
 */
#include "roomservice/Simulation/SimConnection.h"

#include <algorithm>
#include <cstring>

namespace Kestro::RoomService::Sim {

namespace {
// Low byte first whatever the machine's own order: 0x1234 is written as 34 12.
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(std::uint8_t const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(std::uint8_t const* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t Get64(std::uint8_t const* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
// The group fills the upper half, so held sorts by message and then by fragment: group 2, index 3
// is 0x0000000200000003.
std::uint64_t Key(std::uint32_t group, std::uint32_t index) { return (static_cast<std::uint64_t>(group) << 32) | index; }
template <typename Map>
auto GroupEnd(Map& held, std::uint32_t group) {
    // The last possible group has no successor: group + 1 would wrap to 0 and find the start of
    // the map.
    return group == UINT32_MAX ? held.end() : held.lower_bound(Key(group + 1, 0));
}
}  // namespace

Connection::Connection(Host& host) : host_(host) {
    for (std::uint8_t i = 0; i < 3; ++i) {
        channels_[i].id = static_cast<std::uint8_t>(i + 1);
        channels_[i].reliable = i + 1 == Wire::ReliableChannel;
    }
}

// Notify and Deliver hold their own reference to this flag, so they can still read it once the
// connection is gone.
Connection::~Connection() { *alive_ = false; }

Connection::Channel* Connection::Find(std::uint8_t id) { return id >= 1 && id <= 3 ? &channels_[id - 1] : nullptr; }
Connection::Channel const* Connection::Find(std::uint8_t id) const {
    return id >= 1 && id <= 3 ? &channels_[id - 1] : nullptr;
}

bool Connection::CanQueue(std::uint8_t channel) const {
    Channel const* c = Find(channel);
    // An unreliable channel takes a message only when no fragment of an earlier one waits unsent.
    // A reliable one is limited by its backlog in Queue instead.
    return c && (c->reliable || c->pending.empty());
}

bool Connection::Queue(std::uint8_t channel, Bytes message, std::unique_ptr<StateEnvelope> envelope) {
    Channel* c = Find(channel);
    if (!c || !CanQueue(channel) || message.Length() == 0 || message.Length() > Wire::MaxMessageBytes) return false;
    // Rounds up, so one byte more than FragmentSize makes two fragments.
    std::uint32_t count = static_cast<std::uint32_t>((message.Length() + Wire::FragmentSize - 1) / Wire::FragmentSize);
    if (c->reliable && c->reliableBacklog + count > MaxReliableBacklog) return false;
    auto g = std::make_shared<Group>();
    g->channel = channel;
    // Taken only after the checks above: a refused message must not use up a number, because
    // reliable delivery waits for each number in turn.
    g->number = ++c->lastQueued;
    g->fragments = count;
    g->acked.assign(count, false);
    g->bytes = std::move(message);
    g->envelope = std::move(envelope);
    for (std::uint32_t i = 0; i < count; ++i) c->pending.push_back(Fragment{g, i, 0, 0});
    if (c->reliable) c->reliableBacklog += count;
    return true;
}

void Connection::WriteHeader(std::uint8_t* out, std::uint8_t kind, std::uint8_t channel, std::uint32_t group,
                             std::uint32_t index) {
    out[0] = kind;
    out[1] = Wire::Version;
    out[2] = channel;
    out[3] = channel == Wire::ReliableChannel ? 1 : 0;
    // Each datagram takes a new sequence number, bare acknowledgements and resent fragments
    // included. The two fields after it acknowledge what has been received so far.
    Put16(out + 4, ++sendSequence_);
    Put16(out + 6, lastReceived_);
    Put64(out + 8, receiveMask_);
    Put32(out + 16, group);
    Put32(out + 20, index);
}

void Connection::Transmit(Fragment f) {
    Group& g = *f.group;
    std::uint8_t header[Wire::HeaderSize];
    bool last = f.index + 1 == g.fragments;
    WriteHeader(header, last ? Wire::KindData | Wire::LastBit : Wire::KindData, g.channel, g.number, f.index);
    f.sequence = sendSequence_;
    f.sentAt = host_.ElapsedSeconds();
    std::size_t from = static_cast<std::size_t>(f.index) * Wire::FragmentSize;
    std::size_t n = std::min(Wire::FragmentSize, g.bytes.Length() - from);
    View payload{g.bytes.Data() + from, n};
    ++g.inFlight;
    ++inFlightCount_;
    // Appending in sending order keeps inFlight_ sorted by sequence, which Acknowledge relies on.
    // The moved fragment still shares ownership of the group, so g and the payload stay valid
    // below.
    inFlight_.push_back(std::move(f));
    host_.SendDatagram({header, sizeof header}, payload);
}

bool Connection::SendChannel(Channel& c) {
    // Resends go first and are not held back by MaxInFlight; only new fragments are.
    if (!c.resend.empty()) {
        Fragment f = std::move(c.resend.front());
        c.resend.pop_front();
        Transmit(std::move(f));
        return true;
    }
    if (inFlightCount_ >= Wire::MaxInFlight || c.pending.empty()) return false;
    Fragment f = std::move(c.pending.front());
    c.pending.pop_front();
    Transmit(std::move(f));
    return true;
}

void Connection::Send() {
    // A callback may end the connection; none runs in here but SendDatagram, which is the host's.
    std::uint16_t before = sendSequence_;
    Channel& state = channels_[0];
    Channel& reliable = channels_[1];
    Channel& unreliable = channels_[2];
    int s = 0;
    for (int i = 0; i < 2; ++i)
        if (SendChannel(state)) ++s;
    // Runs until the channel is empty or the in-flight limit stops it. These datagrams are not
    // counted in s, so they take nothing from the reliable share.
    if (uncapped_)
        while (SendChannel(state)) {
        }
    int u = SendChannel(unreliable) ? 1 : 0;
    int r = 0;
    // Fills up to four datagrams with reliable ones. With s = 2 and u = 1 the limit is 1, so a
    // waiting reliable fragment still gets its turn; with both 0 up to four go out.
    while (SendChannel(reliable) && ++r < 4 - s - u) {
    }
    // An unchanged sequence means nothing went out, so a bare header is sent to carry the
    // acknowledgements.
    if (sendSequence_ == before) {
        std::uint8_t header[Wire::HeaderSize];
        WriteHeader(header, Wire::KindAck, 0, 0, 0);
        host_.SendDatagram({header, sizeof header}, {});
    }
}

// Only queues the outcome; the host hears of it from Notify, so its Finished callback cannot run
// inside the loop in Acknowledge.
void Connection::Finish(Channel& c, std::shared_ptr<Group> const& g, bool delivered) {
    g->finished = true;
    g->lost = !delivered;
    c.finished.push_back(g);
}

void Connection::Acknowledge(std::uint16_t ack, std::uint64_t mask) {
    double now = host_.ElapsedSeconds();
    while (!inFlight_.empty()) {
        Fragment& front = inFlight_.front();
        // The signed 16-bit difference survives wrapping: sequence 65535 against ack 1 gives -2,
        // so it is covered. The first newer fragment ends the walk, as those behind it are newer
        // still.
        if (static_cast<std::int16_t>(static_cast<std::uint16_t>(front.sequence - ack)) > 0) break;
        Fragment f = std::move(front);
        inFlight_.pop_front();
        Group& g = *f.group;
        --g.inFlight;
        // Its place in inFlightCount_ was given back when the message was lost. With three
        // fragments in flight and the first lost, one is subtracted below for itself and two with
        // the group.
        if (g.finished) continue;  // a fragment of a message already lost whole
        --inFlightCount_;
        // Only the newest acknowledged datagram is timed. The 1 ms floor also keeps 0 free to mean
        // no sample yet; after that 0.1 s with a sample of 0.2 s becomes 0.105 s.
        if (f.sequence == ack) {
            double sample = std::max(now - f.sentAt, 0.001);
            rtt_ = rtt_ == 0 ? sample : 0.95 * rtt_ + 0.05 * sample;
        }
        Channel& c = *Find(g.channel);
        std::uint16_t k = static_cast<std::uint16_t>(ack - f.sequence);
        // Bit k stands for sequence ack - k, bit 0 being ack itself. A clear bit, or a distance
        // past the mask, counts as lost.
        if (k < 64 && ((mask >> k) & 1)) {
            if (!g.acked[f.index]) {
                g.acked[f.index] = true;
                ++g.delivered;
                if (c.reliable) --c.reliableBacklog;
            }
            if (g.delivered == g.fragments) Finish(c, f.group, true);
        } else if (c.reliable) {
            // Transmit gives it a new sequence number, so the next acknowledgement judges the new
            // copy.
            c.resend.push_back(std::move(f));
        } else {
            // The rest of an unreliable message goes with it: what waits unsent, and what is in flight.
            std::shared_ptr<Group> lost = f.group;
            std::erase_if(c.pending, [&](Fragment const& p) { return p.group == lost; });
            inFlightCount_ -= lost->inFlight;
            Finish(c, lost, false);
        }
    }
}

bool Connection::Record(std::uint16_t sequence, int diff) {
    if (diff > 0) {
        // Bit 0 always stands for the newest sequence: mask 1 with diff 3 becomes binary 1001.
        // From 64 on nothing old fits, and shifting by that much would be undefined.
        receiveMask_ = diff >= 64 ? 1 : (receiveMask_ << diff) | 1;
        lastReceived_ = sequence;
        validBits_ = std::min(validBits_ + diff, 64);
        return true;
    }
    int k = -diff;
    // False for a repeat and for a sequence older than the mask covers; validBits_ is how many of
    // its bits stand for real sequences.
    if (k >= validBits_ || ((receiveMask_ >> k) & 1)) return false;
    receiveMask_ |= std::uint64_t{1} << k;
    return true;
}

Connection::Status Connection::Receive(View datagram) {
    // Too short to hold a header: ignored without changing anything.
    if (datagram.length < Wire::HeaderSize) return Accepted;
    std::uint8_t const* h = datagram.data;
    std::uint8_t kind = h[0];
    // An unknown kind or version is a wire we do not speak: refused before it changes anything.
    if ((kind != Wire::KindAck && (kind & ~Wire::LastBit) != Wire::KindData) || h[1] != Wire::Version) return Refused;
    std::uint16_t sequence = Get16(h + 4);
    // The signed distance survives wrapping: 1 after 65534 gives 3.
    int diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - lastReceived_));
    if (diff > Wire::SequenceWindow || diff < -Wire::SequenceWindow) return Refused;
    // A late or repeated datagram carries acknowledgements that a newer one has already replaced.
    if (diff > 0) Acknowledge(Get16(h + 6), Get64(h + 8));
    if (kind == Wire::KindAck) {
        if (datagram.length != Wire::HeaderSize) return Refused;
        Record(sequence, diff);
        return Accepted;
    }
    Channel* c = Find(h[2]);
    if (!c) return Refused;
    std::uint32_t group = Get32(h + 16), index = Get32(h + 20);
    // No message has more fragments; an endless one would be held without bound.
    if (index >= Wire::MaxGroupFragments) return Refused;
    if (group > c->lastDelivered) {
        std::uint32_t ahead = group - c->lastDelivered;
        bool full = ahead > Wire::MaxGroupsAhead || c->held.size() >= Wire::MaxReceivedFragments;
        if (c->reliable) {
            // The next message in turn is let in even when the store is full, because Deliver
            // cannot free any room until it is complete.
            if (ahead != 1 && full) return Accepted;  // not recorded: it comes again
            if (!Record(sequence, diff)) return Accepted;
        } else {
            // Late and repeated unreliable fragments are dropped unrecorded, so held only gains
            // fragments in sending order and Deliver can treat a gap as final.
            if (diff <= 0) return Accepted;
            if (full) return Refused;
            Record(sequence, diff);
        }
        auto [slot, fresh] = c->held.try_emplace(Key(group, index));
        if (fresh) {  // a second copy of a held fragment is dropped
            slot->second.last = (kind & Wire::LastBit) != 0;
            slot->second.bytes.assign(h + Wire::HeaderSize, h + datagram.length);
        }
    } else if (c->reliable) {
        Record(sequence, diff);  // delivered already: acknowledged again so the player stops sending it
    }
    return Accepted;
}

bool Connection::Notify(Channel& c) {
    std::shared_ptr<bool> alive = alive_;
    while (!c.finished.empty()) {
        // Taken off the queue before the call, since nothing here may be touched if the callback
        // destroys the connection.
        std::shared_ptr<Group> g = std::move(c.finished.front());
        c.finished.pop_front();
        if (g->envelope || g->bytes.Length()) host_.Finished(c.id, !g->lost, std::move(g->envelope), std::move(g->bytes));
        if (!*alive) return false;
    }
    return true;
}

bool Connection::Deliver(Channel& c) {
    std::shared_ptr<bool> alive = alive_;
    while (!c.held.empty()) {
        auto first = c.held.begin();
        std::uint32_t group = static_cast<std::uint32_t>(first->first >> 32);
        // Reliable messages go out strictly in number order; unreliable ones may skip numbers that
        // never came.
        if (c.reliable && group != c.lastDelivered + 1) return true;
        std::uint32_t expected = 0;
        std::size_t total = 0;
        auto it = first;
        bool broken = false;
        for (; it != c.held.end(); ++it, ++expected) {
            // Fragments must run 0, 1, 2 without a hole up to the one marked last. Holding 0 and 2
            // breaks at 1, and so does meeting the next message's fragment before a last one.
            if (it->first != Key(group, expected)) {
                broken = true;
                break;
            }
            total += it->second.bytes.size();
            if (it->second.last) break;
        }
        if (broken || it == c.held.end()) {
            if (c.reliable || !broken) return true;  // waits for what is missing
            c.held.erase(first, GroupEnd(c.held, group));  // a gap loses an unreliable message
            continue;
        }
        Bytes message = Bytes::Uninitialized(total);
        std::size_t at = 0;
        for (auto p = first, end = std::next(it); p != end; ++p) {
            if (!p->second.bytes.empty()) std::memcpy(message.Data() + at, p->second.bytes.data(), p->second.bytes.size());
            at += p->second.bytes.size();
        }
        // Fragments of the message beyond its last one are a peer's mistake: they go with it.
        c.held.erase(first, GroupEnd(c.held, group));
        c.lastDelivered = group;
        // The view points into a local buffer that dies with this pass, so the host must copy what
        // it keeps. The fragments are erased and lastDelivered is set beforehand because the
        // connection may not outlive the call.
        host_.Received(c.id, message.View());
        if (!*alive) return false;
    }
    return true;
}

// Reports outcomes on the three channels before delivering anything. A false result means the
// connection has been destroyed, so the return must come at once.
void Connection::Update() {
    for (Channel& c : channels_)
        if (!Notify(c)) return;
    for (Channel& c : channels_)
        if (!Deliver(c)) return;
}

}  // namespace Kestro::RoomService::Sim
