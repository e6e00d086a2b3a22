#include "roomservice/Simulation/SimPlugin.h"
#include "roomservice/Simulation/SimRpc.h"
#include "roomservice/Simulation/SimState.h"

#include <nlohmann/json.hpp>

#include "simulation/Buffer.h"
#include "simulation/Client.h"
#include "roomservice/Simulation/SimInputs.h"

namespace Kestro::RoomService {

using KestroCore::ByteBuffer;
using KestroCore::ByteView;
namespace Notify = KestroCore::Notify;

class SimPlugin::PlayerPlatform final : public Notify::Platform {
public:
    PlayerPlatform(SimPlugin& plugin, std::int32_t player) : plugin_(plugin), player_(player) {}
    double ElapsedSeconds() override { return plugin_.clock_(); }
    bool Stopped() override { return false; }
    void Send(Notify::Connection&, ByteView d) override {
        plugin_.send_(player_, KestroCore::RoomEvents::Datagram, {d.data, d.length}, false);
    }
    void SendParts(Notify::Connection& c, ByteView header, ByteView payload) override {
        if (plugin_.sendDatagram_)
            plugin_.sendDatagram_(player_, {header.data, header.length}, {payload.data, payload.length});
        else
            Notify::Platform::SendParts(c, header, payload);
    }
    void Recv(Notify::Connection&, Notify::Channel& ch, ByteView m) override {
        if (plugin_.stateRole_ && ch.Id() == 1) plugin_.state_->Upstream(player_, m);
        if (plugin_.rpcRole_ && ch.Id() != 1) plugin_.rpc_->Received(player_, m);
        if (plugin_.onMessage_) plugin_.onMessage_(player_, ch.Id(), {m.data, m.length});
    }
    // The storage of reliable RPC groups the transport has finished with goes back to the router.
    void Lost(Notify::Connection& c, Notify::Channel& ch, std::unique_ptr<KestroCore::ObjectPacketEnvelope>,
              ByteBuffer payload) override {
        ++plugin_.lost_;
        if (&ch == &c.ReliableChannel()) plugin_.rpc_->Recycle(std::move(payload));
    }
    void Delivered(Notify::Connection& c, Notify::Channel& ch,
                   std::unique_ptr<KestroCore::ObjectPacketEnvelope> envelope, ByteBuffer payload) override {
        ++plugin_.delivered_;
        if (envelope) plugin_.state_->Delivered(player_, *envelope);
        if (&ch == &c.ReliableChannel()) plugin_.rpc_->Recycle(std::move(payload));
    }

private:
    SimPlugin& plugin_;
    std::int32_t player_;
};

struct SimPlugin::Player {
    std::unique_ptr<PlayerPlatform> platform;
    std::unique_ptr<Notify::Connection> connection;
    double nextSend = 0;
    bool paused = false;
    int receivedSinceSend = 0;
};

SimPlugin::SimPlugin(SendFn send, std::function<double()> clock)
    : send_(std::move(send)), clock_(std::move(clock)), state_(std::make_unique<SimState>(clock_)) {
    SimRpcRouter::Hooks hooks;
    hooks.players = [this] {
        std::vector<std::int32_t> list;
        for (auto const& [number, p] : players_) list.push_back(number);
        return list;
    };
    hooks.started = [this](std::int32_t player) { return players_.count(player) != 0; };
    hooks.master = [this] { return master_; };
    hooks.queue = [this](std::int32_t player, ByteBuffer bytes) {
        Notify::Connection* c = ConnectionOf(player);
        return c && c->Queue(c->ReliableChannel(), std::move(bytes));
    };
    hooks.mapData = [this](std::string const& text) {
        if (mapData_) mapData_(text);
    };
    hooks.clock = clock_;
    rpc_ = std::make_unique<SimRpcRouter>(*state_, std::move(hooks));
    state_->onOwnershipRequest = [this](KestroCore::ObjectId const& id, std::int32_t owner, std::int32_t requester) {
        rpc_->SendOwnershipRequest(id, owner, requester);
    };
    state_->onSceneObjectDestroyed = [this](KestroCore::ObjectId const& id) { rpc_->SceneObjectDestroyed(id); };
}

void SimPlugin::SetMasterClient(std::int32_t player) {
    master_ = player;
    state_->SetMaster(player);
}
SimPlugin::~SimPlugin() = default;

void SimPlugin::OnRoomCreated(KestroCore::PropertyMap& properties) {
    if (!properties.Find("kestro_map_data")) {
        std::uint8_t empty[2] = {0, 0};  // sequence 0, no entries
        properties.Set("kestro_map_data", KestroCore::EncodeBase64(empty));
    }
    roomSendRate_ = 30;
    if (auto const* v = properties.Find("kestro_config"))
        if (auto const* text = std::get_if<std::string>(v)) {
            auto j = nlohmann::json::parse(*text, nullptr, false, false);
            if (j.is_object()) {
                auto it = j.find("RoomSendRate");
                if (it != j.end() && it->is_number()) {
                    double r = it->get<double>();
                    if (r > 0 && r <= 1000) roomSendRate_ = r;
                }
            }
        }
}

bool SimPlugin::TakesEvent(std::uint8_t code) {
    using namespace KestroCore::RoomEvents;
    return code == Datagram || code == SdkVersion || code == PauseUpdates || code == ResumeUpdates || code == Inputs;
}

bool SimPlugin::OnEvent(std::int32_t player, std::uint8_t code, std::span<const std::uint8_t> bytes) {
    switch (code) {
        case KestroCore::RoomEvents::Datagram: {
            auto it = players_.find(player);
            // Silent before the player's first 103: its client has no connection to answer yet.
            if (it != players_.end()) {
                Player& p = *it->second;
                p.connection->Receive({bytes.data(), bytes.size()});
                // A burst longer than the 64-bit mask (an uncapped master's state) needs
                // acknowledgements inside it, or its oldest fragments would count as lost.
                if (++p.receivedSinceSend >= 32) {
                    p.receivedSinceSend = 0;
                    p.connection->Send();
                }
            }
            return true;
        }
        case KestroCore::RoomEvents::SdkVersion: {
            // Every start of a client makes a fresh connection at sequence 0; ours starts over too.
            auto p = std::make_unique<Player>();
            p->platform = std::make_unique<PlayerPlatform>(*this, player);
            p->connection = std::make_unique<Notify::Connection>(*p->platform);
            p->nextSend = clock_();
            players_[player] = std::move(p);
            ++resets_[player];
            state_->PlayerReset(player);
            rpc_->PlayerStarted(player);
            return true;
        }
        case KestroCore::RoomEvents::PauseUpdates:
        case KestroCore::RoomEvents::ResumeUpdates: {
            auto it = players_.find(player);
            if (it != players_.end()) it->second->paused = code == KestroCore::RoomEvents::PauseUpdates;
            return true;
        }
        case KestroCore::RoomEvents::Inputs: {
            // Inputs go to the master, prefixed with the sender's number; only records of roots
            // the sender predicts, so a player cannot feed input into another player's object.
            if (master_ != 0 && player != master_) {
                std::vector<std::uint8_t> records = PredictedInputRecords(*state_, player, bytes);
                if (records.empty()) return true;
                KestroCore::WriteBuffer w;
                w.ULongVar(KestroCore::ZigZagEncode(player));
                w.WriteData({records.data(), records.size()});
                send_(master_, code, {w.Data(), static_cast<std::size_t>(w.Length())}, false);
            }
            return true;
        }
        default:
            return false;
    }
}

void SimPlugin::PlayerLeft(std::int32_t player) {
    players_.erase(player);
    state_->PlayerLeft(player);
    rpc_->PlayerLeft(player);
}

void SimPlugin::Service() {
    rpc_->Flush();
    double now = clock_();
    double interval = 1.0 / roomSendRate_;
    for (auto& [number, p] : players_) {
        p->connection->Update();
        if (now + 1e-9 >= p->nextSend) {
            Notify::Channel& st = p->connection->StateChannel();
            // Only packets with records: an idle room sends acknowledgements alone, and a room
            // without objects has none to write.
            if (stateRole_ && !p->paused && !state_->Empty() && p->connection->CanQueue(st)) {
                if (!spareEnvelope_) spareEnvelope_ = std::make_unique<KestroCore::ObjectPacketEnvelope>();
                std::vector<std::uint8_t> packet = state_->Downstream(number, *spareEnvelope_);
                if (!spareEnvelope_->entries.empty())
                    p->connection->Queue(st, ByteBuffer(packet.data(), packet.size()), std::move(spareEnvelope_));
            }
            p->receivedSinceSend = 0;
            p->connection->Send();
            p->nextSend += interval;
            if (p->nextSend < now) p->nextSend = now + interval;  // no catching up after a stall
        }
    }
}

void SimPlugin::SendForcedDisconnect(std::int32_t player, std::string const& text, std::uint8_t reason) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    b.push_back(0);
    b.push_back(reason);
    send_(player, KestroCore::RoomEvents::ForcedDisconnect, b, true);
}

