/*
 * Holds the room's copy of the replicated objects and carries changes between the players.
 * Upstream reads a player's packet and lets only an object's authority write its data, stamping
 * changed words and heap bytes with the room-wide counter version_. Downstream compares those
 * stamps with what a player has acknowledged, writes what is newer and notes it in the envelope.
 * The caller hands that envelope to Delivered once the packet has arrived; until then later calls
 * write the same changes again. Destroyed objects stay until the players they were sent to have
 * acknowledged the destroy.
 */
#include "roomservice/Simulation/SimState.h"

#include <algorithm>

namespace Kestro::RoomService {

using Sim::ObjectId;
using Sim::Reader;
using Sim::Writer;

namespace {

// Offsets within the last 18 words of an object, not from its start. In an object of 20 words the
// destroyed word is at 20 - 18 + 11 = 13.
constexpr std::uint32_t TailWords = 18, TailDestroyed = 11, TailInterestLow = 9, TailInterestHigh = 10;
constexpr std::uint64_t MaxWords = 65536, MaxHeap = 4194304, MaxIndex = 65536;

std::int64_t Zz(Reader& r) { return Sim::UnZigZag(r.ULongVar()); }
void PutZz(Writer& w, std::int64_t v) { w.ULongVar(Sim::ZigZag(v)); }

ObjectId GetId(Reader& r) {
    ObjectId id;
    id.origin = static_cast<std::int32_t>(Zz(r));
    id.map = static_cast<std::uint16_t>(r.ULongVar() & 0xFFFF);
    id.counter = r.ULongVar();
    return id;
}
void PutId(Writer& w, ObjectId const& id) {
    PutZz(w, id.origin);
    w.ULongVar(id.map);
    w.ULongVar(id.counter);
}
std::uint32_t U32(Reader& r) {
    Sim::View v = r.ReadView(4);
    if (v.length != 4) return 0;
    return static_cast<std::uint32_t>(v.data[0]) | (static_cast<std::uint32_t>(v.data[1]) << 8) |
           (static_cast<std::uint32_t>(v.data[2]) << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
}
void PutU32(Writer& w, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.Byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Pair {
    std::uint32_t index;
    std::int32_t value;
};

}  // namespace

// The player whose writes count: the master for modes 3 and up, otherwise the root's owner. A
// sub-object follows its parent, one step up, whatever its own fields hold. The result is 0 for a
// root nobody owns or a parent that is not here.
std::int32_t SimState::Authority(Object const& o) const {
    Object const* root = &o;
    if (!o.root) {
        auto it = objects_.find(o.parent);
        if (it == objects_.end()) return 0;
        root = &it->second;
    }
    return root->mode >= 3 ? master_ : root->owner;
}

SimState::Object const* SimState::Find(ObjectId const& id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

std::map<std::uint64_t, std::uint8_t> const* SimState::InterestOf(std::int32_t player) const {
    auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second.interest;
}

bool SimState::Upstream(std::int32_t player, Sim::View packet) {
    Reader r(packet);
    double time = r.TimeBase();
    std::int64_t keys = Zz(r);
    // A key takes at least one byte and its rate another, so a count above half the remaining
    // bytes cannot be true. Refusing it here, before the player's entry is touched, leaves the old
    // interest set as it was.
    if (r.Failed() || keys < 0 || static_cast<std::uint64_t>(keys) > r.Remaining() / 2) return false;
    Player& p = players_[player];
    p.interest.clear();
    std::uint64_t key = 0;
    for (std::int64_t i = 0; i < keys && !r.Failed(); ++i) {
        // Keys come as differences from the one before: 5 then 3 stand for keys 5 and 8. A
        // difference of 0 names the same key again, and the later rate wins.
        key += r.ULongVar();
        std::uint8_t rate = r.Byte();
        if (!r.Failed()) p.interest[key] = rate;
    }
    while (!r.Failed()) {
        if (!ReadRecord(player, r, time)) break;
    }
    return !r.Failed();
}

// One record; false at the end marker or on malformed input.
bool SimState::ReadRecord(std::int32_t player, Reader& r, double time) {
    ObjectId id = GetId(r);
    if (r.Failed() || id.IsNone()) return false;
    // Bits of the flags: 0x01 a full header follows, 0x02 heap handles, 0x04 heap bytes, 0x10 a
    // sub-object. The sections come in a fixed order, so even values nobody uses must be read to
    // reach the next one.
    std::uint8_t flags = r.Byte();
    bool sub = flags & 0x10, full = flags & 0x01;
    std::int32_t want = 0, sendVersion = 0;
    if (!sub) {
        // The owner the player wishes for: its own number claims the object, 0 gives it up.
        want = static_cast<std::int32_t>(Zz(r));
        Zz(r);  // the client's copy of our version
        sendVersion = static_cast<std::int32_t>(Zz(r));
        Zz(r);
    }
    Object header;
    std::uint64_t W = 0;
    if (full) {
        if (!sub) {
            // Capped before it is narrowed to a byte, or 256 would turn into mode 0.
            header.mode = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.ULongVar(), 5));
            header.subObjectHash = r.ULongVar();
            W = r.ULongVar();
            Sim::Bytes d = r.ReadDataAll();
            header.headerData.assign(d.Data(), d.Data() + d.Length());
            header.userFlags = static_cast<std::uint32_t>(r.ULongVar());
            header.type.typeId = r.ULongVar();
            header.type.userWordCount = static_cast<std::uint32_t>(r.ULongVar());
            std::uint64_t n = r.ULongVar();
            if (n > r.Remaining() / 3) return false;
            for (std::uint64_t i = 0; i < n && !r.Failed(); ++i) header.subObjects.push_back(GetId(r));
        } else {
            header.root = false;
            W = r.ULongVar();
            Sim::Bytes d = r.ReadDataAll();
            header.headerData.assign(d.Data(), d.Data() + d.Length());
            header.userFlags = static_cast<std::uint32_t>(r.ULongVar());
            header.parent = GetId(r);
            header.subObjectHash = r.ULongVar();
            header.type.typeId = r.ULongVar();
            header.type.userWordCount = static_cast<std::uint32_t>(r.ULongVar());
        }
    }
    // Words and heap are read whole before anything of them is applied.
    std::vector<Pair> pairs;
    // Starting at -1 lets a step of 0 end the list: steps 1 and 3 name words 0 and 3. The sum is
    // taken in unsigned 32 bits, where a huge step wraps instead of overflowing; an index that
    // ends up negative, or at MaxWords or beyond, is read but not kept.
    std::int64_t index = -1;
    for (;;) {
        std::uint64_t delta = r.ULongVar();
        if (r.Failed()) return false;
        if (delta == 0) break;
        index = static_cast<std::int32_t>(static_cast<std::uint32_t>(index) + static_cast<std::uint32_t>(delta));
        std::int32_t value = static_cast<std::int32_t>(Zz(r));
        if (r.Failed()) return false;
        if (index >= 0 && static_cast<std::uint64_t>(index) < MaxWords) pairs.push_back({static_cast<std::uint32_t>(index), value});
    }
    std::vector<std::pair<std::uint32_t, HeapEntry>> entries;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> heapBytes;
    std::uint32_t capacity = 0;
    // One handle index, byte position or heap size out of range spoils the whole heap part of the
    // record; its words still count.
    bool heapOk = true;
    if (flags & 0x02) {
        for (;;) {
            std::int64_t i = Zz(r);
            if (r.Failed()) return false;
            if (i == 0) break;
            HeapEntry e;
            e.offset = U32(r);
            e.length = U32(r);
            e.generation = U32(r);
            e.inUse = r.Byte() == 1;
            if (i < 0 || static_cast<std::uint64_t>(i) > MaxIndex) heapOk = false;
            else entries.emplace_back(static_cast<std::uint32_t>(i), e);
        }
    }
    if (flags & 0x04) {
        for (;;) {
            std::int64_t i = Zz(r);
            if (r.Failed()) return false;
            if (i == 0) break;
            // Positions are one-based because 0 ends the list, so 1 is byte 0. Each value takes
            // two bytes, of which only the first is used.
            Sim::View v = r.ReadView(2);
            if (v.length != 2) return false;
            if (i >= 1 && static_cast<std::uint64_t>(i) <= MaxHeap) heapBytes.emplace_back(static_cast<std::uint32_t>(i - 1), v.data[0]);
            else heapOk = false;
        }
        // From a player the heap size follows the byte list, while WriteRecord puts it after the
        // handles, so the two layouts are not interchangeable.
        capacity = U32(r);
        if (r.Failed()) return false;
        if (capacity > MaxHeap) heapOk = false;
    }

    // The record is read to its end by now, so an early return of true below gives up this record
    // alone and the reader stands at the next.
    auto it = objects_.find(id);
    if (it == objects_.end()) {
        // Created on its first full header, with the bounds every client applies.
        if (!full || W < TailWords || W > MaxWords) return true;
        if (sub && !objects_.count(header.parent)) return true;
        Object o = std::move(header);
        o.id = id;
        o.root = !sub;
        o.words.assign(W, 0);
        o.wordVersions.assign(W, 0);
        o.creator = player;
        o.time = time;
        it = objects_.emplace(id, std::move(o)).first;
        if (sub) {
            auto& parent = objects_.at(it->second.parent);
            if (std::find(parent.subObjects.begin(), parent.subObjects.end(), id) == parent.subObjects.end())
                parent.subObjects.push_back(id);
        }
    }
    Object& o = it->second;
    if (o.destroyed) return true;
    double now = clock_();
    std::int32_t ownerBefore = o.owner, versionBefore = o.serverVersion;
    // A Transaction or PlayerAttached record from a player not yet its owner only asks for the
    // object and carries no words; every other record from the authority carries them.
    bool asksOnly = o.mode <= 1 && Authority(o) != player;
    if (o.root) {
        // Ownership: first come for Transaction and PlayerAttached, claims for Dynamic, the
        // master for the rest.
        if (o.mode <= 1) {
            // A free object goes to whoever wishes for it first, and the same record may already
            // write, as Authority is asked again below.
            if (o.owner == 0 && want == player) {
                o.owner = player;
                o.ownerChangedAt = now;
            } else if (want == player && o.owner != player) {
                // The owner is asked once per pending request; the requester repeats its wish every packet.
                if (requests_.insert({id, player}).second && onOwnershipRequest) onOwnershipRequest(id, o.owner, player);
            } else if (o.owner == player && want == 0) {
                o.owner = 0;
                o.ownerChangedAt = now;
                ++o.serverVersion;
            }
        } else if (o.mode == 2) {
            if (want == player && o.owner != player) {
                if (o.owner == 0 || now - o.ownerChangedAt >= OwnerCooldown) {
                    o.owner = player;
                    o.acceptedSendVersion = sendVersion;
                } else {
                    // Too soon after the last change: the holder keeps it; changed versions tell the claimer.
                }
                o.ownerChangedAt = now;
                ++o.serverVersion;
            } else if (want == 0 && o.owner == player) {
                o.owner = 0;
                o.ownerChangedAt = now;
                ++o.serverVersion;
            }
        }
    }
    // Dropping the wish ends the pending request, so a new wish makes the owner be asked again.
    // While the wish is repeated the entry stays, and the insert above reports nothing new.
    if (o.root && want != player) requests_.erase({id, player});
    // A refused claim leaves the owner as it was and still raises serverVersion, hence both are
    // compared. metaVersion makes Downstream send the owner and versions even where no word
    // changed.
    if (o.owner != ownerBefore || o.serverVersion != versionBefore) o.metaVersion = ++version_;
    if (Authority(o) != player) return true;  // only the authority writes
    if (o.root) o.acceptedSendVersion = sendVersion;
    // asksOnly was settled before ownership changed, so a record that wins the object without
    // bringing data leaves the state unknown. Inside then keeps the object from the other players
    // until data, and with it the interest key, has come.
    if (!asksOnly || !pairs.empty() || !entries.empty() || !heapBytes.empty()) o.stateKnown = true;
    o.time = time;
    ++version_;
    for (Pair const& pr : pairs) {
        // A word that already holds the value keeps its old stamp, or repeated values would be
        // sent to the players again and again.
        if (pr.index >= o.words.size() || o.words[pr.index] == pr.value) continue;
        o.words[pr.index] = pr.value;
        o.wordVersions[pr.index] = version_;
    }
    if (heapOk && (!entries.empty() || !heapBytes.empty())) {
        // The heap only grows. New bytes are 0 with version 0 and so are not sent themselves;
        // capacityVersion is what carries the new size to the players.
        if (capacity > o.bytes.size()) {
            o.bytes.resize(capacity, 0);
            o.byteVersions.resize(capacity, 0);
            o.capacityVersion = version_;
        }
        for (auto& [i, e] : entries) {
            e.version = version_;
            o.entries[i] = e;
        }
        for (auto& [i, b] : heapBytes) {
            if (i >= o.bytes.size() || o.bytes[i] == b) continue;
            o.bytes[i] = b;
            o.byteVersions[i] = version_;
        }
    }
    // Objects under 18 words are never created, so the index cannot fall below 0; with exactly 18
    // words it is 11.
    if (o.words[o.words.size() - TailWords + TailDestroyed] != 0) {
        o.destroyed = true;
        o.destroyer = player;
        o.destroyVersion = version_;
        if (o.root && id.origin == 0 && onSceneObjectDestroyed) onSceneObjectDestroyed(id);
        if (o.root)
            for (ObjectId const& sid : o.subObjects)
                if (auto s = objects_.find(sid); s != objects_.end() && !s->second.root && s->second.parent == o.id) {
                    s->second.destroyed = true;
                    s->second.destroyVersion = version_;
                }
    }
    return true;
}

bool SimState::Inside(Object const& root, std::int32_t player, Player const& p) const {
    // Key 0 is global; any other key reaches the players whose set holds it. The authority always
    // hears of its own objects, or it could not learn of owner changes.
    if (Authority(root) == player) return true;
    if (!root.stateKnown) return false;  // its key is not known yet
    if (root.words.size() < TailWords) return true;
    std::size_t tail = root.words.size() - TailWords;
    // The key is 64 bits in two signed words. Without the cast to unsigned first, a negative low
    // word would fill the upper half with ones; low -1 and high 0 give 4294967295.
    std::uint64_t key = static_cast<std::uint32_t>(root.words[tail + TailInterestLow]) |
                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(root.words[tail + TailInterestHigh])) << 32);
    return key == 0 || p.interest.count(key) != 0;
}

