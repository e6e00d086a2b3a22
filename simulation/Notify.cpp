#include "simulation/Notify.h"

#include <algorithm>
#include <cstring>

#include "simulation/Log.h"

namespace KestroCore::Notify {

namespace {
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
int SeqDiff(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)); }

// Storage kept between uses: a queue's ring up to this many fragments (a long backlog gives its
// storage back once drained), reported groups per channel, and fragment buffers per channel.
constexpr std::size_t KeptQueueFragments = 4096;
constexpr std::size_t KeptSpareGroups = 512;
constexpr std::size_t KeptSpareFragments = 16;
}  // namespace

void FragmentQueue::Grow() {
    std::vector<SendFragment> bigger(ring_.empty() ? 16 : 2 * ring_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = At(i);
    ring_ = std::move(bigger);
    head_ = 0;
}

void FragmentQueue::Reset() {
    head_ = 0;
    if (ring_.size() > KeptQueueFragments) std::vector<SendFragment>().swap(ring_);
}

void FragmentHeader::Write(std::uint8_t* out) const {
    out[0] = kind;
    out[1] = version;
    out[2] = channel;
    out[3] = reliable;
    Put16(out + 4, sequence);
    Put16(out + 6, ack);
    Put64(out + 8, ackMask);
    Put32(out + 16, group);
    Put32(out + 20, fragment);
}

FragmentHeader FragmentHeader::Read(std::uint8_t const* in) {
    FragmentHeader h;
    h.kind = in[0];
    h.version = in[1];
    h.channel = in[2];
    h.reliable = in[3];
    h.sequence = Get16(in + 4);
    h.ack = Get16(in + 6);
    h.ackMask = Get64(in + 8);
    h.group = Get32(in + 16);
    h.fragment = Get32(in + 20);
    return h;
}

bool FragmentGroup::SetDelivered(std::uint32_t index) {
    if (fragmentCount <= 64) {
        std::uint64_t bit = std::uint64_t{1} << index;
        if (deliveredSmall & bit) return false;
        deliveredSmall |= bit;
    } else {
        std::uint8_t& byte = deliveredBits[index / 8];
        std::uint8_t bit = static_cast<std::uint8_t>(1u << (index % 8));
        if (byte & bit) return false;
        byte |= bit;
    }
    if (++deliveredCount == fragmentCount) {
        delivered = finishedByDelivery = true;
        return true;
    }
    return false;
}

Connection::Connection(Platform& platform)
    : platform_(platform), channels_{Channel(1, false), Channel(2, true), Channel(3, false)} {}

Channel* Connection::FindChannel(std::uint8_t id) {
    if (id < 1 || id > 3) return nullptr;
    return &channels_[id - 1];
}

bool Connection::Queue(Channel& ch, ByteBuffer message, std::unique_ptr<ObjectPacketEnvelope> envelope) {
    if (!CanQueue(ch)) return false;
    if (message.Empty()) return false;
    std::size_t length = message.Length();
    if (length > MAX_GROUP_PAYLOAD_BYTES) {
        GlobalLogger().Log(LogLevel::Error, "Notify::Connection::Queue rejected ", length, " bytes on channel ", ch.id_,
                           ": exceeds MAX_GROUP_PAYLOAD_BYTES (", MAX_GROUP_PAYLOAD_BYTES, " = ", MaxGroupFragments,
                           " fragments x ", ch.fragmentSize_, " bytes)");
        return false;
    }
    // Most messages (every idle state packet) fit one fragment: no division for them.
    std::size_t count = length <= ch.fragmentSize_ ? 1 : (length + ch.fragmentSize_ - 1) / ch.fragmentSize_;
    if (ch.reliable_) {
        if (reliableFailed_) {
            GlobalLogger().Log(LogLevel::Error, "Notify::Connection::Queue rejected ", length,
                               " bytes on channel ", ch.id_, ": the reliable channel has failed");
            return false;
        }
        if (ch.pending_.size() + ch.resend_.size() + count > MaxReliableBacklogFragments) {
            GlobalLogger().Log(LogLevel::Error, "Notify::Connection::Queue rejected ", length, " bytes on channel ",
                               ch.id_, ": reliable backlog of ", ch.pending_.size() + ch.resend_.size(),
                               " fragments is at its limit of ", MaxReliableBacklogFragments);
            return false;
        }
    }
    // A reported group's node and bit storage serve again; every field is set anew.
    if (ch.spareGroups_.empty()) {
        ch.live_.push_back(std::make_unique<FragmentGroup>());
    } else {
        ch.live_.splice(ch.live_.end(), ch.spareGroups_, ch.spareGroups_.begin());
        --ch.spareGroupCount_;
    }
    FragmentGroup* g = ch.live_.back().get();
    g->envelope = std::move(envelope);
    g->bytes = std::move(message);
    g->lost = g->finishedByLoss = false;
    g->delivered = g->finishedByDelivery = false;
    g->group = ++ch.lastGroup_;
    g->fragmentCount = static_cast<std::uint32_t>(count);
    g->deliveredSmall = 0;
    if (count > 64) g->deliveredBits.assign((count + 8) / 8, 0);
    g->deliveredCount = 0;
    g->queuedForNotify = false;

    std::uint8_t const* base = g->bytes.Data();
    for (std::size_t i = 0, off = 0; i < count; ++i, off += ch.fragmentSize_) {
        SendFragment f;
        f.group = g;
        f.header.kind = (i + 1 == count) ? static_cast<std::uint8_t>(KindData | KindLastBit) : KindData;
        f.header.version = 1;
        f.header.channel = ch.id_;
        f.header.reliable = ch.reliable_ ? 1 : 0;
        f.header.group = g->group;
        f.header.fragment = static_cast<std::uint32_t>(i);
        f.data = base + off;
        f.length = std::min<std::size_t>(ch.fragmentSize_, length - off);
        ch.pending_.push_back(f);
    }
    return true;
}

void Platform::SendParts(Connection& c, ByteView header, ByteView payload) {
    std::size_t const length = header.length + payload.length;
    std::uint8_t datagram[HeaderSize + FragmentSize];
    std::vector<std::uint8_t> large;
    std::uint8_t* out = datagram;
    if (length > sizeof datagram) {
        large.resize(length);
        out = large.data();
    }
    if (header.length) std::memcpy(out, header.data, header.length);
    if (payload.length) std::memcpy(out + header.length, payload.data, payload.length);
    Send(c, ByteView(out, length));
}

// Sends the front fragment of `from` and moves it to the back of the in-flight queue.
void Connection::Transmit(FragmentQueue& from, double now) {
    SendFragment& f = from.front();
    f.header.sequence = ++sendSequence_;
    f.header.ack = lastReceived_;
    f.header.ackMask = receiveMask_;
    f.sentAt = now;
    ++f.transmissions;
    std::uint8_t header[HeaderSize];
    f.header.Write(header);
    ByteView payload(f.data, f.length);
    inFlight_.push_back(f);
    from.pop_front();
    platform_.SendParts(*this, ByteView(header, HeaderSize), payload);
}

bool Connection::SendChannel(Channel& ch) { return SendChannel(ch, platform_.ElapsedSeconds()); }

// One clock reading serves every fragment of a send tick.
bool Connection::SendChannel(Channel& ch, double now) {
    if (!ch.resend_.empty()) {
        if (ch.resend_.front().transmissions >= MaxReliableTransmissions) {
            FailReliable(ch, ch.resend_.front().header.group);
            return false;
        }
        Transmit(ch.resend_, now);
        return true;
    }
    if (static_cast<int>(inFlight_.size()) >= MaxInFlight || ch.pending_.empty()) return false;
    Transmit(ch.pending_, now);
    return true;
}

void Connection::Send() { Send(platform_.ElapsedSeconds()); }

void Connection::Send(double const now) {
    int sent = 0;
    Channel& state = channels_[0];
    Channel& rel = channels_[1];
    Channel& unrel = channels_[2];
    int s = 0;
    for (int i = 0; i < 2; ++i)
        if (SendChannel(state, now)) ++s;
    sent += s;
    if (uncapped_)
        while (SendChannel(state, now)) ++sent;
    int u = SendChannel(unrel, now) ? 1 : 0;
    sent += u;
    int r = 0;
    if (SendChannel(rel, now)) {
        ++r;
        while (r < 4 - s - u && SendChannel(rel, now)) ++r;
    }
    sent += r;
    if (sent == 0) SendAckOnly();
}

void Connection::SendAckOnly() {
    FragmentHeader h;
    h.kind = KindAck;
    h.version = 1;
    h.channel = 0;
    h.reliable = 0;
    h.sequence = ++sendSequence_;
    h.ack = lastReceived_;
    h.ackMask = receiveMask_;
    std::uint8_t datagram[HeaderSize];
    h.Write(datagram);
    platform_.Send(*this, ByteView(datagram, HeaderSize));
}

bool Connection::RecordSequence(int diff, std::uint16_t sequence) {
    if (diff > 0) {
        receiveMask_ = diff >= 64 ? 1 : ((receiveMask_ << diff) | 1);
        lastReceived_ = sequence;
        validBits_ = std::min(validBits_ + diff, 64);
        return true;
    }
    int back = -diff;
    if (back < validBits_ && !((receiveMask_ >> back) & 1)) {
        receiveMask_ |= std::uint64_t{1} << back;
        return true;
    }
    return false;
}

void Connection::FinishGroup(Channel& ch, FragmentGroup* g) {
    if (g->queuedForNotify) return;
    g->queuedForNotify = true;
    for (auto it = ch.live_.begin(); it != ch.live_.end(); ++it)
        if (it->get() == g) {
            ch.notify_.splice(ch.notify_.end(), ch.live_, it);
            return;
        }
}

void Connection::LoseGroup(Channel& ch, FragmentGroup* g) {
    auto ofGroup = [g](SendFragment const& f) { return f.group == g; };
    ch.pending_.remove_if(ofGroup);
    ch.resend_.remove_if(ofGroup);
    inFlight_.remove_if(ofGroup);
    g->lost = g->finishedByLoss = true;
    FinishGroup(ch, g);
}

void Connection::FailReliable(Channel& ch, std::uint32_t group) {
    GlobalLogger().Log(LogLevel::Error, "Notify::Connection: reliable group ", group, " on channel ", ch.id_,
                       " unacknowledged after ", MaxReliableTransmissions,
                       " transmissions; the reliable channel is stopped and its messages reported lost");
    reliableFailed_ = true;
    ch.pending_.clear();
    ch.resend_.clear();
    inFlight_.remove_if([&ch](SendFragment const& f) { return f.header.channel == ch.id_; });
    while (!ch.live_.empty()) {
        FragmentGroup* g = ch.live_.front().get();
        g->lost = g->finishedByLoss = true;
        FinishGroup(ch, g);
    }
}

ReceiveStatus Connection::ProcessAck(std::uint16_t ack, std::uint64_t mask) {
    while (!inFlight_.empty() && SeqDiff(inFlight_.front().header.sequence, ack) <= 0) {
        SendFragment& f = inFlight_.front();
        if (f.header.sequence == ack) {
            double sample = std::max(platform_.ElapsedSeconds() - f.sentAt, 0.001);
            rtt_ = rtt_ == 0 ? sample : 0.95 * rtt_ + 0.05 * sample;
        }
        Channel* ch = FindChannel(f.header.channel);
        if (!ch) return ReceiveStatus::Refused;
        unsigned k = static_cast<std::uint16_t>(ack - f.header.sequence);
        FragmentGroup* g = f.group;
        if (k < 64 && ((mask >> k) & 1)) {
            bool complete = g->SetDelivered(f.header.fragment);
            inFlight_.pop_front();
            if (complete) FinishGroup(*ch, g);
        } else if (ch->reliable_) {
            ch->resend_.push_back(f);
            inFlight_.pop_front();
        } else {
            inFlight_.pop_front();
            LoseGroup(*ch, g);
        }
    }
    return ReceiveStatus::Ok;
}

ReceiveStatus Connection::Receive(ByteView datagram) { return ReceiveDatagram(datagram, nullptr); }

ReceiveStatus Connection::Receive(ByteBuffer& datagram, std::size_t length) {
    if (length > datagram.Length()) return ReceiveStatus::Refused;
    return ReceiveDatagram(ByteView(datagram.Data(), length), &datagram);
}

// Storage for a fragment kept: the caller's datagram when it came in storage of the kept size
// (the caller gets spare storage back, or none), else a copy of the payload.
ByteBuffer Connection::KeptFragment(Channel& ch, ByteView datagram, ByteBuffer* storage) {
    if (storage && storage->Length() == HeaderSize + ch.fragmentSize_) {
        ByteBuffer b = std::move(*storage);
        if (!ch.spareFragments_.empty()) {
            *storage = std::move(ch.spareFragments_.back());
            ch.spareFragments_.pop_back();
        }
        return b;
    }
    ByteBuffer b = FragmentStorage(ch);
    std::size_t payload = datagram.length - HeaderSize;
    if (payload) std::memcpy(b.Data() + HeaderSize, datagram.data + HeaderSize, payload);
    return b;
}

ReceiveStatus Connection::ReceiveDatagram(ByteView datagram, ByteBuffer* storage) {
    if (!datagram.data || datagram.length < HeaderSize) return ReceiveStatus::Ok;
    FragmentHeader h = FragmentHeader::Read(datagram.data);
    if (!KnownFormat(h.kind, h.version)) [[unlikely]] {
        // Nothing of it is taken, not even its acknowledgements. Said once, then every 1000th.
        if (unknownFormat_++ % 1000 == 0)
            GlobalLogger().Log(LogLevel::Error, "Notify::Connection: datagram of unknown kind ",
                               static_cast<unsigned>(h.kind), " version ", static_cast<unsigned>(h.version),
                               " refused (", unknownFormat_, " so far)");
        return ReceiveStatus::Refused;
    }
    int diff = SeqDiff(h.sequence, lastReceived_);
    if (diff > SequenceWindow || diff < -SequenceWindow) return ReceiveStatus::Refused;
    if (diff > 0 && ProcessAck(h.ack, h.ackMask) == ReceiveStatus::Refused) return ReceiveStatus::Refused;
    if (h.kind == KindAck) {
        if (datagram.length != HeaderSize) return ReceiveStatus::Refused;
        RecordSequence(diff, h.sequence);
        return ReceiveStatus::Ok;
    }
    Channel* ch = FindChannel(h.channel);
    if (!ch) return ReceiveStatus::Refused;
    std::size_t payload = datagram.length - HeaderSize;
    // A fragment longer than the fragment size, or with an index past the largest message, is not
    // one we could have been sent; keeping it would let a peer grow the receive list without bound.
    if (payload > ch->fragmentSize_ || h.fragment >= MaxGroupFragments) return ReceiveStatus::Refused;

    std::uint32_t g = h.group;
    std::uint32_t last = ch->lastDelivered_;
    if (g > last) {
        if (ch->reliable_) {
            if (g != last + 1 && (g - last > MaxGroupsAhead || ch->ReceivedCount() >= MaxReceivedFragments))
                return ReceiveStatus::Ok;
            if (diff <= 0) {
                if (!RecordSequence(diff, h.sequence)) return ReceiveStatus::Ok;
            } else {
                RecordSequence(diff, h.sequence);
            }
        } else {
            if (diff <= 0) return ReceiveStatus::Ok;
            if (g - last > MaxGroupsAhead || ch->received_.size() >= MaxReceivedFragments)
                return ReceiveStatus::Refused;
            RecordSequence(diff, h.sequence);
        }
        RecvFragment r;
        r.group = g;
        r.index = h.fragment;
        r.last = (h.kind & KindLastBit) != 0;
        if (ch->reliable_) {
            std::size_t run = ch->run_.size() - ch->runHead_;
            if (ch->slotCount_ == 0 && std::uint64_t{g} == std::uint64_t{last} + run + 1 && r.index == 0 && r.last) {
                r.bytes = KeptFragment(*ch, datagram, storage);
                r.length = payload;
                ch->run_.push_back(std::move(r));
                return ReceiveStatus::Ok;
            }
            if (run) FlushRun(*ch);
            // Stored groups lie within 1280 after the last delivered one: one slot each.
            if (ch->slots_.empty()) ch->slots_.resize(Channel::SlotCount);
            auto& slot = ch->slots_[g % Channel::SlotCount];
            auto it = slot.end();
            while (it != slot.begin() && std::prev(it)->index >= r.index) --it;
            if (it != slot.end() && it->index == r.index) return ReceiveStatus::Ok;  // held already
            r.bytes = KeptFragment(*ch, datagram, storage);
            r.length = payload;
            slot.insert(it, std::move(r));
            ++ch->slotCount_;
            return ReceiveStatus::Ok;
        }
        // Arrivals are mostly in order: the back is the usual place, else a binary search.
        auto key = std::make_pair(g, h.fragment);
        auto keyOf = [](RecvFragment const& f) { return std::make_pair(f.group, f.index); };
        auto& list = ch->received_;
        auto it = list.end();
        if (!list.empty() && !(keyOf(list.back()) < key)) {
            it = std::lower_bound(list.begin(), list.end(), key,
                                  [&](RecvFragment const& f, std::pair<std::uint32_t, std::uint32_t> const& k) {
                                      return keyOf(f) < k;
                                  });
            if (keyOf(*it) == key) return ReceiveStatus::Ok;  // held already
        }
        r.bytes = KeptFragment(*ch, datagram, storage);
        r.length = payload;
        list.insert(it, std::move(r));
    } else if (ch->reliable_) {
        RecordSequence(diff, h.sequence);
    }
    return ReceiveStatus::Ok;
}

void Connection::NotifyChannel(Channel& ch) {
    while (!ch.notify_.empty()) {
        FragmentGroup& g = *ch.notify_.front();
        std::unique_ptr<ObjectPacketEnvelope> envelope = std::move(g.envelope);
        ByteBuffer bytes = std::move(g.bytes);
        bool delivered = g.delivered;
        // The group is done with before the platform hears of it (it may queue again at once);
        // its node and storage wait for the next group queued, the latest first (warm in cache).
        if (ch.spareGroupCount_ < KeptSpareGroups) {
            ch.spareGroups_.splice(ch.spareGroups_.begin(), ch.notify_, ch.notify_.begin());
            ++ch.spareGroupCount_;
        } else {
            ch.notify_.pop_front();
        }
        if (envelope || !bytes.Empty()) {
            if (delivered)
                platform_.Delivered(*this, ch, std::move(envelope), std::move(bytes));
            else
                platform_.Lost(*this, ch, std::move(envelope), std::move(bytes));
        }
    }
}

// Storage for one received fragment: a delivered fragment's when one is kept, fresh otherwise;
// always a whole datagram long (the payload after the header's room), the fragment's own length is
// kept beside it.
ByteBuffer Connection::FragmentStorage(Channel& ch) {
    if (ch.spareFragments_.empty()) return ByteBuffer::Uninitialized(HeaderSize + ch.fragmentSize_);
    ByteBuffer b = std::move(ch.spareFragments_.back());
    ch.spareFragments_.pop_back();
    return b;
}

void Connection::KeepFragmentStorage(Channel& ch, ByteBuffer storage) {
    if (storage.Length() == HeaderSize + ch.fragmentSize_ && ch.spareFragments_.size() < KeptSpareFragments)
        ch.spareFragments_.push_back(std::move(storage));
}

bool Connection::PlatformStopped() {
    if (!platform_.Stopped()) {
        stoppedLogged_ = false;
        return false;
    }
    // Said once per stop, not on every channel of every frame.
    if (!stoppedLogged_) {
        stoppedLogged_ = true;
        GlobalLogger().Log(LogLevel::Info,
                           "KestroCore::Notify::Connection::DeliverChannel() stopped while iterating channels");
    }
    return true;
}

// False when the platform reported it stopped.
bool Connection::DeliverChannel(Channel& ch) {
    for (;;) {
        if (PlatformStopped()) return false;
        if (ch.reliable_) {
            if (!DeliverReliable(ch)) return true;
            continue;
        }
        if (ch.received_.empty()) return true;
        // Unreliable: the oldest group is delivered when complete, dropped at a gap.
        auto head = ch.received_.begin();
        std::uint32_t g = head->group;
        std::uint32_t expected = 0;
        auto it = head;
        bool discard = false;
        for (;; ++it, ++expected) {
            if (it == ch.received_.end()) return true;
            if (it->group != g || it->index != expected) {
                discard = true;
                break;
            }
            if (it->last) break;
        }
        auto groupEnd = it;
        while (groupEnd != ch.received_.end() && groupEnd->group == g) ++groupEnd;
        if (discard) {
            for (auto p = head; p != groupEnd; ++p) KeepFragmentStorage(ch, std::move(p->bytes));
            ch.received_.erase(head, groupEnd);
            continue;
        }
        // One fragment is delivered from its own storage, more are joined (as on the reliable channel).
        auto stop = std::next(it);
        bool single = it == head;
        ByteBuffer message;
        std::size_t total = 0;
        if (single) {
            message = std::move(head->bytes);
            total = head->length;
        } else {
            for (auto p = head; p != stop; ++p) total += p->length;
            message = ByteBuffer::Uninitialized(total);  // every byte is copied in below
            std::size_t off = 0;
            for (auto p = head; p != stop; ++p) {
                if (p->length) std::memcpy(message.Data() + off, p->bytes.Data() + HeaderSize, p->length);
                off += p->length;
            }
        }
        for (auto p = head; p != groupEnd; ++p) KeepFragmentStorage(ch, std::move(p->bytes));
        ch.lastDelivered_ = g;
        ch.received_.erase(head, groupEnd);
        platform_.Recv(*this, ch, ByteView(message.Data() + (single ? HeaderSize : 0), total));
        if (single) KeepFragmentStorage(ch, std::move(message));
    }
}

// The run's groups go to their slots (all empty while a run is held), as if they had come there.
void Connection::FlushRun(Channel& ch) {
    if (ch.slots_.empty()) ch.slots_.resize(Channel::SlotCount);
    for (std::size_t i = ch.runHead_; i < ch.run_.size(); ++i) {
        RecvFragment& f = ch.run_[i];
        ch.slots_[f.group % Channel::SlotCount].push_back(std::move(f));
        ++ch.slotCount_;
    }
    ch.run_.clear();
    ch.runHead_ = 0;
}

// Delivers the next group of the reliable channel when it is complete; false when it is not.
bool Connection::DeliverReliable(Channel& ch) {
    if (ch.runHead_ < ch.run_.size()) {
        // The run's first group follows the last delivered one; it leaves the run before the
        // platform sees it.
        RecvFragment f = std::move(ch.run_[ch.runHead_]);
        if (++ch.runHead_ == ch.run_.size()) {
            ch.run_.clear();
            ch.runHead_ = 0;
        }
        ch.lastDelivered_ = f.group;
        platform_.Recv(*this, ch, ByteView(f.bytes.Data() + HeaderSize, f.length));
        KeepFragmentStorage(ch, std::move(f.bytes));
        return true;
    }
    if (ch.slotCount_ == 0) return false;
    std::uint32_t g = ch.lastDelivered_ + 1;
    auto& slot = ch.slots_[g % Channel::SlotCount];
    std::size_t end = 0;
    for (;; ++end) {
        if (end == slot.size() || slot[end].index != end) return false;  // wait for what is missing
        if (slot[end].last) break;
    }
    // A group of one fragment is delivered from that fragment's storage; a longer one is joined by
    // index. Either way the slot is emptied before the platform sees the message.
    ByteBuffer message;
    std::size_t total = 0;
    if (end == 0) {
        message = std::move(slot[0].bytes);
        total = slot[0].length;
    } else {
        for (std::size_t i = 0; i <= end; ++i) total += slot[i].length;
        message = ByteBuffer::Uninitialized(total);  // every byte is copied in below
        std::size_t off = 0;
        for (std::size_t i = 0; i <= end; ++i) {
            if (slot[i].length) std::memcpy(message.Data() + off, slot[i].bytes.Data() + HeaderSize, slot[i].length);
            off += slot[i].length;
        }
        for (RecvFragment& f : slot) KeepFragmentStorage(ch, std::move(f.bytes));
    }
    ch.lastDelivered_ = g;
    ch.slotCount_ -= slot.size();
    if (slot.capacity() > 4)
        std::vector<RecvFragment>().swap(slot);  // a large group's storage is not kept per slot
    else
        slot.clear();
    platform_.Recv(*this, ch, ByteView(message.Data() + (end == 0 ? HeaderSize : 0), total));
    if (end == 0) KeepFragmentStorage(ch, std::move(message));
    return true;
}

void Connection::Update() {
    for (auto& ch : channels_)
        if (!ch.notify_.empty()) NotifyChannel(ch);
    // A channel with nothing to deliver would only ask the platform whether it stopped; the
    // platform's answer cannot change until a handler runs, so one channel that delivers, or one
    // look when none does, stands for the asks of the channels passed over.
    bool asked = false;
    for (auto& ch : channels_) {
        if (ch.ReceivedCount() == 0) continue;
        asked = true;
        if (!DeliverChannel(ch)) return;
    }
    if (!asked) PlatformStopped();
}

std::size_t Connection::OutstandingFragments(Channel const& ch) const {
    std::size_t n = ch.pending_.size() + ch.resend_.size();
    inFlight_.for_each([&](SendFragment const& f) {
        if (f.header.channel == ch.id_) ++n;
    });
    return n;
}

}  // namespace KestroCore::Notify
