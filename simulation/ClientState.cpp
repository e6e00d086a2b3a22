// Upstream state packets: the writer with its delivery bookkeeping and the owner value of each
// root record. The downstream reader is ClientStateApply.cpp.

#include <algorithm>
#include <cstring>

#include "simulation/Client.h"
#include "simulation/Log.h"
#include "simulation/StateRecord.h"

namespace KestroCore {

using namespace StateRecords;

namespace {
// Unit of the upstream packet budget in PacketQueueState: 2 x 1112 = 2224 bytes for an ordinary
// client, 32 x 1112 = 35584 for a master client in authority mode.
constexpr std::uint64_t FragmentBytes = 1112;
}  // namespace

// ---- upstream

bool Client::CheckForMutatedState(Object* o, unsigned tick) {
    bool any = false;
    for (std::size_t i = 0; i < o->words.size(); ++i) {
        // A change is found by comparing with the copy taken at the last check, so a word that
        // changes and changes back between two checks goes unnoticed.
        if (o->words[i] == o->shadowWords[i]) continue;
        o->shadowWords[i] = o->words[i];
        // The stamp never moves backwards: with a stamp of 9, a change seen at tick 12 makes it
        // 12, while a stamp already above the tick stays.
        o->changeTicks[i] = std::max(o->changeTicks[i], static_cast<std::uint32_t>(tick));
        any = true;
    }
    return any;
}

bool Client::CheckMutatedStringHeap(Object* o, unsigned tick) { return o->stringHeap.CheckMutated(tick); }

std::uint8_t Client::WriteStringHeap(Object* o, WriteBuffer& w, unsigned ackedTick, unsigned tick) {
    return o->stringHeap.WriteUpstream(w, ackedTick, tick);
}

void Client::WriteEmptyStringHeap(WriteBuffer& w) {
    PutZz(w, 0);
    PutZz(w, 0);
    // Use extends the writer first, so the four bytes to clear are the last four before the new
    // Length().
    w.Use(4);
    std::memset(w.Data() + w.Length() - 4, 0, 4);
}

bool Client::WriteDirtyWords(Object const* o, WriteBuffer& w, unsigned ackedTick) {
    bool any = false;
    // Indices go out as gaps from the previous written index. Starting at -1 makes each gap at
    // least 1, which leaves 0 free as the end mark: dirty words 0, 3 and 4 are written as gaps 1,
    // 3, 1 and then 0.
    std::int64_t prev = -1;
    for (std::size_t i = 0; i < o->words.size(); ++i) {
        if (o->changeTicks[i] <= ackedTick) continue;
        w.ULongVar(static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - prev));
        PutZz(w, o->words[i]);
        prev = static_cast<std::int64_t>(i);
        any = true;
    }
    w.ULongVar(0);
    return any;
}

void Client::WriteObjectHeader(Object* o, WriteBuffer& w, bool write) {
    if (!write) return;
    // Roots and sub-objects have different field orders, and nothing in the bytes names a field,
    // so whoever reads them must follow the same order. Whatever is not a Root is cast to
    // ObjectChild, so callers must pass one of these two kinds.
    if (o->kind == ObjectKind::Root) {
        auto* r = static_cast<ObjectRoot*>(o);
        w.ULongVar(r->ownerMode);
        w.ULongVar(r->subObjectHash);
        w.ULongVar(r->WordCount());
        w.WriteDataAll(r->headerData.View());
        w.ULongVar(r->userFlags);
        w.ULongVar(r->typeRef.typeId);
        w.ULongVar(r->typeRef.userWordCount);
        w.ULongVar(r->subObjects.size());
        for (ObjectId const& id : r->subObjects) PutId(w, id);
    } else {
        auto* c = static_cast<ObjectChild*>(o);
        w.ULongVar(c->WordCount());
        w.WriteDataAll(c->headerData.View());
        w.ULongVar(c->userFlags);
        PutId(w, c->parentId);
        w.ULongVar(c->subObjectHash);
        w.ULongVar(c->typeRef.typeId);
        w.ULongVar(c->typeRef.userWordCount);
    }
}

