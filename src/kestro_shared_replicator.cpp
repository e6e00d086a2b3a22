#include "src/kestro_shared_replicator.h"

void KestroSharedReplicator::_bind_methods() {}
