#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "SimTestSupport.h"
#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"

namespace simtest {

// A client that records what its datagram connection delivers, and can be told to stop inside it.
class RecordingClient : public KestroCore::Client {
public:
    explicit RecordingClient(KestroCore::SessionSlice& s) : Client(s) {}
    std::vector<std::vector<std::uint8_t>> state, rpc, inputs;
    std::function<void()> onRpc;
    std::size_t stateDelivered = 0;
    // The transport tests below drive channel 1 themselves: no state packets of the core's own.
    bool sendState = false;
    void PacketQueue() override {
        if (sendState) Client::PacketQueue();
    }

protected:
    void StatePacketReceived(KestroCore::ByteView m) override { state.emplace_back(m.begin(), m.end()); }
    void RpcPacketReceived(KestroCore::ByteView m) override {
        rpc.emplace_back(m.begin(), m.end());
        if (onRpc) onRpc();
    }
    void InputPacketReceived(KestroCore::ByteView m) override { inputs.emplace_back(m.begin(), m.end()); }
    void StateDelivered(KestroCore::ObjectPacketEnvelope const&) override { ++stateDelivered; }
};

inline std::unique_ptr<RecordingClient> MakeClient(KestroCore::SessionSlice& s) {
    auto r = KestroCore::Client::CreateAs<RecordingClient>(s);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<RecordingClient>>(r));
    return std::move(std::get<std::unique_ptr<RecordingClient>>(r));
}

inline std::size_t CountSent(Kestro::Testkit::SimTestRoom::Session const& s, std::uint8_t code) {
    std::size_t n = 0;
    for (auto& e : s.sent)
        if (e.code == code) ++n;
    return n;
}

// One frame as the engine bridge drives it: service only, frame end, frame begin; the room's
// clock moves by the same delta.
inline void Frame(Kestro::Testkit::SimTestRoom& room, KestroCore::Client& c, double dt) {
    c.UpdateServiceOnly();
    c.UpdateFrameEnd();
    room.Advance(dt);
    c.UpdateFrameBegin(dt);
}

// Two simulation clients in one test room, both directions through the fault shim at the given loss.
struct SimPair {
    Kestro::Testkit::SimTestRoom room;
    std::vector<Kestro::Testkit::SimTestRoom::Session*> sessions;
    std::vector<std::unique_ptr<KestroCore::Client>> clients;

    SimPair(std::uint64_t seed, double loss) : room(seed) {
        room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30,"RoomSendRate":30})"));
        room.toPlugin = {loss, 0.05, 0.2, 0.01};
        room.toClients = {loss, 0.05, 0.2, 0.01};
        for (int i = 1; i <= 2; ++i) sessions.push_back(&room.AddPlayer(i));
        for (auto* s : sessions)
            clients.push_back(std::move(std::get<std::unique_ptr<KestroCore::Client>>(KestroCore::Client::Create(*s))));
        for (auto* s : sessions) room.Join(*s);
        for (auto& c : clients) EXPECT_TRUE(c->Start());
    }
    KestroCore::Client& A() { return *clients[0]; }
    KestroCore::Client& B() { return *clients[1]; }
    void Frames(int n, double dt = 1.0 / 60) {
        for (int i = 0; i < n; ++i) {
            for (auto& c : clients) {
                c->UpdateServiceOnly();
                c->UpdateFrameEnd();
            }
            room.Advance(dt);
            for (auto& c : clients) c->UpdateFrameBegin(dt);
        }
    }
    template <typename F>
    bool Until(F done, int maxFrames = 1200) {
        for (int i = 0; i < maxFrames; ++i) {
            if (done()) return true;
            Frames(1);
        }
        return done();
    }
};

}  // namespace simtest
