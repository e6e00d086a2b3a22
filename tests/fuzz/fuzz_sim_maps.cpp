// Map tables received from the plug-in, applied on a master holding roots of several maps with
// announced sequences, and the interest-key payload reader on the same bytes.
#include <cstddef>
#include <cstdint>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace KestroCore;
    GlobalLogger().SetMask(0);
    // Declared before the client, so the room is destroyed after it.
    Kestro::Testkit::SimTestRoom room(1);
    room.Plugin().SetStateRole(false);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto created = Client::Create(s);
    auto& c = std::get<std::unique_ptr<Client>>(created);
    room.Join(s);
    c->Start();
    c->MapAdd(nullptr, 0);
    c->MapAdd(nullptr, 0);
    // One root with a sub-object on each of four maps, 0 included, so a table can name some of the
    // maps in use and leave out others.
    for (std::uint16_t map : {0, 5, 6, 7}) {
        ObjectRoot* r = c->CreateObject(2, {}, nullptr, 0, map, ObjectOwnerModes::Transaction, 0, 0, {});
        c->CreateSubObject(r->id, 1, {}, nullptr, 0, 3, c->GetNewObjectId(map), 0);
        // Also puts an id on the same map into the recently destroyed list, so the map change runs
        // with entries there.
        KestroCore::ClientTestAccess::RecentlyDestroyed(*c)[{2, map, 9}] = 0;
    }
    // The second pass applies the same table to the state the first one left, covering a repeated
    // table.
    KestroCore::ClientTestAccess::MapChange(*c, ByteView(data, size), false);
    KestroCore::ClientTestAccess::MapChange(*c, ByteView(data, size), false);
    c->MapAdd(data, size);
    std::int32_t player = 0;
    std::map<std::uint64_t, std::uint8_t> keys;
    // The outputs are not checked; the reader only has to get through the bytes.
    ReadInterestKeyPayload(ByteView(data, size), player, keys);
    return 0;
}
