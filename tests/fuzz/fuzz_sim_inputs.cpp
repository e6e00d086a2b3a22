// Event 112 as the master reads it (sender number, then records for roots predicted by several
// players), the master consuming what was accepted, and the plug-in's input reader that picks the
// records a player may pass on, over the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "roomservice/Simulation/SimInputs.h"
#include "roomservice/Simulation/SimState.h"
#include "tests/testkit/sim/SimTestRoom.h"
#include "simulation/Client.h"
#include "simulation/Log.h"
#include "tests/simulation/ClientTestAccess.h"

namespace {

using namespace KestroCore;

// A master (player 1) and a predicting player 2; roots {1,0,1} and {1,0,2} predicted by 2, {1,0,3} by 3.
struct Room {
    Kestro::Testkit::SimTestRoom room{1};
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<ObjectRoot*> roots;
    Room() {
        room.properties.Set("kestro_config", std::string(R"({"SimulationMode":"Authority"})"));
        std::vector<Kestro::Testkit::SimTestRoom::Session*> s{&room.AddPlayer(1), &room.AddPlayer(2)};
        for (auto* x : s) clients.push_back(std::move(std::get<std::unique_ptr<Client>>(Client::Create(*x))));
        for (auto* x : s) room.Join(*x);
        for (auto& c : clients) c->Start();
        Frames(5);
        Client& a = *clients[0];
        for (PlayerId p : {2, 2, 3}) {
            ObjectRoot* r = a.CreateObject(1, {}, nullptr, 0, 0, ObjectOwnerModes::PlayerPredicted, 0, 0, {});
            a.SetPredictingPlayer(r, p);
            roots.push_back(r);
        }
        Frames(60);  // the plug-in learns the roots and their predicting players
    }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            for (auto& c : clients) {
                c->UpdateServiceOnly();
                c->UpdateFrameEnd();
            }
            room.Advance(1.0 / 60);
            for (auto& c : clients) c->UpdateFrameBegin(1.0 / 60);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    GlobalLogger().SetMask(0);
    static Room* r = new Room();
    Client& master = *r->clients[0];
    for (ObjectRoot* root : r->roots) {
        root->predictedState.Clear();
        root->GetTail()[Tail::InputTimeLow] = 1000;
    }
    KestroCore::ClientTestAccess::OnDataEvent(master, RoomEvents::Inputs, ByteView(data, size));
    master.ExecuteInputs(1.0 / 60);
    master.ExecuteInputs(0.5);

    std::vector<std::uint8_t> kept = Kestro::RoomService::PredictedInputRecords(r->room.Plugin().State(), 2, {data, size});
    // What the plug-in keeps is whole records of the same bytes, readable again to the end.
    if (kept.size() > size) __builtin_trap();
    ReadBuffer again(ByteView(kept.data(), kept.size()));
    while (!again.AtEnd())
        if (!SkipInputRecord(again, nullptr)) __builtin_trap();
    return 0;
}