// Writes one record for a player: full adds the header that creates the object, words off leaves
// out all data but a destroy, and inside sets the interest flag. The sections and their end marks
// must stay in this order, since the reader has only the flags to tell which ones follow.
void SimState::WriteRecord(Writer& w, Object const& o, std::int32_t player, Known const& k, bool full,
                           bool words, bool inside) {
    PutId(w, o.id);
    std::uint8_t flags = inside ? 0x08 : 0x00;
    if (!o.root) flags |= 0x10;
    if (full) flags |= 0x01;
    // Only stamps above this are written. With 7 acknowledged, a word stamped 8 goes and one
    // stamped 7 does not; a full record starts from 0 and so looks at everything ever written.
    std::uint32_t above = full ? 0 : k.acked;
    bool entries = false, bytes = false;
    if (words) {
        for (auto const& [i, e] : o.entries)
            if (e.version > above) entries = true;
        for (std::size_t i = 0; i < o.bytes.size() && !bytes; ++i)
            if (o.byteVersions[i] > above) bytes = true;
    }
    // Bytes always travel with the handle section: the heap size rides there.
    if (entries || bytes || (words && o.capacityVersion > above)) flags |= 0x02;
    if (bytes) flags |= 0x04;
    std::uint64_t flagsAt = w.Use(1);
    w.Data()[flagsAt] = flags;
    if (o.root) {
        w.Time(o.time);
        PutZz(w, o.mode >= 3 ? 0 : o.owner);
        PutZz(w, o.serverVersion);
        PutZz(w, o.acceptedSendVersion);
    }
    if (full) {
        if (o.root) {
            w.ULongVar(o.mode);
            w.ULongVar(o.subObjectHash);
            w.ULongVar(o.words.size());
            w.WriteDataAll({o.headerData.data(), o.headerData.size()});
            w.ULongVar(o.userFlags);
            w.ULongVar(o.type.typeId);
            w.ULongVar(o.type.userWordCount);
            w.ULongVar(o.subObjects.size());
            for (ObjectId const& s : o.subObjects) PutId(w, s);
        } else {
            w.ULongVar(o.words.size());
            w.WriteDataAll({o.headerData.data(), o.headerData.size()});
            w.ULongVar(o.userFlags);
            PutId(w, o.parent);
            w.ULongVar(o.subObjectHash);
            w.ULongVar(o.type.typeId);
            w.ULongVar(o.type.userWordCount);
        }
    }
    std::int64_t prev = -1;
    std::uint32_t destroyedIndex = static_cast<std::uint32_t>(o.words.size() - TailWords + TailDestroyed);
    for (std::uint32_t i = 0; i < o.words.size(); ++i) {
        // A full record leaves out zeros, but a later one must carry a word that went back to 0,
        // or the player would keep the old value.
        bool send = words ? o.wordVersions[i] > above && (!full || o.words[i] != 0)
                          : (o.destroyed && i == destroyedIndex);  // the authority hears only of its destroy
        if (!send) continue;
        w.ULongVar(static_cast<std::uint64_t>(i - prev));
        PutZz(w, o.words[i]);
        prev = i;
    }
    w.ULongVar(0);
    if (flags & 0x02) {
        for (auto const& [i, e] : o.entries) {
            if (e.version <= above) continue;
            PutZz(w, i);
            PutU32(w, e.offset);
            PutU32(w, e.length);
            PutU32(w, e.generation);
            w.Byte(e.inUse);
        }
        PutZz(w, 0);
        PutU32(w, static_cast<std::uint32_t>(o.bytes.size()));
    }
    if (flags & 0x04) {
        for (std::uint32_t i = 0; i < o.bytes.size(); ++i) {
            if (o.byteVersions[i] <= above || (full && o.bytes[i] == 0)) continue;
            PutZz(w, static_cast<std::int64_t>(i) + 1);
            w.Byte(o.bytes[i]);
            w.Byte(0);
        }
        PutZz(w, 0);
    }
    (void)player;
}

