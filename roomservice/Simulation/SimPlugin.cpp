/*
 * Joins each player's datagram connection to the room's object state and its RPC router. Incoming
 * datagrams go from OnEvent into the player's connection; Service later has the connection hand
 * complete messages to PlayerHost, which passes them to the state or the router by channel.
 * Outgoing RPC groups are queued through the hooks set in the constructor, and state packets are
 * written in Service when a player's send is due. A player has a connection only after event 103,
 * so whatever looks one up must cope with none.
 */
#include "roomservice/Simulation/SimPlugin.h"
#include "roomservice/Simulation/SimRpc.h"
#include "roomservice/Simulation/SimState.h"

#include <nlohmann/json.hpp>

#include "roomservice/Simulation/SimConstants.h"
#include "roomservice/Simulation/SimInputs.h"

namespace Kestro::RoomService {

namespace Events = Sim::Events;

// One per connection, carrying its callbacks back into the plug-in under the player's number,
// which the connection itself does not know.
class SimPlugin::PlayerHost final : public Sim::Connection::Host {
public:
    PlayerHost(SimPlugin& plugin, std::int32_t player) : plugin_(plugin), player_(player) {}
    double ElapsedSeconds() override { return plugin_.clock_(); }
    void SendDatagram(Sim::View header, Sim::View payload) override {
        if (plugin_.sendDatagram_) {
            plugin_.sendDatagram_(player_, header.Span(), payload.Span());
            return;
        }
        // At most 24 + 1112 = 1136 bytes, or 24 for an acknowledgement. It goes unreliable because
        // the connection does its own numbering and resending.
        std::vector<std::uint8_t> d(header.begin(), header.end());
        d.insert(d.end(), payload.begin(), payload.end());
        plugin_.send_(player_, Events::Datagram, d, false);
    }
    void Received(std::uint8_t channel, Sim::View m) override {
        // With a role switched off its messages are dropped here, though onMessage_ still sees
        // each one.
        if (plugin_.stateRole_ && channel == Sim::Wire::StateChannel) plugin_.state_->Upstream(player_, m);
        if (plugin_.rpcRole_ && channel != Sim::Wire::StateChannel) plugin_.rpc_->Received(player_, m);
        if (plugin_.onMessage_) plugin_.onMessage_(player_, channel, m.Span());
    }
    // The storage of reliable RPC groups the transport has finished with goes back to the router.
    void Finished(std::uint8_t channel, bool delivered, std::unique_ptr<Sim::StateEnvelope> envelope,
                  Sim::Bytes message) override {
        // Only a delivery reaches the state; a lost packet is merely counted and its envelope is
        // freed on return.
        if (delivered) {
            ++plugin_.delivered_;
            if (envelope) plugin_.state_->Delivered(player_, *envelope);
        } else {
            ++plugin_.lost_;
        }
        if (channel == Sim::Wire::ReliableChannel) plugin_.rpc_->Recycle(std::move(message));
    }

private:
    SimPlugin& plugin_;
    std::int32_t player_;
};

// The connection holds a reference to the host, so it is declared after it and destroyed first.
struct SimPlugin::Player {
    std::unique_ptr<PlayerHost> host;
    std::unique_ptr<Sim::Connection> connection;
    double nextSend = 0;
    bool paused = false;
    int receivedSinceSend = 0;
};

// The state is built from clock_, not from the parameter, which has been moved from by then; this
// relies on clock_ being declared before state_. The hooks capture this, so the plug-in must stay
// at one address.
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
    // False when the player has not started or the connection does not take the message.
    hooks.queue = [this](std::int32_t player, Sim::Bytes bytes) {
        Sim::Connection* c = ConnectionOf(player);
        return c && c->Queue(Sim::Wire::ReliableChannel, std::move(bytes));
    };
    hooks.mapData = [this](std::string const& text) {
        if (mapData_) mapData_(text);
    };
    hooks.clock = clock_;
    rpc_ = std::make_unique<SimRpcRouter>(*state_, std::move(hooks));
    state_->onOwnershipRequest = [this](Sim::ObjectId const& id, std::int32_t owner, std::int32_t requester) {
        rpc_->SendOwnershipRequest(id, owner, requester);
    };
    state_->onSceneObjectDestroyed = [this](Sim::ObjectId const& id) { rpc_->SceneObjectDestroyed(id); };
}

