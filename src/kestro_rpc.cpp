// The singleton's remote procedure calls: sending from scripts, running calls locally, routing
// received calls to replicators and broadcast receivers, and the failure callbacks of results.
#include "src/kestro.h"

#include "src/kestro_replicator.h"
#include "src/kestro_rpc_info.h"
#include "src/kestro_rpc_result.h"
#include "src/kestro_rpc_serializer.h"

#include "simulation/Client.h"

#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/time.hpp>
#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/callable_method_pointer.hpp>

#include <algorithm>
#include <limits>
#include <vector>

using namespace godot;

namespace
{
// Counts from engine start, not from the wall clock, so changing the system time does not move the
// deadlines built on it. 1500 ticks give 1.5 seconds.
double now_seconds() { return double(Time::get_singleton()->get_ticks_msec()) / 1000.0; }

String method_text(const StringName &p_method) { return String(p_method); }

// Whether the node's absolute path is this one, without building the node's path.
bool node_is_at(const Node *p_node, const NodePath &p_path)
{
    // A node outside the tree has no absolute path, and a relative path or one with a property
    // subname cannot be a node's absolute path, so these cases end before the walk.
    if (!p_node->is_inside_tree() || !p_path.is_absolute() || p_path.get_subname_count() != 0) {
        return false;
    }
    // Compares names from the node up to the root against the path from its last name to its
    // first. For /root/Main/Gun the index starts at 3 and Gun, Main and root are checked at 2, 1
    // and 0.
    int64_t index = p_path.get_name_count();
    for (const Node *node = p_node; node; node = node->get_parent()) {
        // The index drops below 0 when the node lies deeper than the path has names, which is a
        // mismatch even if all names so far agreed.
        if (--index < 0 || node->get_name() != p_path.get_name(index)) {
            return false;
        }
    }
    // An index above 0 means the tree's root was reached with path names left over, so the path is
    // longer than the node's.
    return index == 0;
}
} // namespace

Variant Kestro::rpc(const Variant **p_args, GDExtensionInt p_arg_count, GDExtensionCallError &r_error)
{
    // The script call itself is marked as successful even for bad arguments: the checks below
    // print their own message and return a null result instead of raising a call error.
    r_error.error = GDEXTENSION_CALL_OK;
    ERR_FAIL_COND_V_MSG(p_arg_count < 1, Ref<KestroRpcResult>(), "rpc() requires at least 1 argument: Callable.");
    ERR_FAIL_COND_V_MSG(p_args[0]->get_type() != Variant::CALLABLE, Ref<KestroRpcResult>(), "rpc() first argument must be a Callable.");
    // The remaining arguments are passed as a pointer into the caller's array, not copied, so they
    // are valid only during this call. For rpc(callable, 7, "x") the count is 3, and two values
    // starting at the 7 are passed on.
    return _send_rpc(TARGET_ALL, *p_args[0], RpcArguments{p_args + 1, p_arg_count - 1});
}

Variant Kestro::rpc_to(const Variant **p_args, GDExtensionInt p_arg_count, GDExtensionCallError &r_error)
{
    r_error.error = GDEXTENSION_CALL_OK;
    ERR_FAIL_COND_V_MSG(p_arg_count < 2, Ref<KestroRpcResult>(), "rpc_to() requires at least 2 arguments: target (int), Callable.");
    ERR_FAIL_COND_V_MSG(p_args[0]->get_type() != Variant::INT, Ref<KestroRpcResult>(), "rpc_to() first argument must be an int target.");
    ERR_FAIL_COND_V_MSG(p_args[1]->get_type() != Variant::CALLABLE, Ref<KestroRpcResult>(), "rpc_to() second argument must be a Callable.");
    return _send_rpc(int64_t(*p_args[0]), *p_args[1], RpcArguments{p_args + 2, p_arg_count - 2});
}