std::vector<std::uint8_t> SimState::Downstream(std::int32_t player, Sim::StateEnvelope& envelope) {
    Player& p = players_[player];
    Writer w;
    w.TimeBase(clock_());
    std::vector<ObjectId> roots;
    for (auto const& [id, o] : objects_)
        if (o.root) roots.push_back(id);
    std::size_t n = roots.size();
    // Each call starts where an earlier one ran out of room, so roots late in the list get their
    // turn. With 5 roots and cursor 3 the order is 3, 4, 0, 1, 2; if the budget is spent on
    // reaching 0, the next call begins there. The remainder keeps the cursor in range when roots
    // have gone.
    std::size_t first = n ? static_cast<std::size_t>(p.cursor % n) : 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t at = (first + k) % n;
        // The budget is looked at between roots only, so a root and its sub-objects stay in one
        // packet, which may end up longer than Budget.
        if (w.Length() >= Budget && !envelope.entries.empty()) {
            p.cursor = at;
            break;
        }
        Object const& root = objects_.at(roots[at]);
        Known& rk = p.known[root.id];
        // A destroyed root passes over the interest test, so players it lies outside of can learn
        // of the destroy too.
        if (!root.destroyed) {
            bool inside = Inside(root, player, p);
            if (!inside && !rk.sent) continue;  // never told of it: nothing to take back
            if (!inside) {
                if (!rk.outside) {
                    rk.outside = true;
                    rk.exitAcked = false;
                    rk.enterPending = false;
                }
                if (!rk.exitAcked && rk.fullAcked) {
                    // One record without the interest flag and without words, until delivered.
                    WriteRecord(w, root, player, rk, false, false, false);
                    // ExitTick keeps Delivered from taking this wordless record as proof that the
                    // player has the newest words.
                    envelope.entries.emplace_back(root.id, ExitTick);
                }
                continue;  // its sub-objects stay out with it
            }
            if (rk.outside) {
                // Coming back in may find nothing changed; enterPending forces a record all the
                // same, so the interest flag is set again.
                rk.outside = false;
                rk.enterPending = true;
            }
        }
        std::vector<Object const*> group{&root};
        for (ObjectId const& sid : root.subObjects)
            if (auto s = objects_.find(sid); s != objects_.end() && !s->second.root && s->second.parent == root.id)
                group.push_back(&s->second);
        for (Object const* o : group) {
            Known& kn = p.known[o->id];
            bool authority = Authority(*o) == player;
            if (o->destroyed) {
                // Everyone who may hold it hears of the destroy, in a record that creates nothing.
                // A scene object is held by every player who loaded its scene, sent or not.
                const bool sceneRoot = o->root && o->id.origin == 0;
                if (!kn.sent && !authority && o->destroyer != player && !sceneRoot) continue;
                if (kn.destroyAcked) continue;
                WriteRecord(w, *o, player, kn, false, !authority);
                kn.sent = true;
                envelope.entries.emplace_back(o->id, o->destroyVersion);
                continue;
            }
            // The header is repeated until a record of the object is reported delivered, since
            // changes alone would not tell the player what the object is.
            bool full = !kn.fullAcked;
            bool changed = full;
            if (!changed) {
                for (std::uint32_t v : o->wordVersions)
                    if (v > kn.acked) changed = true;
                for (auto const& [i, e] : o->entries)
                    if (e.version > kn.acked) changed = true;
                for (std::uint32_t v : o->byteVersions)
                    if (v > kn.acked) changed = true;
                // Owner and versions travel to everyone, the authority included, when they move.
                if (o->metaVersion > kn.acked) changed = true;
                if (kn.enterPending) changed = true;
            }
            if (!changed) continue;
            WriteRecord(w, *o, player, kn, full, !authority);
            kn.sent = true;
            // This record covers the stamps given so far, so version_ is what its delivery proves.
            // If it goes out at 12 and a word changes at 13, acknowledging 12 still leaves that
            // word to be sent.
            envelope.entries.emplace_back(o->id, version_);
        }
    }
    PutId(w, {});
    return {w.Data(), w.Data() + w.Length()};
}

