// State packets: the upstream writer with its delivery bookkeeping and the owner value of each
// root record, and the downstream reader that creates, updates, hands over and destroys objects.

#include <algorithm>
#include <cstring>

#include "simulation/Client.h"
#include "simulation/Log.h"

namespace KestroCore {
namespace {

constexpr std::uint8_t FlagFull = 0x01, FlagHandles = 0x02, FlagBytes = 0x04, FlagInterest = 0x08,
                       FlagSubObject = 0x10, FlagTimeOnly = 0x20;
constexpr std::uint64_t FragmentBytes = 1112;

void PutZz(WriteBuffer& w, std::int64_t v) { w.ULongVar(ZigZagEncode(v)); }
std::int64_t GetZz(ReadBuffer& r) { return ZigZagDecode(r.ULongVar()); }

void PutId(WriteBuffer& w, ObjectId const& id) {
    PutZz(w, id.origin);
    w.ULongVar(id.map);
    w.ULongVar(id.counter);
}

ObjectId GetId(ReadBuffer& r) {
    ObjectId id;
    id.origin = static_cast<PlayerId>(GetZz(r));
    id.map = static_cast<std::uint16_t>(r.ULongVar() & 0xFFFF);
    id.counter = r.ULongVar();
    return id;
}

std::uint32_t TailIndex(Object const* o, std::uint32_t t) { return o->WordCount() - Tail::Words + t; }

struct Header {
    std::uint8_t ownerMode = 0;
    std::uint64_t subObjectHash = 0;
    std::uint64_t words = 0;
    ByteBuffer data;
    std::uint32_t userFlags = 0;
    TypeRef type;
    std::vector<ObjectId> subObjects;
    ObjectId parent;
};

Header ReadHeader(ReadBuffer& r, bool root) {
    Header h;
    if (root) {
        // Modes above 5 from the wire are limited as local creation limits them.
        h.ownerMode = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.ULongVar(), 5));
        h.subObjectHash = r.ULongVar();
        h.words = r.ULongVar();
        h.data = r.ReadDataAll();
        h.userFlags = static_cast<std::uint32_t>(r.ULongVar());
        h.type.typeId = r.ULongVar();
        h.type.userWordCount = static_cast<std::uint32_t>(r.ULongVar());
        std::uint64_t n = r.ULongVar();
        for (std::uint64_t i = 0; i < n && !r.Failed(); ++i) {
            ObjectId id = GetId(r);
            if (!r.Failed()) h.subObjects.push_back(id);
        }
    } else {
        h.words = r.ULongVar();
        h.data = r.ReadDataAll();
        h.userFlags = static_cast<std::uint32_t>(r.ULongVar());
        h.parent = GetId(r);
        h.subObjectHash = r.ULongVar();
        h.type.typeId = r.ULongVar();
        h.type.userWordCount = static_cast<std::uint32_t>(r.ULongVar());
    }
    return h;
}

}  // namespace

// ---- upstream

bool Client::CheckForMutatedState(Object* o, unsigned tick) {
    bool any = false;
    for (std::size_t i = 0; i < o->words.size(); ++i) {
        if (o->words[i] == o->shadowWords[i]) continue;
        o->shadowWords[i] = o->words[i];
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
    w.Use(4);
    std::memset(w.Data() + w.Length() - 4, 0, 4);
}

bool Client::WriteDirtyWords(Object const* o, WriteBuffer& w, unsigned ackedTick) {
    bool any = false;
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
            root->owner = L;
            tail[Tail::OwnershipCounter] += 1;
            root->lastClaimTime = now;
            OnStateAuthorityChanged.Raise(root);
            if (FindObjectRoot(id) != root) return false;  // gone inside the handler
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
            claim = true;
        } else {
            value = root->owner;
        }
    }
    bool requestOnly = root->ownerMode <= 1 && root->wantOwner == 1 && root->owner != L;

    ResetPoint rewind(w);
    std::uint64_t start = w.Length();
    PutId(w, root->id);
    WriteFlags flags = WriteFlags::Reserve(w);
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
    if (!full && !heap && !claim && !wordsWritten && !force) {
        root->sendReport.Sample(0);
        rewind.Use();
        return true;
    }
    root->sendReport.Sample(static_cast<double>(w.Length() - start));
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
    bool changed = heapJustChanged || child->stringHeap.HasChangesAbove(child->ackedTick);
    for (std::size_t i = 0; i < child->changeTicks.size() && !changed; ++i)
        if (child->changeTicks[i] > child->ackedTick) changed = true;
    if (!root->writtenThisPacket && (child->ackedTick == 0 || changed)) {
        ObjectId cid = child->id;
        if (!WriteObjectRoot(w, envelope, root, true)) return;
        if (FindObject(cid, true) != child) return;  // gone inside a handler
    }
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
        w.ULongVar(key - prev);
        w.Byte(rate);
        prev = key;
    }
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
    if (n > 0) {
        std::size_t first = static_cast<std::size_t>(StateWriteCursor % n);
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t at = (first + k) % n;
            if (w.Length() >= budget && !envelope->entries.empty()) {
                StateWriteCursor = at;
                break;
            }
            ObjectRoot* root = FindObjectRoot(roots[at]);
            if (!root) continue;
            WriteObjectRoot(w, envelope.get(), root, false);
            auto kids = children.find(roots[at]);
            if (kids == children.end()) continue;
            for (ObjectId const& cid : kids->second) {
                root = FindObjectRoot(roots[at]);
                Object* c = FindObject(cid, true);
                if (!root || !c || c->kind != ObjectKind::SubObject) continue;
                PacketQueueSubObject(w, envelope.get(), root, static_cast<ObjectChild*>(c));
            }
        }
    }
    PutId(w, {});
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
            if (r->ackFrame != Tick()) {
                r->ackFrame = Tick();
                r->ackedTickAtFrameStart = r->ackedTick;
            }
        }
        o->ackedTick = tick;
    }
}

