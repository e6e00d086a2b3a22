#include "roomservice/Simulation/SimRecords.h"

namespace Kestro::RoomService::Sim {

namespace {
std::uint64_t Fragments(std::uint64_t bytes) { return (bytes + Wire::FragmentSize - 1) / Wire::FragmentSize; }
}  // namespace

void WriteRpc(Writer& w, Rpc const& rpc) {
    w.ULongVar(rpc.id);
    w.ULongVar(rpc.sequence);
    w.ULongVar(rpc.flags);
    w.ULongVar(rpc.attempts);
    w.ZigZagVar(rpc.source);
    w.ZigZagVar(rpc.target);
    w.Id(rpc.object);
    w.ULongVar(rpc.value);
    w.ULongVar(static_cast<std::uint32_t>(rpc.payload.length));
    w.WriteData(rpc.payload);
}

bool ReadRpc(Reader& r, Rpc& rpc) {
    rpc = Rpc{};
    Rpc in;
    in.id = r.ULongVar();
    if (in.id == 0 || r.Failed()) return false;
    in.sequence = r.ULongVar();
    in.flags = static_cast<std::uint32_t>(r.ULongVar());
    in.attempts = static_cast<std::uint32_t>(r.ULongVar());
    in.source = static_cast<std::int32_t>(r.ZigZagVar());
    in.target = static_cast<std::int32_t>(r.ZigZagVar());
    in.object = r.Id();
    in.value = r.ULongVar();
    std::uint32_t n = static_cast<std::uint32_t>(r.ULongVar());
    if (r.Failed() || n > r.Remaining()) return false;
    in.payload = r.ReadView(n);
    rpc = in;
    return true;
}

bool StartsRpcGroup(std::uint64_t g, std::uint64_t r, std::uint64_t& tail) {
    constexpr std::uint64_t F = Wire::FragmentSize;
    if (g == 0) {  // nothing to close: the record opens the first group
        tail = (F - r % F) % F;
        return false;
    }
    bool starts = true;
    if (g + r <= RpcGroupBytes) {
        std::uint64_t frags = Fragments(g);
        std::uint64_t lastFill = g - (frags - 1) * F;
        bool fitsTail = r <= frags * F - g;
        bool lastUnderHalf = F > 2 * lastFill;
        bool savesOne = Fragments(g + r) < frags + Fragments(r);
        starts = !(fitsTail || lastUnderHalf || savesOne);
    }
    std::uint64_t total = starts ? r : g + r;
    tail = (F - total % F) % F;
    return starts;
}

bool ReadInterestKeys(View payload, std::int32_t& player, std::map<std::uint64_t, std::uint8_t>& keys) {
    Reader r(payload);
    std::int64_t who = r.ZigZagVar();
    std::int64_t count = r.ZigZagVar();
    // Each key takes two bytes at least: a count beyond that is refused before anything is kept.
    if (r.Failed() || who < INT32_MIN || who > INT32_MAX || count < 0 ||
        static_cast<std::uint64_t>(count) > r.Remaining() / 2)
        return false;
    std::map<std::uint64_t, std::uint8_t> read;
    std::uint64_t key = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        std::uint64_t delta = r.ULongVar();
        std::uint8_t rate = r.Byte();
        if (r.Failed() || (i > 0 && delta == 0) || key + delta < key) return false;
        key += delta;
        read[key] = rate;
    }
    player = static_cast<std::int32_t>(who);
    keys = std::move(read);
    return true;
}

bool SkipInputRecord(Reader& r, ObjectId& root) {
    root = r.Id();
    r.ULongVar();  // epoch
    std::uint64_t entries = r.ULongVar();
    r.ULongVar();  // first id
    r.ULongVar();  // first start
    // Every entry is a byte at least, so a cut record ends the loop with the bytes.
    for (std::uint64_t k = 0; k < entries && !r.Failed(); ++k) {
        std::uint64_t header = r.ULongVar();
        if (!(header & 2)) r.ReadView(r.ULongVar());  // actions unless equal to the previous
        if (!(header & 1)) r.ReadView(r.ULongVar());  // state unless equal to the previous
    }
    return !r.Failed();
}

}  // namespace Kestro::RoomService::Sim
