// Networked objects of other players turned into nodes and back: roots offered to spawners,
// sub-objects handed to their parent's replicator, destroys, interest enter and exit, and what
// waits for a node. Also the thin requests through which the replication nodes create and destroy
// objects and ask about ownership.
//
// Handlers run inside the simulation core's dispatch and call spawners, replicators and signals,
// whose scripts may free nodes, leave the room or register new nodes. So every walk goes over
// instance ids resolved afresh, and after every such call the handler checks that the room (the
// client) is still there before it touches the client or the object again.
#include "src/kestro.h"
#include "src/kestro_registered_walk.h"

#include "src/godot_kestro_log_output.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>
#include <godot_cpp/variant/utility_functions.hpp>

#include <algorithm>

using namespace godot;
using KestroCore::ObjectChild;
using KestroCore::ObjectId;
using KestroCore::ObjectRoot;

namespace
{
// What another player can make us queue is bounded by what the core holds: one entry per object.
constexpr size_t MAX_PENDING = KestroCore::MaxClientObjects;

String id_text(const ObjectId &p_id)
{
    const std::string text = KestroCore::ToString(p_id);
    return String::utf8(text.c_str(), static_cast<int64_t>(text.size()));
}

// Queues the node for deletion at the end of the frame; null and already queued nodes are passed
// over. The node stays usable until then, and callers rely on that to unbind its replicator after
// this call.
void free_node(Node *p_node)
{
    if (p_node != nullptr && !p_node->is_queued_for_deletion()) {
        p_node->queue_free();
    }
}
} // namespace

// Null when the id has no registered node, when that node is gone, or when none of its direct
// children is a replicator.
KestroReplicator *Kestro::_replicator_of_id(const ObjectId &p_id) const
{
    if (!object_registry) {
        return nullptr;
    }
    const uint64_t instance_id = object_registry->get_godot_id(p_id);
    return instance_id == 0 ? nullptr : replicator_of(Object::cast_to<Node>(ObjectDB::get_instance(instance_id)));
}

void Kestro::_clear_pending_objects()
{
    // The three lists hold identifiers and no pointers, so clearing them frees no object or node.
    pending_remote_objects.clear();
    pending_sub_objects.clear();
    pending_object_destroys.clear();
}

// ---- remote roots ---------------------------------------------------------------------------

void Kestro::_on_object_ready(ObjectRoot *p_root)
{
    if (p_root == nullptr) {
        return;
    }
    // Copied before any script runs: afterwards p_root may point to a freed object, and the id is
    // what the lookup below needs.
    const ObjectId id = p_root->id;
    for (uint64_t spawner_id : instance_ids(spawners)) {
        KestroSpawner *spawner = still_registered(spawner_id, spawners);
        if (spawner == nullptr) {
            continue;
        }
        // The first spawner that accepts ends the search. The set has no fixed order, so no
        // spawner can count on being asked first.
        if (spawner->_on_remote_object_created(p_root)) {
            return;
        }
        // Comparing the pointer as well as the id also catches a root that was destroyed and made
        // again under the same id.
        if (!client || client->FindObjectRoot(id) != p_root) {
            return; // the room ended or the root went while a script ran
        }
    }
    // At the limit the oldest entry makes room, so the list stays within MAX_PENDING.
    if (pending_remote_objects.size() >= MAX_PENDING) {
        ERR_PRINT(vformat("[Kestro Godot] Too many remote objects wait for a spawner; dropping %s.", id_text(pending_remote_objects.front())));
        pending_remote_objects.erase(pending_remote_objects.begin());
    }
    pending_remote_objects.push_back(id);
    WARN_PRINT(vformat("[Kestro Godot] No spawner takes remote object %s (type %d) yet; it waits for one that does.", id_text(id),
                       int64_t(p_root->typeRef.typeId)));
}

