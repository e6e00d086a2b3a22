#pragma once
// The simulation session of one room: configuration from the room properties, start and stop,
// the per-frame order of work, the send-rate gate, network time, and the room events it speaks.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simulation/Buffer.h"
#include "simulation/Ids.h"
#include "simulation/Interest.h"
#include "simulation/Notify.h"
#include "simulation/Objects.h"
#include "simulation/Rpc.h"
#include "simulation/SessionSlice.h"
#include "simulation/StateRecord.h"

namespace KestroCore {

struct Rpc;
// 0 by this client, 1 by remote state or the server, 2 when its map left the table; other layers pass 4 and 5.
enum class DestroyModes : std::uint8_t { Local = 0, Remote = 1, MapUnloaded = 2 };

struct ObjectIdLess {
    bool operator()(ObjectId const& a, ObjectId const& b) const {
        if (a.origin != b.origin) return a.origin < b.origin;
        if (a.map != b.map) return a.map < b.map;
        return a.counter < b.counter;
    }
};
using ForcedDisconnectReason = std::uint8_t;

struct SdkVersion {
    std::int32_t major = 3, minor = 0, patch = 0, build = 3740;
    std::int32_t protocol = 10;
    // 20 bytes, each number little-endian, in field order.
    std::array<std::uint8_t, 20> Bytes() const;
};

struct ForcedDisconnect {
    std::string text;
    ForcedDisconnectReason reason = 0;
};
// Text up to the first NUL, then the reason byte after it; no NUL gives empty text and reason 0.
ForcedDisconnect ParseForcedDisconnectPayload(std::uint8_t const* data, std::size_t length);

// Letters, digits, '+' and '/' add six bits each, '=' ends, anything else is skipped,
// leftover bits are dropped.
std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view text);
std::string EncodeBase64(std::span<const std::uint8_t> bytes);

// Identifiers of an event 102 payload: until the all-zero identifier or the end of the bytes.
std::vector<ObjectId> ReadObjectIdList(ByteView payload);

namespace RoomEvents {
constexpr std::uint8_t Datagram = 101, DestroyedMapObjects = 102, SdkVersion = 103, ForcedDisconnect = 104,
                       PauseUpdates = 105, ResumeUpdates = 106, ErrorText = 107, Inputs = 112;
}

// Bounds of the "kestro_config" text, checked before it is parsed: a few keys of numbers and
// strings need neither much room nor any nesting.
namespace Config {
constexpr std::size_t MaxTextBytes = 65536;
constexpr std::size_t MaxDepth = 64;
}  // namespace Config

class Client;

class TarvexNotifyPlatform final : public Notify::Platform {
public:
    explicit TarvexNotifyPlatform(Client* client) : client_(client) { timer_.Start(); }
    double ElapsedSeconds() override { return timer_.ElapsedSeconds(); }
    double ElapsedSecondsAt(std::int64_t steadyNs) const { return timer_.ElapsedSecondsAt(steadyNs); }
    bool Stopped() override;
    void Send(Notify::Connection& c, ByteView datagram) override;
    void SendParts(Notify::Connection& c, ByteView header, ByteView payload) override;
    void Recv(Notify::Connection& c, Notify::Channel& ch, ByteView message) override;
    void Lost(Notify::Connection& c, Notify::Channel& ch, std::unique_ptr<ObjectPacketEnvelope> envelope,
              ByteBuffer payload) override;
    void Delivered(Notify::Connection& c, Notify::Channel& ch, std::unique_ptr<ObjectPacketEnvelope> envelope,
                   ByteBuffer payload) override;
    // The client is gone: what its connections still report is dropped.
    void Detach() { client_ = nullptr; }

private:
    void RecyclePayload(Notify::Connection& c, Notify::Channel& ch, ByteBuffer payload);
    Timer timer_;
    Client* client_;
};

// A handler may destroy the client (or stop or restart it) from inside any call that raises an
// event. Such a call holds a LiveScope: when Ended() turns true after a handler returned, the call
// returns at once without touching the client again. The datagram connections and their platform,
// whose own frames may lie beneath the handler, are kept until the outermost such call returns.
struct ClientLife {
    bool alive = true;
    int depth = 0;
    std::shared_ptr<ClientLife> self;  // set by a destructor that ran inside a call
    std::unique_ptr<TarvexNotifyPlatform> platform;
    std::vector<std::unique_ptr<Notify::Connection>> connections;  // destroyed before their platform
};