void SimPlugin::SendErrorText(std::int32_t player, std::string const& text) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    send_(player, KestroCore::RoomEvents::ErrorText, b, true);
}

void SimPlugin::SendDestroyedMapObjects(std::int32_t player, std::vector<KestroCore::ObjectId> const& ids) {
    KestroCore::WriteBuffer w;
    for (auto const& id : ids) {
        w.ULongVar(KestroCore::ZigZagEncode(id.origin));
        w.ULongVar(id.map);
        w.ULongVar(id.counter);
    }
    w.ULongVar(0);
    w.ULongVar(0);
    w.ULongVar(0);
    send_(player, KestroCore::RoomEvents::DestroyedMapObjects, {w.Data(), static_cast<std::size_t>(w.Length())}, true);
}

bool SimPlugin::Queue(std::int32_t player, std::uint8_t channel, std::vector<std::uint8_t> const& bytes) {
    auto it = players_.find(player);
    if (it == players_.end()) return false;
    Player& p = *it->second;
    if (channel == 1 && p.paused) return false;
    Notify::Channel* ch = p.connection->FindChannel(channel);
    if (!ch) return false;
    return p.connection->Queue(*ch, ByteBuffer(bytes.data(), bytes.size()));
}

Notify::Connection* SimPlugin::ConnectionOf(std::int32_t player) {
    auto it = players_.find(player);
    return it == players_.end() ? nullptr : it->second->connection.get();
}

bool SimPlugin::Paused(std::int32_t player) const {
    auto it = players_.find(player);
    return it != players_.end() && it->second->paused;
}

std::uint32_t SimPlugin::Resets(std::int32_t player) const {
    auto it = resets_.find(player);
    return it == resets_.end() ? 0 : it->second;
}

}  // namespace Kestro::RoomService
