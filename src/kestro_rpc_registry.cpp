/*
 * Collects RPC methods from node scripts into two tables, one from identifier to entry and one
 * from method and path to identifier, and later calls a method on the node that a path leads to.
 * Subtree scans and single receivers share one registration step and differ in the path: relative
 * to the start node for a scan, absolute for a receiver. The identifier hashes that path, so
 * script path, method name and node path all have to match between peers.
 */
#include "src/kestro_rpc_registry.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro.h"
#include "src/kestro_replicator.h"

#include "simulation/Client.h"

#include <godot_cpp/classes/script.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/dictionary.hpp>

using namespace godot;

Node *KestroRpcEntry::get_root() const { return root_id ? Object::cast_to<Node>(ObjectDB::get_instance(root_id)) : nullptr; }

namespace KestroRpcRegistry
{
uint64_t compute_id(const String &p_script_path, const StringName &p_method, const NodePath &p_path)
{
    const String text = p_script_path + String("::") + String(p_method) + String("::") + String(p_path);
    // The 32-bit hash is widened before the addition, so a hash near the top of its range cannot
    // wrap into the low identifiers: 0xFFFFFFFF becomes 0x1000003FF.
    return uint64_t(text.hash()) + 1024u;
}

void scan_subtree(Node *p_start, KestroReplicator *p_replicator, KestroRpcIdTable &r_ids, KestroRpcKeyTable &r_keys)
{
    if (!p_start) {
        return;
    }
    _scan_node(p_start, p_start, p_replicator, r_ids, r_keys);
}

void _scan_node(Node *p_node, Node *p_start, KestroReplicator *p_replicator, KestroRpcIdTable &r_ids, KestroRpcKeyTable &r_keys)
{
    // A nested replicator keeps its subtree's methods in its own table.
    if (Object::cast_to<KestroReplicator>(p_node)) {
        return;
    }
    _register_node_rpcs(p_node, p_start->get_path_to(p_node), p_start, p_replicator, r_ids, r_keys);
    for (int32_t i = 0; i < p_node->get_child_count(); ++i) {
        _scan_node(p_node->get_child(i), p_start, p_replicator, r_ids, r_keys);
    }
}

void register_receiver(Node *p_node, KestroRpcIdTable &r_ids, KestroRpcKeyTable &r_keys)
{
    if (!p_node) {
        return;
    }
    // The node serves as its own root. An absolute path still resolves from it, because such a
    // lookup starts at the tree root.
    _register_node_rpcs(p_node, p_node->get_path(), p_node, nullptr, r_ids, r_keys);
}

void _register_node_rpcs(Node *p_node, const NodePath &p_path, Node *p_root, KestroReplicator *p_replicator, KestroRpcIdTable &r_ids,
                         KestroRpcKeyTable &r_keys)
{
    const Script *script = Object::cast_to<Script>(static_cast<Object *>(p_node->get_script()));
    if (!script) {
        return;
    }
    const Variant config_value = script->get_rpc_config();
    if (config_value.get_type() != Variant::DICTIONARY) {
        return;
    }
    const Dictionary config = config_value;
    const Array methods = config.keys();
    const String script_path = script->get_path();
    for (int64_t i = 0; i < methods.size(); ++i) {
        KestroRpcEntry entry;
        entry.method = StringName(methods[i]);
        entry.path = p_path;
        entry.root_id = p_root->get_instance_id();
        entry.replicator = p_replicator;
        entry.id = compute_id(script_path, entry.method, p_path);
        const Variant settings_value = config[methods[i]];
        if (settings_value.get_type() == Variant::DICTIONARY) {
            const Dictionary settings = settings_value;
            entry.call_local = settings.has("call_local") ? bool(settings["call_local"]) : false;
            // A missing rpc_mode counts as authority-only, and so does a settings value that is
            // not a dictionary, through the entry's default.
            entry.authority_only = !(settings.has("rpc_mode") && int64_t(settings["rpc_mode"]) == RPC_MODE_ANY_PEER);
        }
        // A later registration under an existing identifier or key wins.
        r_keys[KestroRpcKey{entry.method, entry.path}] = entry.id;
        r_ids[entry.id] = entry;
    }
}

void invoke(Node *p_root, const NodePath &p_path, const KestroRpcEntry &p_entry, const Array &p_args)
{
    if (!p_root) {
        return;
    }
    // Resolved at call time, so a path that no longer leads to a node drops the call without a
    // message.
    Node *target = p_root->get_node_or_null(p_path);
    if (!target) {
        return;
    }
    if (KestroProjectSettings::get_log_level() >= KestroProjectSettings::LOG_LEVEL_INFO) {
        UtilityFunctions::print(String("[Kestro Godot] RPC related to above: ") + String(target->get_path()) + String(" :: ") + String(p_entry.method));
    }
    target->callv(p_entry.method, p_args);
}

bool is_local_target(int64_t p_target, KestroReplicator *p_replicator)
{
    Kestro *kestro = Kestro::get_singleton();
    if (!kestro) {
        return false;
    }
    switch (p_target) {
    case Kestro::TARGET_ALL:
    case Kestro::TARGET_PLUGIN:
        return false;
    case Kestro::TARGET_OWNER:
        // Without a replicator there is no owner to compare with, so the answer is false.
        return p_replicator && kestro->_rpc_is_owner(p_replicator);
    case Kestro::TARGET_MASTER:
        return kestro->is_master_client();
    default:
        // Values other than the named targets are taken as player ids.
        return p_target == kestro->get_local_player_id();
    }
}
} // namespace KestroRpcRegistry
