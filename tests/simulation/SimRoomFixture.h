#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "SimTestSupport.h"
#include "roomservice/Simulation/SimTestRoom.h"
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

inline std::size_t CountSent(Kestro::RoomService::SimTestRoom::Session const& s, std::uint8_t code) {
    std::size_t n = 0;
    for (auto& e : s.sent)
        if (e.code == code) ++n;
    return n;
}

// One frame as the engine bridge drives it: service only, frame end, frame begin; the room's
// clock moves by the same delta.
inline void Frame(Kestro::RoomService::SimTestRoom& room, KestroCore::Client& c, double dt) {
    c.UpdateServiceOnly();
    c.UpdateFrameEnd();
    room.Advance(dt);
    c.UpdateFrameBegin(dt);
}

}  // namespace simtest
