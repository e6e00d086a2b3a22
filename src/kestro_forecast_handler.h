#pragma once

// Smooths a remote rigid body that the local physics keeps simulating: the latest received state
// is projected forward by its age, the body is teleported when too far off and otherwise pulled
// toward the projection by velocities, spring forces or a transform blend.

#include "src/kestro_smoothing_handler.h"

#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/vector2.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot
{
class Node;
}

class KestroForecastHandler : public KestroSmoothingHandler
{
public:
    // One step's target: what the shadow values held, projected forward.
    struct Target2D {
        godot::Vector2 position;
        godot::Vector2 linear_velocity;
        float rotation = 0.0f;
        float angular_velocity = 0.0f;
        bool has_position = false, has_linear_velocity = false, has_rotation = false, has_angular_velocity = false;
    };
    struct Target3D {
        godot::Vector3 position;
        godot::Vector3 linear_velocity;
        godot::Quaternion rotation;
        godot::Vector3 angular_velocity;
        bool has_position = false, has_linear_velocity = false, has_rotation = false, has_angular_velocity = false;
    };

    void step(KestroReplicator *p_replicator, double p_delta) override;
    void reset() override { _gravity_loaded = false; }
    void snap(KestroReplicator *) override {}
    void on_teleport_time(KestroReplicator *, float) override {}
    bool uses_physics_process() const override { return true; }

    // The closed-form forecast of a position and velocity over t seconds at tick length h, under
    // gravity g and linear damp d, component by component.
    static void forecast_linear(float &r_position, float &r_velocity, float p_gravity, float p_damp, float p_t, float p_h);
    // (1 - d h)^(t / h), the base held at 0 or above: a damp of a tick or more stops the body.
    static float damping_factor(float p_damp, float p_t, float p_h);
    // Angle between two rotations, acos(2 (q1 . q2)^2 - 1), its argument kept inside [-1, 1].
    static double rotation_angle(const godot::Quaternion &p_a, const godot::Quaternion &p_b);

    const godot::Vector2 &get_gravity_2d() const { return _gravity_2d; }
    const godot::Vector3 &get_gravity_3d() const { return _gravity_3d; }
    float get_linear_damp() const { return _linear_damp; }

private:
    void _load_gravity();
    void _load_linear_damp(godot::Node *p_root);
    void _step_2d(KestroReplicator *p_replicator, godot::Node *p_root, double p_delta, double p_t, float p_h, double p_age);
    void _step_3d(KestroReplicator *p_replicator, godot::Node *p_root, double p_delta, double p_t, float p_h, double p_age);
    void _apply_correction_2d(KestroReplicator *p_replicator, godot::Node *p_root, const Target2D &p_target, double p_delta);
    void _apply_correction_3d(KestroReplicator *p_replicator, godot::Node *p_root, const Target3D &p_target, double p_delta);
    void _warn_forceless(KestroReplicator *p_replicator);
    static void _apply_other_shadows(KestroReplicator *p_replicator);

    godot::Vector2 _gravity_2d;
    godot::Vector3 _gravity_3d;
    bool _gravity_loaded = false;
    float _linear_damp = 0.0f;
    bool _forceless_warned = false;
};

// Places a 2D body at a transform: the physics server first, then the node's properties.
void kestro_teleport_body_2d(KestroReplicator *p_replicator, godot::Node *p_root, const godot::Vector2 &p_position,
                             float p_rotation);
void kestro_teleport_body_3d(KestroReplicator *p_replicator, godot::Node *p_root, const godot::Vector3 &p_position,
                             const godot::Quaternion &p_rotation);
