#pragma once

// Moves a remote root that is not a rigid body exponentially toward its received position and
// rotation, speeding up the vertical axis for a moment after a jump or a landing.

#include "src/kestro_smoothing_handler.h"

#include <godot_cpp/variant/variant.hpp>

class KestroInterpolateHandler : public KestroSmoothingHandler
{
public:
    void step(KestroReplicator *p_replicator, double p_delta) override;
    void reset() override;
    void snap(KestroReplicator *p_replicator) override;
    void on_teleport_time(KestroReplicator *p_replicator, float p_teleport_time) override;
    bool uses_physics_process() const override { return true; }

    float get_current_speedup() const { return _current_speedup; }
    bool is_snap_pending() const { return _snap_pending; }
    float get_last_teleport_time() const { return _last_teleport_time; }

private:
    bool _detect_jump_land(KestroReplicator *p_replicator, float p_vertical_error);

    godot::Variant _prev_velocity;
    bool _has_prev_velocity = false;
    float _current_speedup = 1.0f;
    float _last_teleport_time = 0.0f;
    bool _snap_pending = false;
};