class LiveScope {
public:
    explicit LiveScope(ClientLife& life) : life_(&life) { ++life_->depth; }
    ~LiveScope() {
        if (--life_->depth == 0 && life_->self) [[unlikely]]
            Release(life_);
    }
    LiveScope(LiveScope const&) = delete;
    LiveScope& operator=(LiveScope const&) = delete;
    bool Ended() const { return !life_->alive; }

private:
    [[gnu::noinline]] static void Release(ClientLife* life) { std::shared_ptr<ClientLife> last = std::move(life->self); }
    ClientLife* life_;
};

class Client {
public:
    using CreateResult = std::variant<std::unique_ptr<Client>, SessionError>;
    static CreateResult Create(SessionSlice& session);
    // The same for a client type that fills in the readers and writers of later layers.
    template <typename T>
    static std::variant<std::unique_ptr<T>, SessionError> CreateAs(SessionSlice& session) {
        if (session.IsInRoom()) return CreateError();
        return std::unique_ptr<T>(new T(session));
    }

    virtual ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    bool Start();
    void Stop();
    void Shutdown();

    void UpdateFrameBegin(double delta);
    void UpdateFrameEnd();
    void UpdateServiceOnly();

    void StateUpdatesPause();
    void StateUpdatesResume();
    void SetAuthoritySendRate(double rate);

    bool IsMasterClient() const { return localPlayerId_ != 0 && localPlayerId_ == masterClientId_; }
    std::int32_t PlayerCount() const;
    static SdkVersion GetSdkVersion() { return {}; }
    double NetworkTime() const { return networkTime_; }
    double NetworkTimeScale() const { return networkTimeScale_; }
    double GetRtt() const { return connection_ ? connection_->RoundTripTime() : 0; }

    // Read-only state.
    bool IsPassive() const { return passive_; }
    bool IsAuthorityMode() const { return authorityMode_; }
    double ClientSendRate() const { return clientSendRate_; }
    double AuthoritySendRate() const { return authoritySendRate_; }
    double RoomSendRate() const { return roomSendRate_; }
    double InputRate() const { return inputRate_; }
    std::int32_t MaxSendRateRatio() const { return maxSendRateRatio_; }
    std::uint32_t PluginFeatures() const { return pluginFeatures_; }
    std::int32_t LocalPlayerId() const { return localPlayerId_; }
    std::int32_t MasterClientId() const { return masterClientId_; }
    std::map<std::uint16_t, ByteBuffer> const& MapTable() const { return mapTable_; }

    // ---- maps: the master assigns sequences, the plug-in's table is what every client follows
    static constexpr std::uint64_t MaxMapDataBytes = 1138613;
    std::uint16_t MapChange(std::uint8_t const* data, std::uint64_t length);
    std::uint16_t MapAdd(std::uint8_t const* data, std::uint64_t length);
    void MapRemove(std::uint16_t sequence);

    // The twenty events, in declaration order. Handlers run synchronously inside the call that raises
    // them; pointers, views and references they receive are valid for that call only (an object may
    // be freed by the next call into the client, a view's bytes reused).
    Broadcaster<void()> OnStarted;
    Broadcaster<void(std::string const&, ForcedDisconnectReason)> OnForcedDisconnect;
    Broadcaster<void(Rpc const&)> OnRpc;
    Broadcaster<void(Rpc const&)> OnRpcFailed;
    Broadcaster<void(std::map<std::uint16_t, ByteBuffer> const&, bool)> OnMapsChanged;
    Broadcaster<void(ObjectRoot*)> OnStateAuthorityChanged;
    Broadcaster<void(ObjectRoot*)> OnStateOverride;
    Broadcaster<void(ObjectRoot*)> OnObjectReady;
    Broadcaster<void(ObjectChild*)> OnSubObjectCreated;
    Broadcaster<void(ObjectRoot const*, DestroyModes)> OnObjectDestroyed;
    Broadcaster<void(ObjectChild*, DestroyModes)> OnSubObjectDestroyed;
    Broadcaster<void(ObjectRoot*)> OnObjectRestored;
    Broadcaster<void(ObjectChild*)> OnSubObjectRestored;
    Broadcaster<void(ObjectRoot*)> OnInterestEnter;
    Broadcaster<void(ObjectRoot*)> OnInterestExit;
    Broadcaster<void(ObjectId const&)> OnObjectIdDestroyed;
    // root, input id, delta and offset in seconds, actions, state, flags
    Broadcaster<void(ObjectRoot*, std::uint32_t, float, float, ByteView, ByteView, InputFlags)> OnInput;
    Broadcaster<void(ObjectRoot*)> OnPredictionReset;
    Broadcaster<void(ObjectRoot*, PlayerId)> OnOwnershipRequested;
    Broadcaster<void(ObjectRoot*, bool)> OnOwnershipResponse;