// Offers the waiting roots to spawners that registered since the last call. Older spawners have
// refused them already, and a root that arrives later is offered to all registered spawners by
// _on_object_ready. That is why new_spawners can be emptied even when nothing waits.
void Kestro::_offer_pending_remote_objects()
{
    std::vector<uint64_t> offered = instance_ids(new_spawners);
    // Emptied before any script runs, so a spawner that registers during the walk is kept for the
    // next call.
    new_spawners.clear();
    if (offered.empty() || pending_remote_objects.empty()) {
        return;
    }
    for (uint64_t spawner_id : offered) {
        if (pending_remote_objects.empty()) {
            break;
        }
        size_t i = 0;
        while (i < pending_remote_objects.size()) {
            // Looked up again on every turn, because the previous offer may have freed this
            // spawner or ended the room.
            KestroSpawner *spawner = still_registered(spawner_id, spawners);
            if (spawner == nullptr || !client) {
                break;
            }
            const ObjectId id = pending_remote_objects[i];
            ObjectRoot *root = client->FindObjectRoot(id);
            // A root that went while it waited is dropped. The index stays, since the next entry
            // has moved into its place.
            if (root == nullptr || root->Destroyed()) {
                pending_remote_objects.erase(pending_remote_objects.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
            const bool taken = spawner->_on_remote_object_created(root);
            // The script may have changed the list: find the entry again.
            const auto at = std::find(pending_remote_objects.begin(), pending_remote_objects.end(), id);
            // The script removed this entry itself. The index stays: with A, B, C and i = 1,
            // losing B leaves C at 1 as the next to offer.
            if (at == pending_remote_objects.end()) {
                continue;
            }
            // Entries before this one may have gone too. If the script removed A while B was
            // offered at 1, B is now at 0; erasing it there leaves C at 0, and C is not skipped.
            i = static_cast<size_t>(at - pending_remote_objects.begin());
            if (taken) {
                pending_remote_objects.erase(at);
            } else {
                ++i;
            }
        }
    }
}

// Takes down all that was kept for a root: its place in the waiting list, the registrations of its
// sub-objects, sub-objects waiting for it, its node and, last, its own registration. That one
// stays until the spawners have been told, so the id can still be resolved to the node while they
// clean up.
void Kestro::_on_object_destroyed(const ObjectRoot *p_root)
{
    if (p_root == nullptr) {
        return;
    }
    const ObjectId id = p_root->id;
    std::erase(pending_remote_objects, id);
    if (client && client->HasSubObjects(p_root) && object_registry) {
        // The children lose their registrations here; none of their nodes is freed by this loop.
        const std::vector<ObjectId> children = client->GetSubObject(p_root);
        for (const ObjectId &child : children) {
            object_registry->remove_by_object_id(child);
        }
    }
    // Walks backwards so that an erase moves just the entries already seen.
    for (size_t i = pending_sub_objects.size(); i-- > 0;) {
        if (pending_sub_objects[i].parent == id) {
            pending_sub_objects.erase(pending_sub_objects.begin() + static_cast<ptrdiff_t>(i));
        }
    }
    if (object_registry) {
        const uint64_t instance_id = object_registry->get_godot_id(id);
        if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(instance_id)); instance_id != 0 && node != nullptr) {
            free_node(node);
            // The node is merely queued at this point, so its children can still be searched.
            // Unbinding now keeps the replicator from using the dead object for the rest of the
            // frame.
            if (KestroReplicator *replicator = replicator_of(node)) {
                replicator->unbind_kestro_object();
            }
        }
    }
    for (uint64_t spawner_id : instance_ids(spawners)) {
        if (!client) {
            return;
        }
        if (KestroSpawner *spawner = still_registered(spawner_id, spawners)) {
            spawner->_on_remote_object_destroyed(p_root);
        }
    }
    if (object_registry) {
        object_registry->remove_by_object_id(id);
    }
}

// Without a registered node there is nothing to tell. Otherwise the walk covers all registered
// replicators, not just the one on the root's node, and passes the root along.
void Kestro::_on_state_authority_changed(ObjectRoot *p_root)
{
    if (p_root == nullptr || !object_registry || object_registry->get_godot_id(p_root->id) == 0) {
        return;
    }
    for (uint64_t replicator_id : instance_ids(replicators)) {
        if (!client) {
            return;
        }
        if (KestroReplicator *replicator = still_registered(replicator_id, replicators)) {
            replicator->_on_owner_changed(p_root);
        }
    }
}

void Kestro::_on_master_client_changed(int64_t p_new_master, int64_t p_old_master)
{
    // The signal goes out before the ids are taken, so replicators that its handlers add are told
    // as well, and those they free are not.
    emit_signal("master_client_changed", p_new_master, p_old_master);
    for (uint64_t replicator_id : instance_ids(replicators)) {
        if (KestroReplicator *replicator = still_registered(replicator_id, replicators)) {
            replicator->_on_master_client_changed();
        }
    }
}

// ---- remote sub-objects ---------------------------------------------------------------------