bool Client::WriteObjectRoot(WriteBuffer& w, ObjectPacketEnvelope* envelope, ObjectRoot* root, bool force) {
    // False means the root may not be written now, and nothing was added to the packet. True also
    // covers a record that turned out empty and was taken back, so it does not prove that bytes
    // were written.
    if (!root || !root->engineAttached) return false;
    std::uint32_t tick = StatePacketCounter;
    PlayerId L = LocalPlayerNumber();
    double now = Elapsed();
    std::int32_t* tail = root->GetTail();
    // The owner value of the record (who this client says should own the root).
    if (root->localSendInterval > 1 && tick % root->localSendInterval != 0) return false;
    PlayerId value;
    bool claim = false;
    if (root->ownerMode == 2) {
        if (root->wantOwner == 0) {
            // A release leaves root->owner as it is. The cooldown set below therefore keeps the
            // following packets from repeating the release until it runs out.
            if (root->owner != L || root->ownerCooldownUntil > now) return false;
            value = 0;
            tail[Tail::OwnershipCounter] += 1;
            root->sendVersion += 1;
            root->ownerCooldownUntil = now + OwnerCooldown;
            claim = true;
        } else if (root->wantOwner == 1 && root->owner == L) {
            value = L;
            root->sendVersion += 1;
        } else if (root->wantOwner == 1) {
            if (root->ownerCooldownUntil > now) return false;
            ObjectId id = root->id;
            root->previousOwner = root->owner;
            // In this mode the client takes ownership locally before the record is written, so the
            // IsOwner test for the sub-objects later in the same packet already sees the new
            // owner.
            root->owner = L;
            tail[Tail::OwnershipCounter] += 1;
            root->lastClaimTime = now;
            LiveScope live(*life_);
            OnStateAuthorityChanged.Dispatch(root);
            // The handler may have ended the client or removed the root, hence the id copied
            // beforehand. Life is tested first, because after its end no lookup may be made. No
            // byte of the record is in the writer yet, so returning here leaves the packet whole.
            if (live.Ended() || FindObjectRoot(id) != root) return false;  // gone inside the handler
            root->sendVersion += 1;
            value = L;
            claim = true;
        } else {
            value = root->owner;
        }
    } else if (root->ownerMode >= 3) {
        if (!IsMasterClient()) return false;
        value = root->owner;
    } else {
        // In modes 0 and 1 wanting the root only names this client in the record; root->owner is
        // not changed here, unlike the claim in mode 2.
        if (root->wantOwner == 1) {
            value = L;
        } else if (root->wantOwner == 0) {
            if (root->owner != L) return false;
            if (root->ownershipGrantee != 0) {
                tail[Tail::OwnershipCounter] += 1;
                value = root->owner;
            } else {
                value = 0;
            }
            // Keeps the record even when no word or string changed; otherwise the empty-record
            // test below would take the release or handover back.
            claim = true;
        } else {
            value = root->owner;
        }
    }
    // A client that only asks for the root must not send its words. Its record ends after the
    // header part with an empty word list, and gets no envelope entry, so its delivery does not
    // advance ackedTick.
    bool requestOnly = root->ownerMode <= 1 && root->wantOwner == 1 && root->owner != L;

    ResetPoint rewind(w);
    std::uint64_t start = w.Length();
    PutId(w, root->id);
    // The flags come before the content, but the heap bits are known only after the heap is
    // written, so their place is reserved and filled in later.
    WriteFlags flags = WriteFlags::Reserve(w);
    // An ackedTick of 0 means no delivery has been recorded, so each record carries the full
    // header until the first one is.
    bool full = root->ackedTick == 0;
    if (full) flags.AddFlags(FlagFull);
    PutZz(w, value);
    w.Versions(root->serverVersion, root->sendVersion, root->ackedSendVersion);
    WriteObjectHeader(root, w, full);
    if (requestOnly) {
        w.ULongVar(0);
        root->sendReport.Sample(static_cast<double>(w.Length() - start));
        root->writtenThisPacket = true;
        return true;
    }
    // Marking and writing in one pass over the words (the same as CheckForMutatedState, then
    // WriteDirtyWords).
    bool wordsWritten = false;
    {
        std::int64_t prev = -1;
        std::size_t n = root->words.size();
        std::int32_t const* live = root->words.data();
        std::int32_t* shadow = root->shadowWords.data();
        std::uint32_t* ticks = root->changeTicks.data();
        std::uint32_t acked = root->ackedTick;
        for (std::size_t i = 0; i < n; ++i) {
            if (live[i] != shadow[i]) {
                shadow[i] = live[i];
                if (ticks[i] < tick) ticks[i] = tick;
            }
            // A word is resent in every record until a delivery covers its stamp. Changed at tick
            // 12, it goes out at 12, 13 and so on until ackedTick reaches 12; a further change at
            // 13 keeps it in.
            if (ticks[i] <= acked) continue;
            w.ULongVar(static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - prev));
            PutZz(w, live[i]);
            prev = static_cast<std::int64_t>(i);
            wordsWritten = true;
        }
        w.ULongVar(0);
    }
    CheckMutatedStringHeap(root, tick);
    std::uint8_t heap = WriteStringHeap(root, w, root->ackedTick, tick);
    flags.AddFlags(heap);
    root->lastSentTick = tick;
    // With nothing new the record's bytes are taken back. writtenThisPacket then stays false, so a
    // changed sub-object can still force the root record in later in this packet.
    if (!full && !heap && !claim && !wordsWritten && !force) {
        root->sendReport.Sample(0);
        rewind.Use();
        return true;
    }
    root->sendReport.Sample(static_cast<double>(w.Length() - start));
    // Pairs the root with the tick its words were compared at; PacketDelivered turns the pair into
    // ackedTick.
    if (envelope) envelope->entries.emplace_back(root->id, tick);
    root->writtenThisPacket = true;
    return true;
}

