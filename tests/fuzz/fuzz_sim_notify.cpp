// Notify Receive and Update on both ends: the client's connection inside a simulation client (fed
// as room event 101 through the test room) and a plug-in connection, with data queued both ways.
// Input: records of [op byte][length byte][bytes].
#include <cstddef>
#include <cstdint>
#include <memory>

#include "roomservice/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"

namespace {
struct Quiet : KestroCore::Notify::Platform {
    double now = 0;
    double ElapsedSeconds() override { return now; }
    bool Stopped() override { return false; }
    void Send(KestroCore::Notify::Connection&, KestroCore::ByteView) override {}
    void Recv(KestroCore::Notify::Connection&, KestroCore::Notify::Channel&, KestroCore::ByteView) override {}
    void Lost(KestroCore::Notify::Connection&, KestroCore::Notify::Channel&,
              std::unique_ptr<KestroCore::ObjectPacketEnvelope>, KestroCore::ByteBuffer) override {}
    void Delivered(KestroCore::Notify::Connection&, KestroCore::Notify::Channel&,
                   std::unique_ptr<KestroCore::ObjectPacketEnvelope>, KestroCore::ByteBuffer) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    KestroCore::GlobalLogger().SetMask(0);
    Kestro::RoomService::SimTestRoom room(1);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto created = KestroCore::Client::Create(s);
    auto& client = std::get<std::unique_ptr<KestroCore::Client>>(created);
    room.Join(s);
    client->Start();
    Quiet qp;
    KestroCore::Notify::Connection plugin(qp);

    std::size_t i = 0;
    while (i + 2 <= size) {
        std::uint8_t op = data[i];
        std::size_t n = data[i + 1];
        if (op & 0x80) n = n * 8;  // reach multi-fragment sizes
        i += 2;
        if (n > size - i) n = size - i;
        KestroCore::ByteView bytes(data + i, n);
        i += n;
        switch (op & 7) {
            case 0: client->OnDataEvent(101, bytes); break;
            case 1: plugin.Receive(bytes); break;
            case 2: {
                auto* c = client->GetConnection();
                if (c) c->Queue(*c->FindChannel(static_cast<std::uint8_t>(1 + n % 3)), KestroCore::ByteBuffer(bytes.data, n));
                break;
            }
            case 3: plugin.Queue(*plugin.FindChannel(static_cast<std::uint8_t>(1 + n % 3)), KestroCore::ByteBuffer(bytes.data, n)); break;
            case 4: client->UpdateFrameEnd(); client->UpdateFrameBegin(1.0 / 30); break;
            case 5: plugin.Send(); qp.now += 0.01; break;
            case 6: plugin.Update(); break;
            case 7: plugin.SetGameUncapped(n & 1); break;
        }
    }
    plugin.Update();
    return 0;
}