    // ---- networked objects
    std::int32_t LocalPlayerNumber() const { return localPlayerId_ < 0 ? 0 : localPlayerId_; }
    ObjectRoot* CreateObject(unsigned long words, TypeRef const& type, char8_t const* data, unsigned long dataLength,
                             unsigned short map, ObjectOwnerModes mode, unsigned int userFlags, int requiredCount,
                             ObjectId id);
    ObjectRoot* CreateMapObject(bool& existed, unsigned long words, TypeRef const& type, char8_t const* data,
                                unsigned long dataLength, unsigned short map, PlayerId origin,
                                unsigned long long counter, ObjectOwnerModes mode, unsigned int userFlags,
                                int requiredCount);
    ObjectRoot* CreateGlobalInstanceObject(bool& existed, unsigned long words, TypeRef const& type,
                                           char8_t const* data, unsigned long dataLength, unsigned short map,
                                           unsigned long long counter, ObjectOwnerModes mode,
                                           unsigned int userFlags, int requiredCount);
    ObjectChild* CreateSubObject(ObjectId parent, unsigned long words, TypeRef const& type, char8_t const* data,
                                 unsigned long dataLength, unsigned long long subObjectHash, ObjectId id,
                                 unsigned int userFlags);
    bool RevertSubObjectCreation(ObjectChild* child);
    bool AddSubObject(ObjectRoot* root, ObjectChild* child);
    bool HasSubObjects(Object const* o) const;
    std::vector<ObjectId> const& GetSubObject(Object const* o) const;
    std::uint32_t GetRequiredObjectsCount(Object const* o) const;
    ObjectId GetRequiredObject(Object const* o, unsigned long i) const;
    bool DestroyObjectLocal(ObjectRoot* root, bool unused = false);
    bool DestroySubObjectLocal(ObjectChild* child);
    Object* FindObject(ObjectId const& id, bool includeDestroyed) const;
    ObjectRoot* FindObjectRoot(ObjectId const& id) const;
    ObjectChild* FindSubObjectWithHash(ObjectRoot* root, unsigned int hash) const;
    ObjectRoot* GetRoot(Object const* o) const;
    static std::int32_t* GetTail(Object* o) { return o ? o->GetTail() : nullptr; }
    static std::int32_t const* GetTail(Object const* o) { return o ? o->GetTail() : nullptr; }
    static bool IsRoot(Object const* o) { return o && o->kind == ObjectKind::Root; }
    ObjectId GetNewObjectId(unsigned short map);
    static ObjectOwnerModes SanitizeOwnerMode(ObjectOwnerModes m) {
        return static_cast<std::uint8_t>(m) > 5 ? ObjectOwnerModes::PlayerPredicted : m;
    }
    static unsigned long GetRemoteMutatedWords(Object* o, unsigned* out, unsigned long capacity);

    // ---- ownership and state authority
    static constexpr double OwnerCooldown = 1.0 / 3.0;
    bool IsConnected() const { return connection_ != nullptr && !passive_; }
    bool IsOwner(Object const* o) const;
    bool HasOwner(Object const* o) const;
    PlayerId GetOwner(Object const* o) const;
    bool CanModify(Object const* o) const;
    double GetTime(Object const* o) const;
    static bool HasBeenUpdatedByPlugin(Object* o, bool clear);
    void SetWantOwner(Object* o);
    void SetDontWantOwner(Object* o);
    void ClearOwnerCooldown(Object* o);
    void SetLocalSendInterval(Object* o, unsigned n);
    void ResetLocalSendInterval(Object* o);
    void SetRoomSendInterval(Object* o, int n);
    void ResetRoomSendInterval(Object* o);
    void RespondToOwnershipRequest(Object* o, PlayerId requester, bool accept);

    // ---- state packets

