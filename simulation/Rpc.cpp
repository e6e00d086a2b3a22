#include "simulation/Rpc.h"

#include <cstring>

namespace KestroCore {

namespace {
std::uint64_t Zz32(std::int32_t v) { return ZigZagEncode(v); }
std::int32_t UnZz32(std::uint64_t u) { return static_cast<std::int32_t>(ZigZagDecode(u)); }
std::uint64_t Ceil(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
}  // namespace

void WriteRpcObjectId(WriteBuffer& w, ObjectId const& id) {
    w.ULongVar(Zz32(id.origin));
    w.ULongVar(id.map);
    w.ULongVar(id.counter);
}

bool ReadRpcObjectId(ReadBuffer& r, ObjectId& id) {
    id.origin = UnZz32(r.ULongVar());
    id.map = static_cast<std::uint16_t>(r.ULongVar());
    id.counter = r.ULongVar();
    if (r.Failed()) id = {};
    return !r.Failed();
}

std::vector<ObjectId> ReadRpcObjectIds(ReadBuffer& r) {
    std::vector<ObjectId> ids;
    ObjectId id;
    while (ReadRpcObjectId(r, id) && !id.IsNone()) ids.push_back(id);
    return ids;
}

void WriteRpc(WriteBuffer& w, Rpc const& rpc) {
    w.ULongVar(rpc.id);
    w.ULongVar(rpc.sequence);
    w.ULongVar(rpc.flags);
    w.ULongVar(rpc.attempts);
    w.ULongVar(Zz32(rpc.source));
    w.ULongVar(Zz32(rpc.target));
    WriteRpcObjectId(w, rpc.object);
    w.ULongVar(rpc.value);
    auto length = static_cast<std::uint32_t>(rpc.payload.length);
    w.ULongVar(length);
    if (length) {
        std::uint64_t at = w.Use(length);
        std::memcpy(w.Data() + at, rpc.payload.data, length);
    }
}

bool ReadRpc(ReadBuffer& r, Rpc& rpc) {
    rpc = {};
    std::uint64_t id = r.ULongVar();
    if (r.Failed() || id == 0) return false;
    Rpc out;
    out.id = id;
    out.sequence = r.ULongVar();
    out.flags = static_cast<std::uint32_t>(r.ULongVar());
    out.attempts = static_cast<std::uint32_t>(r.ULongVar());
    out.source = UnZz32(r.ULongVar());
    out.target = UnZz32(r.ULongVar());
    ReadRpcObjectId(r, out.object);
    out.value = r.ULongVar();
    auto length = static_cast<std::uint32_t>(r.ULongVar());
    if (r.Failed() || length > r.Remaining()) return false;
    out.payload = r.ReadView(length);
    rpc = out;
    return true;
}

std::vector<std::size_t> GroupRpcRecords(std::vector<std::uint64_t> const& ends, std::uint64_t F,
                                         std::uint64_t maxGroup) {
    std::vector<std::size_t> groups;
    GroupRpcRecords(ends, F, maxGroup, groups);
    return groups;
}

void GroupRpcRecords(std::vector<std::uint64_t> const& ends, std::uint64_t F, std::uint64_t maxGroup,
                     std::vector<std::size_t>& groups) {
    groups.clear();
    if (ends.empty()) return;
    // The rule, as the grouping is specified: a record of r bytes joins a group of g bytes when
    // the group stays within maxGroup and the record fits the last fragment's tail, or that
    // fragment is under half full, or joining saves a fragment.
    auto joins = [F, maxGroup](std::uint64_t g, std::uint64_t r) {
        std::uint64_t frags = Ceil(g, F);
        bool fitsTail = r <= frags * F - g;
        bool lastUnderHalf = F > 2 * (g - (frags - 1) * F);
        bool saves = Ceil(g + r, F) < frags + Ceil(r, F);
        return g + r <= maxGroup && (fitsTail || lastUnderHalf || saves);
    };
    // The same rule without divisions for the common case (a group of at least one byte, a record
    // of at most one fragment): with `fill` the bytes in the group's last fragment (1 to F), the
    // tail holds F - fill bytes, and joining saves a fragment only when the record fits the tail.
    std::uint64_t groupStart = 0, previous = 0, fill = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        std::uint64_t r = ends[i] - previous;
        std::uint64_t g = previous - groupStart;
        bool join = false;
        if (i > 0) {
            if (g != 0 && F != 0 && r <= F)
                join = g + r <= maxGroup && (r <= F - fill || F > 2 * fill);
            else
                join = joins(g, r);
            if (!join) {
                groups.push_back(i);
                groupStart = previous;
            }
        }
        previous = ends[i];
        // The last fragment's fill of the group as it now stands.
        std::uint64_t now = previous - groupStart;
        if (join && r <= F - fill)
            fill += r;
        else if (now != 0 && F != 0)
            fill = now <= F ? now : now - (Ceil(now, F) - 1) * F;
        else
            fill = 0;
    }
    groups.push_back(ends.size());
}

}  // namespace KestroCore
