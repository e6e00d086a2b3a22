#include "src/kestro_room_options.h"

void KestroRoomOptions::_bind_methods() {}
