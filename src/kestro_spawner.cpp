#include "src/kestro_spawner.h"

void KestroSpawner::_bind_methods() {}
