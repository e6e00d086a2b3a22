#pragma once
// Inputs and prediction: the per-root input queue of a predicting client (queued, sent three
// times, re-run after each acknowledgement) and of the master (received, consumed at a paced rate).
// Input time counts 10-microsecond units in 32 bits; differences are taken signed, so times wrap.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "simulation/Buffer.h"
#include "simulation/Ids.h"

namespace KestroCore {

enum class InputFlags : std::uint8_t { None = 0, New = 1, FirstSlice = 2 };
constexpr InputFlags operator|(InputFlags a, InputFlags b) {
    return static_cast<InputFlags>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool HasFlag(InputFlags set, InputFlags f) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(f)) != 0;
}

namespace InputLimits {
constexpr std::uint32_t UnitsPerSecond = 100000;
constexpr std::size_t MaxEntries = 256;
constexpr std::int32_t MaxUnacknowledged = 100000;   // one second of local input
constexpr std::uint32_t MaxReceivedDuration = 200000;  // two seconds
constexpr std::int32_t MaxReceivedAhead = 200000;
constexpr std::uint8_t Sends = 3;
}  // namespace InputLimits

struct InputEntry {
    std::uint32_t id = 0;
    std::uint32_t start = 0;
    std::uint32_t duration = 0;
    ByteBuffer actions;
    ByteBuffer state;
    std::uint32_t executed = 0;
    bool open = false;
    std::uint8_t sendCount = 0;
};

// A piece of an entry handed to a run callback; the views stay valid until the next outermost run.
struct InputSlice {
    std::uint32_t id = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    ByteView actions;
    ByteView state;
    InputFlags flags = InputFlags::None;
};

// Returns false when the object itself went away inside the callback: the run then stops without
// touching the state again.
using InputCallback = std::function<bool(InputSlice const&)>;

class PredictedObjectState {
public:
    std::deque<InputEntry> entries;
    bool hasReceived = false;
    std::uint32_t lastReceivedId = 0;
    std::uint32_t lastReceivedEnd = 0;
    bool resetPending = false;
    std::vector<InputEntry> retired;
    std::int32_t runDepth = 0;
    double carry = 0;
    std::uint32_t epoch = 0;
    std::uint32_t lastInputId = 0;
    std::uint32_t queuedEnd = 0;
    std::uint32_t acknowledged = 0;
    std::uint32_t cursor = 0;
    double mergeTime = 0;
    double bank = 1.0;
    std::uint32_t minLead = 0;
    std::uint32_t previousMinLead = 0;
    double windowTime = 0;
    double lastBankTime = -1.0;
    std::uint32_t version = 0;

    void Clear();
    void DropFront();
    void ReplaceState(InputEntry& entry, ByteView state);
    std::uint32_t SnapDelta(double seconds);
    void Anchor(std::uint32_t time, std::uint32_t epoch, std::uint32_t smallestNextId);
    bool Queue(double seconds, ByteView actions, ByteView state, double interval);
    void Seal();
    bool WritePending(WriteBuffer& w, ObjectId const& root);
    // Reads one record; with no state (or another epoch) its entries are only skipped.
    static void ReadPending(ReadBuffer& r, PredictedObjectState* state, std::uint32_t consumed,
                            std::uint32_t expectedEpoch);
    bool Receive(std::uint32_t id, std::uint32_t start, std::uint32_t duration, ByteView actions, ByteView state,
                 std::uint32_t consumed);
    void Acknowledge(std::uint32_t time);
    void Execute(InputCallback const& callback);
    void BankUnofferedTime(double now, double delta);
    void Consume(double delta, std::uint32_t& time, InputCallback const& callback);
    std::uint32_t QueuedUnits(std::uint32_t time) const;

private:
    void RemoveFront();
    void Retire(InputEntry&& e);
};

// One input record of event 112, read without storing anything: false when it is cut short or
// malformed. The plug-in uses it to check records before passing them on.
struct InputRecordHeader {
    ObjectId root;
    std::uint32_t epoch = 0;
    std::uint64_t count = 0;
};
bool SkipInputRecord(ReadBuffer& r, InputRecordHeader* header);

}  // namespace KestroCore