void SimPlugin::SetMasterClient(std::int32_t player) {
    master_ = player;
    state_->SetMaster(player);
}
SimPlugin::~SimPlugin() = default;

namespace {

// The creator's config is outside input: bounded in size and nesting before the parser sees it.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;
// The 64th open bracket still passes, the 65th is refused.
constexpr int kMaxConfigDepth = 64;

// Gives the reason for a refusal, or null when the text may be parsed. Brackets inside strings do
// not count, and an escaped quote does not end a string, so "a\"[" leaves the depth unchanged.
// Whether the text is valid JSON is left to the parser.
char const* ConfigRefusal(std::string const& text) {
    if (text.size() > kMaxConfigBytes) return "longer than 65536 bytes";
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxConfigDepth) return "nested deeper than 64";
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return nullptr;
}

}  // namespace

void SimPlugin::OnRoomCreated(std::map<std::string, std::string>& properties) {
    if (!properties.count("kestro_map_data")) {
        std::uint8_t empty[2] = {0, 0};  // sequence 0, no entries
        properties["kestro_map_data"] = Sim::Base64(empty);
    }
    // Set before the config is read, so every path that rejects the config or its rate keeps 30.
    roomSendRate_ = 30;
    if (auto config = properties.find("kestro_config"); config != properties.end()) {
        if (char const* why = ConfigRefusal(config->second)) {
            if (log_) log_(std::string("room property 'kestro_config' refused: ") + why + "; the send rate stays 30");
            return;
        }
        // Exceptions are off: malformed text yields a discarded value, which is not an object and
        // falls through.
        auto j = nlohmann::json::parse(config->second, nullptr, false, false);
        if (j.is_object()) {
            auto it = j.find("RoomSendRate");
            if (it != j.end() && it->is_number()) {
                double r = it->get<double>();
                // Zero must stay out because Service divides by the rate; 1000 means a send each
                // millisecond.
                if (r > 0 && r <= 1000) roomSendRate_ = r;
            }
        }
    }
}

// The same codes as the cases of OnEvent; a code added to one belongs in the other.
bool SimPlugin::TakesEvent(std::uint8_t code) {
    using namespace Sim::Events;
    return code == Datagram || code == SdkVersion || code == PauseUpdates || code == ResumeUpdates || code == Inputs;
}

