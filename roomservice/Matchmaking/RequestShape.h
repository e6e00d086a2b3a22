#pragma once

// The shape every matchmaking request must have: which keys an operation may carry, with which
// type letter and dimension, which it must carry, and the combinations it must not. The roles run
// it on every request and keep what they find, so a client whose builders go wrong shows it across
// the real boundary.

#include <cstdint>
#include <string>
#include <vector>

#include "roomservice/Matchmaking/MatchValues.h"

namespace Kestro::RoomService::Match
{
    // One line per problem; empty when the request has its shape. Operations outside the
    // matchmaking protocol are not checked.
    std::vector<std::string> checkRequestShape(std::uint8_t code, Values const& values);
} // namespace Kestro::RoomService::Match
