// Inputs and prediction on the client: local input of the predicting player, its records in event
// 112, the master's reading and consumption, anchoring and acknowledgement from received state.
#include <algorithm>
#include <vector>

#include "simulation/Client.h"
#include "simulation/Log.h"

namespace KestroCore {

namespace {

constexpr double Units = InputLimits::UnitsPerSecond;

// Returns a reference into the tail, so adding to it moves the stored time itself. Whoever adds
// must also carry into InputTimeHigh when the low word wraps.
std::uint32_t& InputTimeLow(ObjectRoot* root) {
    // The tail keeps the time as a signed word; its bits are the unsigned time.
    return reinterpret_cast<std::uint32_t&>(root->GetTail()[Tail::InputTimeLow]);
}

// A tail word of 0 matches player 0, so callers that need a real player test the number
// separately.
bool PredictedBy(ObjectRoot const* root, PlayerId player) {
    return root->ownerMode == static_cast<std::uint8_t>(ObjectOwnerModes::PlayerPredicted) &&
           root->TailWord(Tail::PredictingPlayer) == player;
}

}  // namespace

// ---- roots

ObjectRoot::~ObjectRoot() {
    // The root can die inside its own input callback. Handing the entries to the client keeps
    // their bytes alive for the slice still running; ExecuteInputs drops them once no run is
    // active.
    if (predictedState.runDepth > 0 && client) {
        for (auto& e : predictedState.entries) client->OrphanedInputs.push_back(std::move(e));
        for (auto& e : predictedState.retired) client->OrphanedInputs.push_back(std::move(e));
    }
}

bool ObjectRoot::QueueInput(float delta, ByteView actions, ByteView state) {
    Client* c = client;
    if (!PredictedBy(this, c->LocalPlayerNumber())) return false;
    if (c->IsMasterClient()) {
        // Its own input authority: the input runs at once and moves the root's input time.
        std::uint32_t units = predictedState.SnapDelta(std::min(static_cast<double>(delta), 1.0));
        // A delta that snaps to zero units is accepted but dispatches nothing and uses up no id.
        if (units == 0) return true;
        std::uint32_t& low = InputTimeLow(this);
        std::uint32_t before = low;
        low += units;
        // Carries into the high word: a low word of 0xFFFFFFF0 plus 0x20 units wraps to 0x10,
        // which is below the value before.
        if (low < before) GetTail()[Tail::InputTimeHigh] += 1;
        std::uint32_t id = ++predictedState.lastInputId;
        c->LargestInputId = std::max(c->LargestInputId, id);
        // The handler gets the snapped length, not the raw delta, so the time it simulates equals
        // the time just added to the tail. Nothing of the root is touched afterwards, because the
        // handler may destroy it.
        c->OnInput.Dispatch(this, id, static_cast<float>(units / Units), 0.0f, actions, state,
                         InputFlags::New | InputFlags::FirstSlice);
        return true;
    }
    bool queued = predictedState.Queue(static_cast<double>(delta), actions, state, 1.0 / c->InputRate());
    // The maximum over the roots' input ids is what PredictedRootApplied later hands to Anchor.
    c->LargestInputId = std::max(c->LargestInputId, predictedState.lastInputId);
    return queued;
}

// Runs this root's stored input in one of two ways: the predicting client goes through Execute,
// the master consumes what a remote player sent. A master that predicts the root itself does
// neither, since QueueInput has already dispatched that input.
void ObjectRoot::ExecuteInputs(float delta) {
    Client* c = client;
    // Cleared only by the outermost run; a nested call must leave the entries that an outer
    // callback may still be reading.
    if (c->InputRunDepth == 0) c->OrphanedInputs.clear();
    // Declared before the depth: the depth is given back only while the client stands.
    LiveScope live(*c->life_);
    struct Depth {
        Client* c;
        LiveScope const& live;
        Depth(Client* cl, LiveScope const& l) : c(cl), live(l) { ++c->InputRunDepth; }
        ~Depth() {
            if (!live.Ended()) --c->InputRunDepth;
        }
    } depth(c, live);
    ObjectRoot* self = this;
    ObjectId const myId = id;
    // Looks the root up by its copied id and compares pointers, so no member of a possibly deleted
    // root is read. It also turns false when another root has taken the id.
    auto alive = [c, self, myId, &live] { return !live.Ended() && c->FindObjectRoot(myId) == self; };
    InputCallback run = [c, self, alive](InputSlice const& s) {
        c->OnInput.Dispatch(self, s.id, static_cast<float>(s.length / Units), static_cast<float>(s.offset / Units),
                         s.actions, s.state, s.flags);
        return alive();
    };
    bool master = c->IsMasterClient();
    bool predicting = PredictedBy(this, c->LocalPlayerNumber());
    if (!master && predicting) {
        if (predictedState.resetPending) {
            // Subscribers hear of the reset before any input runs, and may destroy the root while
            // handling it.
            c->OnPredictionReset.Dispatch(self);
            if (!alive()) return;
        }
        predictedState.Execute(run);
    } else if (master && !predicting && ownerMode == static_cast<std::uint8_t>(ObjectOwnerModes::PlayerPredicted)) {
        predictedState.BankUnofferedTime(c->TransportSeconds(), static_cast<double>(delta));
        std::uint32_t& time = InputTimeLow(this);
        std::uint32_t before = time;
        predictedState.Consume(static_cast<double>(delta), time, run);
        // time refers into the root's tail, so it may be read again only after the root is known
        // to exist.
        if (!alive()) return;
        if (time < before) GetTail()[Tail::InputTimeHigh] += 1;
    }
}

bool ObjectRoot::IsLocallyPredicted() const { return !client->IsMasterClient() && client->IsPredictingPlayer(this); }

// Seconds of queued input still ahead of a starting point: the acknowledged time on the predicting
// client, the root's own input time elsewhere.
float ObjectRoot::GetInputQueueDeltaTime() const {
    bool predictingClient = !client->IsMasterClient() && PredictedBy(this, client->LocalPlayerNumber());
    std::uint32_t from = predictingClient ? predictedState.acknowledged
                                          : static_cast<std::uint32_t>(TailWord(Tail::InputTimeLow));
    return static_cast<float>(predictedState.QueuedUnits(from) / Units);
}

double ObjectRoot::GetInputTime() const {
    bool predictingClient = !client->IsMasterClient() && PredictedBy(this, client->LocalPlayerNumber());
    std::uint32_t low = predictingClient ? predictedState.cursor : static_cast<std::uint32_t>(TailWord(Tail::InputTimeLow));
    // The high word counts wraps of the low one, so high 1 and low 0 mean 4294967296 units. It is
    // signed, hence the clamp of a negative result to zero.
    double t = (static_cast<double>(TailWord(Tail::InputTimeHigh)) * 4294967296.0 + low) / Units;
    return t < 0 ? 0 : t;
}

// ---- client

PlayerId Client::GetPredictingPlayer(Object const* o) const {
    ObjectRoot const* r = GetRoot(o);
    return r ? r->TailWord(Tail::PredictingPlayer) : 0;
}

// Naming the player already set changes nothing, so the epoch and the queued input survive a
// repeated call.
void Client::SetPredictingPlayer(ObjectRoot* root, PlayerId player) {
    if (!root || !IsMasterClient()) return;
    std::int32_t* tail = root->GetTail();
    if (tail[Tail::PredictingPlayer] == player) return;
    tail[Tail::PredictingPlayer] = player;
    // A new epoch makes PredictedRootApplied anchor again, even on a client that already lists the
    // root in PredictedIds.
    tail[Tail::InputEpoch] += 1;
    root->predictedState.Clear();
}

bool Client::IsPredictingPlayer(Object const* o) const {
    if (!authorityMode_ || !o) return false;
    ObjectRoot const* r = GetRoot(o);
    return r && PredictedBy(r, LocalPlayerNumber());
}

bool Client::HasInputAuthority(Object const* o) const {
    if (authorityMode_) return IsPredictingPlayer(o);
    ObjectRoot const* r = GetRoot(o);
    return r && r->owner == LocalPlayerNumber();
}

// Works on a copy of the ids and looks each one up again, because input handlers may create or
// destroy roots and so change PredictedIds.
void Client::ExecuteInputs(double delta) {
    std::vector<ObjectId> ids;
    ids.reserve(PredictedIds.size());
    for (auto const& [id, epoch] : PredictedIds) ids.push_back(id);
    LiveScope live(*life_);
    for (ObjectId const& id : ids) {
        if (ObjectRoot* root = FindObjectRoot(id)) root->ExecuteInputs(static_cast<float>(delta));
        if (live.Ended()) return;
    }
}

void Client::InputWritePending() {
    if (IsMasterClient()) return;
    PlayerId local = LocalPlayerNumber();
    for (auto const& [id, epoch] : PredictedIds) {
        ObjectRoot* root = FindObjectRoot(id);
        if (root && PredictedBy(root, local)) root->predictedState.WritePending(InputWriteBuffer, id);
    }
}

void Client::InputFlushToServer() {
    // Outside a room the written bytes stay in the buffer for a later flush.
    if (!session_.IsInRoom() || InputWriteBuffer.Length() == 0) return;
    SendRoomEvent(RoomEvents::Inputs, {InputWriteBuffer.Data(), static_cast<std::size_t>(InputWriteBuffer.Length())},
                  false);
    InputWriteBuffer.Clear();
}

void Client::WriteAndFlushInputs() {
    InputWritePending();
    InputFlushToServer();
}

// emplace leaves an id that is already listed with the epoch it has.
void Client::AddPredictedRootsAsMaster() {
    for (auto const& [id, root] : Roots)
        if (root->ownerMode == static_cast<std::uint8_t>(ObjectOwnerModes::PlayerPredicted))
            PredictedIds.emplace(id, static_cast<std::uint32_t>(root->TailWord(Tail::InputEpoch)));
}

void Client::PredictedRootApplied(ObjectRoot* root) {
    // The master keeps the queues of the roots it simulates: its own state coming back must not
    // throw away the input it received.
    if (!root || IsMasterClient()) return;
    PredictedObjectState& s = root->predictedState;
    // The test for 0 keeps a client without a player number from claiming a root whose predicting
    // player is 0.
    if (PredictedBy(root, LocalPlayerNumber()) && LocalPlayerNumber() != 0) {
        std::uint32_t time = static_cast<std::uint32_t>(root->TailWord(Tail::InputTimeLow));
        std::uint32_t epoch = static_cast<std::uint32_t>(root->TailWord(Tail::InputEpoch));
        auto it = PredictedIds.find(root->id);
        // Anchors on first sight of the root or when its epoch changed. Otherwise the queue stays
        // and the received time merely acknowledges part of it.
        if (it == PredictedIds.end() || s.epoch != epoch) {
            s.Anchor(time, epoch, LargestInputId);
            PredictedIds[root->id] = epoch;
        }
        s.Acknowledge(time);
        return;
    }
    // The local player does not predict this root, so leftover input is dropped and the root
    // leaves PredictedIds.
    if (!s.entries.empty() || s.hasReceived) s.Clear();
    PredictedIds.erase(root->id);
}

void Client::InputPacketReceived(ByteView packet) {
    // Input is for the master only; the sender's number comes from the plug-in (events are taken
    // from sender 0 alone), never from another player.
    if (!IsMasterClient()) return;
    ReadBuffer r(packet);
    PlayerId sender = static_cast<PlayerId>(ZigZagDecode(r.ULongVar()));
    while (!r.Failed() && !r.AtEnd()) {
        ObjectId id;
        id.origin = static_cast<PlayerId>(ZigZagDecode(r.ULongVar()));
        id.map = static_cast<std::uint16_t>(r.ULongVar());
        id.counter = r.ULongVar();
        // An id cut short must not be looked up, since its fields may be incomplete.
        if (r.Failed()) break;
        ObjectRoot* root = FindObjectRoot(id);
        // The else branch reads the entries with no target. Skipping them unread would leave the
        // buffer in the middle of this root's record, and the next id would be decoded from the
        // wrong bytes.
        if (root && sender > 0 && PredictedBy(root, sender))
            PredictedObjectState::ReadPending(r, &root->predictedState,
                                              static_cast<std::uint32_t>(root->TailWord(Tail::InputTimeLow)),
                                              static_cast<std::uint32_t>(root->TailWord(Tail::InputEpoch)));
        else
            PredictedObjectState::ReadPending(r, nullptr, 0, 0);
    }
}

}  // namespace KestroCore
