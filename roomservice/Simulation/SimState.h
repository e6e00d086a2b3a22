#pragma once
// The plug-in's state role: reads each player's upstream state packets, keeps the room's copy of
// every object, decides who may write it, and writes each player's downstream packets.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "roomservice/Simulation/SimBytes.h"
#include "roomservice/Simulation/SimConnection.h"

namespace Kestro::RoomService {

class SimState {
public:
    struct HeapEntry {
        std::uint32_t offset = 0, length = 0, generation = 0;
        std::uint8_t inUse = 0;
        std::uint32_t version = 0;
    };
    struct Object {
        Sim::ObjectId id;
        bool root = true;
        std::uint8_t mode = 0;
        std::uint64_t subObjectHash = 0;
        std::vector<std::uint8_t> headerData;
        std::uint32_t userFlags = 0;
        struct {
            std::uint64_t typeId = 0;
            std::uint32_t userWordCount = 0;
        } type;
        std::vector<Sim::ObjectId> subObjects;
        Sim::ObjectId parent;
        std::vector<std::int32_t> words;
        std::vector<std::uint32_t> wordVersions;
        std::map<std::uint32_t, HeapEntry> entries;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> byteVersions;
        std::uint32_t capacityVersion = 0;
        double time = 0;
        std::int32_t owner = 0;
        std::int32_t creator = 0;
        double ownerChangedAt = -1e9;
        std::int32_t serverVersion = 1;
        std::int32_t acceptedSendVersion = 0;
        std::uint32_t metaVersion = 0;  // owner or server version last changed
        bool destroyed = false;
        bool stateKnown = false;  // a record from its authority carried its words (its key among them)
        std::int32_t destroyer = 0;
        std::uint32_t destroyVersion = 0;
    };

    explicit SimState(std::function<double()> clock) : clock_(std::move(clock)) {}

    // An upstream packet of a player; false when it was malformed (what was read stays applied).
    bool Upstream(std::int32_t player, Sim::View packet);
    // The next downstream packet for a player, with the envelope its delivery comes back with.
    std::vector<std::uint8_t> Downstream(std::int32_t player, Sim::StateEnvelope& envelope);
    void Delivered(std::int32_t player, Sim::StateEnvelope const& envelope);
    // No objects at all: a downstream packet would carry no records.
    bool Empty() const { return objects_.empty(); }
    void PlayerReset(std::int32_t player);
    void PlayerLeft(std::int32_t player);
    void SetMaster(std::int32_t player) { master_ = player; }
    // The routing role's hooks: a key set from the interest call, a granted hand-over, the objects of a
    // map that left the table, and each new pending ownership request (object, owner, requester).
    void SetInterest(std::int32_t player, std::map<std::uint64_t, std::uint8_t> keys);
    bool GrantOwnership(Sim::ObjectId const& id, std::int32_t from, std::int32_t to);
    std::size_t ForgetMap(std::uint16_t map);
    std::function<void(Sim::ObjectId const&, std::int32_t, std::int32_t)> onOwnershipRequest;
    std::function<void(Sim::ObjectId const&)> onSceneObjectDestroyed;
    std::set<std::uint16_t> Maps() const;

    Object const* Find(Sim::ObjectId const& id) const;
    std::size_t ObjectCount() const { return objects_.size(); }
    std::map<std::uint64_t, std::uint8_t> const* InterestOf(std::int32_t player) const;
    std::uint64_t Forgotten() const { return forgotten_; }

    static constexpr std::size_t Budget = 2 * 1112;
    static constexpr double OwnerCooldown = 1.0 / 3.0;
    // Delivery tick of a record that only told a player the object left its interest.
    static constexpr std::uint32_t ExitTick = 0;

private:
    struct RequestLess {
        bool operator()(std::pair<Sim::ObjectId, std::int32_t> const& a,
                        std::pair<Sim::ObjectId, std::int32_t> const& b) const {
            if (!(a.first == b.first)) return Sim::ObjectIdLess{}(a.first, b.first);
            return a.second < b.second;
        }
    };
    struct Known {
        std::uint32_t acked = 0;
        bool fullAcked = false;
        bool sent = false;
        bool destroyAcked = false;
        bool outside = false;      // left this player's interest
        bool exitAcked = true;     // the record telling it so was delivered
        bool enterPending = false; // back inside: a record with the interest flag is owed
    };
    struct Player {
        std::map<Sim::ObjectId, Known, Sim::ObjectIdLess> known;
        std::map<std::uint64_t, std::uint8_t> interest;
        std::uint64_t cursor = 0;
    };

    std::int32_t Authority(Object const& o) const;
    bool Inside(Object const& root, std::int32_t player, Player const& p) const;
    bool ReadRecord(std::int32_t player, Sim::Reader& r, double time);
    void WriteRecord(Sim::Writer& w, Object const& o, std::int32_t player, Known const& k, bool full,
                     bool words, bool inside = true);
    void CollectGarbage();

    std::function<double()> clock_;
    std::int32_t master_ = 0;
    std::uint32_t version_ = 0;
    std::map<Sim::ObjectId, Object, Sim::ObjectIdLess> objects_;
    std::map<std::int32_t, Player> players_;
    std::uint64_t forgotten_ = 0;
    std::set<std::pair<Sim::ObjectId, std::int32_t>, RequestLess> requests_;
};

}  // namespace Kestro::RoomService
