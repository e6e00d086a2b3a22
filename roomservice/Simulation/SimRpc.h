#pragma once
// The plug-in's routing role for remote procedure calls: every record of the players' reliable and
// unreliable RPC groups is read, user calls go to their target with the true sender, failures and
// bounces go back to the caller, and the internal calls keep the room's maps, interest sets and
// ownership hand-overs.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "roomservice/Simulation/SimBytes.h"
#include "roomservice/Simulation/SimConstants.h"
#include "roomservice/Simulation/SimRecords.h"

namespace Kestro::RoomService {

class SimState;

class SimRpcRouter {
public:
    struct Hooks {
        std::function<std::vector<std::int32_t>()> players;  // started players, ascending
        std::function<bool(std::int32_t)> started;
        std::function<std::int32_t()> master;
        std::function<bool(std::int32_t, Sim::Bytes)> queue;  // reliable, channel 2
        std::function<void(std::string const&)> mapData;  // "kestro_map_data" rewritten
        std::function<double()> clock;
    };
    // A call that stopped at the plug-in (target -2), its payload copied.
    struct Consumed {
        std::int32_t sender;
        Sim::Rpc rpc;
        std::vector<std::uint8_t> payload;
    };

    static constexpr std::uint32_t MaxAttempts = 3;
    static constexpr double RoutedMemorySeconds = 30;

    SimRpcRouter(SimState& state, Hooks hooks);

    // One delivered group of a player's channel 2 or 3. False when it ended inside a record.
    bool Received(std::int32_t player, Sim::View group);
    // Queues what is owed to each player as groups of the reliable stream.
    void Flush();
    // Storage of a group the transport has finished with (delivered or lost), kept for the groups
    // of later flushes.
    void Recycle(Sim::Bytes storage);
    void PlayerLeft(std::int32_t player);
    // Asks the owner of a root for it on behalf of `requester` (internal call 5).
    void SendOwnershipRequest(Sim::ObjectId const& id, std::int32_t owner, std::int32_t requester);
    // A joining player learns the destroyed scene objects (internal call 7) and the table (call 1).
    void PlayerStarted(std::int32_t player);
    void SceneObjectDestroyed(Sim::ObjectId const& id);

    std::map<std::uint16_t, std::vector<std::uint8_t>> const& Maps() const { return maps_; }
    std::uint16_t MapSequence() const { return mapSequence_; }
    std::vector<std::uint8_t> MapTableBytes() const;
    std::vector<Consumed> const& ConsumedCalls() const { return consumed_; }
    std::uint64_t Dropped() const { return dropped_; }

private:
    // raw: the record's bytes as received, forwarded as they are while nothing in the record changes.
    void Route(std::int32_t sender, Sim::Rpc const& call, Sim::View raw);
    void Fail(Sim::Rpc rpc, std::uint32_t bit);
    void Internal(std::int32_t sender, Sim::Rpc rpc);
    void To(std::int32_t player, Sim::Rpc const& rpc, Sim::View raw = {});
    bool Started(std::int32_t player) const {
        return (inGroup_ && player > 0 && player == groupStarted_) || StartedSlow(player);
    }
    bool StartedSlow(std::int32_t player) const;
    void MapsChanged();
    std::int32_t OwnerOf(Sim::ObjectId const& id, std::uint32_t& failure) const;

