#include "src/kestro_replicator.h"

void KestroReplicator::_bind_methods() {}
