// The client's object tables (creation, lookup, links, destruction) and the ownership queries.

#include <algorithm>
#include <cstring>

#include "simulation/Client.h"
#include "simulation/Log.h"

namespace KestroCore {
namespace {

bool CreationRefused(unsigned long words, int requiredCount, char const* what) {
    // Receivers create nothing for objects above 65536 words, and a negative count would wrap.
    if (requiredCount < 0) {
        GlobalLogger().Log(LogLevel::Error, what, ": required object count is negative: ", requiredCount);
        return true;
    }
    // Each required object takes 4 more words and 18 are added on top: 100 words with 2 required
    // objects make 126.
    std::uint64_t total = static_cast<std::uint64_t>(words) + 4ull * static_cast<std::uint64_t>(requiredCount) + 18;
    // words is tested alone as well, since a huge value could wrap the sum to a small total.
    if (static_cast<std::uint64_t>(words) > MaxObjectWords || total > MaxObjectWords) {
        GlobalLogger().Log(LogLevel::Error, what, ": ", total, " words exceed the ", MaxObjectWords,
                           " a receiver accepts");
        return true;
    }
    return false;
}

void CopyHeader(Object* o, char8_t const* data, unsigned long length) {
    if (data && length) o->headerData = ByteBuffer::Copy({reinterpret_cast<std::uint8_t const*>(data), length});
}

// Gives GetSubObject something with a lasting address to refer to when the object is not a root.
std::vector<ObjectId> const kNoIds;

}  // namespace

// Objects other players make this client create stop at the client's budget; an object whose
// destroyed copy it replaces still counts until it is replaced.
bool Client::RemoteObjectFits(ObjectId const& id, std::uint64_t words) {
    // Filling the word limit exactly still fits. This only checks; the held totals are not changed
    // here.
    if (heldObjects_ < MaxClientObjects && heldWords_ + words <= MaxClientWords) return true;
    // Logs the first refusal and then one in a thousand (the 1001st, the 2001st), so a stream of
    // refused objects does not flood the log.
    if (objectRefusals_++ % 1000 == 0)
        GlobalLogger().Log(LogLevel::Error, "Object ", id, " of ", words, " words not created: the client holds ",
                           heldObjects_, " objects of ", heldWords_, " words, the limits are ", MaxClientObjects,
                           " objects and ", MaxClientWords, " words (", objectRefusals_, " refused so far)");
    return false;
}

std::unique_ptr<Object> Client::AllocateObject(TypeRef const& type, unsigned long words, bool root) {
    if (root) return std::make_unique<ObjectRoot>(this, type, words);
    return std::make_unique<ObjectChild>(this, type, words);
}

// One counter serves all maps, so two ids made here differ in their counter even when their maps
// differ.
ObjectId Client::GetNewObjectId(unsigned short map) { return {LocalPlayerNumber(), map, ++ObjectCounter}; }

// Creates a root owned by the local tables and returns a plain pointer to it. The result is null
// only when the size or the required count is refused; an id already in use is replaced.
ObjectRoot* Client::CreateObject(unsigned long words, TypeRef const& type, char8_t const* data,
                                 unsigned long dataLength, unsigned short map, ObjectOwnerModes mode,
                                 unsigned int userFlags, int requiredCount, ObjectId id) {
    if (CreationRefused(words, requiredCount, "CreateObject")) return nullptr;
    auto owned = AllocateObject(type, words + 4ul * static_cast<unsigned long>(requiredCount), true);
    auto* root = static_cast<ObjectRoot*>(owned.get());
    ObjectOwnerModes m = SanitizeOwnerMode(mode);
    // Modes below 3 are owned by a player, so the creator asks for ownership. The higher modes
    // belong to the master, and for any other client they fall back to Transaction with the same
    // request.
    if (static_cast<std::uint8_t>(mode) < 3) {
        root->wantOwner = 1;
    } else if (!IsMasterClient()) {
        GlobalLogger().Log(LogLevel::Error,
                           "Can't spawn object with owner mode 'MasterClient' when you are not master client, "
                           "changing owner mode to transaction");
        root->wantOwner = 1;
        m = ObjectOwnerModes::Transaction;
    }
    CopyHeader(root, data, dataLength);
    // A given id is kept as it is, and the map argument then plays no part.
    root->id = id.IsNone() ? GetNewObjectId(map) : id;
    root->createdLocally = true;
    root->ownerMode = static_cast<std::uint8_t>(m);
    root->userFlags = userFlags;
    root->GetTail()[Tail::RequiredCount] = requiredCount;
    if (Objects.count(root->id))
        GlobalLogger().Log(LogLevel::Error, "Object id is already in use, replacing the object mapped under it: ",
                           root->id);
    // Roots holds plain pointers to objects that Objects owns. The old pointer goes first, so
    // Roots does not refer to the replaced object while the next line destroys it.
    Roots.erase(root->id);
    Objects[root->id] = std::move(owned);
    Roots[root->id] = root;
    // The id is in use again and must not count as destroyed.
    RecentlyDestroyed.erase(root->id);
    if (m == ObjectOwnerModes::PlayerPredicted) PredictedIds.emplace(root->id, 0);
    // Set last, because RequiredObjectsValid treats an object that is not ready as missing.
    root->ready = true;
    return root;
}

// Finds or creates the root for a fixed id, so repeated calls give the same object. existed is
// written only when the root was found; the caller must set it to false beforehand.
ObjectRoot* Client::CreateMapObject(bool& existed, unsigned long words, TypeRef const& type, char8_t const* data,
                                    unsigned long dataLength, unsigned short map, PlayerId origin,
                                    unsigned long long counter, ObjectOwnerModes mode, unsigned int userFlags,
                                    int requiredCount) {
    ObjectId id{origin, map, counter};
    if (ObjectRoot* r = FindObjectRoot(id)) {
        existed = true;
        return r;
    }
    if (CreationRefused(words, requiredCount, "CreateMapObject")) return nullptr;
    auto owned = AllocateObject(type, words + 4ul * static_cast<unsigned long>(requiredCount), true);
    auto* root = static_cast<ObjectRoot*>(owned.get());
    CopyHeader(root, data, dataLength);
    root->id = id;
    // Global instance objects too: every mode above 5 would act as master-owned.
    root->ownerMode = static_cast<std::uint8_t>(SanitizeOwnerMode(mode));
    root->userFlags = userFlags;
    root->GetTail()[Tail::RequiredCount] = requiredCount;
    if (Objects.count(id))
        GlobalLogger().Log(LogLevel::Error, "Object id is already in use, replacing the object mapped under it: ", id);
    Roots.erase(id);
    Objects[id] = std::move(owned);
    Roots[id] = root;
    RecentlyDestroyed.erase(id);
    if (root->ownerMode == 5) PredictedIds.emplace(id, 0);
    root->ready = true;
    return root;
}

// Origin 0 stands in for a player number, so clients passing the same map and counter arrive at
// the same id.
ObjectRoot* Client::CreateGlobalInstanceObject(bool& existed, unsigned long words, TypeRef const& type,
                                               char8_t const* data, unsigned long dataLength, unsigned short map,
                                               unsigned long long counter, ObjectOwnerModes mode,
                                               unsigned int userFlags, int requiredCount) {
    return CreateMapObject(existed, words, type, data, dataLength, map, 0, counter, mode, userFlags, requiredCount);
}

// Returns the live sub-object already under this id unchanged, ignoring the other arguments. A
// destroyed one, or an object of another kind, is replaced. The parent's list is not touched;
// AddSubObject makes that link.
ObjectChild* Client::CreateSubObject(ObjectId parent, unsigned long words, TypeRef const& type, char8_t const* data,
                                     unsigned long dataLength, unsigned long long subObjectHash, ObjectId id,
                                     unsigned int userFlags) {
    auto it = Objects.find(id);
    if (it != Objects.end() && it->second && it->second->kind == ObjectKind::SubObject && !it->second->Destroyed())
        return static_cast<ObjectChild*>(it->second.get());
    if (CreationRefused(words, 0, "CreateSubObject")) return nullptr;
    auto owned = AllocateObject(type, words, false);
    auto* child = static_cast<ObjectChild*>(owned.get());
    CopyHeader(child, data, dataLength);
    child->id = id;
    child->createdLocally = true;
    child->parentId = parent;
    child->subObjectHash = subObjectHash;
    child->userFlags = userFlags;
    if (it != Objects.end())
        GlobalLogger().Log(LogLevel::Error,
                           "Sub-object id is already in use, replacing the object mapped under it: ", id);
    // The id may have belonged to a root, whose plain pointer would dangle after the assignment
    // below.
    Roots.erase(id);
    Objects[id] = std::move(owned);
    child->ready = true;
    return child;
}

// Undoes a creation only while nothing has been sent for the child, and frees it at once without
// any event. The caller's pointer is dead after a true result.
bool Client::RevertSubObjectCreation(ObjectChild* child) {
    if (!child || !child->createdLocally || child->lastSentTick != 0) return false;
    auto it = Objects.find(child->id);
    if (it == Objects.end() || it->second.get() != child) {
        GlobalLogger().Log(LogLevel::Error, "RevertSubObjectCreation: object is not owned by this client: ", child->id);
        return false;
    }
    Objects.erase(it);
    return true;
}

bool Client::AddSubObject(ObjectRoot* root, ObjectChild* child) {
    if (!root || !child) return false;
    // A child is listed once, otherwise the destroy loops would meet its id twice.
    if (std::find(root->subObjects.begin(), root->subObjects.end(), child->id) != root->subObjects.end()) return false;
    root->subObjects.push_back(child->id);
    return true;
}

// Does nothing when the parent root is already gone, so it can be called in any order of teardown.
void Client::RemoveSubObjectFromParent(ObjectChild* child) {
    if (!child) return;
    ObjectRoot* root = FindObjectRoot(child->parentId);
    if (!root) return;
    std::erase(root->subObjects, child->id);
}

bool Client::HasSubObjects(Object const* o) const {
    return IsRoot(o) && !static_cast<ObjectRoot const*>(o)->subObjects.empty();
}

std::vector<ObjectId> const& Client::GetSubObject(Object const* o) const {
    return IsRoot(o) ? static_cast<ObjectRoot const*>(o)->subObjects : kNoIds;
}

std::uint32_t Client::GetRequiredObjectsCount(Object const* o) const {
    return IsRoot(o) ? static_cast<ObjectRoot const*>(o)->RequiredObjectsCount() : 0;
}

ObjectId Client::GetRequiredObject(Object const* o, unsigned long i) const {
    return IsRoot(o) ? static_cast<ObjectRoot const*>(o)->RequiredObject(i) : ObjectId{};
}

// True when every required object exists, is ready and is not marked destroyed; a root that
// requires none passes at once.
bool Client::RequiredObjectsValid(ObjectRoot const* root) const {
    if (!root) return false;
    for (std::uint32_t i = 0, r = root->RequiredObjectsCount(); i < r; ++i) {
        Object* o = FindObject(root->RequiredObject(i), true);
        if (!o || o->Destroyed() || !o->ready) return false;
    }
    return true;
}

void Client::TryFireObjectReady(ObjectRoot* root) {
    // Without subscribers it returns before readyFired is set, so the event is still due once
    // someone subscribes and this is called again. Roots created here do not raise it.
    if (!root || root->readyFired || root->createdLocally || !OnObjectReady.HasSubscribers()) return;
    if (!RequiredObjectsValid(root)) return;
    // Marked before the dispatch, so a handler that leads back here does not raise the event
    // twice.
    root->readyFired = true;
    OnObjectReady.Dispatch(root);
}

// Marks the root and its sub-objects as destroyed but leaves them in the tables. FindObject hides
// them unless asked for destroyed ones, while FindObjectRoot still returns the root. A true result
// does not promise that the client still exists, since a handler may have ended it.
bool Client::DestroyObjectLocal(ObjectRoot* root, bool) {
    if (!root || !CanModify(root)) return false;
    LiveScope live(*life_);
    // A copy, because handlers may change the root's list or destroy the root itself.
    std::vector<ObjectId> subs = root->subObjects;
    ObjectId id = root->id;
    for (ObjectId const& sid : subs) {
        Object* o = FindObject(sid, true);
        // An object already marked is passed over, so its event is not raised a second time.
        if (!o || o->kind != ObjectKind::SubObject || o->Destroyed()) continue;
        o->GetTail()[Tail::Destroyed] += 1;
        OnSubObjectDestroyed.Dispatch(static_cast<ObjectChild*>(o), DestroyModes::Local);
        if (live.Ended()) return true;
    }
    // The pointer is compared before it is used; if a handler replaced the root under this id, the
    // new one stays unmarked.
    if (auto it = Roots.find(id); it != Roots.end() && it->second == root) {  // a handler may have removed it
        root->GetTail()[Tail::Destroyed] += 1;
        OnObjectDestroyed.Dispatch(static_cast<ObjectRoot const*>(root), DestroyModes::Local);
        if (live.Ended()) return true;
    }
    PredictedIds.erase(id);
    return true;
}

bool Client::DestroySubObjectLocal(ObjectChild* child) {
    if (!child || !CanModify(child)) return false;
    child->GetTail()[Tail::Destroyed] += 1;
    OnSubObjectDestroyed.Dispatch(child, DestroyModes::Local);
    return true;
}

// Unlike a local destruction, this frees the objects. Handlers run while the object is still in
// the tables and may read it; afterwards it is erased, sub-objects first and the root last. No
// pointer to them may be kept beyond this call.
void Client::DestroyObjectFromRemote(ObjectRoot* root, DestroyModes mode) {
    if (!root) return;
    LiveScope live(*life_);
    ObjectId id = root->id;
    std::vector<ObjectId> subs = root->subObjects;
    for (ObjectId const& sid : subs) {
        auto it = Objects.find(sid);
        if (it == Objects.end() || !it->second || it->second->kind != ObjectKind::SubObject) continue;
        OnSubObjectDestroyed.Dispatch(static_cast<ObjectChild*>(it->second.get()), mode);
        if (live.Ended()) return;
        // Erased by id rather than through the iterator, which the handler may have invalidated.
        Objects.erase(sid);  // the handler may have erased it already
    }
    auto rit = Roots.find(id);
    if (rit != Roots.end() && rit->second == root) {
        OnObjectDestroyed.Dispatch(static_cast<ObjectRoot const*>(root), mode);
        if (live.Ended()) return;
    }
    PredictedIds.erase(id);
    // Roots gives up its plain pointer before Objects frees the root behind it.
    Roots.erase(id);
    Objects.erase(id);
    // The time of destruction is noted under the copied id, as the root no longer exists.
    RecentlyDestroyed[id] = Elapsed();
}

void Client::DestroySubObjectFromRemote(ObjectChild* child) {
    if (!child) return;
    ObjectId id = child->id;
    LiveScope live(*life_);
    OnSubObjectDestroyed.Dispatch(child, DestroyModes::Remote);
    if (live.Ended()) return;
    auto it = Objects.find(id);
    // Only the address of child is compared, which is valid even if the handler has freed it.
    if (it == Objects.end() || it->second.get() != child) return;  // gone inside the handler
    // Must come before the erase, because it reads the child's parent and id.
    RemoveSubObjectFromParent(child);
    Objects.erase(id);
}

Object* Client::FindObject(ObjectId const& id, bool includeDestroyed) const {
    auto it = Objects.find(id);
    if (it == Objects.end() || !it->second) return nullptr;
    if (!includeDestroyed && it->second->Destroyed()) return nullptr;
    return it->second.get();
}

// Also returns roots marked as destroyed; callers that care must test for that themselves.
ObjectRoot* Client::FindObjectRoot(ObjectId const& id) const {
    auto it = Roots.find(id);
    return it == Roots.end() ? nullptr : it->second;
}

ObjectChild* Client::FindSubObjectWithHash(ObjectRoot* root, unsigned int hash) const {
    if (!root) return nullptr;
    for (ObjectId const& sid : root->subObjects) {
        Object* o = FindObject(sid, false);
        if (o && o->kind == ObjectKind::SubObject && o->subObjectHash == static_cast<std::uint64_t>(hash))
            return static_cast<ObjectChild*>(o);
    }
    return nullptr;
}

// A root is its own root and a sub-object is resolved through its parent id. Null comes back for a
// null object, another kind or a missing parent, so the ownership queries below all test for it.
ObjectRoot* Client::GetRoot(Object const* o) const {
    if (!o) return nullptr;
    if (o->kind == ObjectKind::Root) return const_cast<ObjectRoot*>(static_cast<ObjectRoot const*>(o));
    if (o->kind != ObjectKind::SubObject) return nullptr;
    ObjectRoot* r = FindObjectRoot(static_cast<ObjectChild const*>(o)->parentId);
    if (!r) GlobalLogger().Log(LogLevel::Error, "Parent is missing for object: ", o->id);
    return r;
}

// Reads and resets the marks in one go. The result counts every mark found and can exceed
// capacity, while at most capacity indices are written; the marks beyond it are cleared as well.
unsigned long Client::GetRemoteMutatedWords(Object* o, unsigned* out, unsigned long capacity) {
    if (!o) return 0;
    unsigned long count = 0;
    for (std::size_t w = 0; w < o->remoteMutated.size(); ++w) {
        std::uint64_t bits = o->remoteMutated[w];
        if (!bits) continue;
        o->remoteMutated[w] = 0;
        for (int b = 0; b < 64; ++b) {
            if (!(bits >> b & 1)) continue;
            // Bit 3 of the second mask word stands for object word 67.
            if (count < capacity) out[count] = static_cast<unsigned>(b + 64 * w);
            ++count;
        }
    }
    return count;
}

// ---- ownership

bool Client::IsOwner(Object const* o) const {
    ObjectRoot const* r = GetRoot(o);
    if (!r || !IsConnected()) return false;
    if (r->ownerMode >= 3 && IsMasterClient()) return true;
    if (LocalPlayerNumber() == r->owner) return true;
    // The creator counts as owner in advance, as long as no owner is set and no remote state has
    // been applied. This lets it write to a new object before any answer arrives.
    return r->ownerMode <= 1 && r->wantOwner == 1 && r->owner == 0 && o->createdLocally && !r->remoteStateApplied &&
           !r->Destroyed();
}

// Modes above 2 count as owned even while the owner field is 0.
bool Client::HasOwner(Object const* o) const {
    ObjectRoot const* r = GetRoot(o);
    return r && IsConnected() && (r->owner != 0 || r->ownerMode > 2);
}

PlayerId Client::GetOwner(Object const* o) const {
    ObjectRoot const* r = GetRoot(o);
    if (!r) return 0;
    if (r->ownerMode < 3) return r->owner;
    // A negative number means no master is known, which is reported as 0 like any other missing
    // owner.
    return masterClientId_ < 0 ? 0 : masterClientId_;
}

// Wider than IsOwner: the predicting player may write in mode 5, and in mode 2 a client that wants
// the object may write once its cooldown has passed.
bool Client::CanModify(Object const* o) const {
    ObjectRoot const* r = GetRoot(o);
    if (!r) return false;
    if (IsOwner(o)) return true;
    if (r->ownerMode == 5 && LocalPlayerNumber() == r->TailWord(Tail::PredictingPlayer)) return true;
    return r->ownerMode == 2 && r->wantOwner == 1 && r->ownerCooldownUntil <= Elapsed() && !r->Destroyed();
}

// An object this client may modify lives in the current network time, others in the time of their
// last remote state.
double Client::GetTime(Object const* o) const {
    ObjectRoot const* r = GetRoot(o);
    if (!r) return 0;
    return CanModify(o) ? NetworkTime() : r->lastRemoteTime;
}

// With clear set, an update is reported once and then forgotten until the flag is raised again.
bool Client::HasBeenUpdatedByPlugin(Object* o, bool clear) {
    if (!o) return false;
    bool was = o->updatedByPlugin;
    if (was && clear) o->updatedByPlugin = false;
    return was;
}

void Client::SetWantOwner(Object* o) {
    if (ObjectRoot* r = GetRoot(o)) r->wantOwner = 1;
}
void Client::SetDontWantOwner(Object* o) {
    // Resets only the value 1; any other value of wantOwner stays as it is.
    if (ObjectRoot* r = GetRoot(o); r && r->wantOwner == 1) r->wantOwner = 0;
}
void Client::ClearOwnerCooldown(Object* o) {
    if (ObjectRoot* r = GetRoot(o)) r->ownerCooldownUntil = 0;
}
void Client::SetLocalSendInterval(Object* o, unsigned n) {
    // Stored on the root, so a sub-object passed in changes the interval of its whole family.
    if (ObjectRoot* r = GetRoot(o)) r->localSendInterval = n;
}
void Client::ResetLocalSendInterval(Object* o) {
    if (ObjectRoot* r = GetRoot(o)) r->localSendInterval = 0;
}
void Client::SetRoomSendInterval(Object* o, int n) {
    // The value goes into the tail of the object itself, so unlike the local interval it is not
    // redirected from a sub-object to its root.
    if (!IsRoot(o)) {
        GlobalLogger().Log(LogLevel::Warning, "Object is not a root, ignoring SetRoomSendInterval");
        return;
    }
    o->GetTail()[Tail::RoomSendInterval] = n;
}
void Client::ResetRoomSendInterval(Object* o) { SetRoomSendInterval(o, 0); }

void Client::RespondToOwnershipRequest(Object* o, PlayerId requester, bool accept) {
    if (!IsOwner(o) || requester == 0) return;
    ObjectRoot* r = GetRoot(o);
    // Requests are answered in modes 0 and 1 only; for the others the call ends without a
    // response.
    if (!r || r->ownerMode > 1) return;
    if (accept) {
        // The wish for ownership is dropped before the response goes out, so this client does not
        // claim the object back from the player it was granted to. A refusal leaves both fields
        // alone.
        r->wantOwner = 0;
        r->ownershipGrantee = requester;
    }
    SendOwnershipResponse(r, requester, accept);
}

}  // namespace KestroCore
