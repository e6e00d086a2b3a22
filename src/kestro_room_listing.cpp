#include "src/kestro_room_listing.h"

void KestroRoomListing::_bind_methods() {}
