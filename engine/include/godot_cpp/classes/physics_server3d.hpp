#pragma once

#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <vector>

namespace godot
{
// The 3D physics server: body states set by the extension are recorded in call order.
// Not an object of the scene's lifetime: like the engine's servers it outlives every tree.
class PhysicsServer3D
{
public:
    enum BodyState {
        BODY_STATE_TRANSFORM = 0,
        BODY_STATE_LINEAR_VELOCITY = 1,
        BODY_STATE_ANGULAR_VELOCITY = 2,
        BODY_STATE_SLEEPING = 3,
        BODY_STATE_CAN_SLEEP = 4,
    };

    static PhysicsServer3D *get_singleton();
    void body_set_state(const RID &p_body, BodyState p_state, const Variant &p_value);

    // Stand-in: every body_set_state since the server was made or last cleared.
    struct StateCall {
        RID body;
        BodyState state = BODY_STATE_TRANSFORM;
        Variant value;
    };
    std::vector<StateCall> state_calls;
};
} // namespace godot
