#pragma once

#include "src/kestro_replicator.h"

// The replicator of Shared Authority rooms, where any client may own an object: a client asks for
// it with want_authority, the owner's handlers of "authority_requested" answer, and the asking
// client hears the outcome through "authority_response".
class KestroSharedReplicator : public KestroReplicator
{
    GDCLASS(KestroSharedReplicator, KestroReplicator)

public:
    void want_authority(bool p_want, int32_t p_send_interval = 0);

    bool _on_authority_requested(int32_t p_requester_id) override;
    void _on_authority_response(bool p_accepted) override;

protected:
    static void _bind_methods();
};