// ---- downstream

void Client::SkipObjectData(ReadBuffer& r) {
    while (!r.Failed() && r.ULongVar() != 0) r.ULongVar();
}

void Client::SkipStringHeap(ReadBuffer& r, bool handles, bool bytes) {
    NetworkedStringHeap::SkipDownstream(r, handles, bytes);
}

bool Client::ReadStringHeap(Object* o, ReadBuffer& r, bool handles, bool bytes) {
    bool updated = false;
    // The heap may grow by what is left of the client's budget; what it then takes is counted.
    std::uint64_t others = heldHeap_ - o->countedHeap;
    std::uint64_t room = others < MaxClientHeapBytes ? MaxClientHeapBytes - others : 0;
    bool result = o->stringHeap.ReadDownstream(r, handles, bytes, updated, room);
    heldHeap_ = others + (o->countedHeap = o->stringHeap.Footprint());
    if (updated) o->updatedByPlugin = true;
    return result;
}

bool Client::ReadObjectData(Object* o, ReadBuffer& r) {
    std::uint64_t delta = r.ULongVar();
    if (delta == 0 || r.Failed()) return false;
    std::int32_t index = -1;
    std::uint32_t W = o->WordCount();
    bool stored = false;
    while (delta != 0 && !r.Failed()) {
        index = static_cast<std::int32_t>(static_cast<std::uint32_t>(index) + static_cast<std::uint32_t>(delta));
        std::int32_t value = static_cast<std::int32_t>(GetZz(r));
        if (r.Failed()) break;
        if (index < 0 || static_cast<std::uint32_t>(index) >= W) {
            GlobalLogger().Log(LogLevel::Error, "ReadObjectData: word index out of bounds: ", index, ", max: ", W);
        } else {
            o->receivedWords[static_cast<std::size_t>(index)] = value;
            o->receivedFlags[static_cast<std::size_t>(index)] = 1;
            o->updatedByPlugin = true;
            stored = true;
        }
        delta = r.ULongVar();
    }
    if (!stored) return false;
    if (ObjectRoot* root = GetRoot(o)) root->updatedByPlugin = true;
    // Every word ever received is reapplied (rollback to the server's state); the plug-in sends
    // words to an object's authority only to override it.
    for (std::uint32_t i = 0; i < W; ++i) {
        if (!o->receivedFlags[i]) continue;
        if (i < W - Tail::Words && o->words[i] != o->receivedWords[i]) o->remoteMutated[i / 64] |= 1ull << (i % 64);
        o->words[i] = o->shadowWords[i] = o->receivedWords[i];
    }
    return true;
}