Variant Kestro::rpc_to_player(const Variant **p_args, GDExtensionInt p_arg_count, GDExtensionCallError &r_error)
{
    r_error.error = GDEXTENSION_CALL_OK;
    ERR_FAIL_COND_V_MSG(p_arg_count < 2, Ref<KestroRpcResult>(), "rpc_to_player() requires at least 2 arguments: player_id (int), Callable.");
    ERR_FAIL_COND_V_MSG(p_args[0]->get_type() != Variant::INT, Ref<KestroRpcResult>(), "rpc_to_player() first argument must be an int player_id.");
    ERR_FAIL_COND_V_MSG(p_args[1]->get_type() != Variant::CALLABLE, Ref<KestroRpcResult>(), "rpc_to_player() second argument must be a Callable.");
    const int64_t player_id = *p_args[0];
    // Positive targets stand for single players, as in _rpc_runs_here_too. Refusing the rest keeps
    // this call from being used for a group target, which is what rpc_to accepts.
    ERR_FAIL_COND_V_MSG(player_id <= 0, Ref<KestroRpcResult>(), "rpc_to_player() player_id must be > 0.");
    return _send_rpc(player_id, *p_args[1], RpcArguments{p_args + 2, p_arg_count - 2});
}

// Needed only when the method runs on this client; sending serializes straight from the pointers
// and builds no Array.
Array Kestro::RpcArguments::to_array() const
{
    Array out;
    for (int64_t i = 0; i < count; ++i) {
        out.push_back(*values[i]);
    }
    return out;
}

// Finds the entry for the Callable in three steps: the remembered last broadcast call, then the
// broadcast tables, then the nearest replicator. A refused call returns a null result. A call that
// passes the checks returns a result object even if nothing was sent, with sequence 0 in that
// case.
Variant Kestro::_send_rpc(int64_t p_target, const Variant &p_method, RpcArguments p_args)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), Ref<KestroRpcResult>(), "Cannot send RPC: not in a room.");
    // The entry stays in its table while the call is sent; a local run copies it first.
    const KestroRpcEntry *chosen = nullptr;
    KestroReplicator *target_replicator = nullptr;
    // The same call again: recognised on the value the script passed, without a Callable or its
    // method name taken out of it.
    const BroadcastMemo &memo = broadcast_memo;
    // The memo holds a raw pointer into broadcast_ids, so it counts only while neither generation
    // has moved since it was made. The object is looked up as well, because a stored Callable can
    // still compare equal after its object was freed.
    if (memo.tables == broadcast_tables_generation && memo.tree == broadcast_tree_generation && p_method == memo.callable &&
        ObjectDB::get_instance(memo.object)) {
        chosen = memo.entry;
    } else {
        const Callable callable = p_method;
        const StringName method = callable.get_method();
        // Entries are found by method name, so a Callable without one can match nothing.
        ERR_FAIL_COND_V_MSG(method == StringName(), Ref<KestroRpcResult>(), "RPC callable must reference a named method (not a lambda).");
        Object *object = callable.get_object();
        Node *node = nullptr;
        if (object) {
            // Only nodes register as receivers, and an instance id names one object for good: a
            // registered receiver needs no cast.
            const auto receiver = broadcast_receivers.find(object->get_instance_id());
            node = receiver != broadcast_receivers.end() ? static_cast<Node *>(object) : Object::cast_to<Node>(object);
            // An object that is not registered itself is still looked up, with a null receiver,
            // which sends the search to the key table by the node's current path.
            chosen = node ? _find_broadcast_entry(node, method, receiver == broadcast_receivers.end() ? nullptr : &receiver->second) : nullptr;
        }
        if (!chosen) {
            // The broadcast tables come first, so a method registered there is sent as a broadcast
            // even if its node also sits below a replicator.
            KestroReplicator *replicator = object ? _find_replicator_for_node(object) : nullptr;
            ERR_FAIL_NULL_V_MSG(replicator, Ref<KestroRpcResult>(),
                                String("No KestroReplicator found for object '") + (object ? object->get_class() : String("<null>")) +
                                    String("'. Is this a networked node or child of one?"));
            Node *root = replicator->get_root_node();
            // The node is not null here, since a replicator is found only by starting from the
            // same cast to Node. The path is relative to the replicator's root: a child Gun
            // directly under the root is looked up as "Gun".
            const NodePath path = root ? root->get_path_to(node) : NodePath();
            const KestroRpcEntry *entry = root ? replicator->_find_rpc_entry(method, path) : nullptr;
            ERR_FAIL_NULL_V_MSG(entry, Ref<KestroRpcResult>(),
                                String("Method '") + method_text(method) + String("' on node '") + String(path) +
                                    String("' is not configured as an RPC. Add @rpc annotation."));
            chosen = entry;
            target_replicator = replicator;
        }
    }

    // The method may free the singleton or its entry; the result is made before anything runs. The
    // returned value holds the result's first reference.
    const uint64_t id = chosen->id;
    KestroRpcResult *made = memnew(KestroRpcResult);
    Variant result(made);
    made->_fill(id, 0);
    // The chosen entry and the singleton may both be gone once this returns, so the lines after it
    // use only local values and the result object.
    const uint64_t sequence = _send_rpc_call(target_replicator, *chosen, p_target, p_args);
    made->_fill(id, sequence);
    return result;
}

