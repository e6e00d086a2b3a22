#pragma once

#include "src/kestro_replicator.h"

// Registered at start-up so scripts and scenes know the class; its interface grows with its own work.
class KestroSharedReplicator : public KestroReplicator
{
    GDCLASS(KestroSharedReplicator, KestroReplicator)

protected:
    static void _bind_methods();
};
