// Downstream state packets: what an applied record tells the game (creation, overrides, authority,
// destroys, interest), and the roots that became ready with the packet.

#include "simulation/Client.h"
#include "simulation/StateRecord.h"

namespace KestroCore {

using namespace StateRecords;

namespace {
// A destroy marked here is confirmed only by a record that carries the destroy word: any other
// record (a full one still being repeated, an owner change) left the room before our destroy
// reached it, and taking it as the confirmation would drop the destroy unsent.
bool CarriesDestroy(StateRecord const& record, Object const* o) {
    std::int32_t const at = static_cast<std::int32_t>(o->WordCount() - Tail::Words + Tail::Destroyed);
    for (WordUpdate const& u : record.words)
        if (u.index == at && u.value != 0) return true;
    return false;
}
}  // namespace

void Client::ReportSubObjectRecord(StateRecord const& record, Object* o, SubObjectBefore const& before) {
    ObjectId const id = record.id;
    if (record.Full() && o->kind == ObjectKind::SubObject && before.destroyed == 0 &&
        o->TailWord(Tail::Destroyed) == 0) {
        auto* child = static_cast<ObjectChild*>(o);
        ObjectRoot* root = FindObjectRoot(child->parentId);
        if (root && !root->IsRequired(id)) {
            AddSubObject(root, child);
            if (!before.wasLive) {
                LiveScope live(*life_);
                OnSubObjectCreated.Dispatch(child);
                if (live.Ended()) return;
            }
        }
    }
    if (Object* again = FindObject(id, true);
        again == o && o->kind == ObjectKind::SubObject && o->TailWord(Tail::Destroyed) != 0 &&
        (before.destroyed == 0 || CarriesDestroy(record, o)))
        DestroySubObjectFromRemote(static_cast<ObjectChild*>(o));
}

// A Dynamic root this client was claiming: it keeps the claim when the other side yielded within
// the cooldown, else the record overrides it. True when the override is to be reported.
bool Client::ResolveDynamicClaim(StateRecord const& record, ObjectRoot* root, RootBefore const& before,
                                 StatePacketContext const& packet) {
    PlayerId L = packet.local;
    PlayerId ownerValue = record.owner;
    std::int32_t newDestroyed = root->TailWord(Tail::Destroyed);
    bool claiming = root->wantOwner == 1 && before.destroyed == 0 && newDestroyed == 0;
    bool lost = claiming && before.owner == L && ownerValue != before.owner && before.versionsChanged;
    bool recent = (packet.now - root->lastClaimTime) < OwnerCooldown;
    bool yielded = ownerValue == 0 || (ownerValue == root->previousOwner &&
                                       record.time - before.remoteTime >= OwnerCooldown);
    if (lost && recent && yielded) {
        root->previousOwner = ownerValue;
        root->owner = L;
        root->GetTail()[Tail::OwnershipCounter] += 1;
        return false;
    }
    if (ownerValue != before.owner || before.versionsChanged) root->ownerCooldownUntil = packet.now + OwnerCooldown;
    if (!(claiming && before.owner == L)) return false;
    if (ownerValue != 0 && ownerValue != before.owner &&
        !(ownerValue == root->previousOwner && (recent || before.counterUndelivered)))
        root->wantOwner = 0;
    return true;
}

void Client::ReportRootRecord(StateRecord const& record, ObjectRoot* root, RootBefore const& before,
                              StatePacketContext const& packet) {
    ObjectId const id = record.id;
    PlayerId L = packet.local;
    LiveScope live(*life_);
    // After each handler: the client or the root may be gone.
    auto gone = [&] { return live.Ended() || FindObjectRoot(id) != root; };
    if (root->ownerMode == 5) {
        PredictedRootApplied(root);
        if (gone()) return;
    }
    if (root->ownerMode == 2 && ResolveDynamicClaim(record, root, before, packet)) {
        OnStateOverride.Dispatch(root);
        if (gone()) return;
    }
    bool markedBefore = before.destroyed != 0;
    if (root->owner != before.owner) {
        if (root->owner != L) root->ownershipGrantee = 0;
        if (!markedBefore && root->TailWord(Tail::Destroyed) == 0) {
            if (root->owner != 0 && root->ownerMode <= 1 && before.owner != 0 && root->owner == L) root->wantOwner = 1;
            OnStateAuthorityChanged.Dispatch(root);
            if (gone()) return;
        }
    }
    if (root->TailWord(Tail::Destroyed) != 0 && (!markedBefore || CarriesDestroy(record, root))) {
        DestroyObjectFromRemote(root, DestroyModes::Remote);
        return;
    }
    if (markedBefore) return;  // restored: nothing more for this record
    bool inside = record.Inside();
    if (record.Full()) {
        if (inside && root->ownerMode >= 3 && IsMasterClient()) OnInterestEnter.Dispatch(root);
    } else {
        bool wasInside = before.flags & FlagInterest;
        if (inside && !wasInside)
            OnInterestEnter.Dispatch(root);
        else if (!inside && wasInside)
            OnInterestExit.Dispatch(root);
    }
}

void Client::ReportStatePacketEnd() {
    std::vector<ObjectId> ids;
    ids.reserve(Roots.size());
    for (auto& [id, r2] : Roots) ids.push_back(id);
    LiveScope live(*life_);
    for (ObjectId const& id : ids) {
        TryFireObjectReady(FindObjectRoot(id));
        if (live.Ended()) return;
    }
    FlushParkedRpcs();
}

}  // namespace KestroCore
