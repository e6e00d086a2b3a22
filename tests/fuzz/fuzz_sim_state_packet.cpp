// Downstream state packets (with string-heap segments) on a client that already holds objects:
// roots of several modes, a sub-object, strings, a locally destroyed root; then its writer runs.
#include <cstddef>
#include <cstdint>

#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace KestroCore;
    GlobalLogger().SetMask(0);
    Kestro::Testkit::SimTestRoom room(1);
    room.Plugin().SetStateRole(false);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    auto& s = room.AddPlayer(1);
    auto created = Client::Create(s);
    auto& c = std::get<std::unique_ptr<Client>>(created);
    room.Join(s);
    c->Start();
    ObjectRoot* a = c->CreateObject(4, {1, 4}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {});
    a->AddString(u8"first");
    a->AddString(u8"second string");
    ObjectChild* ch = c->CreateSubObject(a->id, 2, {2, 2}, nullptr, 0, 5, c->GetNewObjectId(0), 0);
    c->AddSubObject(a, ch);
    ObjectRoot* d = c->CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Dynamic, 0, 1, {});
    c->CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::Transaction, 0, 0, {})->GetTail()[Tail::Destroyed] = 1;
    bool existed;
    c->CreateMapObject(existed, 3, {}, nullptr, 0, 0, 0, 1, ObjectOwnerModes::MasterClient, 0, 0);
    (void)d;
    // Packets separated by the byte pair FF FE, so one input can carry several.
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 <= size; ++i) {
        bool cut = i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE;
        if (!cut && i + 1 != size) continue;
        std::size_t end = cut ? i : size;
        KestroCore::ClientTestAccess::StatePacketReceived(*c, ByteView(data + start, end - start));
        for (auto& [id, r] : KestroCore::ClientTestAccess::Roots(*c)) {
            StringMessage m;
            r->ResolveString({1, 0}, m);
            r->ResolveString({2, 0}, m);
            r->FreeString({1, 0});
            r->AddString(u8"x");
        }
        start = end + 2;
        i = end + 1;
    }
    KestroCore::ClientTestAccess::PacketQueueState(*c);
    return 0;
}
