/*
 * Decodes one downstream record of a state packet into a record the caller reuses. The flags read
 * after the identifier choose the path: a time alone, a root with time, owner and versions, or a
 * sub-object. A full record then carries a header, and word updates close the part read here.
 * Fields are taken in wire order, so moving a read shifts everything after it.
 */
#include "simulation/StateRecord.h"

#include <algorithm>

namespace KestroCore::StateRecords {

ObjectHeader ReadObjectHeader(ReadBuffer& r, bool root) {
    ObjectHeader h;
    if (root) {
        // Modes above 5 from the wire are limited as local creation limits them.
        h.ownerMode = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.ULongVar(), 5));
        h.subObjectHash = r.ULongVar();
        h.words = r.ULongVar();
        h.data = r.ReadDataAll();
        h.userFlags = static_cast<std::uint32_t>(r.ULongVar());
        h.type.typeId = r.ULongVar();
        h.type.userWordCount = static_cast<std::uint32_t>(r.ULongVar());
        std::uint64_t n = r.ULongVar();
        // A count larger than the packet holds ends at the first failed read, and the cut
        // identifier is not kept.
        for (std::uint64_t i = 0; i < n && !r.Failed(); ++i) {
            ObjectId id = GetId(r);
            if (!r.Failed()) h.subObjects.push_back(id);
        }
    } else {
        h.words = r.ULongVar();
        h.data = r.ReadDataAll();
        h.userFlags = static_cast<std::uint32_t>(r.ULongVar());
        h.parent = GetId(r);
        h.subObjectHash = r.ULongVar();
        h.type.typeId = r.ULongVar();
        h.type.userWordCount = static_cast<std::uint32_t>(r.ULongVar());
    }
    return h;
}

namespace {

// Index deltas and values until the zero delta; a pair cut short by the packet's end is dropped.
void ReadWords(ReadBuffer& r, std::vector<WordUpdate>& out) {
    out.clear();
    std::uint64_t delta = r.ULongVar();
    // Starting at -1 leaves delta 0 free to end the list: deltas 1 and 3 name words 0 and 3.
    std::int32_t index = -1;
    while (delta != 0 && !r.Failed()) {
        index = static_cast<std::int32_t>(static_cast<std::uint32_t>(index) + static_cast<std::uint32_t>(delta));
        std::int32_t value = static_cast<std::int32_t>(GetZz(r));
        if (r.Failed()) break;
        out.push_back({index, value});
        delta = r.ULongVar();
    }
}

}  // namespace

bool ReadStateRecord(ReadBuffer& r, StateRecord& record) {
    record.start = r.Position();
    record.id = GetId(r);
    if (record.id.IsNone() || r.Failed()) return false;
    record.flags = r.AtEnd() ? 0 : r.Byte();
    record.headerFailed = false;
    // Cleared here because a time-only record returns before ReadWords, and would keep the
    // previous record's updates.
    record.words.clear();
    if (record.flags & FlagTimeOnly) {
        record.kind = RecordKind::TimeOnly;
        record.time = r.Time();
        return true;
    }
    bool root = !(record.flags & FlagSubObject);
    record.kind = root ? RecordKind::Root : RecordKind::SubObject;
    if (root) {
        record.time = r.Time();
        record.owner = static_cast<PlayerId>(GetZz(r));
        record.serverVersion = static_cast<std::int32_t>(GetZz(r));
        record.ackedSendVersion = static_cast<std::int32_t>(GetZz(r));
    }
    if (record.Full()) {
        record.header = ReadObjectHeader(r, root);
        // Taken before the words are read, so a cut in them is not mistaken for a cut header.
        record.headerFailed = r.Failed();
    }
    ReadWords(r, record.words);
    return true;
}

}  // namespace KestroCore::StateRecords
