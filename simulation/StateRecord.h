#pragma once
// The records of state packets: identifiers, flags and headers as both directions write them, and
// the reading of one downstream record up to its string heap (which the object's own heap reads,
// since what it accepts depends on what it holds).

#include <cstdint>
#include <vector>

#include "simulation/Buffer.h"
#include "simulation/Ids.h"
#include "simulation/Objects.h"

namespace KestroCore::StateRecords {

constexpr std::uint8_t FlagFull = 0x01, FlagHandles = 0x02, FlagBytes = 0x04, FlagInterest = 0x08,
                       FlagSubObject = 0x10, FlagTimeOnly = 0x20;

inline void PutZz(WriteBuffer& w, std::int64_t v) { w.ULongVar(ZigZagEncode(v)); }
inline std::int64_t GetZz(ReadBuffer& r) { return ZigZagDecode(r.ULongVar()); }

inline void PutId(WriteBuffer& w, ObjectId const& id) {
    PutZz(w, id.origin);
    w.ULongVar(id.map);
    w.ULongVar(id.counter);
}

inline ObjectId GetId(ReadBuffer& r) {
    ObjectId id;
    id.origin = static_cast<PlayerId>(GetZz(r));
    id.map = static_cast<std::uint16_t>(r.ULongVar() & 0xFFFF);
    id.counter = r.ULongVar();
    return id;
}

// What a full record says about the object it creates.
struct ObjectHeader {
    std::uint8_t ownerMode = 0;
    std::uint64_t subObjectHash = 0;
    std::uint64_t words = 0;
    ByteBuffer data;
    std::uint32_t userFlags = 0;
    TypeRef type;
    std::vector<ObjectId> subObjects;
    ObjectId parent;
};

ObjectHeader ReadObjectHeader(ReadBuffer& r, bool root);

struct WordUpdate {
    std::int32_t index;  // may lie outside the object: the applier refuses it
    std::int32_t value;
};

enum class RecordKind : std::uint8_t { TimeOnly, SubObject, Root };

// One downstream record, read up to its string heap. Kept by the reader from record to record, so
// its vectors keep their storage.
struct StateRecord {
    RecordKind kind = RecordKind::Root;
    ObjectId id;
    std::uint8_t flags = 0;
    std::uint64_t start = 0;  // position of the record in the packet
    double time = 0;          // roots and time-only records
    PlayerId owner = 0;       // roots: the owner value
    std::int32_t serverVersion = 0, ackedSendVersion = 0;
    ObjectHeader header;        // full records only
    bool headerFailed = false;  // the packet ended or broke before the header was whole
    std::vector<WordUpdate> words;

    bool Full() const { return flags & FlagFull; }
    bool Handles() const { return flags & FlagHandles; }
    bool Bytes() const { return flags & FlagBytes; }
    bool Inside() const { return flags & FlagInterest; }
};

// The next record of a packet; false at the end marker or when the packet breaks before a record.
// A record broken after its identifier is still returned: the reader's Failed() tells the rest.
bool ReadStateRecord(ReadBuffer& r, StateRecord& record);

}  // namespace KestroCore::StateRecords
