#include "src/kestro_server_replicator.h"

void KestroServerReplicator::_bind_methods() {}
