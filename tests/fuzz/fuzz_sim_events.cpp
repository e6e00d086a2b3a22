// The readers of room events 102 and 104 and the dispatch of every event code by the client.
#include <cstddef>
#include <cstdint>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    KestroCore::GlobalLogger().SetMask(0);
    KestroCore::ReadObjectIdList(KestroCore::ByteView(data, size));
    KestroCore::ParseForcedDisconnectPayload(data, size);
    if (size == 0) return 0;
    Kestro::Testkit::SimTestRoom room(1);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto created = KestroCore::Client::Create(s);
    auto& client = std::get<std::unique_ptr<KestroCore::Client>>(created);
    room.Join(s);
    client->Start();
    // First byte picks the code; the log mask is on for 107 so the escaping runs.
    KestroCore::GlobalLogger().SetMask(data[0] & 1 ? 30 : 0);
    int sink = KestroCore::GlobalLogger().AddSink([](KestroCore::LogLevel, std::string_view) {});
    static std::uint8_t const codes[] = {101, 102, 103, 104, 105, 106, 107, 112};
    KestroCore::ClientTestAccess::OnDataEvent(*client, codes[(data[0] >> 1) & 7], KestroCore::ByteView(data + 1, size - 1));
    KestroCore::GlobalLogger().RemoveSink(sink);
    return 0;
}
