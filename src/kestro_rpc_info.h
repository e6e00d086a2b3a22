#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>

#include <cstdint>

// What get_rpc_info hands a running RPC method: who sent the call, to which target, on which node.
// A snapshot; it keeps its values after the method returns.
class KestroRpcInfo : public godot::RefCounted
{
    GDCLASS(KestroRpcInfo, godot::RefCounted)

public:
    int64_t get_sender() const { return sender; }
    int64_t get_target() const { return target; }
    // Null once the node is freed: the info keeps the node's instance id, not the node.
    godot::Node *get_target_node() const;

    void _fill(int32_t p_sender, int32_t p_target, godot::Node *p_target_node);

protected:
    static void _bind_methods();

private:
    int32_t sender = 0;
    int32_t target = 0;
    uint64_t target_node_id = 0;
};
