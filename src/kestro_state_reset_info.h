#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>

// What replaced a replicator's state: the only argument of its state_reset signal.
class KestroStateResetInfo : public godot::RefCounted
{
    GDCLASS(KestroStateResetInfo, godot::RefCounted)

public:
    enum Reason : int32_t {
        REASON_REMOTE_RECEIVED = 0,
        REASON_PREDICTION_RESET = 1,
        REASON_STATE_OVERRIDE = 2,
    };

    Reason get_reason() const { return static_cast<Reason>(reason); }
    // Engine side: written once, right after creation, by the replicator that emits it.
    void set_reason(int32_t p_reason) { reason = p_reason; }

protected:
    static void _bind_methods();

private:
    int32_t reason = REASON_REMOTE_RECEIVED;
};

VARIANT_ENUM_CAST(KestroStateResetInfo::Reason);