    std::uint32_t StatePacketCounter = 0;
    std::uint64_t StatePacketsReceived = 0;
    TrafficReport StateSentReport, AllSentReport, StateReceivedReport, AllReceivedReport;

    // ---- inputs and prediction
    PlayerId GetPredictingPlayer(Object const* o) const;
    void SetPredictingPlayer(ObjectRoot* root, PlayerId player);
    bool IsPredictingPlayer(Object const* o) const;
    bool HasInputAuthority(Object const* o) const;
    void ExecuteInputs(double delta);

    // ---- interest keys
    InterestKeySet& GetLocalInterestKeys() { return InterestKeySets[LocalPlayerNumber()]; }
    InterestKeySet& GetPlayerInterestKeys(PlayerId player) { return InterestKeySets[player]; }
    void SetUserInterestKey(Object* o, std::uint64_t key);
    void SetAreaInterestKey(Object* o, std::uint64_t cell);
    void SetGlobalInterestKey(Object* o);
    void ClearInterestKey(Object* o);
    bool HasSetInterestKey(Object const* o) const;
    static std::uint8_t GetInterestKeyType(Object const* o);

    // ---- remote procedure calls
    // Inline: a call costs no more than filling the record in the caller's frame.
    Rpc CreateUserRpc(std::uint64_t id, PlayerId target, ObjectId object, std::uint64_t value,
                      std::uint8_t const* payload, std::size_t size) const {
        Rpc r;
        r.id = id;
        r.source = LocalPlayerNumber();
        r.target = target;
        r.object = object;
        r.value = value;
        r.payload = ByteView(payload, payload ? size : 0);
        return r;
    }
    bool SendUserRpc(Rpc& rpc);
    TrafficReport RpcSentReport, RpcReceivedReport;

protected:
    // State packets: the writer of one send tick and the reader of one received packet.
    virtual void PacketQueue();
    virtual void StatePacketReceived(ByteView packet);
    // Seconds of the transport's clock for the backlog warning's spacing.
    virtual double RpcBacklogClock() { return platform_->ElapsedSeconds(); }

    explicit Client(SessionSlice& session);

    // Readers and writers of the later layers; the RPC ones are ClientRpc.cpp, the input ones ClientInputs.cpp; tests replace them.
    virtual void RpcPacketReceived(ByteView group);
    virtual void InputPacketReceived(ByteView packet);
    virtual void StateDelivered(ObjectPacketEnvelope const& e) { PacketDelivered(&e); }
    // The inputs layer anchors predicted state here; the RPC layer sends the ownership answer.
    virtual void PredictedRootApplied(ObjectRoot* root);
    virtual void SendOwnershipResponse(ObjectRoot* root, PlayerId requester, bool accept);
    virtual void WriteAndFlushInputs();
    virtual void QueueInterestKeys();
    virtual void FlushParkedRpcs();
    virtual void DropParkedRpcs();
    // The RPC layer sends map calls (1 change, 3 add, 4 remove) to the plug-in and drops parked calls
    // of maps that left the table.
    virtual void QueueMapRpc(std::uint16_t id, ByteBuffer payload);
    virtual void DropParkedRpcsOfUnknownMaps();
    virtual void OnBecameMaster() {}
    virtual void OnLostMaster() {}