bool SimPlugin::OnEvent(std::int32_t player, std::uint8_t code, std::span<const std::uint8_t> bytes) {
    switch (code) {
        case Events::Datagram: {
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
        case Events::SdkVersion: {
            // Every start of a client makes a fresh connection at sequence 0; ours starts over too.
            auto p = std::make_unique<Player>();
            p->host = std::make_unique<PlayerHost>(*this, player);
            p->connection = std::make_unique<Sim::Connection>(*p->host);
            p->nextSend = clock_();
            // Drops the previous connection with all it had queued, and any pause. The state and
            // the router are told afterwards, since the router's hooks find the player through
            // this map.
            players_[player] = std::move(p);
            ++resets_[player];
            state_->PlayerReset(player);
            rpc_->PlayerStarted(player);
            return true;
        }
        case Events::PauseUpdates:
        case Events::ResumeUpdates: {
            auto it = players_.find(player);
            if (it != players_.end()) it->second->paused = code == Events::PauseUpdates;
            return true;
        }
        // Inputs of the master itself, or with no master set, are taken and go nowhere.
        case Events::Inputs: {
            // Inputs go to the master, prefixed with the sender's number; only records of roots
            // the sender predicts, so a player cannot feed input into another player's object.
            if (master_ != 0 && player != master_) {
                std::vector<std::uint8_t> records = PredictedInputRecords(*state_, player, bytes);
                if (records.empty()) return true;
                Sim::Writer w;
                w.ZigZagVar(player);
                w.WriteData({records.data(), records.size()});
                send_(master_, code, {w.Data(), static_cast<std::size_t>(w.Length())}, false);
            }
            return true;
        }
        default:
            return false;
    }
}

// The player is erased first, so the router's hooks no longer find it while the router handles the
// leaving. The count in resets_ stays.
void SimPlugin::PlayerLeft(std::int32_t player) {
    players_.erase(player);
    state_->PlayerLeft(player);
    rpc_->PlayerLeft(player);
}

// RPC groups are flushed first so that they can leave in this same pass.
void SimPlugin::Service() {
    rpc_->Flush();
    double now = clock_();
    double interval = 1.0 / roomSendRate_;
    for (auto& [number, p] : players_) {
        p->connection->Update();
        // The small tolerance keeps a rounding error from putting a due send off to the next call.
        if (now + 1e-9 >= p->nextSend) {
            // Only packets with records: an idle room sends acknowledgements alone, and a room
            // without objects has none to write.
            if (stateRole_ && !p->paused && !state_->Empty() && p->connection->CanQueue(Sim::Wire::StateChannel)) {
                if (!spareEnvelope_) spareEnvelope_ = std::make_unique<Sim::StateEnvelope>();
                // Downstream lists in the envelope what the packet carries. With no entries the
                // packet is discarded and the envelope stays for later; otherwise it moves into
                // the queue and the next packet gets a new one.
                std::vector<std::uint8_t> packet = state_->Downstream(number, *spareEnvelope_);
                if (!spareEnvelope_->entries.empty())
                    p->connection->Queue(Sim::Wire::StateChannel, Sim::Bytes(packet.data(), packet.size()),
                                         std::move(spareEnvelope_));
            }
            p->receivedSinceSend = 0;
            p->connection->Send();
            // Counted from the planned time, so late calls do not lower the rate. At 30 per second
            // a send due at 1.000 and made at 1.010 is followed by one due at 1.033; if that is
            // made only at 1.100, the next is due at 1.133.
            p->nextSend += interval;
            if (p->nextSend < now) p->nextSend = now + interval;  // no catching up after a stall
        }
    }
}

// The text, a zero byte to end it, then the reason: "bye" with reason 3 is 62 79 65 00 03.
void SimPlugin::SendForcedDisconnect(std::int32_t player, std::string const& text, std::uint8_t reason) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    b.push_back(0);
    b.push_back(reason);
    send_(player, Events::ForcedDisconnect, b, true);
}

void SimPlugin::SendErrorText(std::int32_t player, std::string const& text) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    send_(player, Events::ErrorText, b, true);
}

// The list carries no count; a default id closes it, and is sent alone when there are no ids.
void SimPlugin::SendDestroyedMapObjects(std::int32_t player, std::vector<Sim::ObjectId> const& ids) {
    Sim::Writer w;
    for (auto const& id : ids) w.Id(id);
    w.Id({});
    send_(player, Events::DestroyedMapObjects, {w.Data(), static_cast<std::size_t>(w.Length())}, true);
}

// False for a player not started, for state while paused, or when the connection refuses the
// message.
bool SimPlugin::Queue(std::int32_t player, std::uint8_t channel, std::vector<std::uint8_t> const& bytes) {
    auto it = players_.find(player);
    if (it == players_.end()) return false;
    Player& p = *it->second;
    if (channel == 1 && p.paused) return false;
    return p.connection->Queue(channel, Sim::Bytes(bytes.data(), bytes.size()));
}

// The pointer ends with the player's next 103 or departure, so look it up again for each use.
Sim::Connection* SimPlugin::ConnectionOf(std::int32_t player) {
    auto it = players_.find(player);
    return it == players_.end() ? nullptr : it->second->connection.get();
}

bool SimPlugin::Paused(std::int32_t player) const {
    auto it = players_.find(player);
    return it != players_.end() && it->second->paused;
}

// Counts the 103 events of a player number, 1 after the first start.
std::uint32_t SimPlugin::Resets(std::int32_t player) const {
    auto it = resets_.find(player);
    return it == resets_.end() ? 0 : it->second;
}

}  // namespace Kestro::RoomService
