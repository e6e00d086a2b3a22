#include "src/kestro_replication_config.h"

void KestroReplicationConfig::_bind_methods() {}
