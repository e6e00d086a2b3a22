// The room plug-in's own end of the datagram transport on its own: datagrams from a player, sends,
// queued messages and updates in any order. Input: records of [op byte][length byte][bytes].
#include <cstddef>
#include <cstdint>
#include <memory>

#include "roomservice/Simulation/SimConnection.h"

namespace {
namespace Sim = Kestro::RoomService::Sim;

struct Host : Sim::Connection::Host {
    double now = 1;
    std::unique_ptr<Sim::Connection>* self = nullptr;
    double ElapsedSeconds() override { return now; }
    void SendDatagram(Sim::View, Sim::View) override {}
    void Received(std::uint8_t channel, Sim::View m) override {
        // A host that answers inside the callback, and one that ends the connection there.
        if (m.length && m.data[0] == 0xEE && self) self->reset();
        else if (self && *self && m.length) (*self)->Queue(channel, Sim::Bytes(m.data, m.length));
    }
    void Finished(std::uint8_t, bool, std::unique_ptr<Sim::StateEnvelope>, Sim::Bytes) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Host host;
    auto connection = std::make_unique<Sim::Connection>(host);
    host.self = &connection;
    std::size_t i = 0;
    while (i + 2 <= size && connection) {
        std::uint8_t op = data[i];
        std::size_t n = data[i + 1];
        if (op & 0x80) n = n * 8;  // up to a whole datagram
        i += 2;
        if (n > size - i) n = size - i;
        Sim::View bytes(data + i, n);
        i += n;
        switch (op & 3) {
            case 0: connection->Receive(bytes); break;
            case 1: connection->Send(); host.now += 0.01; break;
            case 2: connection->Queue(static_cast<std::uint8_t>(1 + n % 3), Sim::Bytes(bytes.data, n)); break;
            case 3: connection->Update(); break;
        }
    }
    if (connection) connection->Update();
    return 0;
}
