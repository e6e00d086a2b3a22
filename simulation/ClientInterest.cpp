// Interest keys of objects and the master's announcement of the objects it owns.
#include "simulation/Client.h"
#include "simulation/Log.h"

namespace KestroCore {

namespace {
// A null object is refused with the same warning as a sub-object.
bool RequireRoot(Object const* o, char const* operation) {
    if (o && o->kind == ObjectKind::Root) return true;
    GlobalLogger().Log(LogLevel::Warning, "Object is not a root, ignoring ", operation);
    return false;
}

// Splits the key over two signed words: 0x100000002 becomes low 2 and high 1. The flag is kept
// apart because a global key and a cleared key both store 0 and differ only in has.
void StoreKey(Object* o, std::uint64_t stored, bool has) {
    std::int32_t* tail = o->GetTail();
    tail[Tail::InterestKeyLow] = static_cast<std::int32_t>(static_cast<std::uint32_t>(stored));
    tail[Tail::InterestKeyHigh] = static_cast<std::int32_t>(static_cast<std::uint32_t>(stored >> 32));
    o->hasInterestKey = has;
}
}  // namespace

void Client::SetInterestKey(Object* o, std::uint64_t stored) {
    if (RequireRoot(o, "SetInterestKey")) StoreKey(o, stored, true);
}

// The lowest bit separates the kinds: user key 5 is stored as 10, area cell 5 as 11. The shift
// leaves 63 bits for the key.
void Client::SetUserInterestKey(Object* o, std::uint64_t key) {
    if (RequireRoot(o, "SetUserInterestKey")) StoreKey(o, key << 1, true);
}

void Client::SetAreaInterestKey(Object* o, std::uint64_t cell) {
    if (RequireRoot(o, "SetAreaInterestKey")) StoreKey(o, (cell << 1) | 1, true);
}

void Client::SetGlobalInterestKey(Object* o) {
    if (RequireRoot(o, "SetGlobalInterestKey")) StoreKey(o, 0, true);
}

void Client::ClearInterestKey(Object* o) {
    if (RequireRoot(o, "ClearInterestKey")) StoreKey(o, 0, false);
}

bool Client::HasSetInterestKey(Object const* o) const {
    if (!RequireRoot(o, "HasSetInterestKey")) return false;
    return o->hasInterestKey;
}

std::uint8_t Client::GetInterestKeyType(Object const* o) {
    if (!o) return 0;
    std::int32_t const* tail = o->GetTail();
    // Each word passes through uint32 first; a negative low word would otherwise sign-extend and
    // overwrite the high half with ones.
    std::uint64_t stored = static_cast<std::uint32_t>(tail[Tail::InterestKeyLow]) |
                           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(tail[Tail::InterestKeyHigh])) << 32);
    return InterestKeyKind(stored);
}

void Client::FireMasterClientInterestEnter() {
    // Collected first: handlers may create or destroy roots.
    std::vector<ObjectId> ids;
    for (auto const& [id, root] : Roots)
        if (root && static_cast<std::uint8_t>(root->ownerMode) > static_cast<std::uint8_t>(ObjectOwnerModes::Dynamic))
            ids.push_back(id);
    LiveScope live(*life_);
    for (ObjectId const& id : ids) {
        auto it = Roots.find(id);
        if (it == Roots.end() || !it->second) continue;
        // The flag is set before the dispatch, as the handler may destroy the root.
        it->second->lastRecvFlags |= 0x08;
        OnInterestEnter.Dispatch(it->second);
        if (live.Ended()) return;
    }
}

}  // namespace KestroCore
