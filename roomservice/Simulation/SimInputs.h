#pragma once
// The plug-in's input role: which records of a player's event 112 may reach the master.

#include <cstdint>
#include <span>
#include <vector>

namespace Kestro::RoomService {

class SimState;

// The records of the player's packet that name a PlayerPredicted root whose predicting player (as
// the master last wrote it) is that player, in their order and byte for byte. Reading stops at the
// first record cut short or malformed; records for other roots are left out.
std::vector<std::uint8_t> PredictedInputRecords(SimState const& state, std::int32_t player,
                                                std::span<const std::uint8_t> packet);

}  // namespace Kestro::RoomService
