#pragma once
// Networked objects of the simulation core: roots and their sub-objects, each a fixed array of
// 32-bit state words ending in the core's 18-word tail, plus a replicated string heap.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "simulation/Buffer.h"
#include "simulation/Ids.h"
#include "simulation/Inputs.h"
#include "simulation/StringHeap.h"

namespace KestroCore {

class Client;
struct ObjectRoot;

enum class ObjectOwnerModes : std::uint8_t { Transaction = 0, PlayerAttached = 1, Dynamic = 2, MasterClient = 3, PlayerPredicted = 5 };

struct TypeRef {
    std::uint64_t typeId = 0;
    std::uint32_t userWordCount = 0;
};

struct TrafficReport {
    double window = 0.5;
    double smoothed = 0;
    double rate = 0;
    double minimum = std::numeric_limits<double>::max();
    double maximum = 0;
    std::int64_t last = 0;
    bool started = false;

    void Sample(double bytes, std::int64_t nowNs);
    void Sample(double bytes);  // at the steady clock's now
    static std::int64_t NowNs();  // the steady clock Sample(bytes) reads, for sampling reports in pairs
    double CurrentRate(std::int64_t nowNs) const;
    // Both sampled with the same figure and reading; the decay is worked out once when they
    // were last sampled together.
    static void SampleBoth(TrafficReport& a, TrafficReport& b, double bytes, std::int64_t nowNs);

private:
    void Apply(double bytes, std::int64_t nowNs, double dt, double m);
};

struct CombinedTrafficReport {
    double smoothed = 0;
    double rate = 0;
    double currentRate = 0;
    double minimum = std::numeric_limits<double>::max();
    double maximum = 0;
    std::int64_t last = 0;
};

// Indices into the 18 tail words (from W - 18).
namespace Tail {
constexpr std::uint32_t Words = 18;
constexpr std::uint32_t RequiredCount = 8, InterestKeyLow = 9, InterestKeyHigh = 10, Destroyed = 11,
                        RoomSendInterval = 12, PredictingPlayer = 13, InputEpoch = 14, InputTimeHigh = 15,
                        InputTimeLow = 16, OwnershipCounter = 17;
}  // namespace Tail

enum class ObjectKind : std::uint8_t { Plain = 1, SubObject = 2, Root = 3 };

struct Object {
    Object(Client* owner, TypeRef const& type, std::uint64_t userWords, ObjectKind k);
    virtual ~Object();
    Object(Object const&) = delete;
    Object& operator=(Object const&) = delete;
    virtual ObjectRoot* Root() = 0;

    std::uint32_t WordCount() const { return static_cast<std::uint32_t>(words.size()); }
    std::int32_t* GetTail() { return words.data() + (words.size() - Tail::Words); }
    std::int32_t const* GetTail() const { return words.data() + (words.size() - Tail::Words); }
    std::int32_t TailWord(std::uint32_t i) const { return GetTail()[i]; }
    bool Destroyed() const { return TailWord(Tail::Destroyed) != 0; }
    bool IsRoot() const { return kind == ObjectKind::Root; }

    StringHandle AddString(char8_t const* text) { return stringHeap.AllocateString(text); }
    char8_t const* ResolveString(StringHandle const& h, StringMessage& m) { return stringHeap.ResolveString(h, m); }
    void FreeString(StringHandle const& h) { stringHeap.FreeHandle(h); }
    bool IsValidStringHandle(StringHandle const& h) const { return stringHeap.IsValidHandle(h); }
    std::uint32_t GetStringLength(StringHandle const& h) const { return stringHeap.GetStringLength(h); }
    void LogStringData(StringHandle const& h) const { stringHeap.LogStringData(h); }

