#pragma once

#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/callable.hpp>

#include <cstdint>

// What rpc, rpc_to and rpc_to_player return: a handle on one sent call, through which a script
// registers callbacks for the call coming back failed. Sequence 0 means nothing was sent.
class KestroRpcResult : public godot::RefCounted
{
    GDCLASS(KestroRpcResult, godot::RefCounted)

public:
    // Registers the callback for this call, forgotten ttl seconds from now; returns this result so
    // registrations chain.
    godot::Ref<KestroRpcResult> on_fail(const godot::Callable &p_callback, double p_ttl = 2.0);

    uint64_t get_rpc_id() const { return rpc_id; }
    uint64_t get_sequence() const { return sequence; }
    void _fill(uint64_t p_rpc_id, uint64_t p_sequence)
    {
        rpc_id = p_rpc_id;
        sequence = p_sequence;
    }

protected:
    static void _bind_methods();

private:
    uint64_t rpc_id = 0;
    uint64_t sequence = 0;
};
