#include "roomservice/Simulation/SimInputs.h"
#include "roomservice/Simulation/SimState.h"

#include "simulation/Inputs.h"
#include "simulation/Objects.h"

namespace Kestro::RoomService {

std::vector<std::uint8_t> PredictedInputRecords(SimState const& state, std::int32_t player,
                                                std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> kept;
    if (player <= 0) return kept;
    KestroCore::ReadBuffer r({packet.data(), packet.size()});
    while (!r.AtEnd()) {
        std::uint64_t begin = r.Position();
        KestroCore::InputRecordHeader h;
        if (!KestroCore::SkipInputRecord(r, &h)) break;
        SimState::Object const* o = state.Find(h.root);
        if (!o || !o->root || o->destroyed || !o->stateKnown ||
            o->mode != static_cast<std::uint8_t>(KestroCore::ObjectOwnerModes::PlayerPredicted) ||
            o->words.size() < KestroCore::Tail::Words)
            continue;
        std::size_t tail = o->words.size() - KestroCore::Tail::Words;
        if (o->words[tail + KestroCore::Tail::PredictingPlayer] != player) continue;
        kept.insert(kept.end(), packet.begin() + static_cast<std::ptrdiff_t>(begin),
                    packet.begin() + static_cast<std::ptrdiff_t>(r.Position()));
    }
    return kept;
}

}  // namespace Kestro::RoomService