void SimState::Delivered(std::int32_t player, Sim::StateEnvelope const& envelope) {
    auto pit = players_.find(player);
    if (pit == players_.end()) return;
    for (auto const& [id, tick] : envelope.entries) {
        auto oit = objects_.find(id);
        if (oit == objects_.end()) continue;
        Known& k = pit->second.known[id];
        if (tick == ExitTick) {
            // A late report of an exit is ignored once the player is back inside.
            if (k.outside) k.exitAcked = true;
            continue;
        }
        if (!k.outside) k.enterPending = false;
        if (oit->second.destroyed && tick >= oit->second.destroyVersion) k.destroyAcked = true;
        // Should an older envelope be reported after a newer one, the maximum keeps it from
        // setting the player back.
        k.acked = std::max(k.acked, tick);
        k.fullAcked = true;
    }
    CollectGarbage();
}

void SimState::CollectGarbage() {
    // A destroyed object is forgotten once everyone who may hold it has acknowledged the destroy.
    std::vector<ObjectId> done;
    for (auto const& [id, o] : objects_) {
        if (!o.destroyed) continue;
        bool pending = false;
        for (auto const& [num, p] : players_) {
            auto k = p.known.find(id);
            // A player who was never sent the object is not waited for, nor is one who has left,
            // whose entry is gone from players_.
            if (k != p.known.end() && k->second.sent && !k->second.destroyAcked) pending = true;
        }
        if (!pending) done.push_back(id);
    }
    for (ObjectId const& id : done) {
        auto it = objects_.find(id);
        // A sub-object in the list may already have gone with its root.
        if (it == objects_.end()) continue;
        if (it->second.root) {
            // The list came from the wire: only true sub-objects of this root go with it.
            std::vector<ObjectId> subs = it->second.subObjects;
            for (ObjectId const& sid : subs) {
                auto s = objects_.find(sid);
                if (sid == id || s == objects_.end() || s->second.root || !(s->second.parent == id)) continue;
                objects_.erase(s);
                for (auto& [num, p] : players_) p.known.erase(sid);
            }
        } else if (auto parent = objects_.find(it->second.parent); parent != objects_.end()) {
            std::erase(parent->second.subObjects, id);
        }
        // Were the players' notes to stay, an object made later under the same id would count as
        // already sent.
        for (auto& [num, p] : players_) p.known.erase(id);
        std::erase_if(requests_, [&id](auto const& r) { return r.first == id; });
        objects_.erase(id);
        ++forgotten_;
    }
}

