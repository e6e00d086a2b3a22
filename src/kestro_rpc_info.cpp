/*
 * Converts between a node pointer and the instance id the info stores: filling takes the id, with
 * 0 for no node, and each read looks it up again in the engine's object database. Scripts see the
 * three values as properties.
 */
#include "src/kestro_rpc_info.h"

#include <godot_cpp/core/object.hpp>

using namespace godot;

Node *KestroRpcInfo::get_target_node() const
{
    return target_node_id ? Object::cast_to<Node>(ObjectDB::get_instance(target_node_id)) : nullptr;
}

void KestroRpcInfo::_fill(int32_t p_sender, int32_t p_target, Node *p_target_node)
{
    sender = p_sender;
    target = p_target;
    target_node_id = p_target_node ? p_target_node->get_instance_id() : 0;
}

void KestroRpcInfo::_bind_methods()
{
    ClassDB::bind_method(D_METHOD("get_sender"), &KestroRpcInfo::get_sender);
    ClassDB::bind_method(D_METHOD("get_target"), &KestroRpcInfo::get_target);
    ClassDB::bind_method(D_METHOD("get_target_node"), &KestroRpcInfo::get_target_node);
    // An empty setter name makes the property read-only for scripts.
    ADD_PROPERTY(PropertyInfo(Variant::INT, "sender"), "", "get_sender");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "target"), "", "get_target");
    ADD_PROPERTY(PropertyInfo(Variant::OBJECT, "target_node", PROPERTY_HINT_NODE_TYPE, "Node"), "", "get_target_node");
}
