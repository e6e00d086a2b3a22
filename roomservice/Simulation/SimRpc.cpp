#include "roomservice/Simulation/SimRpc.h"

#include <algorithm>
#include <cstring>

#include "roomservice/Simulation/SimState.h"

namespace Kestro::RoomService {

using Sim::ObjectId;
using Sim::Reader;
using Sim::Rpc;
using Sim::Writer;
namespace Flags = Sim::RpcFlag;

namespace {
constexpr std::size_t MaxConsumed = 100000;
// Groups up to two fragments go out in kept blocks of one or two fragments; at most about one
// transport message of them is kept.
constexpr std::size_t SpareGroupBytes = 2 * Sim::Wire::FragmentSize;
constexpr std::size_t MaxSpareGroupBytes = Sim::RpcGroupBytes;
std::uint16_t Sequence16(Sim::View p) {
    return static_cast<std::uint16_t>(p.data[0] | (p.data[1] << 8));
}
}  // namespace

SimRpcRouter::SimRpcRouter(SimState& state, Hooks hooks) : state_(state), hooks_(std::move(hooks)) {}

bool SimRpcRouter::StartedSlow(std::int32_t player) const {
    if (player <= 0) return false;
    if (!hooks_.started(player)) return false;
    if (inGroup_) groupStarted_ = player;
    return true;
}

SimRpcRouter::Outgoing& SimRpcRouter::OutgoingOfSlow(std::int32_t player) {
    lastOutgoing_ = &outgoing_[player];
    lastTo_ = player;
    return *lastOutgoing_;
}

bool SimRpcRouter::WasRouted(std::int32_t caller, std::uint64_t sequence) const {
    auto it = routed_.find(caller);
    if (it == routed_.end()) return false;
    auto const& q = it->second;
    auto at = std::lower_bound(q.begin(), q.end(), sequence,
                               [](Routed const& r, std::uint64_t s) { return r.last < s; });
    return at != q.end() && at->first <= sequence;
}

void SimRpcRouter::RememberSlow(std::int32_t caller, std::uint64_t sequence, double now) {
    if (!rememberQueue_ || rememberCaller_ != caller) {
        rememberQueue_ = &routed_[caller];
        rememberCaller_ = caller;
    }
    auto& q = *rememberQueue_;
    if (!q.empty() && q.back().last >= sequence) q.clear();  // a new client of that player counts from 1 again
    while (!q.empty() && q.front().time + RoutedMemorySeconds < now) q.pop_front();
    if (!q.empty() && q.back().time == now && q.back().last + 1 == sequence)
        q.back().last = sequence;
    else
        q.push_back({sequence, sequence, now});
    rememberBack_ = &q.back();  // a deque's elements stay where they are as it grows at the back
}

bool SimRpcRouter::Received(std::int32_t player, Sim::View group) {
    Reader r(group);
    Rpc rpc;
    std::uint64_t start = r.Position();
    // One clock reading per group: its calls arrived together.
    groupNow_ = hooks_.clock();
    groupStarted_ = 0;
    inGroup_ = true;
    while (Sim::ReadRpc(r, rpc)) {
        std::uint64_t end = r.Position();
        Sim::View raw{group.data + start, static_cast<std::size_t>(end - start)};
        start = end;
        // Most calls are as their caller sent them, for one player and no map: remembered and passed
        // on as received, or failed when that player is not here, as Route would.
        if (rpc.id >= Sim::RpcId::FirstUser &&
            !(rpc.flags & (Flags::Bounced | Flags::NoBounce | Flags::Failures)) && rpc.source == player &&
            !rpc.attempts && rpc.target > 0 && (rpc.object.IsNone() || rpc.object.map == 0)) {
            if (runOut_ && rpc.target == runTarget_ && Extends(rpc.sequence, raw.length)) continue;
            EndRun();
            Remember(player, rpc.sequence, groupNow_);
            if (Started(rpc.target))
                StartRun(rpc.target, raw);
            else
                Fail(rpc, Flags::PlayerMissing);
            continue;
        }
        EndRun();
        if (rpc.id < Sim::RpcId::FirstUser)
            Internal(player, rpc);
        else
            Route(player, rpc, raw);
    }
    EndRun();
    inGroup_ = false;
    return !r.Failed();
}

void SimRpcRouter::StartRun(std::int32_t target, Sim::View record) {
    Outgoing& o = OutgoingOf(target);
    std::uint8_t* at = Place(o, record.length);
    // The run's bytes are copied when it ends: the lines they can go to (up to the end of the
    // group's last fragment, within the block) are fetched meanwhile, while its records are read,
    // so the copy does not wait for them all at once. Longer records are left to the copy itself.
    std::uint64_t reach = std::min<std::uint64_t>({record.length + o.tail, o.current.Length() - (o.group - record.length),
                                                   SpareGroupBytes});
    for (std::uint64_t i = 0; i < reach; i += 64) __builtin_prefetch(at + i, 1);
    runOut_ = &o;
    runTarget_ = target;
    runFrom_ = record.data;
    runBytes_ = record.length;
}

void SimRpcRouter::To(std::int32_t player, Rpc const& rpc, Sim::View raw) {
    Outgoing& o = OutgoingOf(player);
    if (raw.length) {
        Append(o, raw);
    } else {
        Writer w;
        Sim::WriteRpc(w, rpc);
        Append(o, w.View());
    }
}

void SimRpcRouter::Append(Outgoing& o, Sim::View record) {
    std::uint8_t* at = Place(o, record.length);
    if (record.length) std::memcpy(at, record.data, record.length);
}

std::uint8_t* SimRpcRouter::Place(Outgoing& o, std::uint64_t r) {
    std::uint64_t g = o.group;
    if (Sim::StartsRpcGroup(g, r, o.tail)) {
        o.current.Resize(static_cast<std::size_t>(g));
        o.groups.push_back(std::move(o.current));
        g = 0;
    }
    if (r > o.current.Length() - g) {
        // A group outgrowing its block moves to a larger one (records over a fragment).
        Sim::Bytes grown = g ? Sim::Bytes::Uninitialized(static_cast<std::size_t>(
                                               std::max(g + r, 2 * static_cast<std::uint64_t>(o.current.Length()))))
                                         : Block(static_cast<std::size_t>(std::max<std::uint64_t>(r, 1)));
        if (g) std::memcpy(grown.Data(), o.current.Data(), static_cast<std::size_t>(g));
        Recycle(std::move(o.current));
        o.current = std::move(grown);
    }
    o.group = g + r;
    return o.current.Data() + g;
}

void SimRpcRouter::Fail(Rpc rpc, std::uint32_t bit) {
    // Back to the caller, who reports it; it must never bounce again.
    rpc.flags = (rpc.flags & ~Flags::Bounced) | bit | Flags::NoBounce;
    if (Started(rpc.source))
        To(rpc.source, rpc);
    else
        ++dropped_;
}

std::int32_t SimRpcRouter::OwnerOf(ObjectId const& id, std::uint32_t& failure) const {
    SimState::Object const* o = state_.Find(id);
    if (o && !o->root) o = state_.Find(o->parent);
    if (!o || o->destroyed) {
        failure = Flags::ObjectMissing;
        return 0;
    }
    std::int32_t owner = o->mode >= 3 ? hooks_.master() : o->owner;
    if (owner <= 0) failure = Flags::PlayerMissing;
    return owner;
}

void SimRpcRouter::Route(std::int32_t sender, Rpc const& call, Sim::View raw) {
    Rpc rpc = call;
    if (rpc.flags & Flags::Bounced) {
        raw = {};
        // A receiver could not run it. Only calls this room routed come back, and never forever.
        if (!WasRouted(rpc.source, rpc.sequence)) {
            ++dropped_;
            return;
        }
        rpc.flags &= ~Flags::Bounced;
        if (++rpc.attempts >= MaxAttempts) return Fail(rpc, Flags::MaxAttempts);
        if (rpc.target == 0) {  // everyone else got it; the one that bounced it tries again
            To(sender, rpc);
            return;
        }
    } else {
        // The caller is who sent the group, whatever the record says; the room's own bits are the room's.
        if (rpc.source != sender || (rpc.flags & (Flags::NoBounce | Flags::Failures)) || rpc.attempts) raw = {};
        rpc.source = sender;
        rpc.flags &= ~(Flags::NoBounce | Flags::Failures);
        rpc.attempts = 0;
        Remember(sender, rpc.sequence, groupNow_);
    }
    if (!rpc.object.IsNone() && rpc.object.map != 0 && !maps_.count(rpc.object.map))
        return Fail(rpc, Flags::MapIncorrect);
    std::uint32_t failure = 0;
    std::int32_t to = 0;
    switch (rpc.target) {
        case 0:
            for (std::int32_t p : hooks_.players())
                if (p != rpc.source) To(p, rpc, raw);
            return;
        case Sim::Target::Plugin:
            if (consumed_.size() < MaxConsumed) {
                Consumed c{sender, rpc, std::vector<std::uint8_t>(rpc.payload.begin(), rpc.payload.end())};
                c.rpc.payload = {};
                consumed_.push_back(std::move(c));
            }
            return;
        case Sim::Target::MasterClient:
            to = hooks_.master();
            break;
        case Sim::Target::ObjectOwner:
            to = OwnerOf(rpc.object, failure);
            break;
        default:
            to = rpc.target;
            break;
    }
    if (failure) return Fail(rpc, failure);
    if (!Started(to)) return Fail(rpc, Flags::PlayerMissing);
    To(to, rpc, raw);
}

void SimRpcRouter::Internal(std::int32_t sender, Rpc rpc) {
    namespace Id = Sim::RpcId;
    std::uint64_t id = rpc.id;
    if (id == Id::MapChange || id == Id::MapAdd || id == Id::MapRemove) {
        // Maps are the master's alone.
        if (sender != hooks_.master() || rpc.payload.length < 2) {
            ++dropped_;
            return;
        }
        std::uint16_t seq = Sequence16(rpc.payload);
        std::vector<std::uint8_t> data(rpc.payload.begin() + 2, rpc.payload.end());
        if (id == Id::MapRemove) {
            maps_.erase(seq);
        } else {
            if (id == Id::MapChange) maps_.clear();
            maps_[seq] = std::move(data);
            mapSequence_ = std::max(mapSequence_, seq);
        }
        MapsChanged();
        return;
    }
    if (id == Id::InterestKeys) {
        std::int32_t player = 0;
        std::map<std::uint64_t, std::uint8_t> keys;
        // A player sets its own keys; the master may set anyone's.
        if (!Sim::ReadInterestKeys(rpc.payload, player, keys) ||
            (player != sender && sender != hooks_.master())) {
            ++dropped_;
            return;
        }
        state_.SetInterest(player, std::move(keys));
        return;
    }
    if (id == Id::OwnershipResponse) {
        Reader r(rpc.payload);
        ObjectId object = r.Id();
        if (r.Failed()) {
            ++dropped_;
            return;
        }
        bool granted = r.Byte() == 1;
        SimState::Object const* o = state_.Find(object);
        // Only the root's owner answers for it, and only to a player in the room.
        if (!o || !o->root || o->mode > 1 || o->owner != sender || !Started(rpc.target) || rpc.target == sender) {
            ++dropped_;
            return;
        }
        if (granted) state_.GrantOwnership(object, sender, rpc.target);
        rpc.source = sender;
        rpc.flags = 0;
        To(rpc.target, rpc);
        return;
    }
    ++dropped_;  // no other internal call comes from a client
}

void SimRpcRouter::SendOwnershipRequest(ObjectId const& id, std::int32_t owner, std::int32_t requester) {
    if (!Started(owner)) return;
    Writer w;
    w.Id(id);
    Rpc rpc;
    rpc.id = Sim::RpcId::OwnershipRequest;
    rpc.sequence = ++sequence_;
    rpc.source = requester;
    rpc.target = owner;
    rpc.payload = w.View();
    To(owner, rpc);
}

std::vector<std::uint8_t> SimRpcRouter::MapTableBytes() const {
    Writer w;
    w.ULongVar(mapSequence_);
    w.ULongVar(maps_.size());
    for (auto const& [seq, data] : maps_) {
        w.ULongVar(seq);
        w.WriteDataAll({data.data(), data.size()});
    }
    return {w.Data(), w.Data() + w.Length()};
}

void SimRpcRouter::MapsChanged() {
    // The room's objects of maps that left the table go with them (map 0 always stays).
    std::vector<std::uint16_t> gone;
    for (std::uint16_t m : state_.Maps())
        if (m != 0 && !maps_.count(m)) gone.push_back(m);
    for (std::uint16_t m : gone) state_.ForgetMap(m);
    std::vector<std::uint8_t> table = MapTableBytes();
    if (hooks_.mapData) hooks_.mapData(Sim::Base64(table));
    Rpc rpc;
    rpc.id = Sim::RpcId::MapChange;
    rpc.payload = {table.data(), table.size()};
    for (std::int32_t p : hooks_.players()) {
        rpc.sequence = ++sequence_;
        rpc.target = p;
        To(p, rpc);
    }
}

void SimRpcRouter::SceneObjectDestroyed(ObjectId const& id) {
    if (std::find(destroyedScene_.begin(), destroyedScene_.end(), id) == destroyedScene_.end())
        destroyedScene_.push_back(id);
}

void SimRpcRouter::PlayerStarted(std::int32_t player) {
    outgoing_.erase(player);
    lastOutgoing_ = nullptr;  // a fresh connection: what was owed to the old one is gone with it
    if (destroyedScene_.empty()) return;
    Writer w;
    for (ObjectId const& id : destroyedScene_) w.Id(id);
    w.Id({});
    Rpc rpc;
    rpc.id = Sim::RpcId::DestroyedMapObjects;
    rpc.sequence = ++sequence_;
    rpc.target = player;
    rpc.payload = w.View();
    To(player, rpc);
}

void SimRpcRouter::PlayerLeft(std::int32_t player) {
    outgoing_.erase(player);
    routed_.erase(player);
    lastOutgoing_ = nullptr;
    rememberQueue_ = nullptr;
    rememberBack_ = nullptr;
}

// A block for a new group, all of it usable: one the transport gave back when it holds n bytes, a
// fresh one of one or two fragments (or n bytes) otherwise.
Sim::Bytes SimRpcRouter::Block(std::size_t n) {
    if (!spareGroups_.empty() && spareGroups_.back().Capacity() >= n) {
        Sim::Bytes b = std::move(spareGroups_.back());
        spareGroups_.pop_back();
        spareGroupBytes_ -= b.Capacity();
        b.Resize(b.Capacity());
        return b;
    }
    constexpr std::size_t F = Sim::Wire::FragmentSize;
    return Sim::Bytes::Uninitialized(n <= F ? F : n <= SpareGroupBytes ? SpareGroupBytes : n);
}

void SimRpcRouter::Recycle(Sim::Bytes storage) {
    std::size_t capacity = storage.Capacity();
    if (capacity == 0 || capacity > SpareGroupBytes || spareGroupBytes_ + capacity > MaxSpareGroupBytes) return;
    spareGroupBytes_ += capacity;
    spareGroups_.push_back(std::move(storage));
}

void SimRpcRouter::Flush() {
    for (auto& [player, o] : outgoing_) {
        if (!o.group) continue;  // every record is at least one byte
        o.current.Resize(static_cast<std::size_t>(o.group));
        o.groups.push_back(std::move(o.current));
        for (Sim::Bytes& b : o.groups)
            if (!hooks_.queue(player, std::move(b))) ++dropped_;
        o.groups.clear();
        o.group = 0;
        o.tail = 0;
    }
}

}  // namespace Kestro::RoomService