// Looks the method up in the receiver's own list if the receiver has not moved, and otherwise by
// method and current path. The first way avoids building the node's path, and it is the one that
// fills the memo for the next identical call.
const KestroRpcEntry *Kestro::_find_broadcast_entry(Node *p_node, const StringName &p_method, const BroadcastReceiver *p_receiver) const
{
    if (broadcast_ids.empty()) {
        return nullptr;
    }
    // A receiver still where it was registered: its own methods, looked up once at registration.
    if (p_receiver && _broadcast_receiver_in_place(p_node, *p_receiver)) {
        for (const auto &[method, id] : p_receiver->methods) {
            if (method == p_method) {
                const auto found = broadcast_ids.find(id);
                if (found == broadcast_ids.end()) {
                    return nullptr;
                }
                // Kept only while the tree announces what would move the receiver.
                if (p_receiver->seen_at_generation == broadcast_tree_generation) {
                    broadcast_memo = BroadcastMemo{Variant(Callable(p_node, p_method)), p_node->get_instance_id(), &found->second,
                                                   broadcast_tables_generation, broadcast_tree_generation};
                }
                return &found->second;
            }
        }
    }
    // Anything else goes by the node's present path, as registered.
    const auto key = broadcast_keys.find(KestroRpcKey{p_method, p_node->get_path()});
    if (key == broadcast_keys.end()) {
        return nullptr;
    }
    const auto found = broadcast_ids.find(key->second);
    return found == broadcast_ids.end() ? nullptr : &found->second;
}

// Answers from the generation number if the receiver was already checked since the last tree
// change, and walks up the names only otherwise. A receiver in a tree that is not watched is never
// marked as seen, so it is walked each time.
bool Kestro::_broadcast_receiver_in_place(const Node *p_node, const BroadcastReceiver &p_receiver) const
{
    if (p_receiver.seen_at_generation == broadcast_tree_generation) {
        return true;
    }
    if (!node_is_at(p_node, p_receiver.path)) {
        return false;
    }
    // Only the watched tree announces its changes.
    const SceneTree *tree = p_node->get_tree();
    if (tree && tree->get_instance_id() == broadcast_watched_tree) {
        p_receiver.seen_at_generation = broadcast_tree_generation;
    }
    return true;
}

void Kestro::_watch_broadcast_tree(Node *p_node)
{
    SceneTree *tree = p_node->get_tree();
    // Only one tree is watched at a time. Returning early for the same tree also keeps the signals
    // from being connected twice.
    if (!tree || tree->get_instance_id() == broadcast_watched_tree) {
        return;
    }
    // The old tree has to be released before the id below is overwritten, because that id is the
    // only way back to its connections.
    _unwatch_broadcast_tree();
    tree->connect("tree_changed", callable_mp(this, &Kestro::_on_broadcast_tree_changed));
    tree->connect("node_renamed", callable_mp(this, &Kestro::_on_broadcast_node_renamed));
    broadcast_watched_tree = tree->get_instance_id();
}

void Kestro::_unwatch_broadcast_tree()
{
    // Receivers seen in the tree watched so far are looked at again.
    ++broadcast_tree_generation;
    // The tree is kept by instance id, not by pointer, so a tree freed in the meantime gives null
    // here and there is nothing to disconnect.
    SceneTree *tree = Object::cast_to<SceneTree>(ObjectDB::get_instance(broadcast_watched_tree));
    broadcast_watched_tree = 0;
    if (!tree) {
        return;
    }
    // A Callable made again from the same object and method compares equal to the connected one,
    // so the originals need not be stored.
    const Callable changed = callable_mp(this, &Kestro::_on_broadcast_tree_changed);
    const Callable renamed = callable_mp(this, &Kestro::_on_broadcast_node_renamed);
    if (tree->is_connected("tree_changed", changed)) {
        tree->disconnect("tree_changed", changed);
    }
    if (tree->is_connected("node_renamed", renamed)) {
        tree->disconnect("node_renamed", renamed);
    }
}

