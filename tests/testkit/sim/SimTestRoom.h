#pragma once
// An in-process room for simulation clients, linking both sides: each player is a stand-in of the session slice, the
// room hosts the plug-in, and a seeded shim drops, duplicates, reorders and delays event 101.
// Events reach a player only inside its Service(true), as with the session client.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "roomservice/Simulation/SimPlugin.h"
#include "simulation/Ids.h"
#include "simulation/SessionSlice.h"

namespace Kestro::Testkit {

// A client object identifier as the plug-in names it.
inline RoomService::Sim::ObjectId RoomId(KestroCore::ObjectId const& id) { return {id.origin, id.map, id.counter}; }

struct DatagramFaults {
    double drop = 0;       // probability a datagram is lost
    double duplicate = 0;  // probability it arrives twice
    double reorder = 0;    // probability it is held back by up to reorderDelay
    double delay = 0;      // fixed latency, seconds
    double reorderDelay = 0.05;
};

class SimTestRoom {
public:
    struct Event {
        std::uint8_t code;
        std::int32_t sender;
        std::vector<std::uint8_t> bytes;
        bool reliable;
    };

    class Session final : public KestroCore::SessionSlice {
    public:
        std::uint8_t GetState() const override { return state; }
        std::optional<KestroCore::RoomSnapshot> GetCurrentRoom() const override;
        std::int32_t GetMasterClientId() const override { return state == 4 && room_ ? room_->masterClient : 0; }
        std::int32_t GetLocalPlayerNumber() const override { return state >= 2 ? number : 0; }
        void Service(bool dispatch) override;
        bool SendOutgoingCommands() override { return state != 0; }
        bool SendEvent(std::uint8_t code, std::span<const std::uint8_t> bytes,
                       KestroCore::EventOptions const& options) override;
        bool SendEventParts(std::uint8_t code, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                            KestroCore::EventOptions const& options) override;
        KestroCore::Subscription SubscribeEventBytes(std::uint8_t first, std::uint8_t last,
                                                     KestroCore::EventBytesHandler handler) override;

        std::int32_t number = 0;
        std::uint8_t state = 2;
        std::vector<Event> sent;  // everything this player raised, in order
        bool keepSent = true;     // off for long runs (benchmarks), where the record only grows
        std::uint64_t services = 0;

    private:
        friend class SimTestRoom;
        struct Sub {
            std::uint64_t id;
            std::uint8_t first, last;
            std::shared_ptr<KestroCore::EventBytesHandler> handler;
        };
        struct Pending {
            double at;
            std::uint64_t order;
            Event event;
        };
        SimTestRoom* room_ = nullptr;
        // Copied on change, shared while dispatching: a handler that subscribes or unsubscribes
        // does not change the list an event in flight goes through.
        std::shared_ptr<const std::vector<Sub>> subs_ = std::make_shared<const std::vector<Sub>>();
        std::uint64_t nextSub_ = 0;
        std::vector<Pending> inbox_;
        std::size_t taken_ = 0;  // events at the front of the inbox already handed out
        int serviceDepth_ = 0;
    };

    explicit SimTestRoom(std::uint64_t seed = 1);
    ~SimTestRoom();

    KestroCore::PropertyMap properties;
    std::int32_t masterClient = 1;

    // A player connected to the service, not yet in the room (state 2).
    Session& AddPlayer(std::int32_t number);
    // The first player to join creates the room: the plug-in writes its properties then.
    void Join(Session& s);
    void Leave(Session& s);
    Session* Find(std::int32_t number);

    RoomService::SimPlugin& Plugin() { return *plugin_; }
    double Now() const { return now_; }
    // Moves the room's clock, hands the plug-in what is due and lets it send.
    void Advance(double dt);

    DatagramFaults toPlugin, toClients;
    std::uint64_t droppedDatagrams = 0, duplicatedDatagrams = 0;
    // Datagrams each way, for the reference decoder and the benchmarks.
    std::vector<std::vector<std::uint8_t>> capturedToPlugin, capturedToClients;
    std::vector<Event> capturedOtherToClients;  // every plug-in event but 101
    bool capture = false;

private:
    void FromPlayer(Session& s, Event&& e);
    void ToPlayer(std::int32_t number, Event&& e);
    void Schedule(std::vector<Session::Pending>& box, DatagramFaults const& f, Event&& e, bool datagram);
    // Event bytes in storage of an event already handled, so a datagram's hop allocates nothing.
    std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tail = {});
    void Recycle(std::vector<std::uint8_t>&& bytes);

    std::mt19937_64 rng_;
    std::uint64_t skippedDraws_ = 0;  // engine draws owed by datagrams sent without faults
    double now_ = 1.0;  // not 0: a room clock of 0 reads as "not yet synchronised"
    std::uint64_t order_ = 0;
    bool created_ = false;
    std::map<std::int32_t, std::unique_ptr<Session>> sessions_;
    std::unique_ptr<RoomService::SimPlugin> plugin_;
    std::vector<Session::Pending> pluginInbox_;
    std::vector<Session::Pending> due_;  // storage kept from frame to frame
    std::vector<std::vector<std::uint8_t>> spareBytes_;
};

}  // namespace Kestro::Testkit
