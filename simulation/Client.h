#pragma once
// The simulation session of one room: configuration from the room properties, start and stop,
// the per-frame order of work, the send-rate gate, network time, and the room events it speaks.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "simulation/Broadcaster.h"
#include "simulation/Buffer.h"
#include "simulation/Ids.h"
#include "simulation/Notify.h"
#include "simulation/SessionSlice.h"

namespace KestroCore {

struct ObjectRoot;
struct ObjectChild;
struct Rpc;
enum class DestroyModes : std::uint8_t {};
enum class InputFlags : std::uint8_t {};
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

class Client;

class TarvexNotifyPlatform final : public Notify::Platform {
public:
    explicit TarvexNotifyPlatform(Client* client) : client_(client) { timer_.Start(); }
    double ElapsedSeconds() override { return timer_.ElapsedSeconds(); }
    bool Stopped() override;
    void Send(Notify::Connection& c, ByteView datagram) override;
    void Recv(Notify::Connection& c, Notify::Channel& ch, ByteView message) override;
    void Lost(Notify::Connection& c, Notify::Channel& ch, std::unique_ptr<ObjectPacketEnvelope> envelope,
              ByteBuffer payload) override;
    void Delivered(Notify::Connection& c, Notify::Channel& ch, std::unique_ptr<ObjectPacketEnvelope> envelope,
                   ByteBuffer payload) override;

private:
    Timer timer_;
    Client* client_;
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
    void RetireConnection();
    void CollectRetiredConnections();

    void UpdateFrameBegin(double delta);
    void UpdateFrameEnd();
    void UpdateServiceOnly();
    virtual void PacketQueue() {}

    void StateUpdatesPause();
    void StateUpdatesResume();
    void SetAuthoritySendRate(double rate);
    void ServerTimeReceived(double serverTime);
    void RefreshRoomCache();

    bool IsMasterClient() const { return localPlayerId_ != 0 && localPlayerId_ == masterClientId_; }
    std::int32_t PlayerCount() const;
    static SdkVersion GetSdkVersion() { return {}; }
    double NetworkTime() const { return networkTime_; }
    double NetworkTimeScale() const { return networkTimeScale_; }
    double GetRtt() const { return connection_ ? connection_->RoundTripTime() : 0; }

    // Room events.
    void InvokeDeferredEvents();
    void FreeDeferredEvents();
    void OnDataEvent(std::uint8_t code, ByteView payload);

    // Read-only state for callers and tests.
    bool IsPassive() const { return passive_; }
    bool IsAuthorityMode() const { return authorityMode_; }
    bool FrameOpen() const { return frameOpen_; }
    std::uint64_t Tick() const { return tick_; }
    double Elapsed() const { return elapsed_; }
    double ClientSendRate() const { return clientSendRate_; }
    double AuthoritySendRate() const { return authoritySendRate_; }
    double RoomSendRate() const { return roomSendRate_; }
    double InputRate() const { return inputRate_; }
    std::int32_t MaxSendRateRatio() const { return maxSendRateRatio_; }
    std::uint32_t PluginFeatures() const { return pluginFeatures_; }
    double LastTimeOffset() const { return lastTimeOffset_; }
    std::int32_t LocalPlayerId() const { return localPlayerId_; }
    std::int32_t MasterClientId() const { return masterClientId_; }
    Notify::Connection* GetConnection() { return connection_.get(); }
    std::size_t RetiredConnectionCount() const { return retired_.size(); }
    std::size_t DeferredEventCount() const { return deferred_.size(); }
    std::map<std::uint16_t, ByteBuffer> const& MapTable() const { return mapTable_; }
    std::uint32_t MapSequence() const { return mapSequence_; }

    // The twenty events, in declaration order.
    Broadcaster<> OnStarted;
    Broadcaster<std::string, ForcedDisconnectReason> OnForcedDisconnect;
    Broadcaster<Rpc> OnRpc;
    Broadcaster<Rpc> OnRpcFailed;
    Broadcaster<std::map<std::uint16_t, ByteBuffer> const, bool> OnMapsChanged;
    Broadcaster<ObjectRoot*> OnStateAuthorityChanged;
    Broadcaster<ObjectRoot*> OnStateOverride;
    Broadcaster<ObjectRoot*> OnObjectReady;
    Broadcaster<ObjectChild*> OnSubObjectCreated;
    Broadcaster<ObjectRoot const*, DestroyModes> OnObjectDestroyed;
    Broadcaster<ObjectChild*, DestroyModes> OnSubObjectDestroyed;
    Broadcaster<ObjectRoot*> OnObjectRestored;
    Broadcaster<ObjectChild*> OnSubObjectRestored;
    Broadcaster<ObjectRoot*> OnInterestEnter;
    Broadcaster<ObjectRoot*> OnInterestExit;
    Broadcaster<ObjectId> OnObjectIdDestroyed;
    Broadcaster<ObjectRoot*, std::uint32_t, float, float, ByteView, ByteView, InputFlags> OnInput;
    Broadcaster<ObjectRoot*> OnPredictionReset;
    Broadcaster<ObjectRoot*, PlayerId> OnOwnershipRequested;
    Broadcaster<ObjectRoot*, bool> OnOwnershipResponse;

protected:
    explicit Client(SessionSlice& session);

    // Readers and writers of the layers built on this one; the base does nothing with them.
    virtual void StatePacketReceived(ByteView) {}
    virtual void RpcPacketReceived(ByteView) {}
    virtual void InputPacketReceived(ByteView) {}
    virtual void StateDelivered(ObjectPacketEnvelope const&) {}
    virtual void WriteAndFlushInputs() {}
    virtual void QueueInterestKeys() {}
    virtual void FlushParkedRpcs() {}
    virtual void DropParkedRpcs() {}
    virtual void OnBecameMaster() {}
    virtual void OnLostMaster() {}

    SessionSlice& Session() { return session_; }
    bool SendRoomEvent(std::uint8_t code, std::span<const std::uint8_t> bytes, bool reliable);

private:
    friend class TarvexNotifyPlatform;
    static SessionError CreateError();
    void SubscribeToSorvicCallbacks();
    void ReadConfig(std::string const& text);
    void MapChangeDeserialize(ByteView bytes);
    void ApplyPendingDestroyedMapActors();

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
    std::vector<ObjectId> pendingDestroyedMapObjects_;
    SessionSlice& session_;
    SubscriptionBag subscriptions_;
    TarvexNotifyPlatform platform_;
    std::unique_ptr<Notify::Connection> connection_;
    std::vector<std::unique_ptr<Notify::Connection>> retired_;
    struct DeferredEvent {
        std::uint8_t code;
        ByteBuffer bytes;
    };
    std::deque<DeferredEvent> deferred_;
    std::uint32_t rpcSequence_ = 0;
    bool authorityMode_ = false;
    std::int32_t localPlayerId_ = 0;
    std::int32_t masterClientId_ = 0;
    bool wasMaster_ = false;
    std::string modeText_ = "Shared";
    std::uint64_t foreignEvents_ = 0;
};

}  // namespace KestroCore
