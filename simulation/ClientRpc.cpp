// Remote procedure calls: the reliable and unreliable streams to the room plug-in, the calls it
// routes to this client, parking until their object is complete, and bouncing what is not ours.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "simulation/Client.h"
#include "simulation/Log.h"

namespace KestroCore {

namespace {
Logger& Log() { return GlobalLogger(); }

// Destroy modes of the plug-in's own destroy calls.
constexpr auto SubObjectsRemovedByPlugin = static_cast<DestroyModes>(4);
constexpr auto ObjectRemovedByPlugin = static_cast<DestroyModes>(5);

// The reports of refused calls stay out of the send path's code.
[[gnu::cold, gnu::noinline]] void LogPayloadLimit(Rpc const& rpc) {
    Log().Log(LogLevel::Error, "RPC ", rpc.id, " rejected: payload of ", rpc.payload.length,
              " bytes exceeds the limit of ", RpcLimits::MaxPayloadBytes, " bytes (", 1024, " fragments x ", 1112,
              " bytes).");
}

[[gnu::cold, gnu::noinline]] void LogBufferRefusal(Rpc const& rpc, std::uint64_t held, std::uint64_t& refusals) {
    if (refusals++ % 1000 == 0)
        Log().Log(LogLevel::Error, "RPC ", rpc.id, " dropped: the outgoing RPC buffer holds ", held,
                  " bytes, its limit is ", RpcLimits::MaxBufferedBytes, " bytes (", refusals, " calls dropped so far)");
}

[[gnu::cold, gnu::noinline]] void LogParkedDrop(Rpc const& rpc, std::size_t calls, std::uint64_t bytes,
                                                std::uint64_t& drops) {
    if (drops++ % 1000 == 0)
        Log().Log(LogLevel::Error, "RPC ", rpc.id, " for object ", rpc.object,
                  " dropped undelivered: the parked calls hold ", calls, " calls of ", bytes,
                  " bytes, the limits are ", RpcLimits::MaxParkedCalls, " calls and ", RpcLimits::MaxParkedBytes,
                  " bytes (", drops, " dropped so far)");
}

[[gnu::cold, gnu::noinline]] void LogUserRpcId() {
    Log().Log(LogLevel::Warning, "User RPC Ids need to be larger than: ", RpcLimits::FirstUserId - 1);
}

// RPC groups up to two fragments are copied into kept storage; at most about one transport
// message of it is kept.
constexpr std::size_t SpareGroupBytes = 2 * Notify::FragmentSize;
constexpr std::size_t MaxSpareGroupBytes = RpcLimits::GroupBytes;

bool WithinPayloadLimit(Rpc const& rpc) {
    if (rpc.payload.length <= RpcLimits::MaxPayloadBytes) return true;
    LogPayloadLimit(rpc);
    return false;
}
}  // namespace

// ---- sending

inline void Client::StampRpc(Rpc& rpc) {
    ++rpcSequence_;
    rpc.sequence = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(LocalPlayerNumber())) << 32) | rpcSequence_;
}

inline bool Client::AppendRpc(WriteBuffer& w, Rpc const& rpc) {
    // Nothing drains the buffers while the client is passive or has no connection: past the
    // transport's own backlog limit, calls are refused and reported instead of growing memory.
    std::uint64_t held = w.Length() + (&w == &rpcReliable_ ? rpcReadyBytes_ : 0);
    if (held + RpcLimits::MaxHeaderBytes + rpc.payload.length > RpcLimits::MaxBufferedBytes) {
        LogBufferRefusal(rpc, held, rpcBufferRefusals_);
        return false;
    }
    WriteRpc(w, rpc);
    return true;
}

// The record just written, `r` bytes after a group of `before`, starts the next group or joins the
// current one by the rule's full test (RpcRecordStartsGroup); the common case, a record that fills
// the tail, is decided in EnqueueReliableRpc. A new group takes the record's bytes into a block of
// its own; the bytes before it leave with the writer's old block.
[[gnu::noinline]] void Client::MarkRpcEnd(std::uint64_t before, std::uint64_t r) {
    if (RpcRecordStartsGroup(before, r, rpcGroupTail_, Notify::FragmentSize)) {
        ByteBuffer next = r <= SpareGroupBytes ? RpcWriterBlock() : ByteBuffer::Uninitialized(static_cast<std::size_t>(r));
        rpcReadyGroups_.push_back(rpcReliable_.SplitAt(before, std::move(next)));
        rpcReadyBytes_ += before;
    }
}

