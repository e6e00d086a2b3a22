// Maps: sequences assigned by the master, the plug-in's table applied by every client.
#include <algorithm>
#include <vector>

#include "simulation/Client.h"
#include "simulation/Log.h"

namespace KestroCore {

// Returns 0 when nothing was assigned, either because this client is not the master or because the
// data is too long.
std::uint16_t Client::AssignMapSequence(bool change, std::uint8_t const* data, std::uint64_t length) {
    if (!IsMasterClient()) return 0;
    // A null pointer counts as empty data, so the insert below cannot read from it.
    if (!data) length = 0;
    if (length > MaxMapDataBytes) {
        GlobalLogger().Log(LogLevel::Error, change ? "MapChange" : "MapAdd", " rejected: map data of ", length,
                           " bytes exceeds the RPC payload limit of ", MaxMapDataBytes, " bytes");
        return 0;
    }
    // The first assignment skips ahead by 5 and later ones by 1: from 10 it gives 15, then 16.
    std::uint32_t step = mapSequenceStarted_ ? 1 : 5;
    mapSequenceStarted_ = true;
    auto sequence = static_cast<std::uint16_t>(mapSequence_ + step);
    mapSequence_ = sequence;
    std::vector<std::uint8_t> payload;
    payload.reserve(static_cast<std::size_t>(length) + 2);
    // The sequence leads the payload, low byte first: 0x0102 is sent as 02 01.
    payload.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(sequence >> 8));
    if (length) payload.insert(payload.end(), data, data + length);
    QueueMapRpc(change ? 1 : 3, ByteBuffer::Copy({payload.data(), payload.size()}));
    // A change supersedes the maps still pending, while an add joins them. Until a table lists the
    // new sequence, the pending entry makes IsMapKnown accept it, so MapChange does not destroy
    // roots already created on that map.
    if (change) pendingMapSequences_.clear();
    pendingMapSequences_.insert(sequence);
    return sequence;
}

std::uint16_t Client::MapChange(std::uint8_t const* data, std::uint64_t length) {
    return AssignMapSequence(true, data, length);
}

std::uint16_t Client::MapAdd(std::uint8_t const* data, std::uint64_t length) {
    return AssignMapSequence(false, data, length);
}

// Forgets the pending entry only; a map already in the table stays known until a table without it
// arrives.
void Client::MapRemove(std::uint16_t sequence) {
    if (!IsMasterClient()) return;
    pendingMapSequences_.erase(sequence);
    std::uint8_t payload[2] = {static_cast<std::uint8_t>(sequence & 0xFF), static_cast<std::uint8_t>(sequence >> 8)};
    QueueMapRpc(4, ByteBuffer::Copy({payload, 2}));
}

bool Client::IsMapKnown(std::uint16_t sequence) const {
    // Map 0 holds the global objects; tables never list it, so it is always known.
    return sequence == 0 || mapTable_.count(sequence) != 0 || pendingMapSequences_.count(sequence) != 0;
}

void Client::MapChangeDeserialize(ByteView bytes) {
    // Sequence, count, then per entry its sequence and count-prefixed data. A table cut short keeps the
    // entries read before the cut; nothing is made up for the rest.
    mapTable_.clear();
    ReadBuffer r(bytes);
    auto sequence = static_cast<std::uint16_t>(r.ULongVar());
    auto count = static_cast<std::uint16_t>(r.ULongVar());
    if (r.Failed()) {
        GlobalLogger().Log(LogLevel::Error, "Map table of ", bytes.length, " bytes is truncated before its entries");
        return;
    }
    // The master keeps its own counter when it is ahead: at 16, a table carrying 15 must not pull
    // it back, or the next assignment would hand out 16 again. Other clients take over the table's
    // value.
    if (!IsMasterClient() || mapSequence_ < sequence) mapSequence_ = sequence;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto seq = static_cast<std::uint16_t>(r.ULongVar());
        ByteBuffer data = r.ReadDataAll();
        if (r.Failed()) {
            GlobalLogger().Log(LogLevel::Error, "Map table is truncated after ", i, " of ", count, " entries");
            return;
        }
        // From here the table itself makes the map known.
        pendingMapSequences_.erase(seq);
        mapTable_[seq] = std::move(data);
    }
}

// Applies a table in a fixed order: roots of vanished maps go first, then the records and parked
// RPCs of those maps, then subscribers are told, and last the pending destructions run. Handlers
// of OnMapsChanged therefore no longer find objects of unloaded maps that were there when the
// table came.
void Client::MapChange(ByteView table, bool initial) {
    std::map<std::uint16_t, ByteBuffer> old = std::move(mapTable_);
    MapChangeDeserialize(table);

    // Collected first, because DestroyObjectFromRemote erases from Roots, which would break a loop
    // over it.
    std::vector<ObjectId> gone;
    for (auto const& [id, root] : Roots)
        if (root && !IsMapKnown(id.map)) gone.push_back(id);
    LiveScope live(*life_);
    for (ObjectId const& id : gone) {
        auto it = Roots.find(id);  // an earlier handler may have destroyed it
        if (it != Roots.end() && it->second) DestroyObjectFromRemote(it->second, DestroyModes::MapUnloaded);
        if (live.Ended()) return;
    }
    for (auto it = RecentlyDestroyed.begin(); it != RecentlyDestroyed.end();)
        it = IsMapKnown(it->first.map) ? std::next(it) : RecentlyDestroyed.erase(it);
    DropParkedRpcsOfUnknownMaps();

    // Equal sizes plus every new key found in the old table mean equal key sets, so a removed map
    // cannot go unnoticed.
    bool same = old.size() == mapTable_.size() &&
                std::all_of(mapTable_.begin(), mapTable_.end(), [&](auto const& entry) {
                    auto o = old.find(entry.first);
                    if (o == old.end() || o->second.Length() != entry.second.Length()) return false;
                    // Two empty entries match without touching their data pointers.
                    return entry.second.Length() == 0 ||
                           std::equal(entry.second.Data(), entry.second.Data() + entry.second.Length(), o->second.Data());
                });
    if (!same) {
        OnMapsChanged.Dispatch(mapTable_, initial);
        if (live.Ended()) return;
    }
    ApplyPendingDestroyedMapActors();
}

void Client::ApplyPendingDestroyedMapActors() {
    // The list is taken out first, so ids that a handler adds wait for the next call instead of
    // changing the loop.
    auto ids = std::move(pendingDestroyedMapObjects_);
    pendingDestroyedMapObjects_.clear();
    LiveScope live(*life_);
    for (ObjectId id : ids) {
        auto it = Objects.find(id);
        if (it != Objects.end() && it->second && it->second->kind == ObjectKind::Root &&
            it->second->TailWord(Tail::Destroyed) == 0) {
            DestroyObjectFromRemote(static_cast<ObjectRoot*>(it->second.get()), DestroyModes::Remote);
            if (live.Ended()) return;
        }
        // Reported even when no object exists under the id or its root is already marked
        // destroyed.
        OnObjectIdDestroyed.Dispatch(id);
        if (live.Ended()) return;
    }
}

}  // namespace KestroCore
