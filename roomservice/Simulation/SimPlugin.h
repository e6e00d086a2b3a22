#pragma once
// The room plug-in role of the room service for the simulation core: one datagram connection per
// player over room event 101, the plug-in's own events (101, 103, 105, 106, 112) taken and never
// relayed, everything sent to one player at a time with sender 0.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "roomservice/Simulation/SimBytes.h"
#include "roomservice/Simulation/SimConnection.h"

namespace Kestro::RoomService {
class SimState;
class SimRpcRouter;
}

namespace Kestro::RoomService {

class SimPlugin {
public:
    // send(player, code, bytes, reliable): one event to one player, sender 0.
    using SendFn = std::function<void(std::int32_t, std::uint8_t, std::span<const std::uint8_t>, bool)>;
    // What a player's connection delivered: (player, channel id, message).
    using MessageFn = std::function<void(std::int32_t, std::uint8_t, std::span<const std::uint8_t>)>;

    SimPlugin(SendFn send, std::function<double()> clock);
    ~SimPlugin();

    // At room creation: "kestro_map_data" holds the empty map table unless the creator set one;
    // the send rate comes from the creator's "kestro_config" (at most 64 KiB, nested at most 64 deep).
    void OnRoomCreated(std::map<std::string, std::string>& properties);
    double RoomSendRate() const { return roomSendRate_; }

    // The events the plug-in takes for itself; the game server must not relay them to other players.
    static bool TakesEvent(std::uint8_t code);
    // An event raised by a player towards the room. True when it is the plug-in's own.
    bool OnEvent(std::int32_t player, std::uint8_t code, std::span<const std::uint8_t> bytes);
    void PlayerLeft(std::int32_t player);
    void SetMasterClient(std::int32_t player);

    // Sends on every started player's connection each 1/RoomSendRate, idle or not, and delivers
    // what arrived. A player's connection also sends once per 32 datagrams received from it.
    void Service();

    // Chosen payloads for tests.
    void SendForcedDisconnect(std::int32_t player, std::string const& text, std::uint8_t reason);
    void SendErrorText(std::int32_t player, std::string const& text);
    void SendDestroyedMapObjects(std::int32_t player, std::vector<Sim::ObjectId> const& ids);

    // Messages to a player on a channel (1 state, 2 reliable, 3 unreliable); state is held back while
    // the player has paused updates.
    bool Queue(std::int32_t player, std::uint8_t channel, std::vector<std::uint8_t> const& bytes);
    void OnMessage(MessageFn f) { onMessage_ = std::move(f); }
    // Datagrams to a player as (player, header, payload), for a host that copies them anyway; without
    // it they are joined and go through the send function as event 101.
    using SendDatagramFn =
        std::function<void(std::int32_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>)>;
    void OnSendDatagram(SendDatagramFn f) { sendDatagram_ = std::move(f); }

    Sim::Connection* ConnectionOf(std::int32_t player);
    bool Started(std::int32_t player) const { return players_.count(player) != 0; }
    bool Paused(std::int32_t player) const;
    std::uint32_t Resets(std::int32_t player) const;
    std::uint64_t DeliveredCount() const { return delivered_; }
    std::uint64_t LostCount() const { return lost_; }
    // The room's copy of the objects, and whether downstream state packets are written.
    SimState& State() { return *state_; }
    void SetStateRole(bool on) { stateRole_ = on; }
    // The routing role of RPC groups (channels 2 and 3), and where "kestro_map_data" is rewritten.
    SimRpcRouter& Rpc() { return *rpc_; }
    void SetRpcRole(bool on) { rpcRole_ = on; }
    void OnMapData(std::function<void(std::string const&)> f) { mapData_ = std::move(f); }
    // Error lines of the plug-in (a room creator's config it refused).
    void OnLog(std::function<void(std::string const&)> f) { log_ = std::move(f); }

private:
    struct Player;
    class PlayerHost;

    SendFn send_;
    std::function<double()> clock_;
    MessageFn onMessage_;
    SendDatagramFn sendDatagram_;
    double roomSendRate_ = 30;
    std::int32_t master_ = 0;
    std::map<std::int32_t, std::unique_ptr<Player>> players_;
    std::map<std::int32_t, std::uint32_t> resets_;
    std::uint64_t delivered_ = 0, lost_ = 0;
    std::unique_ptr<SimState> state_;
    bool stateRole_ = true;
    bool rpcRole_ = true;
    std::function<void(std::string const&)> mapData_;
    std::function<void(std::string const&)> log_;
    std::unique_ptr<SimRpcRouter> rpc_;
    // An envelope a tick without records left unused, for the next tick.
    std::unique_ptr<Sim::StateEnvelope> spareEnvelope_;
};

}  // namespace Kestro::RoomService
