// Notify Receive and Update on both ends: the client's connection inside a simulation client and the
// plug-in's connection for that player, each fed as room event 101, with data queued both ways.
// Input: records of [op byte][length byte][bytes].
#include <cstddef>
#include <cstdint>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"


extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    KestroCore::GlobalLogger().SetMask(0);
    Kestro::Testkit::SimTestRoom room(1);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto created = KestroCore::Client::Create(s);
    auto& client = std::get<std::unique_ptr<KestroCore::Client>>(created);
    room.Join(s);
    client->Start();
    room.Advance(0);  // the plug-in takes the 103 and opens its side
    auto& plugin = room.Plugin();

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
            case 0: KestroCore::ClientTestAccess::OnDataEvent(*client, 101, bytes); break;
            case 1: plugin.OnEvent(1, 101, {bytes.data, bytes.length}); break;
            case 2: {
                auto* c = KestroCore::ClientTestAccess::GetConnection(*client);
                if (c) c->Queue(*c->FindChannel(static_cast<std::uint8_t>(1 + n % 3)), KestroCore::ByteBuffer(bytes.data, n));
                break;
            }
            case 3: plugin.Queue(1, static_cast<std::uint8_t>(1 + n % 3), {bytes.data, bytes.data + n}); break;
            case 4: client->UpdateFrameEnd(); client->UpdateFrameBegin(1.0 / 30); break;
            case 5: room.Advance(0.04); break;
            case 6: room.Advance(0); break;
            case 7:
                if (auto* c = plugin.ConnectionOf(1)) c->SetGameUncapped(n & 1);
                break;
        }
    }
    room.Advance(0.04);
    return 0;
}