// The writer's storage for a new group: a block of two fragments, so a group of small records
// never outgrows it.
ByteBuffer Client::RpcWriterBlock() {
    ByteBuffer b = RpcGroupStorage(SpareGroupBytes);
    b.Resize(b.Capacity());
    return b;
}

WriteBuffer const& Client::ReliableRpcBuffer() const {
    if (rpcReadyGroups_.empty()) return rpcReliable_;
    rpcReliableJoined_.Rewind();
    for (ByteBuffer const& g : rpcReadyGroups_) {
        std::uint64_t at = rpcReliableJoined_.Use(g.Length());
        std::memcpy(rpcReliableJoined_.Data() + at, g.Data(), g.Length());
    }
    std::uint64_t at = rpcReliableJoined_.Use(rpcReliable_.Length());
    if (rpcReliable_.Length())
        std::memcpy(rpcReliableJoined_.Data() + at, rpcReliable_.Data(), static_cast<std::size_t>(rpcReliable_.Length()));
    return rpcReliableJoined_;
}

[[gnu::cold, gnu::noinline]] void Client::StartRpcWriter() { rpcReliable_.SplitAt(0, RpcWriterBlock()); }

// The end of every record waiting in the reliable stream, read back from its bytes (for tests: the
// send path keeps only the last one).
std::vector<std::uint64_t> const& Client::ReliableRpcEnds() const {
    rpcEnds_.clear();
    ReadBuffer r(ReliableRpcBuffer().View());
    Rpc rpc;
    while (ReadRpc(r, rpc)) rpcEnds_.push_back(r.Position());
    return rpcEnds_;
}

// Per call only what the record needs: the limits, the record, its end, and the grouping rule's
// common case (the record fills the unused tail of the group's last fragment).
bool Client::EnqueueReliableRpc(Rpc const& rpc) {
    if (!WithinPayloadLimit(rpc)) return false;
    if (rpcReliable_.Capacity() == 0) [[unlikely]]
        StartRpcWriter();
    std::uint64_t before = rpcReliable_.Length();  // the current group: the writer holds it alone
    if (!AppendRpc(rpcReliable_, rpc)) return false;
    std::uint64_t g = rpcReliable_.Length();
    std::uint64_t r = g - before;
    rpcMarked_ = rpcReadyBytes_ + g;
    if (before != 0 && g <= RpcLimits::GroupBytes && r <= rpcGroupTail_) [[likely]] {
        rpcGroupTail_ -= r;
        return true;
    }
    MarkRpcEnd(before, r);
    return true;
}

bool Client::SendUserRpc(Rpc& rpc) {
    if (rpc.id < RpcLimits::FirstUserId) {
        LogUserRpcId();
        return false;
    }
    StampRpc(rpc);
    return EnqueueReliableRpc(rpc);
}

bool Client::SendRpcInternal(Rpc& rpc) {
    StampRpc(rpc);
    return EnqueueReliableRpc(rpc);
}

void Client::SendRpcUnreliable(Rpc& rpc) {
    StampRpc(rpc);
    AppendRpc(rpcUnreliable_, rpc);
}

void Client::QueueRpcGroup(ByteBuffer bytes) {
    if (!connection_ || !connection_->Queue(connection_->ReliableChannel(), std::move(bytes)))
        Log().Log(LogLevel::Warning, "RPC Packet Queue Failed");
}

// Group storage comes in blocks of one or two fragments, so blocks handed back fit most groups.
ByteBuffer Client::RpcGroupStorage(std::size_t n) {
    if (n == 0) return {};
    if (!rpcSpareGroups_.empty() && rpcSpareGroups_.back().Capacity() >= n) {
        ByteBuffer b = std::move(rpcSpareGroups_.back());
        rpcSpareGroups_.pop_back();
        rpcSpareGroupBytes_ -= b.Capacity();
        b.Resize(n);
        return b;
    }
    std::size_t block = n <= Notify::FragmentSize ? Notify::FragmentSize : n <= SpareGroupBytes ? SpareGroupBytes : n;
    ByteBuffer b = ByteBuffer::Uninitialized(block);
    b.Truncate(n);
    return b;
}