void Client::PacketQueueSubObject(WriteBuffer& w, ObjectPacketEnvelope* envelope, ObjectRoot* root,
                                  ObjectChild* child) {
    if (!root || !child || !IsOwner(root)) return;
    std::uint32_t tick = StatePacketCounter;
    CheckForMutatedState(child, tick);
    bool heapJustChanged = CheckMutatedStringHeap(child, tick);
    // Counts older changes not yet delivered as well as new ones, since those are written again
    // too.
    bool changed = heapJustChanged || child->stringHeap.HasChangesAbove(child->ackedTick);
    for (std::size_t i = 0; i < child->changeTicks.size() && !changed; ++i)
        if (child->changeTicks[i] > child->ackedTick) changed = true;
    // A sub-object's record needs its root's record ahead of it in the packet, so an unchanged
    // root is forced in here. If the root may not be written on this tick, the child waits as
    // well; its stamps stay above ackedTick, so nothing is lost.
    if (!root->writtenThisPacket && (child->ackedTick == 0 || changed)) {
        ObjectId cid = child->id;
        LiveScope live(*life_);
        if (!WriteObjectRoot(w, envelope, root, true) || live.Ended()) return;
        if (FindObject(cid, true) != child) return;  // gone inside a handler
    }
    // Taken after the root record, so that taking back an empty child leaves the root's bytes in
    // place.
    ResetPoint rewind(w);
    std::uint64_t start = w.Length();
    PutId(w, child->id);
    WriteFlags flags = WriteFlags::Reserve(w);
    flags.AddFlags(FlagSubObject);
    bool full = child->ackedTick == 0;
    if (full) flags.AddFlags(FlagFull);
    WriteObjectHeader(child, w, full);
    bool wordsWritten = WriteDirtyWords(child, w, child->ackedTick);
    std::uint8_t heap = WriteStringHeap(child, w, child->ackedTick, tick);
    flags.AddFlags(heap);
    child->lastSentTick = tick;
    if (heap || full || wordsWritten) {
        child->sendReport.Sample(static_cast<double>(w.Length() - start));
        if (envelope) envelope->entries.emplace_back(child->id, tick);
    } else {
        child->sendReport.Sample(0);
        rewind.Use();
    }
}

namespace {
constexpr std::size_t KeptStatePackets = 8;                 // a few packets in flight
constexpr std::size_t KeptStatePacketBytes = 64 * 1024;     // a larger one's storage is freed
}  // namespace

void Client::RecycleStatePacket(ByteBuffer storage) {
    std::size_t capacity = storage.Capacity();
    // Together the two limits keep at most 8 x 64 KiB = 512 KiB of spare storage.
    if (capacity == 0 || capacity > KeptStatePacketBytes || spareStatePackets_.size() >= KeptStatePackets) return;
    spareStatePackets_.push_back(std::move(storage));
}

// The packet's bytes for the transport: copied into kept storage when one is large enough (the
// writer keeps its own), else handed on from the writer.
ByteBuffer Client::StatePacketBytes(WriteBuffer& w) {
    std::size_t n = static_cast<std::size_t>(w.Length());
    if (!spareStatePackets_.empty()) {
        ByteBuffer b = std::move(spareStatePackets_.back());
        spareStatePackets_.pop_back();
        // A spare block too small for this packet is not put back, so undersized blocks leave the
        // list as they are met.
        if (b.Resize(n)) {
            std::memcpy(b.Data(), w.Data(), n);
            w.Rewind();
            return b;
        }
    }
    return w.TakeBuffer();
}