Object* Client::ReadObjectHeader(ObjectId const& id, ReadBuffer& r, bool full, PlayerId owner, bool root,
                                 bool create) {
    auto it = Objects.find(id);
    Object* held = it == Objects.end() ? nullptr : it->second.get();
    if (!full) return held;
    Header h = ReadHeader(r, root);
    // A root that is held destroyed was destroyed here (the room's destroys remove it): a full record
    // that left the room before our destroy reached it must not bring it back, whoever created it.
    if (held && (held->createdLocally || root) && held->Destroyed()) {
        GlobalLogger().Log(LogLevel::Warning, "Ignoring create for locally destroyed object awaiting destroy confirmation: ",
                           id, root ? " (root)" : " (sub-object)", ", destroyed=", held->TailWord(Tail::Destroyed));
        return nullptr;
    }
    if (!root && !held && RecentlyDestroyed.count(h.parent)) {
        GlobalLogger().Log(LogLevel::Info, "Ignoring create for sub-object of remotely destroyed root: ", id,
                           ", parent=", h.parent);
        return nullptr;
    }
    if (held && !held->Destroyed()) return held;
    if (!create || h.words < Tail::Words || h.words > MaxObjectWords || r.Failed()) return nullptr;
    if (!RemoteObjectFits(id, h.words)) return nullptr;
    auto owned = AllocateObject(h.type, static_cast<unsigned long>(h.words - Tail::Words), root);
    Object* o = owned.get();
    if (root) {
        auto* rt = static_cast<ObjectRoot*>(o);
        rt->owner = owner;
        rt->ownerMode = h.ownerMode;
        rt->subObjects = std::move(h.subObjects);
    } else {
        static_cast<ObjectChild*>(o)->parentId = h.parent;
    }
    GlobalLogger().Log(LogLevel::Info, "Allocated Object First Seen From Remote: ", id);
    o->id = id;
    o->headerData = std::move(h.data);
    o->userFlags = h.userFlags;
    o->subObjectHash = h.subObjectHash;
    if (held)
        GlobalLogger().Log(LogLevel::Warning, "Replacing destroyed object still mapped under id: ", id,
                           root ? " (root)" : " (sub-object)", ", createdLocal=", held->createdLocally);
    Roots.erase(id);
    Objects[id] = std::move(owned);
    if (root) {
        Roots[id] = static_cast<ObjectRoot*>(o);
        RecentlyDestroyed.erase(id);
    }
    return o;
}