void Client::RecycleRpcGroup(ByteBuffer storage) {
    std::size_t capacity = storage.Capacity();
    if (capacity == 0 || capacity > SpareGroupBytes || rpcSpareGroupBytes_ + capacity > MaxSpareGroupBytes) return;
    rpcSpareGroupBytes_ += capacity;
    rpcSpareGroups_.push_back(std::move(storage));
}

void Client::PacketQueueRpc() {
    if (!connection_ || rpcReliable_.Length() == 0) return;
    if (!connection_->CanQueue(connection_->ReliableChannel())) return;
    std::uint64_t total = rpcReadyBytes_ + rpcReliable_.Length();
    std::uint64_t marked = rpcMarked_;
    rpcMarked_ = 0;
    RpcSentReport.Sample(static_cast<double>(total));
    AllSentReport.Sample(static_cast<double>(total));
    // The groups were made as the calls were written; each leaves in the block it was written
    // in, and the writer goes on in a fresh one. The state is reset before any is queued: nothing
    // the transport or a log line does meanwhile can touch the groups being handed over.
    std::vector<ByteBuffer>& out = rpcGroupBytes_;
    out.clear();
    std::swap(out, rpcReadyGroups_);
    out.push_back(rpcReliable_.SplitAt(rpcReliable_.Length(), RpcWriterBlock()));
    rpcReadyBytes_ = 0;
    rpcGroupTail_ = 0;
    if (marked != total) {
        Log().Log(LogLevel::Error, "PacketQueueRpc: RPC buffer holds unmarked bytes, dropping ", total,
                  " queued bytes");
        for (ByteBuffer& b : out) RecycleRpcGroup(std::move(b));
        out.clear();
        return;
    }
    for (ByteBuffer& b : out) QueueRpcGroup(std::move(b));
    out.clear();
}

void Client::PacketQueueUnreliableRpc() {
    if (!connection_ || rpcUnreliable_.Length() == 0) return;
    Notify::Channel& ch = connection_->UnreliableChannel();
    if (!connection_->CanQueue(ch)) return;
    std::uint64_t total = rpcUnreliable_.Length();
    ByteBuffer bytes;
    if (total <= SpareGroupBytes) {
        // Copied into kept storage, as the reliable groups are: no fresh storage every tick.
        bytes = RpcGroupStorage(static_cast<std::size_t>(total));
        std::memcpy(bytes.Data(), rpcUnreliable_.Data(), static_cast<std::size_t>(total));
        rpcUnreliable_.Rewind();
    } else {
        bytes = rpcUnreliable_.TakeBuffer();
    }
    RpcSentReport.Sample(static_cast<double>(total));
    AllSentReport.Sample(static_cast<double>(total));
    connection_->Queue(ch, std::move(bytes));
}

void Client::WarnOnRpcBacklog() {
    if (!connection_) return;
    double rate = authorityMode_ ? authoritySendRate_ : clientSendRate_;
    std::size_t n = connection_->OutstandingFragments(connection_->ReliableChannel());
    if (n == 0) {
        rpcBacklogWarned_ = false;
        return;
    }
    if (!(rate > 0)) return;
    double drain = static_cast<double>(n) / rate;
    if (drain < 1) return;
    double now = RpcBacklogClock();
    if (rpcBacklogWarned_ && now - rpcBacklogWarnedAt_ < RpcLimits::BacklogWarningSpacing) return;
    rpcBacklogWarned_ = true;
    rpcBacklogWarnedAt_ = now;
    Log().Log(LogLevel::Warning, "Reliable RPC backlog: ", n, " fragments (up to ", n * Notify::FragmentSize,
              " bytes) waiting on the Streaming channel; up to ", drain, " s to drain at ", rate, " Hz");
}

void Client::PacketQueue() {
    PacketQueueRpc();
    PacketQueueUnreliableRpc();
    LiveScope live(*life_);
    PacketQueueState();  // a claim written here raises OnStateAuthorityChanged
    if (live.Ended()) return;
    WarnOnRpcBacklog();
}

void Client::QueueMapRpc(std::uint16_t id, ByteBuffer payload) {
    Rpc rpc;
    rpc.id = id;
    rpc.target = PlayerIds::Plugin;
    rpc.payload = payload.View();
    SendRpcInternal(rpc);
}