void Kestro::_on_sub_object_created(ObjectChild *p_child)
{
    if (p_child == nullptr) {
        return;
    }
    // One line per object: only when debugging, or a busy room floods the console.
    if (KestroProjectSettings::get_log_level() >= 4) {
        UtilityFunctions::print(vformat("[Kestro Godot] REMOTE sub-object received: child=%s parent=%s type_hash=%d", id_text(p_child->id),
                                        id_text(p_child->parentId), int64_t(p_child->typeRef.typeId)));
    }
    // With the parent's replicator present the child is handed over at once. Otherwise it waits
    // for _retry_pending_sub_objects.
    if (KestroReplicator *replicator = _replicator_of_id(p_child->parentId)) {
        replicator->_on_remote_sub_object_created(p_child);
        return;
    }
    // The same child can arrive twice, for instance again through _on_interest_enter. Removing the
    // older entry keeps one per child, so it is not handed over twice later.
    std::erase_if(pending_sub_objects, [&](const PendingSubObject &p_entry) { return p_entry.child == p_child->id; });
    if (pending_sub_objects.size() >= MAX_PENDING) {
        ERR_PRINT(vformat("[Kestro Godot] Too many sub-objects wait for their parent; dropping %s.", id_text(pending_sub_objects.front().child)));
        pending_sub_objects.erase(pending_sub_objects.begin());
    }
    // Ids are stored instead of p_child, because the child may be destroyed while it waits.
    pending_sub_objects.push_back(PendingSubObject{p_child->id, p_child->parentId});
}