void Client::StatePacketReceived(ByteView packet) {
    StateReceivedReport.Sample(static_cast<double>(packet.length));
    AllReceivedReport.Sample(static_cast<double>(packet.length));
    ++StatePacketsReceived;
    ReadBuffer r(packet);
    double base = r.TimeBase();
    if (!r.Failed()) ServerTimeReceived(base);
    double now = Elapsed();
    for (auto it = RecentlyDestroyed.begin(); it != RecentlyDestroyed.end();)
        it = now - it->second > 10.0 ? RecentlyDestroyed.erase(it) : std::next(it);
    PlayerId L = LocalPlayerNumber();

    while (!r.Failed()) {
        std::uint64_t recordStart = r.Position();
        ObjectId id = GetId(r);
        if (id.IsNone() || r.Failed()) break;
        std::uint8_t flags = r.AtEnd() ? 0 : r.Byte();
        bool full = flags & FlagFull, handles = flags & FlagHandles, bytes = flags & FlagBytes;

        if (flags & FlagTimeOnly) {
            double t = r.Time();
            ObjectRoot* root = FindObjectRoot(id);
            if (root && !root->Destroyed()) {
                if (root->ownerMode == 2 && root->owner != L && root->lastRemoteTime != t)
                    root->ownerCooldownUntil = now + OwnerCooldown;
                root->lastRemoteTime = t;
            }
            continue;
        }

        if (flags & FlagSubObject) {
            Object* before = FindObject(id, false);
            bool wasLive = before != nullptr;
            Object* o = ReadObjectHeader(id, r, full, 0, false, true);
            if (!o) {
                SkipObjectData(r);
                SkipStringHeap(r, handles, bytes);
                continue;
            }
            std::int32_t destroyedBefore = o->TailWord(Tail::Destroyed);
            ReadObjectData(o, r);
            ReadStringHeap(o, r, handles, bytes);
            o->ready = true;
            o->recvReport.Sample(static_cast<double>(r.Position() - recordStart));
            if (full && o->kind == ObjectKind::SubObject && destroyedBefore == 0 && o->TailWord(Tail::Destroyed) == 0) {
                auto* child = static_cast<ObjectChild*>(o);
                ObjectRoot* root = FindObjectRoot(child->parentId);
                if (root && !root->IsRequired(id)) {
                    AddSubObject(root, child);
                    if (!wasLive) OnSubObjectCreated.Raise(child);
                }
            }
            if (Object* again = FindObject(id, true); again == o && o->kind == ObjectKind::SubObject &&
                                                    o->TailWord(Tail::Destroyed) != 0)
                DestroySubObjectFromRemote(static_cast<ObjectChild*>(o));
            continue;
        }

        double t = r.Time();
        PlayerId ownerValue = static_cast<PlayerId>(GetZz(r));
        std::int32_t first = static_cast<std::int32_t>(GetZz(r));
        std::int32_t second = static_cast<std::int32_t>(GetZz(r));
        Object* o = ReadObjectHeader(id, r, full, ownerValue, true, true);
        if (!o || o->kind != ObjectKind::Root) {
            SkipObjectData(r);
            SkipStringHeap(r, handles, bytes);
            continue;
        }
        auto* root = static_cast<ObjectRoot*>(o);
        bool versionsChanged = first != root->serverVersion || second != root->ackedSendVersion;
        std::uint32_t ci = TailIndex(root, Tail::OwnershipCounter);
        std::uint32_t ackedAtStart = root->ackFrame == Tick() ? root->ackedTickAtFrameStart : root->ackedTick;
        bool counterUndelivered = root->words[ci] != root->shadowWords[ci] || root->changeTicks[ci] > ackedAtStart;
        if (root->ownerMode == 2 && root->wantOwner == 1 && root->owner == L && !root->Destroyed() &&
            !(ownerValue == L || versionsChanged) && counterUndelivered) {
            SkipObjectData(r);
            SkipStringHeap(r, handles, bytes);
            continue;  // our claim is still on its way
        }
        PlayerId oldOwner = root->owner;
        std::int32_t oldDestroyed = root->TailWord(Tail::Destroyed);
        double oldRemoteTime = root->lastRemoteTime;
        std::uint8_t oldFlags = root->lastRecvFlags;  // interest compares with the flags from before this record
        root->lastRecvFlags = flags;
        root->lastRemoteTime = t;
        root->owner = ownerValue;
        root->serverVersion = first;
        root->sendVersion = std::max(root->sendVersion, second);
        root->ackedSendVersion = second;
        root->remoteStateApplied = true;
        ReadObjectData(root, r);
        ReadStringHeap(root, r, handles, bytes);
        root->ready = true;
        root->recvReport.Sample(static_cast<double>(r.Position() - recordStart));
        if (root->ownerMode == 5) {
            PredictedRootApplied(root);
            if (FindObjectRoot(id) != root) continue;
        }

        std::int32_t newDestroyed = root->TailWord(Tail::Destroyed);
        if (root->ownerMode == 2) {
            bool claiming = root->wantOwner == 1 && oldDestroyed == 0 && newDestroyed == 0;
            bool lost = claiming && oldOwner == L && ownerValue != oldOwner && versionsChanged;
            bool recent = (now - root->lastClaimTime) < OwnerCooldown;
            bool yielded = ownerValue == 0 ||
                           (ownerValue == root->previousOwner && t - oldRemoteTime >= OwnerCooldown);
            if (lost && recent && yielded) {
                root->previousOwner = ownerValue;
                root->owner = L;
                root->GetTail()[Tail::OwnershipCounter] += 1;
            } else {
                if (ownerValue != oldOwner || versionsChanged) root->ownerCooldownUntil = now + OwnerCooldown;
                if (claiming && oldOwner == L) {
                    if (ownerValue != 0 && ownerValue != oldOwner &&
                        !(ownerValue == root->previousOwner && (recent || counterUndelivered)))
                        root->wantOwner = 0;
                    OnStateOverride.Raise(root);
                    if (FindObjectRoot(id) != root) continue;
                }
            }
        }
        bool markedBefore = oldDestroyed != 0;
        if (root->owner != oldOwner) {
            if (root->owner != L) root->ownershipGrantee = 0;
            if (!markedBefore && root->TailWord(Tail::Destroyed) == 0) {
                if (root->owner != 0 && root->ownerMode <= 1 && oldOwner != 0 && root->owner == L) root->wantOwner = 1;
                OnStateAuthorityChanged.Raise(root);
                if (FindObjectRoot(id) != root) continue;
            }
        }
        if (root->TailWord(Tail::Destroyed) != 0) {
            DestroyObjectFromRemote(root, DestroyModes::Remote);
            continue;
        }
        if (markedBefore) continue;  // restored: nothing more for this record
        bool inside = flags & FlagInterest;
        if (full) {
            if (inside && root->ownerMode >= 3 && IsMasterClient()) OnInterestEnter.Raise(root);
        } else {
            bool wasInside = oldFlags & FlagInterest;
            if (inside && !wasInside)
                OnInterestEnter.Raise(root);
            else if (!inside && wasInside)
                OnInterestExit.Raise(root);
        }
    }

    std::vector<ObjectId> ids;
    ids.reserve(Roots.size());
    for (auto& [id, r2] : Roots) ids.push_back(id);
    for (ObjectId const& id : ids) TryFireObjectReady(FindObjectRoot(id));
    FlushParkedRpcs();
}

}  // namespace KestroCore
