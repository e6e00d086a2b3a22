/*
 * Filters a player's input packet down to the records whose root that player predicts, walking it
 * record by record and looking each root up in the room's state.
 */
#include "roomservice/Simulation/SimInputs.h"
#include "roomservice/Simulation/SimState.h"

#include "roomservice/Simulation/SimRecords.h"

namespace Kestro::RoomService {

std::vector<std::uint8_t> PredictedInputRecords(SimState const& state, std::int32_t player,
                                                std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> kept;
    if (player <= 0) return kept;
    Sim::Reader r(packet);
    while (!r.AtEnd()) {
        std::uint64_t begin = r.Position();
        Sim::ObjectId root;
        if (!Sim::SkipInputRecord(r, root)) break;
        SimState::Object const* o = state.Find(root);
        if (!o || !o->root || o->destroyed || !o->stateKnown || o->mode != Sim::Mode::PlayerPredicted ||
            o->words.size() < Sim::Tail::Words)
            continue;
        // The tail is the last 18 words: in an object of 50 words it begins at word 32, so the
        // predicting player is word 45.
        std::size_t tail = o->words.size() - Sim::Tail::Words;
        if (o->words[tail + Sim::Tail::PredictingPlayer] != player) continue;
        kept.insert(kept.end(), packet.begin() + static_cast<std::ptrdiff_t>(begin),
                    packet.begin() + static_cast<std::ptrdiff_t>(r.Position()));
    }
    return kept;
}

}  // namespace Kestro::RoomService