// Hands waiting sub-objects to parents that have a node by now. It runs from the newest entry to
// the oldest; entries whose parent is still missing stay in the list.
void Kestro::_retry_pending_sub_objects()
{
    for (size_t i = pending_sub_objects.size(); i-- > 0;) {
        if (!client) {
            return;
        }
        if (i >= pending_sub_objects.size()) {
            continue; // a script shortened the list
        }
        const PendingSubObject entry = pending_sub_objects[i];
        KestroCore::Object *object = client->FindObject(entry.child, false);
        // The kind must be tested before the static_cast below, which checks nothing: an id that
        // now names a root would be read as the wrong type.
        if (object == nullptr || object->kind != KestroCore::ObjectKind::SubObject) {
            pending_sub_objects.erase(pending_sub_objects.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        KestroReplicator *replicator = _replicator_of_id(entry.parent);
        if (replicator == nullptr) {
            continue;
        }
        // Erased before the call, so that a script which triggers another pass does not hand over
        // the same child again.
        pending_sub_objects.erase(pending_sub_objects.begin() + static_cast<ptrdiff_t>(i));
        replicator->_on_remote_sub_object_created(static_cast<ObjectChild *>(object));
        // A script may have shortened the list. With i = 4 and one entry left, i becomes 1 and the
        // loop goes on with entry 0.
        i = std::min(i, pending_sub_objects.size());
    }
}

void Kestro::_on_sub_object_destroyed(ObjectChild *p_child)
{
    if (p_child == nullptr) {
        return;
    }
    // Taken before the replicator runs, as p_child may not be valid after that.
    const ObjectId id = p_child->id;
    std::erase_if(pending_sub_objects, [&](const PendingSubObject &p_entry) { return p_entry.child == id; });
    if (!object_registry) {
        return;
    }
    const uint64_t parent_instance = object_registry->get_godot_id(p_child->parentId);
    Node *parent = parent_instance == 0 ? nullptr : Object::cast_to<Node>(ObjectDB::get_instance(parent_instance));
    if (parent == nullptr) {
        return;
    }
    if (KestroReplicator *replicator = replicator_of(parent)) {
        replicator->_on_remote_sub_object_destroyed(p_child);
    }
    // The registration goes after the replicator has been told, so the child's node can still be
    // found by id during that call. The registry is tested again because a script may have ended
    // the room.
    if (object_registry) {
        object_registry->remove_by_object_id(id);
    }
}

// ---- destroyed identifiers --------------------------------------------------------------------

void Kestro::_on_object_id_destroyed(const ObjectId &p_id)
{
    if (!object_registry) {
        return;
    }
    const uint64_t instance_id = object_registry->get_godot_id(p_id);
    // A node already registered for the id is freed at once. Otherwise the destroy has come before
    // the node, and the id is kept so that _apply_pending_object_destroys can remove the node when
    // it appears.
    if (instance_id != 0) {
        free_node(Object::cast_to<Node>(ObjectDB::get_instance(instance_id)));
        object_registry->remove_by_object_id(p_id);
        return;
    }
    // One entry per id is enough, so a repeated destroy does not use up the limit.
    if (std::find(pending_object_destroys.begin(), pending_object_destroys.end(), p_id) != pending_object_destroys.end()) {
        return;
    }
    if (pending_object_destroys.size() >= MAX_PENDING) {
        ERR_PRINT(vformat("[Kestro Godot] Too many destroys wait for their scene; dropping %s.", id_text(pending_object_destroys.front())));
        pending_object_destroys.erase(pending_object_destroys.begin());
    }
    pending_object_destroys.push_back(p_id);
}

// Carries out destroys that came before their node. An id without a registered node stays for a
// later call; once there is one, the entry, the node and the registration go together.
void Kestro::_apply_pending_object_destroys()
{
    if (!object_registry) {
        return;
    }
    for (size_t i = pending_object_destroys.size(); i-- > 0;) {
        const ObjectId id = pending_object_destroys[i];
        const uint64_t instance_id = object_registry->get_godot_id(id);
        if (instance_id == 0) {
            continue;
        }
        pending_object_destroys.erase(pending_object_destroys.begin() + static_cast<ptrdiff_t>(i));
        free_node(Object::cast_to<Node>(ObjectDB::get_instance(instance_id)));
        object_registry->remove_by_object_id(id);
    }
}

// ---- interest -------------------------------------------------------------------------------

void Kestro::_on_interest_enter(ObjectRoot *p_root)
{
    if (p_root == nullptr || !object_registry) {
        return;
    }
    const ObjectId id = p_root->id;
    // Without a node the root is treated like a new one: spawners are asked until one takes it,
    // with the same test after each refusal as in _on_object_ready.
    if (object_registry->get_godot_id(id) == 0) {
        for (uint64_t spawner_id : instance_ids(spawners)) {
            KestroSpawner *spawner = still_registered(spawner_id, spawners);
            if (spawner != nullptr && spawner->_on_object_interest_enter(p_root)) {
                break;
            }
            if (!client || client->FindObjectRoot(id) != p_root) {
                return;
            }
        }
        // If still no node is registered, there is nothing to snap and no node to give to the
        // signal.
        if (!client || !object_registry || object_registry->get_godot_id(id) == 0) {
            return;
        }
        if (client->HasSubObjects(p_root)) {
            // The new node has none of its sub-objects yet, so they go through the same path as
            // newly received ones. The ids are copied and resolved one by one because a script may
            // destroy some of them on the way.
            const std::vector<ObjectId> children = client->GetSubObject(p_root);
            for (const ObjectId &child_id : children) {
                if (!client) {
                    return;
                }
                KestroCore::Object *child = client->FindObject(child_id, false);
                if (child != nullptr && child->kind == KestroCore::ObjectKind::SubObject) {
                    _on_sub_object_created(static_cast<ObjectChild *>(child));
                }
            }
        }
    }
    if (!object_registry) {
        return;
    }
    Node *node = Object::cast_to<Node>(ObjectDB::get_instance(object_registry->get_godot_id(id)));
    if (node == nullptr) {
        return;
    }
    const int32_t count = node->get_child_count(false);
    for (int32_t i = 0; i < count; ++i) {
        KestroReplicator *replicator = Object::cast_to<KestroReplicator>(node->get_child(i, false));
        // A replicator with authority is passed over, since its state is produced here and there
        // is no remote state to jump to. The first one without authority is asked to snap, and the
        // search ends.
        if (replicator == nullptr || replicator->has_authority()) {
            continue;
        }
        replicator->request_snap();
        kestro_godot_print_trace("Interest enter snap on ", node->get_name());
        break;
    }
    // Sent last, because a handler may free the node.
    emit_signal("interest_enter", node);
}

// Announces the exit and then, if the replicator asks for it, has a spawner remove the node. The
// core object is not destroyed: with the registration gone, a later _on_interest_enter finds no
// node and offers the root to the spawners again.
void Kestro::_on_interest_exit(ObjectRoot *p_root)
{
    if (p_root == nullptr || !object_registry) {
        return;
    }
    const ObjectId id = p_root->id;
    const uint64_t instance_id = object_registry->get_godot_id(id);
    Node *node = instance_id == 0 ? nullptr : Object::cast_to<Node>(ObjectDB::get_instance(instance_id));
    if (node == nullptr) {
        return;
    }
    emit_signal("interest_exit", node);
    // The handler may have freed the node or ended the room.
    if (!client || ObjectDB::get_instance(instance_id) == nullptr) {
        return;
    }
    KestroReplicator *replicator = KestroReplicator::find_by_root_id(instance_id);
    // The signal has gone out in any case. The node stays unless destroying on exit is switched
    // on, the interest mode is not global and this player has no authority over the object.
    if (replicator == nullptr || !replicator->get_interest_destroy_on_exit() ||
        replicator->get_interest_mode() == KestroReplicator::INTEREST_GLOBAL || replicator->has_authority()) {
        return;
    }
    // A spawner's script may free the replicator, so the warning at the end finds it again through
    // this id.
    const uint64_t replicator_id = replicator->get_instance_id();
    for (uint64_t spawner_id : instance_ids(spawners)) {
        KestroSpawner *spawner = still_registered(spawner_id, spawners);
        // A spawner that does not take the exit passes it to the next one, provided the room is
        // still there.
        if (spawner == nullptr || !spawner->_on_object_interest_exit(p_root)) {
            if (!client) {
                return;
            }
            continue;
        }
        if (!client || !object_registry) {
            return;
        }
        // Looked up by id and not taken from p_root, since the spawner's scripts may have
        // destroyed the object.
        if (ObjectRoot *root = client->FindObjectRoot(id); root != nullptr && client->HasSubObjects(root)) {
            const std::vector<ObjectId> children = client->GetSubObject(root);
            for (const ObjectId &child : children) {
                object_registry->remove_by_object_id(child);
            }
        }
        // Children still waiting for this parent are dropped too; _on_interest_enter brings them
        // back with the node.
        for (size_t i = pending_sub_objects.size(); i-- > 0;) {
            if (pending_sub_objects[i].parent == id) {
                pending_sub_objects.erase(pending_sub_objects.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        object_registry->remove_by_object_id(id);
        return;
    }
    Node *replicator_node = Object::cast_to<Node>(ObjectDB::get_instance(replicator_id));
    // get_path needs a node inside the tree, so a replicator that has left it, or is gone, is
    // reported with an empty path.
    const String path = replicator_node != nullptr && replicator_node->is_inside_tree() ? String(replicator_node->get_path()) : String();
    WARN_PRINT(vformat("[Kestro Godot] interest_destroy_on_exit enabled for scene object at '%s', ignoring destroy.", path));
}

// ---- scenes ---------------------------------------------------------------------------------

void Kestro::free_scene_objects(uint16_t p_scene_sequence)
{
    if (!object_registry) {
        return;
    }
    // Null means that no object is filed under this scene sequence.
    const KestroObjectRegistry::IdSet *filed = object_registry->get_object_ids_for_scene(p_scene_sequence);
    if (filed == nullptr) {
        return;
    }
    // A copy is needed: remove_by_object_id changes the registry during the loop, and iterators
    // into its own set could become invalid.
    const std::vector<ObjectId> ids(filed->begin(), filed->end());
    for (const ObjectId &id : ids) {
        if (!object_registry) {
            return;
        }
        const uint64_t instance_id = object_registry->get_godot_id(id);
        if (Node *node = instance_id == 0 ? nullptr : Object::cast_to<Node>(ObjectDB::get_instance(instance_id))) {
            free_node(node);
            if (KestroReplicator *replicator = replicator_of(node)) {
                replicator->unbind_kestro_object();
            }
        }
        // Spawners are told even when the node is already gone, so that they can drop their own
        // record of the id.
        for (uint64_t spawner_id : instance_ids(spawners)) {
            if (KestroSpawner *spawner = still_registered(spawner_id, spawners)) {
                spawner->_despawn_object(id);
            }
        }
        if (object_registry) {
            object_registry->remove_by_object_id(id);
        }
    }
}

// Makes the object from the scene sequence and counter given by the caller, with no header. Null
// without an error is the normal answer in single player, so callers must accept it.
ObjectRoot *Kestro::create_scene_object(int32_t p_words, uint32_t p_type_hash, uint16_t p_scene_sequence, uint32_t p_counter,
                                        uint8_t p_owner_mode, bool &r_existed)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), nullptr, "Must be in a room to create scene objects.");
    // Set before the client test, so a single-player caller reads false. Outside a room the call
    // returns earlier and leaves the caller's value as it was.
    r_existed = false;
    if (!client) {
        return nullptr; // a single-player room has no networked objects
    }
    ERR_FAIL_COND_V_MSG(p_words < 0, nullptr, "Word count must not be negative.");
    const KestroCore::TypeRef type{p_type_hash, static_cast<uint32_t>(p_words)};
    return client->CreateMapObject(r_existed, static_cast<unsigned long>(p_words), type, nullptr, 0, p_scene_sequence, 0,
                                   static_cast<unsigned long long>(p_counter), static_cast<KestroCore::ObjectOwnerModes>(p_owner_mode), 0, 0);
}

ObjectRoot *Kestro::create_kestro_object(int32_t p_words, uint32_t p_type_hash, const PackedByteArray &p_header, uint16_t p_scene_sequence,
                                         uint8_t p_owner_mode)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), nullptr, "Must be in a room to create objects.");
    if (!client) {
        return nullptr;
    }
    ERR_FAIL_COND_V_MSG(p_words < 0, nullptr, "Word count must not be negative.");
    const KestroCore::TypeRef type{p_type_hash, static_cast<uint32_t>(p_words)};
    // An empty array becomes a null header with size 0. Otherwise the pointer leads into
    // p_header's own data, without a copy.
    const char8_t *header = p_header.is_empty() ? nullptr : reinterpret_cast<const char8_t *>(p_header.ptr());
    return client->CreateObject(static_cast<unsigned long>(p_words), type, header, static_cast<unsigned long>(p_header.size()),
                                p_scene_sequence, static_cast<KestroCore::ObjectOwnerModes>(p_owner_mode), 0, 0, ObjectId{});
}

