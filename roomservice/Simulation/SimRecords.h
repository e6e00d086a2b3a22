#pragma once
// The plug-in's reader and writer of the records players send it: RPC records and the rule that
// packs them into groups, the interest-key call's payload, and input records.

#include <cstdint>
#include <map>

#include "roomservice/Simulation/SimBytes.h"
#include "roomservice/Simulation/SimConstants.h"

namespace Kestro::RoomService::Sim {

// One call; the payload is a view into the group it was read from.
struct Rpc {
    std::uint64_t id = 0;
    std::uint64_t sequence = 0;
    std::uint32_t flags = 0;
    std::uint32_t attempts = 0;
    std::int32_t source = 0;
    std::int32_t target = 0;
    ObjectId object;
    std::uint64_t value = 0;
    View payload;
};

void WriteRpc(Writer& w, Rpc const& rpc);
// False at the end of the group: an id of 0, no bytes left, a cut header or a payload longer than
// what is left (the record then reads as all zero).
bool ReadRpc(Reader& r, Rpc& rpc);

// Whether a record of r bytes closes a group of g bytes and starts the next (never for g 0, no group yet). It joins
// only within one transport message and when it fits the unused tail of the group's last fragment,
// or that fragment is under half full, or joining saves a fragment. `tail` (the unused bytes of
// the group's last fragment) is the caller's to keep between calls.
bool StartsRpcGroup(std::uint64_t g, std::uint64_t r, std::uint64_t& tail);

// The interest-key call: the player whose keys they are and the keys with their rate bytes. False
// for a cut payload, a count beyond the bytes, or keys that repeat or wrap.
bool ReadInterestKeys(View payload, std::int32_t& player, std::map<std::uint64_t, std::uint8_t>& keys);

// One input record of event 112 passed over; its root. False when it is cut short.
bool SkipInputRecord(Reader& r, ObjectId& root);

}  // namespace Kestro::RoomService::Sim