    SessionSlice& Session() { return session_; }
    // For a call of a later layer that raises events (see LiveScope).
    LiveScope Live() { return LiveScope(*life_); }
    bool SendRoomEvent(std::uint8_t code, std::span<const std::uint8_t> bytes, bool reliable);

private:
    // ---- internals of the core: tables, packet and call machinery, test clocks and counters. Tests
    // reach them through ClientTestAccess.
    friend struct ClientTestAccess;
    void RetireConnection();
    void CollectRetiredConnections();
    void ServerTimeReceived(double serverTime);
    void RefreshRoomCache();
    // Room events.
    void InvokeDeferredEvents();
    void FreeDeferredEvents();
    void OnDataEvent(std::uint8_t code, ByteView payload);
    bool FrameOpen() const { return frameOpen_; }
    std::uint64_t Tick() const { return tick_; }
    double Elapsed() const { return elapsed_; }
    double LastTimeOffset() const { return lastTimeOffset_; }
    Notify::Connection* GetConnection() { return connection_.get(); }
    std::size_t RetiredConnectionCount() const { return retired_.size(); }
    std::size_t DeferredEventCount() const { return deferred_.events.size(); }
    std::uint32_t MapSequence() const { return mapSequence_; }
    void MapChange(ByteView table, bool initial);
    void MapChangeDeserialize(ByteView bytes);
    bool IsMapKnown(std::uint16_t sequence) const;
    void ApplyPendingDestroyedMapActors();
    std::set<std::uint16_t> const& PendingMapSequences() const { return pendingMapSequences_; }
    bool MapSequenceStarted() const { return mapSequenceStarted_; }
    std::unique_ptr<Object> AllocateObject(TypeRef const& type, unsigned long words, bool root);
    void RemoveSubObjectFromParent(ObjectChild* child);
    bool RequiredObjectsValid(ObjectRoot const* root) const;
    void TryFireObjectReady(ObjectRoot* root);
    void DestroyObjectFromRemote(ObjectRoot* root, DestroyModes mode);
    void DestroySubObjectFromRemote(ObjectChild* child);
    void PacketQueueState();
    bool WriteObjectRoot(WriteBuffer& w, ObjectPacketEnvelope* envelope, ObjectRoot* root, bool force);
    void PacketQueueSubObject(WriteBuffer& w, ObjectPacketEnvelope* envelope, ObjectRoot* root, ObjectChild* child);
    void WriteObjectHeader(Object* o, WriteBuffer& w, bool write);
    static bool WriteDirtyWords(Object const* o, WriteBuffer& w, unsigned ackedTick);
    static bool CheckForMutatedState(Object* o, unsigned tick);
    static bool CheckMutatedStringHeap(Object* o, unsigned tick);
    static std::uint8_t WriteStringHeap(Object* o, WriteBuffer& w, unsigned ackedTick, unsigned tick);
    static void WriteEmptyStringHeap(WriteBuffer& w);
    void PacketDelivered(ObjectPacketEnvelope const* envelope);
    void PacketLost(ObjectPacketEnvelope const*) {}
    std::map<ObjectId, std::unique_ptr<Object>, ObjectIdLess> Objects;
    std::map<ObjectId, ObjectRoot*, ObjectIdLess> Roots;
    std::map<ObjectId, double, ObjectIdLess> RecentlyDestroyed;
    std::map<ObjectId, std::uint32_t, ObjectIdLess> PredictedIds;  // id -> input epoch (inputs layer)
    std::uint32_t ObjectCounter = 0;
    // The test clock of object tables, cooldowns and the destroyed-roots window.
    void SetElapsedForTest(double seconds) { elapsed_ = seconds; }
    std::uint64_t StateWriteCursor = 0;
    std::uint32_t LargestInputId = 0;  // largest input id any root of this client created
    WriteBuffer InputWriteBuffer;      // outgoing input records until the next send tick
    // Input of roots freed inside their own input callbacks, kept until the next outermost run so
    // the slices handed out stay readable; InputRunDepth counts runs in progress.
    std::vector<InputEntry> OrphanedInputs;
    std::int32_t InputRunDepth = 0;
    void InputWritePending();
    void InputFlushToServer();
    void AddPredictedRootsAsMaster();
    double TransportSeconds() { return platform_->ElapsedSeconds(); }
    // One set per player, created empty and clean on first use.
    std::unordered_map<PlayerId, InterestKeySet> InterestKeySets;
    void SetInterestKey(Object* o, std::uint64_t stored);
    void FireMasterClientInterestEnter();
    bool SendRpcInternal(Rpc& rpc);
    bool EnqueueReliableRpc(Rpc const& rpc);
    void SendRpcUnreliable(Rpc& rpc);
    void QueueRpcGroup(ByteBuffer bytes);
    void PacketQueueRpc();
    void PacketQueueUnreliableRpc();
    void WarnOnRpcBacklog();
    void RpcInternal(Rpc const& rpc);
    RpcTargetState GetRpcTargetState(Rpc const& rpc) const;
    void ParkRpc(Rpc const& rpc);
    bool IsRpcParkedFor(std::size_t begin, std::size_t end, ObjectId const& object) const;
    void DispatchUserRpc(Rpc& rpc);
    void RejectUserRpc(Rpc& rpc);
    void DropParkedRpcsForRemovedMaps() { DropParkedRpcsOfUnknownMaps(); }
    struct ParkedRpc {
        Rpc rpc;
        ByteBuffer payload;
        double time = 0;
    };
    std::deque<ParkedRpc> const& ParkedRpcs() const { return parkedRpcs_; }
    WriteBuffer const& ReliableRpcBuffer() const;
    WriteBuffer const& UnreliableRpcBuffer() const { return rpcUnreliable_; }
    std::vector<std::uint64_t> const& ReliableRpcEnds() const;
    // The groups before the current one, each in its own block, until they are queued.
    std::vector<ByteBuffer> const& ReliableRpcGroups() const { return rpcReadyGroups_; }
    std::uint32_t RpcCounter() const { return rpcSequence_; }