void Client::QueueInterestKeys() {
    // Players in key order, so the stream does not depend on the hash table's layout.
    std::vector<PlayerId> dirty;
    for (auto const& [player, set] : InterestKeySets)
        if (set.dirty) dirty.push_back(player);
    std::sort(dirty.begin(), dirty.end());
    for (PlayerId player : dirty) {
        InterestKeySet& set = InterestKeySets[player];
        WriteBuffer w;
        WriteInterestKeyPayload(w, player, set);
        Rpc rpc;
        rpc.id = static_cast<std::uint64_t>(InternalRpc::InterestKeys);
        rpc.target = PlayerIds::Plugin;
        rpc.payload = w.View();
        if (SendRpcInternal(rpc)) set.dirty = false;
    }
}

void Client::SendOwnershipResponse(ObjectRoot* root, PlayerId requester, bool accept) {
    if (!root) return;
    WriteBuffer w;
    WriteRpcObjectId(w, root->id);
    w.Byte(accept ? 1 : 0);
    Rpc rpc;
    rpc.id = static_cast<std::uint64_t>(InternalRpc::OwnershipResponse);
    rpc.source = LocalPlayerNumber();
    rpc.target = requester;
    rpc.payload = w.View();
    SendRpcInternal(rpc);
}

// ---- receiving

void Client::RpcPacketReceived(ByteView group) {
    std::int64_t now = TrafficReport::NowNs();  // one clock read for both reports
    AllReceivedReport.Sample(static_cast<double>(group.length), now);
    RpcReceivedReport.Sample(static_cast<double>(group.length), now);
    Notify::Connection* session = connection_.get();
    Logger& log = Log();
    ReadBuffer r(group);
    Rpc rpc;
    LiveScope live(*life_);
    while (ReadRpc(r, rpc)) {
        log.Log(LogLevel::Info, "Received RPC: ", rpc.id);
        if (rpc.id < RpcLimits::FirstUserId) {
            RpcInternal(rpc);
        } else if (rpc.flags & RpcFlags::FailureMask) {
            OnRpcFailed.Dispatch(rpc);
        } else {
            // A call on no object needs no lookup of its target.
            switch (rpc.object.origin == 0 ? RpcTargetState::Deliver : GetRpcTargetState(rpc)) {
                case RpcTargetState::Park:
                    ParkRpc(rpc);
                    break;
                case RpcTargetState::Bounce:
                    RejectUserRpc(rpc);
                    break;
                case RpcTargetState::Deliver:
                    if (!parkedRpcs_.empty() && IsRpcParkedFor(0, parkedRpcs_.size(), rpc.object))
                        ParkRpc(rpc);
                    else
                        DispatchUserRpc(rpc);
                    break;
            }
        }
        // A handler that stopped, restarted or destroyed the client ends this group: the rest belongs
        // to the session that received it.
        if (live.Ended() || connection_.get() != session) return;
    }
}

