// Downstream state packets: each record is read (StateRecord.cpp), applied to the object it names,
// creating it when first seen, and then reported (ClientStateReport.cpp).

#include <algorithm>

#include "simulation/Client.h"
#include "simulation/Log.h"
#include "simulation/StateRecord.h"

namespace KestroCore {

using namespace StateRecords;

namespace {
std::uint32_t TailIndex(Object const* o, std::uint32_t t) { return o->WordCount() - Tail::Words + t; }
}  // namespace

bool Client::ApplyRecordHeap(Object* o, ReadBuffer& r, StateRecord const& record) {
    bool updated = false;
    // The heap may grow by what is left of the client's budget; what it then takes is counted.
    std::uint64_t others = heldHeap_ - o->countedHeap;
    std::uint64_t room = others < MaxClientHeapBytes ? MaxClientHeapBytes - others : 0;
    bool result = o->stringHeap.ReadDownstream(r, record.Handles(), record.Bytes(), updated, room);
    heldHeap_ = others + (o->countedHeap = o->stringHeap.Footprint());
    if (updated) o->updatedByPlugin = true;
    return result;
}

void Client::SkipRecordHeap(ReadBuffer& r, StateRecord const& record) {
    NetworkedStringHeap::SkipDownstream(r, record.Handles(), record.Bytes());
}

bool Client::ApplyRecordWords(Object* o, StateRecord const& record) {
    if (record.words.empty()) return false;
    std::uint32_t W = o->WordCount();
    bool stored = false;
    for (WordUpdate const& u : record.words) {
        if (u.index < 0 || static_cast<std::uint32_t>(u.index) >= W) {
            GlobalLogger().Log(LogLevel::Error, "ReadObjectData: word index out of bounds: ", u.index, ", max: ", W);
        } else {
            o->receivedWords[static_cast<std::size_t>(u.index)] = u.value;
            o->receivedFlags[static_cast<std::size_t>(u.index)] = 1;
            o->updatedByPlugin = true;
            stored = true;
        }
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

Object* Client::ApplyRecordHeader(StateRecord& record, PlayerId owner, bool root) {
    ObjectId const& id = record.id;
    auto it = Objects.find(id);
    Object* held = it == Objects.end() ? nullptr : it->second.get();
    if (!record.Full()) return held;
    ObjectHeader& h = record.header;
    // A root that is held destroyed was destroyed here (the room's destroys remove it): a full record
    // that left the room before our destroy reached it must not bring it back, whoever created it.
    if (held && (held->createdLocally || root) && held->Destroyed()) {
        // It still names the owner, which a root created here may not know yet: without it the
        // destroy would only ever be asked for, never sent.
        if (root && held->kind == ObjectKind::Root) static_cast<ObjectRoot*>(held)->owner = owner;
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
    if (h.words < Tail::Words || h.words > MaxObjectWords || record.headerFailed) return nullptr;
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

Object* Client::ApplySubObjectRecord(StateRecord& record, ReadBuffer& r, SubObjectBefore& before) {
    before.wasLive = FindObject(record.id, false) != nullptr;
    Object* o = ApplyRecordHeader(record, 0, false);
    if (!o) {
        SkipRecordHeap(r, record);
        return nullptr;
    }
    before.destroyed = o->TailWord(Tail::Destroyed);
    ApplyRecordWords(o, record);
    ApplyRecordHeap(o, r, record);
    o->ready = true;
    o->recvReport.Sample(static_cast<double>(r.Position() - record.start));
    return o;
}

ObjectRoot* Client::ApplyRootRecord(StateRecord& record, ReadBuffer& r, StatePacketContext const& packet,
                                    RootBefore& before) {
    Object* o = ApplyRecordHeader(record, record.owner, true);
    if (!o || o->kind != ObjectKind::Root) {
        SkipRecordHeap(r, record);
        return nullptr;
    }
    auto* root = static_cast<ObjectRoot*>(o);
    PlayerId L = packet.local;
    before.versionsChanged =
        record.serverVersion != root->serverVersion || record.ackedSendVersion != root->ackedSendVersion;
    std::uint32_t ci = TailIndex(root, Tail::OwnershipCounter);
    std::uint32_t ackedAtStart = root->ackFrame == Tick() ? root->ackedTickAtFrameStart : root->ackedTick;
    before.counterUndelivered = root->words[ci] != root->shadowWords[ci] || root->changeTicks[ci] > ackedAtStart;
    if (root->ownerMode == 2 && root->wantOwner == 1 && root->owner == L && !root->Destroyed() &&
        !(record.owner == L || before.versionsChanged) && before.counterUndelivered) {
        SkipRecordHeap(r, record);
        return nullptr;  // our claim is still on its way
    }
    before.owner = root->owner;
    before.destroyed = root->TailWord(Tail::Destroyed);
    before.remoteTime = root->lastRemoteTime;
    before.flags = root->lastRecvFlags;  // interest compares with the flags from before this record
    root->lastRecvFlags = record.flags;
    root->lastRemoteTime = record.time;
    root->owner = record.owner;
    root->serverVersion = record.serverVersion;
    root->sendVersion = std::max(root->sendVersion, record.ackedSendVersion);
    root->ackedSendVersion = record.ackedSendVersion;
    root->remoteStateApplied = true;
    ApplyRecordWords(root, record);
    ApplyRecordHeap(root, r, record);
    root->ready = true;
    root->recvReport.Sample(static_cast<double>(r.Position() - record.start));
    return root;
}

void Client::ApplyTimeOnlyRecord(StateRecord const& record, StatePacketContext const& packet) {
    ObjectRoot* root = FindObjectRoot(record.id);
    if (!root || root->Destroyed()) return;
    if (root->ownerMode == 2 && root->owner != packet.local && root->lastRemoteTime != record.time)
        root->ownerCooldownUntil = packet.now + OwnerCooldown;
    root->lastRemoteTime = record.time;
}

void Client::StatePacketReceived(ByteView packet) {
    StateReceivedReport.Sample(static_cast<double>(packet.length));
    AllReceivedReport.Sample(static_cast<double>(packet.length));
    ++StatePacketsReceived;
    ReadBuffer r(packet);
    double base = r.TimeBase();
    if (!r.Failed()) ServerTimeReceived(base);
    StatePacketContext context{Elapsed(), LocalPlayerNumber()};
    for (auto it = RecentlyDestroyed.begin(); it != RecentlyDestroyed.end();)
        it = context.now - it->second > 10.0 ? RecentlyDestroyed.erase(it) : std::next(it);

    // The record is this call's own (a handler may read another packet inside it); its words keep
    // their storage from packet to packet.
    StateRecord record;
    record.words = std::move(spareRecordWords_);
    LiveScope live(*life_);
    while (!live.Ended() && !r.Failed() && ReadStateRecord(r, record)) {
        switch (record.kind) {
            case RecordKind::TimeOnly:
                ApplyTimeOnlyRecord(record, context);
                break;
            case RecordKind::SubObject: {
                SubObjectBefore before;
                if (Object* o = ApplySubObjectRecord(record, r, before)) ReportSubObjectRecord(record, o, before);
                break;
            }
            case RecordKind::Root: {
                RootBefore before;
                if (ObjectRoot* root = ApplyRootRecord(record, r, context, before))
                    ReportRootRecord(record, root, before, context);
                break;
            }
        }
    }
    if (live.Ended()) return;
    spareRecordWords_ = std::move(record.words);
    ReportStatePacketEnd();
}

}  // namespace KestroCore
