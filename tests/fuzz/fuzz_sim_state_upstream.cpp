// The room plug-in's reader of upstream state packets, then its downstream writer for two
// players and their deliveries.
#include <cstddef>
#include <cstdint>

#include "roomservice/Simulation/SimState.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace Sim = Kestro::RoomService::Sim;
    double now = 1.0;
    Kestro::RoomService::SimState state([&] { return now; });
    state.SetMaster(1);
    state.PlayerReset(1);
    state.PlayerReset(2);
    std::size_t start = 0;
    int round = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        bool cut = i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE;
        if (!cut && i != size) continue;
        state.Upstream(1 + (round++ & 1), Sim::View(data + start, i - start));
        now += 0.1;
        for (std::int32_t p : {1, 2}) {
            Sim::StateEnvelope e;
            state.Downstream(p, e);
            state.Delivered(p, e);
        }
        start = i + 2;
        i += 1;
    }
    return 0;
}