void Client::RpcInternal(Rpc const& rpc) {
    ReadBuffer r(rpc.payload);
    ObjectId id;
    switch (static_cast<InternalRpc>(rpc.id)) {
        case InternalRpc::MapChange:
            MapChange(rpc.payload, false);
            break;
        case InternalRpc::OwnershipRequest: {
            if (!ReadRpcObjectId(r, id)) break;
            ObjectRoot* root = FindObjectRoot(id);
            if (root && root->ownerMode <= 2 && IsOwner(root)) OnOwnershipRequested.Dispatch(root, rpc.source);
            break;
        }
        case InternalRpc::DestroySubObjects: {
            LiveScope live(*life_);
            for (ObjectId const& sid : ReadRpcObjectIds(r)) {
                Object* o = FindObject(sid, false);
                if (!o || o->kind != ObjectKind::SubObject) continue;
                auto* child = static_cast<ObjectChild*>(o);
                OnSubObjectDestroyed.Dispatch(child, SubObjectsRemovedByPlugin);
                if (live.Ended()) return;
                auto it = Objects.find(sid);
                if (it == Objects.end() || it->second.get() != child) continue;  // gone inside the handler
                RemoveSubObjectFromParent(child);
                Objects.erase(it);
            }
            break;
        }
        case InternalRpc::DestroyedMapObjects:
            pendingDestroyedMapObjects_ = ReadRpcObjectIds(r);
            ApplyPendingDestroyedMapActors();
            break;
        case InternalRpc::DestroyObject:
            if (!ReadRpcObjectId(r, id)) break;
            if (ObjectRoot* root = FindObjectRoot(id)) DestroyObjectFromRemote(root, ObjectRemovedByPlugin);
            break;
        case InternalRpc::RestoreObject: {
            if (!ReadRpcObjectId(r, id)) break;
            if (ObjectRoot* root = FindObjectRoot(id)) {
                root->GetTail()[Tail::Destroyed] = 0;
                OnObjectRestored.Dispatch(root);
            } else if (Object* o = FindObject(id, false); o && o->kind == ObjectKind::SubObject) {
                OnSubObjectRestored.Dispatch(static_cast<ObjectChild*>(o));
            }
            break;
        }
        case InternalRpc::OwnershipResponse: {
            if (!ReadRpcObjectId(r, id)) break;
            bool granted = r.Byte() != 0;  // a missing byte reads as 0: refused
            ObjectRoot* root = FindObjectRoot(id);
            if (root && root->ownerMode <= 2) OnOwnershipResponse.Dispatch(root, granted);
            break;
        }
        default:
            break;
    }
}

RpcTargetState Client::GetRpcTargetState(Rpc const& rpc) const {
    if (rpc.object.origin == 0) return RpcTargetState::Deliver;
    auto it = Objects.find(rpc.object);
    if (it == Objects.end() || !it->second) return RpcTargetState::Park;
    Object const* o = it->second.get();
    if (o->Destroyed()) return RpcTargetState::Bounce;
    ObjectRoot const* root = nullptr;
    if (o->kind == ObjectKind::Root) {
        root = static_cast<ObjectRoot const*>(o);
    } else if (o->kind == ObjectKind::SubObject) {
        root = FindObjectRoot(static_cast<ObjectChild const*>(o)->parentId);
        if (!root) return RpcTargetState::Park;
    } else {
        return RpcTargetState::Park;
    }
    if (root->createdLocally) return RpcTargetState::Deliver;
    std::uint32_t required = root->RequiredObjectsCount();  // 0 when the count or the words do not hold it
    for (std::uint32_t i = 0; i < required; ++i) {
        auto rit = Objects.find(root->RequiredObject(i));
        if (rit == Objects.end() || !rit->second || rit->second->Destroyed() || !rit->second->ready)
            return RpcTargetState::Park;
    }
    return RpcTargetState::Deliver;
}

void Client::ParkRpc(Rpc const& rpc) {
    // The oldest make room; what stays keeps its order.
    std::uint64_t size = rpc.payload.length;
    while (!parkedRpcs_.empty() &&
           (parkedRpcs_.size() >= RpcLimits::MaxParkedCalls || parkedBytes_ + size > RpcLimits::MaxParkedBytes)) {
        ParkedRpc& oldest = parkedRpcs_.front();
        LogParkedDrop(oldest.rpc, parkedRpcs_.size(), parkedBytes_, parkedDrops_);
        parkedBytes_ -= oldest.payload.Length();
        ForgetParked(oldest.rpc.object);
        parkedRpcs_.pop_front();
    }
    parkedBytes_ += size;
    ParkedRpc p;
    p.rpc = rpc;
    p.rpc.payload = {};
    p.payload = ByteBuffer::Copy(rpc.payload);
    p.time = elapsed_;
    ++parkedObjects_[rpc.object];
    parkedRpcs_.push_back(std::move(p));
}

void Client::ForgetParked(ObjectId const& object) {
    auto it = parkedObjects_.find(object);
    if (it != parkedObjects_.end() && --it->second == 0) parkedObjects_.erase(it);
}

bool Client::IsRpcParkedFor(std::size_t begin, std::size_t end, ObjectId const& object) const {
    end = std::min(end, parkedRpcs_.size());
    if (begin >= end) return false;  // nothing parked: no lookup per received call
    if (begin == 0 && end == parkedRpcs_.size()) return parkedObjects_.count(object) != 0;
    for (std::size_t i = begin; i < end; ++i)
        if (parkedRpcs_[i].rpc.object == object) return true;
    return false;
}