void Client::PacketQueueState() {
    if (!connection_) return;
    Notify::Channel& ch = connection_->StateChannel();
    // Tested before the counter moves, so a full channel uses up no tick and the changes wait for
    // the next packet.
    if (!connection_->CanQueue(ch)) return;
    ++StatePacketCounter;
    std::unique_ptr<ObjectPacketEnvelope> envelope;
    if (spareEnvelopes_.empty()) {
        envelope = std::make_unique<ObjectPacketEnvelope>();
    } else {
        envelope = std::move(spareEnvelopes_.back());
        spareEnvelopes_.pop_back();
    }
    // The writer keeps its storage from packet to packet: TakeBuffer below hands the bytes on with
    // one allocation, where a fresh writer and its copy made two.
    WriteBuffer& w = stateWriter_;  // left empty by the last packet's TakeBuffer
    std::uint64_t want = lastStatePacketLength_ + 64;
    if (w.Capacity() < want) w = WriteBuffer(static_cast<std::size_t>(want));
    w.TimeBase(networkTime_);
    auto const& localKeys = GetLocalInterestKeys().keys;
    PutZz(w, static_cast<std::int64_t>(localKeys.size()));
    std::uint64_t prev = 0;
    for (auto const& [key, rate] : localKeys) {
        // Keys go out as differences, which requires ascending order: 5 and 9 are written as 5 and
        // 4. A descending pair would wrap the unsigned subtraction.
        w.ULongVar(key - prev);
        w.Byte(rate);
        prev = key;
    }
    // Ids are collected instead of pointers because a claim's handler may add or remove objects
    // during the writing; each id is looked up again just before use.
    std::vector<ObjectId>& roots = stateRoots_;
    roots.clear();
    roots.reserve(Roots.size());
    for (auto& [id, r] : Roots) {
        if (!r) continue;
        r->writtenThisPacket = false;
        roots.push_back(id);
    }
    std::map<ObjectId, std::vector<ObjectId>, ObjectIdLess> children;
    for (auto& [id, o] : Objects)
        if (o && o->kind == ObjectKind::SubObject) children[static_cast<ObjectChild*>(o.get())->parentId].push_back(id);
    std::uint64_t budget = 2 * FragmentBytes;
    if (authorityMode_ && IsMasterClient()) budget = (pluginFeatures_ & 1) ? 569344 : 32 * FragmentBytes;
    std::size_t n = roots.size();
    LiveScope live(*life_);  // claims raise events while the packet is written
    if (n > 0) {
        std::size_t first = static_cast<std::size_t>(StateWriteCursor % n);
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t at = (first + k) % n;
            // The budget is tested only between roots, so a root and its sub-objects can run past
            // it. The next packet resumes at the root that did not fit: with 10 roots, starting at
            // 7 and stopping at k = 5, the cursor becomes 2.
            if (w.Length() >= budget && !envelope->entries.empty()) {
                StateWriteCursor = at;
                break;
            }
            ObjectRoot* root = FindObjectRoot(roots[at]);
            if (!root) continue;
            WriteObjectRoot(w, envelope.get(), root, false);
            if (live.Ended()) return;
            auto kids = children.find(roots[at]);
            if (kids == children.end()) continue;
            for (ObjectId const& cid : kids->second) {
                // Writing the previous child may have run a handler, so both root and child are
                // looked up afresh.
                root = FindObjectRoot(roots[at]);
                Object* c = FindObject(cid, true);
                if (!root || !c || c->kind != ObjectKind::SubObject) continue;
                PacketQueueSubObject(w, envelope.get(), root, static_cast<ObjectChild*>(c));
                if (live.Ended()) return;
            }
        }
    }
    // An empty id marks the end of the records.
    PutId(w, {});
    // Read before StatePacketBytes empties the writer; it sizes the next packet's buffer.
    lastStatePacketLength_ = w.Length();
    std::int64_t now = TrafficReport::NowNs();  // one clock read for both reports and the send
    stateClockNs_ = now;
    TrafficReport::SampleBoth(StateSentReport, AllSentReport, static_cast<double>(w.Length()), now);
    if (!connection_ || !connection_->Queue(ch, StatePacketBytes(w), std::move(envelope)))
        GlobalLogger().Log(LogLevel::Warning, "Packet Queue Failed");
}

void Client::PacketDelivered(ObjectPacketEnvelope const* envelope) {
    if (!envelope) return;
    for (auto const& [id, tick] : envelope->entries) {
        Object* o = FindObject(id, true);
        if (!o) continue;
        if (o->kind == ObjectKind::Root) {
            auto* r = static_cast<ObjectRoot*>(o);
            // Only the first delivery in a frame saves the old value: from 10, deliveries of 11
            // and 12 in one frame leave ackedTickAtFrameStart at 10 and ackedTick at 12.
            if (r->ackFrame != Tick()) {
                r->ackFrame = Tick();
                r->ackedTickAtFrameStart = r->ackedTick;
            }
        }
        // Words stamped later than this tick remain above it and continue to be sent.
        o->ackedTick = tick;
    }
}

}  // namespace KestroCore