// Drops only the quick index for receivers at this path; their entries and keys stay, and calls to
// them are then found through the key table. Raising the generation also voids the memo.
void Kestro::_forget_broadcast_receivers_at(const NodePath &p_path)
{
    ++broadcast_tables_generation;
    for (auto it = broadcast_receivers.begin(); it != broadcast_receivers.end();) {
        it = it->second.path == p_path ? broadcast_receivers.erase(it) : std::next(it);
    }
}

KestroReplicator *Kestro::_find_replicator_for_node(Object *p_object)
{
    // The walk starts at the object itself and goes up, so with nested replicators the innermost
    // one wins.
    for (Node *node = Object::cast_to<Node>(p_object); node; node = node->get_parent()) {
        if (KestroReplicator *replicator = replicator_of(node)) {
            return replicator;
        }
    }
    return nullptr;
}

bool Kestro::_rpc_is_owner(KestroReplicator *p_replicator) const
{
    // With a single player there is nobody else to own anything, so this holds even without a
    // replicator or client.
    if (is_singleplayer()) {
        return true;
    }
    if (!client || !p_replicator) {
        return false;
    }
    // One lookup: each checks the core still files the object.
    KestroCore::ObjectRoot *object = p_replicator->get_kestro_object();
    return object && client->IsOwner(object);
}

// Part of _send_rpc, its only caller: made there, so a call pays no second frame.
[[gnu::always_inline]] inline uint64_t Kestro::_send_rpc_call(KestroReplicator *p_replicator, const KestroRpcEntry &p_entry,
                                                                int64_t p_target_filter, const RpcArguments &p_args)
{
    constexpr int64_t RPC_TARGET_OWNER = TARGET_OWNER;
    // An object in this mode belongs to whoever is master client, so the target is rewritten
    // before it is tested or sent. From here on the call is handled as one to the master client.
    if (p_replicator && p_target_filter == RPC_TARGET_OWNER && p_replicator->get_owner_mode() == KestroReplicator::OWNER_MODE_MASTER_CLIENT) {
        p_target_filter = TARGET_MASTER;
    }
    // Calls to all and to the plug-in never address this client alone.
    if (p_target_filter != TARGET_ALL && p_target_filter != TARGET_PLUGIN && KestroRpcRegistry::is_local_target(p_target_filter, p_replicator)) {
        _run_rpc_locally(p_entry, p_args.to_array());
        return 0;
    }
    uint64_t sequence = 0;
    if (!is_singleplayer()) {
        KestroCore::ObjectId object_id;
        bool send = false;
        if (p_replicator) {
            // A replicator without a network object has no id to address, so nothing is sent, but
            // the local run below can still happen.
            if (client && p_replicator->get_kestro_object()) {
                object_id = p_replicator->get_kestro_object()->id;
                send = true;
            }
        } else if (client && kestro_running) {
            // This returns before the local run too, so a refused broadcast to the owner runs
            // nowhere.
            ERR_FAIL_COND_V_MSG(p_target_filter == RPC_TARGET_OWNER, 0,
                                String::utf8("Cannot use TARGET_OWNER for broadcast RPCs — there is no object to resolve the owner from."));
            send = true;
        }
        if (send) {
            // The buffer is a member that the calls share. It is filled and handed over before the
            // local run below, since the method run there may send calls of its own and refill it.
            rpc_payload.clear();
            KestroRpcSerializer::serialize_into(rpc_payload, p_args.values, p_args.count, object_registry.get());
            KestroCore::Rpc call = client->CreateUserRpc(p_entry.id, static_cast<KestroCore::PlayerId>(p_target_filter), object_id, 0,
                                                         rpc_payload.data(), rpc_payload.size());
            // A failed send leaves the sequence at 0 but does not stop the local run.
            if (client->SendUserRpc(call)) {
                sequence = call.sequence;
            }
        }
    }
    // Runs after the send because the method may free the singleton, and with it the client and
    // the entry. Past this line only the local sequence is read.
    if (p_entry.call_local && _rpc_runs_here_too(p_replicator, p_target_filter)) {
        _run_rpc_locally(p_entry, p_args.to_array());
    }
    return sequence;
}