    friend class TarvexNotifyPlatform;
    friend struct ObjectRoot;  // its input runs raise events
    std::shared_ptr<ClientLife> life_ = std::make_shared<ClientLife>();
    friend struct Object;
    // Objects alive and their words, counted by the objects themselves as they come and go.
    void CountObject(std::uint64_t words, bool added) {
        heldObjects_ = added ? heldObjects_ + 1 : heldObjects_ - 1;
        heldWords_ = added ? heldWords_ + words : heldWords_ - words;
    }
    bool RemoteObjectFits(ObjectId const& id, std::uint64_t words);
    std::uint64_t heldObjects_ = 0;
    std::uint64_t heldWords_ = 0;
    std::uint64_t heldHeap_ = 0;  // string heap bytes remote state grew, as the objects counted them
    std::uint64_t objectRefusals_ = 0;
    static SessionError CreateError();
    void SubscribeToSorvicCallbacks();
    void ReadConfig(nlohmann::json const& j, std::string_view text);
    std::uint16_t AssignMapSequence(bool change, std::uint8_t const* data, std::uint64_t length);

    bool frameOpen_ = false;
    bool passive_ = true;
    bool mapSequenceStarted_ = false;
    double clientSendRate_ = 30;
    double authoritySendRate_ = 30;
    double roomSendRate_ = 30;
    double inputRate_ = 60;
    std::int32_t maxSendRateRatio_ = 8;
    double lastTimeOffset_ = 0;
    double elapsed_ = 0;
    double networkTime_ = 0;
    double networkTimeScale_ = 0;
    std::uint32_t pluginFeatures_ = 0;
    double sharedAccumulator_ = 0;
    double authorityAccumulator_ = 0;
    float timeSyncHoldOff_ = 0;
    std::uint64_t tick_ = 1;
    std::uint32_t mapSequence_ = 0;
    std::map<std::uint16_t, ByteBuffer> mapTable_;
    std::set<std::uint16_t> pendingMapSequences_;
    std::vector<ObjectId> pendingDestroyedMapObjects_;
    SessionSlice& session_;
    SubscriptionBag subscriptions_;
    // Envelopes of reported state packets, for the next ones (declared before the connections,
    // whose reports may still arrive while they end).
    std::vector<std::unique_ptr<ObjectPacketEnvelope>> spareEnvelopes_;
    void RecycleEnvelope(std::unique_ptr<ObjectPacketEnvelope> envelope);
    // Storage of state packets the transport is done with: a packet is copied into one instead of
    // costing an allocation per send tick.
    std::vector<ByteBuffer> spareStatePackets_;
    void RecycleStatePacket(ByteBuffer storage);
    ByteBuffer StatePacketBytes(WriteBuffer& w);
    std::unique_ptr<TarvexNotifyPlatform> platform_;
    std::unique_ptr<Notify::Connection> connection_;
    std::vector<std::unique_ptr<Notify::Connection>> retired_;
    struct DeferredEvent {
        std::uint8_t code;
        std::size_t offset, length;  // in the queue's bytes, or the first `length` of `datagram`
        // A data datagram waits in storage of its own that the transport can keep as it stands
        // instead of copying its fragment again.
        ByteBuffer datagram;
    };
    // The events of one service: their bytes sit in one array, so a datagram costs no allocation
    // of its own; the storage of the last batch is kept for the next one.
    struct DeferredQueue {
        std::vector<DeferredEvent> events;
        std::vector<std::uint8_t> bytes;
        void Clear() {
            events.clear();
            bytes.clear();
        }
    };
    DeferredQueue deferred_, deferredSpare_;
    std::vector<ByteBuffer> spareDatagrams_;  // datagram-sized storage for the next data datagrams
    void ReceiveDeferredDatagram(DeferredEvent& e);
    std::uint32_t rpcSequence_ = 0;
    bool authorityMode_ = false;
    std::int32_t localPlayerId_ = 0;
    std::int32_t masterClientId_ = 0;
    bool wasMaster_ = false;
    std::string modeText_ = "Shared";
    std::uint64_t foreignEvents_ = 0;
    std::uint64_t lastStatePacketLength_ = 0;
    WriteBuffer stateWriter_;           // the state packet's writer, storage kept between packets
    std::vector<ObjectId> stateRoots_;  // scratch of PacketQueueState
    std::int64_t stateClockNs_ = 0;     // the state packet's clock reading this send tick, 0 = none

