#pragma once
// Remote procedure call records: their wire form, flag bits, internal identifiers and the rule that
// packs records into groups of the reliable stream.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulation/Buffer.h"
#include "simulation/Ids.h"

namespace KestroCore {

namespace RpcFlags {
constexpr std::uint32_t Bounced = 0x2, NoBounce = 0x4, PlayerMissing = 0x20, ObjectMissing = 0x40,
                        MapIncorrect = 0x80, MaxAttempts = 0x100;
constexpr std::uint32_t FailureMask = PlayerMissing | ObjectMissing | MapIncorrect | MaxAttempts;  // 0x1E0
}  // namespace RpcFlags

enum class InternalRpc : std::uint64_t {
    MapChange = 1,
    MapAdd = 3,
    MapRemove = 4,
    OwnershipRequest = 5,
    DestroySubObjects = 6,
    DestroyedMapObjects = 7,
    DestroyObject = 8,
    RestoreObject = 9,
    InterestKeys = 11,
    OwnershipResponse = 12,
};

enum class RpcTargetState : std::uint8_t { Deliver = 0, Park = 1, Bounce = 2 };

// One call. The payload is a view: the record never owns its argument bytes. A received call's
// payload lies in the transport's message and is valid for the OnRpc or OnRpcFailed handler's call
// only; copy what must outlive it.
struct Rpc {
    std::uint64_t id = 0;
    std::uint64_t sequence = 0;
    std::uint32_t flags = 0;
    std::uint32_t attempts = 0;
    PlayerId source = 0;
    PlayerId target = 0;
    ObjectId object;
    std::uint64_t value = 0;
    ByteView payload;
};

namespace RpcLimits {
constexpr std::uint64_t FirstUserId = 1024;
constexpr std::uint64_t MaxHeaderBytes = 73;
constexpr std::uint64_t GroupBytes = 1024ull * 1112;  // 1,138,688
constexpr std::uint64_t MaxPayloadBytes = GroupBytes - MaxHeaderBytes;  // 1,138,615
constexpr double ParkSeconds = 2.0;
constexpr double BacklogWarningSpacing = 5.0;
// What either outgoing buffer may hold while it is not drained (passive, no connection): as much as
// the transport's reliable backlog takes, 65536 fragments.
constexpr std::uint64_t MaxBufferedBytes = 64 * GroupBytes;
// What other players can make a client hold in calls parked for objects it does not have yet: at
// the limits the oldest parked calls are dropped. Room for eight calls of the largest payload, and
// for two seconds of a busy room's calls.
constexpr std::size_t MaxParkedCalls = 4096;
constexpr std::uint64_t MaxParkedBytes = 8 * GroupBytes;
}  // namespace RpcLimits

// Appends one record (header fields, then the payload bytes).
void WriteRpc(WriteBuffer& w, Rpc const& rpc);
// Reads one record. False at the end marker (id 0), at the end of the data, on a cut header or on a
// payload longer than the bytes left; the record is then all zero and the packet is finished.
bool ReadRpc(ReadBuffer& r, Rpc& rpc);

// Splits records (given by their end offsets, ascending, the last equal to the total) into groups:
// a record joins the current group only when the group stays within one transport message and the
// record fills the group's unused tail, or the last fragment is under half full, or joining saves a
// fragment. Returns the index one past the last record of each group.
std::vector<std::size_t> GroupRpcRecords(std::vector<std::uint64_t> const& ends, std::uint64_t fragment = 1112,
                                         std::uint64_t maxGroup = RpcLimits::GroupBytes);
// The same into a caller's vector, so a sender that groups every tick keeps its storage.
void GroupRpcRecords(std::vector<std::uint64_t> const& ends, std::uint64_t fragment, std::uint64_t maxGroup,
                     std::vector<std::size_t>& groups);

// The same rule for one more record, for senders that group as they write: a record of r bytes
// after a group of g bytes (0 for none yet). `tail`, the unused bytes of the group's last fragment,
// is the caller's to keep (0 with a new group). True when the record starts a new group; a record
// that fits the tail joins without any division.
inline bool RpcRecordStartsGroup(std::uint64_t g, std::uint64_t r, std::uint64_t& tail, std::uint64_t F = 1112,
                                 std::uint64_t maxGroup = RpcLimits::GroupBytes) {
    if (g != 0 && g + r <= maxGroup && r <= tail) {
        tail -= r;
        return false;
    }
    bool starts = false;
    if (g != 0) {
        std::uint64_t frags = (g + F - 1) / F;
        bool lastUnderHalf = F > 2 * (g - (frags - 1) * F);
        bool saves = (g + r + F - 1) / F < frags + (r + F - 1) / F;
        starts = !(g + r <= maxGroup && (lastUnderHalf || saves));
        if (starts) g = 0;
    }
    tail = (F - (g + r) % F) % F;
    return starts;
}

// Object identifiers of an internal payload, until 0, 0, 0 or a cut identifier.
std::vector<ObjectId> ReadRpcObjectIds(ReadBuffer& r);
void WriteRpcObjectId(WriteBuffer& w, ObjectId const& id);
bool ReadRpcObjectId(ReadBuffer& r, ObjectId& id);

}  // namespace KestroCore