void Client::DispatchUserRpc(Rpc& rpc) {
    PlayerId local = LocalPlayerNumber();
    bool ours;
    if (rpc.target == 0) {
        ours = true;
    } else if (rpc.target == PlayerIds::MasterClient) {
        ours = IsMasterClient();
    } else if (rpc.target == PlayerIds::ObjectOwner) {
        ours = false;
        Object const* o = FindObject(rpc.object, false);
        if (o) {
            PlayerId owner = 0;
            ObjectRoot const* root = o->kind == ObjectKind::Root ? static_cast<ObjectRoot const*>(o) : nullptr;
            if (o->kind == ObjectKind::SubObject) {
                root = FindObjectRoot(static_cast<ObjectChild const*>(o)->parentId);
                if (!root) Log().Log(LogLevel::Error, "Parent is missing for object: ", rpc.object);
            }
            if (root) owner = root->ownerMode >= 3 ? (masterClientId_ < 0 ? 0 : masterClientId_) : root->owner;
            ours = owner == local;
        }
    } else {
        ours = rpc.target == local;
    }
    if (ours)
        OnRpc.Dispatch(rpc);
    else
        RejectUserRpc(rpc);
}

void Client::RejectUserRpc(Rpc& rpc) {
    if (rpc.flags & RpcFlags::NoBounce) return;
    rpc.flags |= RpcFlags::Bounced;
    EnqueueReliableRpc(rpc);
}

void Client::FlushParkedRpcs() {
    if (parkedRpcs_.empty()) return;
    if (!connection_ || passive_) {
        DropParkedRpcs();
        return;
    }
    // One pass: the calls that stay move to a new queue, so a flush is linear in the queue's length.
    // Calls before a kept one for the same object stay too, so each object's calls keep their order.
    std::deque<ParkedRpc> walk = std::move(parkedRpcs_);
    parkedRpcs_.clear();
    std::deque<ParkedRpc> kept;
    std::unordered_set<ObjectId> keptObjects;
    std::uint64_t drops = rpcMapDrops_;
    LiveScope live(*life_);
    while (!walk.empty()) {
        ParkedRpc& front = walk.front();
        RpcTargetState state = GetRpcTargetState(front.rpc);
        bool stays = (state != RpcTargetState::Bounce && keptObjects.count(front.rpc.object)) ||
                     (state == RpcTargetState::Park && elapsed_ < front.time + RpcLimits::ParkSeconds);
        if (stays) {
            keptObjects.insert(front.rpc.object);
            kept.push_back(std::move(front));
            walk.pop_front();
            continue;
        }
        ParkedRpc p = std::move(front);
        walk.pop_front();
        ForgetParked(p.rpc.object);
        parkedBytes_ -= p.payload.Length();
        p.rpc.payload = p.payload.View();
        if (state == RpcTargetState::Park) {
            Log().Log(LogLevel::Warning, "RPC ", p.rpc.id, " timed out waiting for object ", p.rpc.object,
                      "; not delivering it");
            RejectUserRpc(p.rpc);
        } else if (state == RpcTargetState::Bounce) {
            RejectUserRpc(p.rpc);
        } else {
            DispatchUserRpc(p.rpc);
            if (live.Ended()) return;
            if (!connection_ || passive_) {
                // Stopped inside the handler: nothing parked survives a stop.
                DropParkedRpcs();
                return;
            }
        }
    }
    for (auto& p : parkedRpcs_) kept.push_back(std::move(p));
    parkedRpcs_ = std::move(kept);
    if (drops != rpcMapDrops_) DropParkedRpcsOfUnknownMaps();  // a handler changed the maps meanwhile
}

void Client::DropParkedRpcs() {
    parkedRpcs_.clear();
    parkedObjects_.clear();
    parkedBytes_ = 0;
}

void Client::DropParkedRpcsOfUnknownMaps() {
    ++rpcMapDrops_;
    auto gone = std::remove_if(parkedRpcs_.begin(), parkedRpcs_.end(), [this](ParkedRpc const& p) {
        if (IsMapKnown(p.rpc.object.map)) return false;
        ForgetParked(p.rpc.object);
        parkedBytes_ -= p.payload.Length();
        return true;
    });
    parkedRpcs_.erase(gone, parkedRpcs_.end());
}

}  // namespace KestroCore