    // Records owed to a player since the last flush, grouped as they come by the records' grouping
    // rule, each group written straight into the block the transport is handed (blocks it gave
    // back where there are some): no copy at the flush, nothing zeroed.
    struct Outgoing {
        std::vector<Sim::Bytes> groups;  // the groups before the current one
        Sim::Bytes current;  // its length is the block's capacity; `group` bytes are written
        std::uint64_t group = 0;
        std::uint64_t tail = 0;  // unused bytes of the current group's last fragment
    };
    void Append(Outgoing& o, Sim::View record);
    // Counts r more bytes in o's groups (a new group or a larger block where the rule or the block
    // asks for one) and returns where they go.
    std::uint8_t* Place(Outgoing& o, std::uint64_t r);
    Sim::Bytes Block(std::size_t n);
    std::vector<Sim::Bytes> spareGroups_;
    std::size_t spareGroupBytes_ = 0;
    SimState& state_;
    Hooks hooks_;
    std::map<std::int32_t, Outgoing> outgoing_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> maps_;
    std::uint16_t mapSequence_ = 0;
    std::vector<Sim::ObjectId> destroyedScene_;
    // Sequences of each caller's routed user calls, in the order they came (a client's counter only
    // grows), so only real bounces come back to a caller. Consecutive sequences routed at one time
    // share an entry: a batch of calls costs one entry, not one each.
    struct Routed {
        std::uint64_t first, last;
        double time;
    };
    std::map<std::int32_t, std::deque<Routed>> routed_;
    bool WasRouted(std::int32_t caller, std::uint64_t sequence) const;
    void Remember(std::int32_t caller, std::uint64_t sequence, double now) {
        // The caller's next call at the same time extends its last entry: that entry was made at
        // this time, after what had expired by now was gone and with the order checked.
        if (rememberBack_ && rememberCaller_ == caller && rememberBack_->time == now &&
            rememberBack_->last + 1 == sequence) {
            rememberBack_->last = sequence;
            return;
        }
        RememberSlow(caller, sequence, now);
    }
    void RememberSlow(std::int32_t caller, std::uint64_t sequence, double now);
    std::uint64_t sequence_ = 0;
    std::vector<Consumed> consumed_;
    // Per-call lookups answered once per group: nothing inside Received starts or removes a player,
    // and the map's nodes stay where they are until their player leaves or starts again.
    Outgoing& OutgoingOf(std::int32_t player) {
        return lastOutgoing_ && lastTo_ == player ? *lastOutgoing_ : OutgoingOfSlow(player);
    }
    Outgoing& OutgoingOfSlow(std::int32_t player);
    std::int32_t lastTo_ = 0;
    Outgoing* lastOutgoing_ = nullptr;
    std::int32_t rememberCaller_ = 0;
    std::deque<Routed>* rememberQueue_ = nullptr;
    Routed* rememberBack_ = nullptr;  // the last entry of rememberQueue_, once it has one
    bool inGroup_ = false;
    double groupNow_ = 0;
    mutable std::int32_t groupStarted_ = 0;  // a player known started in the current group
    std::uint64_t dropped_ = 0;
    // The run of consecutive records of the group in hand that go on unchanged to one player:
    // counted in that player's group as they come, copied in one piece when the run ends (at the
    // group's end or before any other record is handled, so nothing else writes that group
    // meanwhile). A record joins the run only where it joins the group in the tail of its last
    // fragment and fits the block; otherwise the run ends and the record takes the full way.
    Outgoing* runOut_ = nullptr;  // null: no run
    std::int32_t runTarget_ = 0;
    std::uint8_t const* runFrom_ = nullptr;
    std::size_t runBytes_ = 0;  // at least one record's bytes while there is a run
    void StartRun(std::int32_t target, Sim::View record);
    void EndRun() {
        if (!runOut_) return;
        std::memcpy(runOut_->current.Data() + (runOut_->group - runBytes_), runFrom_, runBytes_);
        runOut_ = nullptr;
    }
    // The next record of the group, a call of the run's caller to the run's player with the next
    // sequence, when it joins the run. The run began with a call of this caller remembered at this
    // group's time and nothing else was remembered since, so the remembered entry is the run's.
    bool Extends(std::uint64_t sequence, std::uint64_t n) {
        Outgoing& o = *runOut_;
        std::uint64_t g = o.group;  // at least the run's bytes, so never 0
        if (rememberBack_->last + 1 != sequence || n > o.tail || g + n > Sim::RpcGroupBytes ||
            n > o.current.Length() - g)
            return false;
        rememberBack_->last = sequence;
        o.tail -= n;
        o.group = g + n;
        runBytes_ += static_cast<std::size_t>(n);
        return true;
    }
};

}  // namespace Kestro::RoomService
