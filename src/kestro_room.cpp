#include "src/kestro_room.h"

void KestroRoom::_bind_methods() {}
