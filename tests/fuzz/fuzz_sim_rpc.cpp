// RPC groups as a client receives them (internal calls, addressing, parking, bouncing, flushing),
// the same bytes as the map table of an internal call 1, and the room plug-in's RPC reader and
// router on two players.
#include <cstddef>
#include <cstdint>

#include "roomservice/Simulation/SimRpc.h"
#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

namespace {
struct FuzzClient : KestroCore::Client {
    explicit FuzzClient(KestroCore::SessionSlice& s) : Client(s) {}
    using Client::FlushParkedRpcs;
    using Client::RpcPacketReceived;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace KestroCore;
    GlobalLogger().SetMask(0);
    Kestro::Testkit::SimTestRoom room(1);
    room.properties.Set("kestro_config", std::string(R"({"ClientSendRate":30})"));
    room.properties.Set("kestro_map_data", std::string("BQEFDHJlczovL2EudHNjbg=="));
    auto& s1 = room.AddPlayer(1);
    auto& s2 = room.AddPlayer(2);
    auto made = Client::CreateAs<FuzzClient>(s2);
    auto& c = std::get<std::unique_ptr<FuzzClient>>(made);
    room.Join(s1);
    room.Join(s2);
    c->Start();
    KestroCore::ClientTestAccess::RefreshRoomCache(*c);
    // Own roots on maps 0 and 5 with a sub-object, and a remote root with a required object.
    for (std::uint16_t map : {0, 5}) {
        ObjectRoot* r = c->CreateObject(2, {}, nullptr, 0, map, ObjectOwnerModes::Transaction, 0, 0, {});
        c->CreateSubObject(r->id, 1, {}, nullptr, 0, 3, c->GetNewObjectId(map), 0);
    }
    auto owned = KestroCore::ClientTestAccess::AllocateObject(*c, {}, 2 + 4, true);
    auto* remote = static_cast<ObjectRoot*>(owned.get());
    remote->id = {1, 5, 1};
    remote->owner = 2;
    remote->words[2] = 1;
    remote->words[3] = 5;
    remote->words[4] = 2;
    remote->GetTail()[Tail::RequiredCount] = 1;
    KestroCore::ClientTestAccess::Objects(*c)[remote->id] = std::move(owned);
    KestroCore::ClientTestAccess::Roots(*c)[remote->id] = remote;

    int depth = 0;
    auto a = c->OnRpc.Subscribe([&](Rpc const& rpc) {
        Rpc again = rpc;  // sending stamps the call
        if (depth++ < 4) c->SendUserRpc(again);  // handlers send calls of their own
    });
    auto b = c->OnOwnershipRequested.Subscribe(
        [&](ObjectRoot* root, PlayerId requester) { c->RespondToOwnershipRequest(root, requester, true); });
    // A handler destroying another root while one goes.
    auto d = c->OnObjectDestroyed.Subscribe([&](ObjectRoot const* gone, DestroyModes) {
        ObjectId other{1, 5, 1};
        if (gone->id == other) return;
        if (auto* root = c->FindObjectRoot(other)) KestroCore::ClientTestAccess::DestroyObjectFromRemote(*c, root, DestroyModes::Remote);
    });

    c->RpcPacketReceived(ByteView(data, size));
    KestroCore::ClientTestAccess::SetElapsedForTest(*c, KestroCore::ClientTestAccess::Elapsed(*c) + 3);
    KestroCore::ClientTestAccess::FlushParkedRpcs(*c);
    KestroCore::ClientTestAccess::PacketQueue(*c);

    Rpc table;
    table.id = 1;
    table.payload = ByteView(data, size);
    WriteBuffer w;
    WriteRpc(w, table);
    c->RpcPacketReceived(w.View());

    auto& router = room.Plugin().Rpc();
    router.Received(1, {data, size});
    router.Received(2, {data, size});
    router.Flush();
    return 0;
}