// Works in three steps: a new id from the parent's map, the object itself, then its attachment to
// the parent. Callers get a child that is attached, or null; a failure in the last step undoes the
// second.
ObjectChild *Kestro::create_sub_object(ObjectRoot *p_parent, int32_t p_words, uint32_t p_type_hash, uint32_t p_sub_object_hash,
                                       const PackedByteArray &p_header)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), nullptr, "Must be in a room to create sub-objects.");
    ERR_FAIL_COND_V_MSG(!p_parent, nullptr, "Parent object handle is null.");
    if (!client) {
        return nullptr;
    }
    ERR_FAIL_COND_V_MSG(p_words < 0, nullptr, "Word count must not be negative.");
    const ObjectId child_id = client->GetNewObjectId(p_parent->id.map);
    const KestroCore::TypeRef type{p_type_hash, static_cast<uint32_t>(p_words)};
    const char8_t *header = p_header.is_empty() ? nullptr : reinterpret_cast<const char8_t *>(p_header.ptr());
    ObjectChild *child = client->CreateSubObject(p_parent->id, static_cast<unsigned long>(p_words), type, header,
                                                 static_cast<unsigned long>(p_header.size()), p_sub_object_hash, child_id, 0);
    ERR_FAIL_NULL_V_MSG(child, nullptr, "Failed to create sub-object.");
    if (!client->AddSubObject(p_parent, child)) {
        // Never attached and never sent: nobody else knows it, so it goes again at once.
        if (!client->RevertSubObjectCreation(child)) {
            client->DestroySubObjectLocal(child);
        }
        ERR_FAIL_V_MSG(nullptr, "Failed to add sub-object to parent.");
    }
    return child;
}