    // Downstream state packets: each record is read, applied (ClientStateApply.cpp), then reported
    // (ClientStateReport.cpp).
    struct StatePacketContext {
        double now;
        PlayerId local;
    };
    struct SubObjectBefore {
        bool wasLive = false;
        std::int32_t destroyed = 0;
    };
    struct RootBefore {
        PlayerId owner = 0;
        std::int32_t destroyed = 0;
        double remoteTime = 0;
        std::uint8_t flags = 0;
        bool versionsChanged = false;
        bool counterUndelivered = false;
    };
    using StateRecord = StateRecords::StateRecord;
    Object* ApplyRecordHeader(StateRecord& record, PlayerId owner, bool root);
    bool ApplyRecordWords(Object* o, StateRecord const& record);
    bool ApplyRecordHeap(Object* o, ReadBuffer& r, StateRecord const& record);
    static void SkipRecordHeap(ReadBuffer& r, StateRecord const& record);
    void ApplyTimeOnlyRecord(StateRecord const& record, StatePacketContext const& packet);
    Object* ApplySubObjectRecord(StateRecord& record, ReadBuffer& r, SubObjectBefore& before);
    ObjectRoot* ApplyRootRecord(StateRecord& record, ReadBuffer& r, StatePacketContext const& packet,
                                RootBefore& before);
    void ReportSubObjectRecord(StateRecord const& record, Object* o, SubObjectBefore const& before);
    bool ResolveDynamicClaim(StateRecord const& record, ObjectRoot* root, RootBefore const& before,
                             StatePacketContext const& packet);
    void ReportRootRecord(StateRecord const& record, ObjectRoot* root, RootBefore const& before,
                          StatePacketContext const& packet);
    void ReportStatePacketEnd();
    std::vector<StateRecords::WordUpdate> spareRecordWords_;

    // RPC streams
    void StampRpc(Rpc& rpc);
    bool AppendRpc(WriteBuffer& w, Rpc const& rpc);
    void MarkRpcEnd(std::uint64_t before, std::uint64_t r);
    void StartRpcWriter();
    WriteBuffer rpcReliable_;
    WriteBuffer rpcUnreliable_;
    std::uint64_t rpcMarked_ = 0;                 // end of the last record written, in the whole stream
    mutable std::vector<std::uint64_t> rpcEnds_;  // ReliableRpcEnds()
    std::vector<ByteBuffer> rpcGroupBytes_;
    // Storage of RPC groups the transport is done with, for the next ticks' groups.
    ByteBuffer RpcGroupStorage(std::size_t n);
    void RecycleRpcGroup(ByteBuffer storage);
    std::vector<ByteBuffer> rpcSpareGroups_;
    std::size_t rpcSpareGroupBytes_ = 0;
    // Reliable calls are grouped as they are written, each group in its own block: the writer holds
    // the current group, the ones before it wait here until they are queued.
    std::vector<ByteBuffer> rpcReadyGroups_;
    std::uint64_t rpcReadyBytes_ = 0;
    std::uint64_t rpcGroupTail_ = 0;  // unused bytes of the current group's last fragment
    ByteBuffer RpcWriterBlock();
    mutable WriteBuffer rpcReliableJoined_;  // ReliableRpcBuffer() while groups wait
    std::deque<ParkedRpc> parkedRpcs_;
    std::uint64_t parkedBytes_ = 0;  // payload bytes of the parked calls, those of a flush in progress too
    std::uint64_t parkedDrops_ = 0;
    bool rpcBacklogWarned_ = false;
    double rpcBacklogWarnedAt_ = 0;
    std::uint64_t rpcBufferRefusals_ = 0;
    std::unordered_map<ObjectId, std::size_t> parkedObjects_;  // parked calls per object
    std::uint64_t rpcMapDrops_ = 0;
    void ForgetParked(ObjectId const& object);
};

}  // namespace KestroCore