// A blank entry forgets all acknowledgements, so objects within the player's reach are sent in
// full again. The interest set is empty too, until the next packet or SetInterest brings one.
void SimState::PlayerReset(std::int32_t player) {
    players_[player] = Player{};
    std::erase_if(requests_, [player](auto const& r) { return r.second == player; });
}

void SimState::PlayerLeft(std::int32_t player) {
    players_.erase(player);
    std::erase_if(requests_, [player](auto const& r) { return r.second == player; });
}

// Replaces the whole set, and does nothing for a player not known here. The keys last until that
// player's next packet, as Upstream clears the set and reads it anew.
void SimState::SetInterest(std::int32_t player, std::map<std::uint64_t, std::uint8_t> keys) {
    auto it = players_.find(player);
    if (it != players_.end()) it->second.interest = std::move(keys);
}

bool SimState::GrantOwnership(ObjectId const& id, std::int32_t from, std::int32_t to) {
    auto it = objects_.find(id);
    if (it == objects_.end() || !it->second.root || it->second.destroyed) return false;
    Object& o = it->second;
    // Only the current owner of a Transaction or PlayerAttached root hands it over.
    if (o.mode > 1 || from == 0 || o.owner != from || to == 0 || to == from) return false;
    o.owner = to;
    o.ownerChangedAt = clock_();
    ++o.serverVersion;
    // With a new metaVersion Downstream passes the change on even though no word moved, to the old
    // and the new owner as well.
    o.metaVersion = ++version_;
    requests_.erase({id, to});
    return true;
}

std::set<std::uint16_t> SimState::Maps() const {
    std::set<std::uint16_t> maps;
    for (auto const& [id, o] : objects_) maps.insert(id.map);
    return maps;
}

// Drops the map's objects at once, along with what players have acknowledged and asked of them. No
// destroy is written: the objects are simply missing from later packets. Returns how many went.
std::size_t SimState::ForgetMap(std::uint16_t map) {
    std::size_t n = 0;
    for (auto it = objects_.begin(); it != objects_.end();) {
        if (it->first.map != map) {
            ++it;
            continue;
        }
        for (auto& [number, p] : players_) p.known.erase(it->first);
        ObjectId const gone = it->first;
        std::erase_if(requests_, [&gone](auto const& r) { return r.first == gone; });
        it = objects_.erase(it);
        ++n;
    }
    return n;
}

}  // namespace Kestro::RoomService
