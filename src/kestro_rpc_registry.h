#pragma once

#include <godot_cpp/classes/node.hpp>
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/node_path.hpp>
#include <godot_cpp/variant/string.hpp>
#include <godot_cpp/variant/string_name.hpp>

#include <cstdint>
#include <unordered_map>

class KestroReplicator;

// One method a script marks as RPC.
struct KestroRpcEntry {
    godot::StringName method;
    // Relative to the replicator's root ("." for the root itself), or a receiver's absolute path.
    godot::NodePath path;
    // The node the path is relative to, kept by instance id: the node may be freed while the entry
    // lives (get_root resolves it, null once freed).
    uint64_t root_id = 0;
    KestroReplicator *replicator = nullptr;
    bool call_local = false;
    // "rpc_mode" other than any_peer: only the object's state authority (or, for broadcasts, the
    // master client) may call the method from another client.
    bool authority_only = true;
    uint64_t id = 0;

    godot::Node *get_root() const;
};

struct KestroRpcKey {
    godot::StringName method;
    godot::NodePath path;
    bool operator==(const KestroRpcKey &p_other) const { return method == p_other.method && path == p_other.path; }
};
struct KestroRpcKeyHash {
    size_t operator()(const KestroRpcKey &p_key) const { return size_t(p_key.method.hash()) * 31u ^ size_t(p_key.path.hash()); }
};
using KestroRpcIdTable = std::unordered_map<uint64_t, KestroRpcEntry>;
using KestroRpcKeyTable = std::unordered_map<KestroRpcKey, uint64_t, KestroRpcKeyHash>;

// Turns scripts' rpc annotations into identifiers that are the same on every peer, fills the lookup
// tables of replicators and of the singleton's broadcast receivers, and invokes methods. Stateless.
namespace KestroRpcRegistry
{
// The engine's rpc_mode values.
constexpr int64_t RPC_MODE_ANY_PEER = 1;

// The engine's String hash of "<script path>::<method>::<node path>", plus 1024 (the simulation
// core keeps the identifiers below for its own calls).
uint64_t compute_id(const godot::String &p_script_path, const godot::StringName &p_method, const godot::NodePath &p_path);

void scan_subtree(godot::Node *p_start, KestroReplicator *p_replicator, KestroRpcIdTable &r_ids, KestroRpcKeyTable &r_keys);
void _scan_node(godot::Node *p_node, godot::Node *p_start, KestroReplicator *p_replicator, KestroRpcIdTable &r_ids,
                KestroRpcKeyTable &r_keys);
void register_receiver(godot::Node *p_node, KestroRpcIdTable &r_ids, KestroRpcKeyTable &r_keys);
void _register_node_rpcs(godot::Node *p_node, const godot::NodePath &p_path, godot::Node *p_root, KestroReplicator *p_replicator,
                         KestroRpcIdTable &r_ids, KestroRpcKeyTable &r_keys);
void invoke(godot::Node *p_root, const godot::NodePath &p_path, const KestroRpcEntry &p_entry, const godot::Array &p_args);
// Whether a call to this target reaches only the local client.
bool is_local_target(int64_t p_target, KestroReplicator *p_replicator);
} // namespace KestroRpcRegistry