void Kestro::destroy_object_local(ObjectRoot *p_root)
{
    if (p_root != nullptr && client) {
        // The destroy runs handlers whose scripts may leave the room while the client's own
        // function is still on the stack. The raised count shows that. It is a number and not a
        // flag because a handler may destroy another object: the count goes 1, 2, 1, 0, and the
        // inner return does not look like the end of the outer call.
        ++client_call_depth;
        client->DestroyObjectLocal(p_root, false);
        --client_call_depth;
        // Comes after the count is lowered again. From here on the client may be gone and p_root
        // must not be used, which is why destroy_scene_object tests everything afresh after this
        // call.
        _end_retired_client();
    }
}

void Kestro::destroy_sub_object_local(ObjectChild *p_child)
{
    if (p_child != nullptr && client) {
        // Counted as in destroy_object_local, since a sub-object's destroy can run scripts too.
        ++client_call_depth;
        client->DestroySubObjectLocal(p_child);
        --client_call_depth;
        _end_retired_client();
    }
}

// ---- ownership ------------------------------------------------------------------------------

void Kestro::set_want_owner(ObjectRoot *p_root)
{
    // Passes a wish to the core and returns nothing, so the caller cannot tell from this call
    // whether ownership changes. Without a client, as in single player, the wish is dropped
    // silently.
    if (p_root != nullptr && client) {
        client->SetWantOwner(p_root);
    }
}

void Kestro::set_dont_want_owner(ObjectRoot *p_root)
{
    if (p_root != nullptr && client) {
        client->SetDontWantOwner(p_root);
    }
}
