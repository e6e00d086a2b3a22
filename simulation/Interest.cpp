/*
 * Keeps interest keys with a send rate each, and turns such a set into a compact payload and back.
 * SetKey and ClearKeys raise the dirty flag only when the map really changed; nothing here lowers
 * it. The map's ascending order lets the writer send differences between keys, which the reader
 * adds up again.
 */
#include "simulation/Interest.h"

namespace KestroCore {

void InterestKeySet::SetKey(std::uint64_t key, std::uint8_t rate) {
    auto [it, inserted] = keys.try_emplace(key, rate);
    if (!inserted) {
        // An unchanged rate returns early, so setting the same key repeatedly does not mark the
        // set dirty.
        if (it->second == rate) return;
        it->second = rate;
    }
    dirty = true;
}

void InterestKeySet::ClearKeys(std::function<bool(std::uint64_t)> const& predicate) {
    bool erased = false;
    for (auto it = keys.begin(); it != keys.end();) {
        if (predicate(it->first)) {
            it = keys.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    if (erased) dirty = true;
}

namespace {
std::vector<std::pair<std::uint64_t, std::uint8_t>> KeysOfParity(std::map<std::uint64_t, std::uint8_t> const& keys,
                                                                 std::uint64_t parity) {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
    // The low bit tells the kinds apart and is shifted out: stored 7 has parity 1 and comes out as
    // area key 3.
    for (auto const& [k, rate] : keys)
        if ((k & 1) == parity) out.emplace_back(k >> 1, rate);
    return out;
}
}  // namespace

std::vector<std::pair<std::uint64_t, std::uint8_t>> InterestKeySet::GetAreaKeys() const { return KeysOfParity(keys, 1); }
std::vector<std::pair<std::uint64_t, std::uint8_t>> InterestKeySet::GetUserKeys() const { return KeysOfParity(keys, 0); }

void WriteInterestKeyPayload(WriteBuffer& w, std::int32_t player, InterestKeySet const& set) {
    w.ULongVar(ZigZagEncode(player));
    w.ULongVar(ZigZagEncode(static_cast<std::int64_t>(set.keys.size())));
    std::uint64_t prev = 0;
    for (auto const& [key, rate] : set.keys) {
        // Stored keys 4, 7 and 12 go out as 4, 3 and 5.
        w.ULongVar(key - prev);
        w.Byte(rate);
        prev = key;
    }
}

bool ReadInterestKeyPayload(ByteView payload, std::int32_t& player, std::map<std::uint64_t, std::uint8_t>& keys) {
    ReadBuffer r(payload);
    std::int64_t p = ZigZagDecode(r.ULongVar());
    std::int64_t count = ZigZagDecode(r.ULongVar());
    // Every key takes at least two bytes, so a count beyond that is refused before anything is stored.
    if (r.Failed() || p < INT32_MIN || p > INT32_MAX || count < 0 ||
        static_cast<std::uint64_t>(count) > r.Remaining() / 2)
        return false;
    std::map<std::uint64_t, std::uint8_t> read;
    std::uint64_t key = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        std::uint64_t delta = r.ULongVar();
        std::uint8_t rate = r.Byte();
        // Only the first delta may be zero, giving stored key 0; the unsigned sum is smaller than
        // key exactly when it wraps.
        if (r.Failed() || (i > 0 && delta == 0) || key + delta < key) return false;  // repeated or wrapping keys
        key += delta;
        read[key] = rate;
    }
    if (r.Failed()) return false;
    player = static_cast<std::int32_t>(p);
    keys = std::move(read);
    return true;
}

}  // namespace KestroCore