    Client* client;
    std::vector<std::int32_t> receivedWords;
    std::vector<std::uint8_t> receivedFlags;
    std::vector<std::uint64_t> remoteMutated;
    bool createdLocally = false;
    bool updatedByPlugin = false;
    bool hasInterestKey = false;
    bool ready = false;
    // The engine side has bound a node and seeded the words; a root goes into state packets only
    // while set. Set by default, so a core used without the engine bridge sends what it creates.
    bool engineAttached = true;
    TrafficReport sendReport;
    TrafficReport recvReport;
    std::uint8_t lastRecvFlags = 0;
    std::uint32_t lastSentTick = 0;
    std::uint32_t ackedTick = 0;
    std::vector<std::uint32_t> changeTicks;
    ObjectKind kind = ObjectKind::Plain;
    NetworkedStringHeap stringHeap;
    ObjectId id;
    TypeRef typeRef;
    ByteBuffer headerData;
    std::uint32_t userFlags = 0;
    std::uint64_t subObjectHash = 0;
    std::vector<std::int32_t> words;
    std::vector<std::int32_t> shadowWords;
    // The string heap's footprint as last counted for the client's budget of remote state.
    std::uint64_t countedHeap = 0;
};

struct ObjectChild final : Object {
    ObjectChild(Client* owner, TypeRef const& type, std::uint64_t userWords)
        : Object(owner, type, userWords, ObjectKind::SubObject) {}
    ObjectRoot* Root() override;
    ObjectId parentId;
};

struct ObjectRoot final : Object {
    ObjectRoot(Client* owner, TypeRef const& type, std::uint64_t userWords)
        : Object(owner, type, userWords, ObjectKind::Root) {}
    ~ObjectRoot() override;
    ObjectRoot* Root() override { return this; }

    std::uint32_t RequiredObjectsCount() const;
    ObjectId RequiredObject(std::uint64_t i) const;
    bool IsRequired(ObjectId const& other) const;
    CombinedTrafficReport GetCombinedSendReport() const;
    CombinedTrafficReport GetCombinedRecvReport() const;

    double lastRemoteTime = 0;
    PlayerId owner = 0;
    PlayerId ownershipGrantee = 0;
    std::uint8_t ownerMode = 0;
    std::uint8_t wantOwner = 0;
    double ownerCooldownUntil = 0;
    double lastClaimTime = -std::numeric_limits<double>::infinity();
    PlayerId previousOwner = 0;
    std::uint64_t ackFrame = 0;
    std::uint32_t ackedTickAtFrameStart = 0;
    bool readyFired = false;
    bool writtenThisPacket = false;
    bool remoteStateApplied = false;
    std::uint32_t localSendInterval = 1;
    std::int32_t serverVersion = 1;
    std::int32_t sendVersion = 1;
    std::int32_t ackedSendVersion = 0;
    std::vector<ObjectId> subObjects;

    // ---- inputs and prediction (PlayerPredicted roots)
    PredictedObjectState predictedState;
    bool QueueInput(float delta, ByteView actions, ByteView state);
    void ExecuteInputs(float delta);
    bool IsLocallyPredicted() const;
    float GetInputQueueDeltaTime() const;
    double GetInputTime() const;

private:
    CombinedTrafficReport Combined(bool send) const;
};

// Largest object a receiver accepts (tail included).
constexpr std::uint64_t MaxObjectWords = 65536;
// What a client holds in objects at most before it creates no more from remote state: a short
// record can ask for 65536 words. Room for 64 objects of that size, or for a room's worth of
// ordinary ones.
constexpr std::uint64_t MaxClientObjects = 65536;
constexpr std::uint64_t MaxClientWords = 64 * MaxObjectWords;
// The same for the string heaps remote state grows (a short segment can announce 4 MiB): room for
// four heaps of the largest size with their largest entry tables.
constexpr std::uint64_t MaxClientHeapBytes =
    4 * NetworkedStringHeap::FootprintOf(NetworkedStringHeap::MaxHeapSize, NetworkedStringHeap::MaxIndex);

}  // namespace KestroCore
