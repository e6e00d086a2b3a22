#include "src/kestro_interest_area.h"

#include "src/kestro.h"

// The local player until the area finds an input-authority player near its target.
int32_t KestroInterestArea::get_interest_player_id() const
{
    const Kestro *kestro = Kestro::get_singleton();
    return kestro ? static_cast<int32_t>(kestro->get_local_player_id()) : -1;
}

void KestroInterestArea::_bind_methods() {}
