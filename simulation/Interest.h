#pragma once
// Interest keys: one 64-bit space shared by area keys (stored odd, 2k + 1), user keys (stored even, 2k)
// and the global key 0. A player's set maps stored keys to a send rate the plug-in interprets.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "simulation/Buffer.h"

namespace KestroCore {

// 0 global, 1 area, 2 user: the engine bridge's interest modes use the same numbers.
constexpr std::uint8_t InterestKeyKind(std::uint64_t stored) { return stored == 0 ? 0 : (stored & 1) ? 1 : 2; }

class InterestKeySet {
public:
    std::map<std::uint64_t, std::uint8_t> keys;
    bool dirty = false;

    void SetKey(std::uint64_t key, std::uint8_t rate);
    void ClearKeys(std::function<bool(std::uint64_t)> const& predicate);
    void ClearAreaKeys() { ClearKeys([](std::uint64_t k) { return (k & 1) != 0; }); }
    void ClearUserKeys() { ClearKeys([](std::uint64_t k) { return (k & 1) == 0; }); }
    // Entries of one kind in ascending order, the kind bit shifted out.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> GetAreaKeys() const;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> GetUserKeys() const;
};

// The payload of the interest-key call: zz player, zz count, then per key its delta to the previous
// stored key and the rate byte.
void WriteInterestKeyPayload(WriteBuffer& w, std::int32_t player, InterestKeySet const& set);
// Reads that payload; false (and nothing stored) on a truncated or inconsistent one.
bool ReadInterestKeyPayload(ByteView payload, std::int32_t& player, std::map<std::uint64_t, std::uint8_t>& keys);

}  // namespace KestroCore