// Decides whether a call with call_local also runs on this client, after targets that mean this
// client alone were dealt with. An owner call without a replicator answers false, as there is no
// object to hold authority over.
bool Kestro::_rpc_runs_here_too(KestroReplicator *p_replicator, int64_t p_target) const
{
    switch (p_target) {
    case TARGET_OWNER:
        return p_replicator && p_replicator->has_authority();
    case TARGET_PLUGIN:
        return false;
    case TARGET_MASTER:
        return is_singleplayer() || (client && client->IsMasterClient());
    default:
        // A positive target is one player's number: on player 2, target 3 answers false. Other
        // values that get this far include this client.
        return p_target > 0 ? p_target == get_local_player_id() : true;
    }
}

void Kestro::_invoke_with_context(const KestroCore::Rpc *p_rpc, Node *p_node, const KestroRpcEntry &p_entry, const Array &p_args)
{
    // A method may run another call locally: the outer call's context comes back after it.
    const KestroCore::Rpc *outer_rpc = current_rpc;
    const uint64_t outer_node = current_rpc_node_id;
    current_rpc = p_rpc;
    // Kept as an id because the method may free the node; get_rpc_info then finds null instead of
    // following a dead pointer.
    current_rpc_node_id = p_node ? p_node->get_instance_id() : 0;
    Kestro *self = this;
    KestroRpcRegistry::invoke(p_entry.get_root(), p_entry.path, p_entry, p_args);
    // If the method freed or replaced the singleton, this object's members must not be touched, so
    // the outer context is not restored. Here the old address is only compared.
    if (singleton != self) {
        return;
    }
    current_rpc = outer_rpc;
    current_rpc_node_id = outer_node;
}

void Kestro::_run_rpc_locally(const KestroRpcEntry &p_entry, const Array &p_args)
{
    // A copy: the entry may sit in a table the method changes.
    const KestroRpcEntry entry = p_entry;
    // The record exists only for this run, so that get_rpc_sender answers the local player's
    // number inside the method. No sender check is made on this path.
    KestroCore::Rpc record;
    record.source = static_cast<KestroCore::PlayerId>(get_local_player_id());
    _invoke_with_context(&record, entry.get_root(), entry, p_args);
}

void Kestro::_on_user_rpc(const KestroCore::Rpc &p_rpc)
{
    const KestroCore::ObjectId &id = p_rpc.object;
    // An id with all three parts zero belongs to a broadcast; any other names one object, whose
    // replicator receives the call.
    if (id.origin == 0 && id.map == 0 && id.counter == 0) {
        _dispatch_broadcast_rpc(p_rpc);
        return;
    }
    const uint64_t instance = object_registry ? object_registry->get_godot_id(id) : 0;
    Node *node = instance ? Object::cast_to<Node>(ObjectDB::get_instance(instance)) : nullptr;
    KestroReplicator *replicator = node ? replicator_of(node) : nullptr;
    // The object may be unknown here or its node already freed, in which case the call is dropped
    // without a message.
    if (!replicator) {
        return;
    }
    const KestroCore::Rpc *outer_rpc = current_rpc;
    const uint64_t outer_node = current_rpc_node_id;
    // The context is set here because the replicator, not _invoke_with_context, runs the method.
    // The same restore rule applies: only if the singleton is still this one.
    current_rpc = &p_rpc;
    current_rpc_node_id = node->get_instance_id();
    Kestro *self = this;
    replicator->_on_rpc_received(&p_rpc);
    if (singleton != self) {
        return;
    }
    current_rpc = outer_rpc;
    current_rpc_node_id = outer_node;
}

void Kestro::_dispatch_broadcast_rpc(const KestroCore::Rpc &p_rpc)
{
    const auto found = broadcast_ids.find(p_rpc.id);
    if (found == broadcast_ids.end()) {
        ERR_PRINT(String("Received broadcast RPC with unknown ID: ") + String::num_uint64(p_rpc.id));
        return;
    }
    // A copy: the method may unregister its receiver.
    const KestroRpcEntry entry = found->second;
    // The sender is checked before the arguments are decoded, so a refused call costs no decoding.
    if (!_rpc_sender_allowed(entry, p_rpc, nullptr)) {
        return;
    }
    bool malformed = false;
    const Array args = KestroRpcSerializer::deserialize(p_rpc.payload.data, p_rpc.payload.length, object_registry.get(), &malformed);
    // A call whose arguments cannot be decoded is dropped whole; the method never runs with part
    // of them.
    if (malformed) {
        _report_malformed_rpc(entry, p_rpc);
        return;
    }
    _invoke_with_context(&p_rpc, entry.get_root(), entry, args);
}

