// The replicator's RPC table: the methods scripts mark as RPC under its root, by key for sending
// and by identifier for incoming calls.
#include "src/kestro.h"
#include "src/kestro_replicator.h"
#include "src/kestro_rpc_serializer.h"

#include "simulation/Rpc.h"

#include <godot_cpp/core/error_macros.hpp>

using namespace godot;

void KestroReplicator::_ensure_rpc_tables()
{
    if (_rpcs_scanned) {
        return;
    }
    // The root may be missing now: the table then stays empty, as it was taken.
    KestroRpcRegistry::scan_subtree(get_root_node(), this, _rpc_by_id, _rpc_ids);
    _rpcs_scanned = true;
}

const KestroRpcEntry *KestroReplicator::_find_rpc_entry(const StringName &p_method, const NodePath &p_path)
{
    _ensure_rpc_tables();
    const auto key = _rpc_ids.find(KestroRpcKey{p_method, p_path});
    if (key == _rpc_ids.end()) {
        return nullptr;
    }
    const auto entry = _rpc_by_id.find(key->second);
    return entry == _rpc_by_id.end() ? nullptr : &entry->second;
}

void KestroReplicator::_on_rpc_received(const KestroCore::Rpc *p_rpc)
{
    if (!p_rpc) {
        return;
    }
    _ensure_rpc_tables();
    const auto found = _rpc_by_id.find(p_rpc->id);
    if (found == _rpc_by_id.end()) {
        ERR_PRINT(String("[Kestro Godot] Received RPC with unknown ID: ") + String::num_uint64(p_rpc->id));
        return;
    }
    // A copy: the method may change this replicator's table or free the replicator.
    const KestroRpcEntry entry = found->second;
    Kestro *kestro = Kestro::get_singleton();
    if (kestro && !kestro->_rpc_sender_allowed(entry, *p_rpc, _kestro_object)) {
        return;
    }
    bool malformed = false;
    const Array args = KestroRpcSerializer::deserialize(p_rpc->payload.data, p_rpc->payload.length,
                                                        kestro ? kestro->get_object_registry() : nullptr, &malformed);
    if (malformed) {
        Kestro::_report_malformed_rpc(entry, *p_rpc);
        return;
    }
    KestroRpcRegistry::invoke(entry.get_root(), entry.path, entry, args);
}
