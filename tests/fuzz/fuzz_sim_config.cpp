// The room properties a client starts from: "kestro_config" text and "kestro_map_data" Base64.
// Input: config text, a NUL, then the map data text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    KestroCore::GlobalLogger().SetMask(30);
    static int sink = KestroCore::GlobalLogger().AddSink([](KestroCore::LogLevel, std::string_view) {});
    (void)sink;
    // The first NUL splits the input; later ones stay in the map text. For {} NUL QUJD, 7 bytes,
    // the config is 2 bytes and the map text 7 - 3 = 4. Without a NUL, all of it is config.
    auto const* nul = static_cast<std::uint8_t const*>(std::memchr(data, 0, size));
    std::string config(reinterpret_cast<char const*>(data), nul ? static_cast<std::size_t>(nul - data) : size);
    std::string maps = nul ? std::string(reinterpret_cast<char const*>(nul + 1), size - static_cast<std::size_t>(nul + 1 - data)) : "";
    KestroCore::DecodeBase64Lenient(maps);

    Kestro::Testkit::SimTestRoom room(1);
    // The properties are in place before the client is created and joins, since it starts from
    // them.
    room.properties.Set("kestro_config", config);
    room.properties.Set("kestro_map_data", maps);
    auto& s = room.AddPlayer(1);
    auto created = KestroCore::Client::Create(s);
    auto& client = std::get<std::unique_ptr<KestroCore::Client>>(created);
    room.Join(s);
    // Frames run only if the client accepts what it was given and starts.
    if (client->Start())
        for (int i = 0; i < 3; ++i) {
            client->UpdateFrameEnd();
            client->UpdateFrameBegin(0.05);
        }
    return 0;
}