bool Kestro::_rpc_sender_allowed(const KestroRpcEntry &p_entry, const KestroCore::Rpc &p_rpc, const KestroCore::ObjectRoot *p_object) const
{
    // The sender is compared only for entries limited to the authority, and only when the source
    // is not 0 and there is a client to ask.
    if (!p_entry.authority_only || p_rpc.source == 0 || !client) {
        return true;
    }
    // The master client is the authority for broadcasts and for objects in the two modes named
    // below; otherwise it is the object's owner. With master 1 and an object owned by 3 in another
    // mode, a call from 3 passes and one from 1 is dropped.
    KestroCore::PlayerId authority = client->MasterClientId();
    if (p_object) {
        const auto mode = static_cast<KestroCore::ObjectOwnerModes>(p_object->ownerMode);
        if (mode != KestroCore::ObjectOwnerModes::MasterClient && mode != KestroCore::ObjectOwnerModes::PlayerPredicted) {
            authority = client->GetOwner(p_object);
        }
    }
    if (p_rpc.source == authority) {
        return true;
    }
    ERR_PRINT(String("[Kestro Godot] Dropped RPC '") + method_text(p_entry.method) + String("' from player ") + String::num_int64(p_rpc.source) +
              String(": only the ") + String(p_object ? "object's state authority" : "master client") + String(" may call it."));
    return false;
}

void Kestro::_report_malformed_rpc(const KestroRpcEntry &p_entry, const KestroCore::Rpc &p_rpc)
{
    ERR_PRINT(String("[Kestro Godot] Dropped RPC '") + method_text(p_entry.method) + String("' from player ") + String::num_int64(p_rpc.source) +
              String(": its arguments are malformed."));
}

void Kestro::register_broadcast_receiver(Node *p_node)
{
    ERR_FAIL_NULL(p_node);
    // Raised before the tables change, since the change may invalidate the entry pointer held in
    // the memo.
    ++broadcast_tables_generation;
    KestroRpcRegistry::register_receiver(p_node, broadcast_ids, broadcast_keys);
    // The keys at this path may have changed for any receiver registered there: those go back to
    // the key table; this one is indexed with the methods the keys at its path now name.
    const NodePath path = p_node->get_path();
    _forget_broadcast_receivers_at(path);
    // A node outside the tree gets no quick index and no watch; calls to it can only go through
    // the key table.
    if (!node_is_at(p_node, path)) {
        return;
    }
    _watch_broadcast_tree(p_node);
    const uint64_t root = p_node->get_instance_id();
    BroadcastReceiver receiver{path, {}};
    for (const auto &[key, id] : broadcast_keys) {
        const auto found = broadcast_ids.find(id);
        // The entry has to belong to this very node as well, so a key at the same path that leads
        // to another node's entry is not indexed here.
        if (key.path == path && found != broadcast_ids.end() && found->second.root_id == root) {
            receiver.methods.emplace_back(key.method, id);
        }
    }
    broadcast_receivers[root] = std::move(receiver);
}

// Removes entries by the node's instance id, not its path, so a receiver that has moved since it
// registered is still cleared completely. A null node is ignored.
void Kestro::unregister_broadcast_receiver(Node *p_node)
{
    if (!p_node) {
        return;
    }
    ++broadcast_tables_generation;
    const uint64_t root = p_node->get_instance_id();
    broadcast_receivers.erase(root);
    for (auto it = broadcast_ids.begin(); it != broadcast_ids.end();) {
        if (it->second.root_id == root) {
            broadcast_keys.erase(KestroRpcKey{it->second.method, it->second.path});
            // The path is read from the entry, so this has to come before the entry is erased on
            // the next line.
            _forget_broadcast_receivers_at(it->second.path);
            it = broadcast_ids.erase(it);
        } else {
            ++it;
        }
    }
}

