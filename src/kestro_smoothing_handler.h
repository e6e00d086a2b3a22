#pragma once

// The smoothing of a remote root's own motion (position, rotation, velocities) toward the latest
// received values, one handler per replicator, owned by its state sync.

class KestroReplicator;

class KestroSmoothingHandler
{
public:
    virtual ~KestroSmoothingHandler() = default;
    // One frame of smoothing.
    virtual void step(KestroReplicator *p_replicator, double p_delta) = 0;
    // Back to the state after construction.
    virtual void reset() = 0;
    // The state sync applied a received state without smoothing.
    virtual void snap(KestroReplicator *p_replicator) = 0;
    // The teleport time the authority last wrote, after every received state.
    virtual void on_teleport_time(KestroReplicator *p_replicator, float p_teleport_time) = 0;
    virtual bool uses_physics_process() const = 0;
};