// Outside a running call there is no sender, and the answer is -1.
int64_t Kestro::get_rpc_sender() const { return current_rpc ? int64_t(current_rpc->source) : -1; }

Ref<KestroRpcInfo> Kestro::get_rpc_info() const
{
    if (!current_rpc) {
        return Ref<KestroRpcInfo>();
    }
    Ref<KestroRpcInfo> info;
    info.instantiate();
    info->_fill(current_rpc->source, current_rpc->target, Object::cast_to<Node>(ObjectDB::get_instance(current_rpc_node_id)));
    return info;
}

void Kestro::_register_rpc_fail_callback(uint64_t p_rpc_id, uint64_t p_sequence, const Callable &p_callback, double p_ttl)
{
    const double deadline = now_seconds() + p_ttl;
    // The stored value from an emptied table means nothing, so the first entry always sets it.
    // After that only an earlier deadline does: with 12 stored, a new 15 leaves it and a new 11
    // replaces it.
    if (rpc_fail_callbacks.empty() || deadline < rpc_fail_next_deadline) {
        rpc_fail_next_deadline = deadline;
    }
    rpc_fail_callbacks[p_rpc_id].push_back(RpcFailCallback{p_callback, p_sequence, deadline});
}

size_t Kestro::_pending_rpc_fail_callbacks() const
{
    size_t count = 0;
    // The table groups callbacks by RPC id, so its own size would count ids instead of callbacks.
    for (const auto &list : rpc_fail_callbacks) {
        count += list.second.size();
    }
    return count;
}

// Drops the callbacks whose time has run out without calling them; only _on_rpc_failed runs them.
void Kestro::_expire_rpc_fail_callbacks()
{
    if (rpc_fail_callbacks.empty()) {
        return;
    }
    const double now = now_seconds();
    // The earliest deadline is a lower bound: until it passes no entry can be due.
    if (now < rpc_fail_next_deadline) {
        return;
    }
    double next = std::numeric_limits<double>::infinity();
    for (auto it = rpc_fail_callbacks.begin(); it != rpc_fail_callbacks.end();) {
        auto &list = it->second;
        // A deadline equal to now counts as passed. With deadlines 11 and 15 at time 11, the first
        // goes and 15 becomes the next deadline.
        list.erase(std::remove_if(list.begin(), list.end(), [now](const RpcFailCallback &p_entry) { return now >= p_entry.deadline; }),
                   list.end());
        for (const RpcFailCallback &entry : list) {
            next = std::min(next, entry.deadline);
        }
        it = list.empty() ? rpc_fail_callbacks.erase(it) : std::next(it);
    }
    // Infinity remains if nothing is left, and the next registration replaces it. A failure may
    // remove the earliest entry without updating this value, which costs one extra scan and loses
    // nothing.
    rpc_fail_next_deadline = next;
}

void Kestro::_on_rpc_failed(const KestroCore::Rpc &p_rpc)
{
    // Sequence 0 marks calls that were not sent, so it cannot tell one call from another.
    if (p_rpc.sequence == 0) {
        return;
    }
    const auto found = rpc_fail_callbacks.find(p_rpc.id);
    if (found == rpc_fail_callbacks.end()) {
        return;
    }
    // Every callback registered for the call runs; they are taken out first, since a callback may
    // register more, leave the room or free the singleton.
    std::vector<Callable> due;
    auto &list = found->second;
    for (auto it = list.begin(); it != list.end();) {
        // Two calls of the same method share an id and differ in sequence, so callbacks of the
        // other calls stay in the list.
        if (it->sequence == p_rpc.sequence) {
            due.push_back(it->callback);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    if (list.empty()) {
        // Empty lists are removed because other code takes an empty table to mean that nothing is
        // pending. The list reference is dead after this.
        rpc_fail_callbacks.erase(found);
    }
    const Array args = [&] {
        Array out;
        out.push_back(int64_t(p_rpc.flags));
        out.push_back(int64_t(p_rpc.target));
        out.push_back(int64_t(p_rpc.source));
        out.push_back(int64_t(p_rpc.attempts));
        return out;
    }();
    // Only local values are used from here on, so the loop can go on even if a callback frees the
    // singleton. The callbacks all receive the same Array: flags, target, source, attempts.
    for (const Callable &callback : due) {
        callback.callv(args);
    }
}
