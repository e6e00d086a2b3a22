// The receiving half of the spawner: nodes for objects other clients made, their removal, and
// despawn and re-creation as objects leave and re-enter the local player's interest.
#include "src/kestro_spawner.h"

#include "src/kestro.h"
#include "src/kestro_replicator.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>

using namespace godot;

namespace
{
bool alive(uint64_t p_id) { return p_id != 0 && ObjectDB::get_instance(p_id) != nullptr; }

// Scene objects are bound by the scene handler from the scene's own nodes, never by a spawner:
// their identifier is (room, scene sequence, hash of the node's path).
bool is_scene_object(const KestroCore::ObjectId &p_id) { return p_id.origin == 0 && p_id.map != 0; }

// Made once (never destroyed): every remote spawn emits it.
const StringName &spawned_signal()
{
    static const StringName *const name = new StringName("spawned");
    return *name;
}
} // namespace

bool KestroSpawner::creator_allowed(const KestroCore::ObjectId &p_id) const
{
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::Client *core = kestro ? kestro->get_client() : nullptr;
    if (core == nullptr || !core->IsAuthorityMode()) {
        return true;
    }
    return p_id.origin == 0 || p_id.origin == core->MasterClientId();
}

bool KestroSpawner::_on_remote_object_created(KestroCore::ObjectRoot *p_object)
{
    if (p_object == nullptr || spawnable_scenes.empty() || is_scene_object(p_object->id)) {
        return false;
    }
    const uint64_t type_id = p_object->typeRef.typeId;
    if (type_id > 0xFFFFFFFFull) {
        ERR_PRINT(vformat("[Kestro Godot] Remote object %s has type id %d, which names no spawnable scene.",
                          String(KestroCore::ToString(p_object->id).c_str()), int64_t(type_id)));
        return false;
    }
    const SpawnableScene *found = find_by_hash(type_id);
    if (found == nullptr) {
        return false;
    }
    if (node_by_object_id.count(p_object->id) != 0) {
        return true;
    }
    const SpawnableScene entry = *found;
    if (!creator_allowed(p_object->id)) {
        // Claimed, so it is not queued: in this room only the master or the room itself makes roots.
        ERR_PRINT(vformat("[Kestro Godot] Refused remote object %s of '%s': in client-server authority mode only the master/server can spawn.",
                          String(KestroCore::ToString(p_object->id).c_str()), entry.path));
        return true;
    }
    Node *instance = entry.scene.is_valid() ? entry.scene->instantiate(PackedScene::GEN_EDIT_STATE_DISABLED) : nullptr;
    if (instance == nullptr) {
        // Not claimed: the singleton keeps the object queued and offers it again.
        ERR_PRINT("[Kestro Godot] Failed to instantiate scene for remote object.");
        return false;
    }
    // take_replicators keeps at most one replicator per root.
    KestroReplicator *replicator = nullptr;
    uint64_t replicator_id = 0;
    {
        // The fresh instance runs no code until it enters the tree: its property lists hold still.
        const KestroReplicator::PropertyListScope lists;
        const KestroReplicator::SceneTypeMemoScope memo(*entry.type_memo);
        KestroReplicator *first = Kestro::replicator_of(instance);
        const int32_t local_words = first ? first->compute_word_count(instance) : 0;
        const int64_t remote_words = p_object->typeRef.userWordCount;
        if (local_words != remote_words) {
            // Bound anyway, the words would land in the wrong properties.
            ERR_PRINT(vformat("[Kestro Godot] Word count mismatch for '%s': local expects %d, remote has %d.", entry.path,
                              int64_t(local_words), remote_words));
            memdelete(instance);
            return true;
        }
        record(instance, Spawned{p_object->id, true, false}, true);
        replicator = take_replicator(instance);
        if (replicator) {
            replicator->bind_kestro_object(p_object);
            replicator_id = replicator->get_instance_id();
        }
    }
    const uint64_t self = get_instance_id();
    const uint64_t instance_id = instance->get_instance_id();
    add_remote_instance(instance);
    // Handlers of the tree entry and of the first apply may free the replicator: its id tells.
    if (alive(replicator_id)) {
        replicator->sync_inbound(true);
    }
    if (alive(replicator_id)) {
        replicator->_emit_spawned();
    }
    if (alive(self) && alive(instance_id)) {
        emit_signal(spawned_signal(), instance);
    }
    return true;
}

bool KestroSpawner::try_handle_remote_sub_object(KestroCore::ObjectChild *p_child)
{
    if (p_child == nullptr || spawnable_scenes.empty()) {
        return false;
    }
    const SpawnableScene *found = find_by_hash(p_child->typeRef.typeId);
    if (found == nullptr) {
        return false;
    }
    if (node_by_object_id.count(p_child->id) != 0) {
        return true;
    }
    const SpawnableScene entry = *found;
    // Only the root's state authority (the master in Client Server rooms) or the room makes sub-objects.
    Kestro *kestro = Kestro::get_singleton();
    KestroCore::Client *core = kestro ? kestro->get_client() : nullptr;
    if (core != nullptr && p_child->id.origin != 0) {
        KestroCore::ObjectRoot *root = core->FindObjectRoot(p_child->parentId);
        const int32_t origin = p_child->id.origin;
        const bool allowed = core->IsAuthorityMode()
                                 ? origin == core->MasterClientId()
                                 : (root == nullptr || origin == core->GetOwner(root) || origin == root->id.origin);
        if (!allowed) {
            ERR_PRINT(vformat("[Kestro Godot] Refused remote sub-object %s of '%s': player %d has no state authority over its root.",
                              String(KestroCore::ToString(p_child->id).c_str()), entry.path, int64_t(origin)));
            return true;
        }
    }
    Node *instance = entry.scene.is_valid() ? entry.scene->instantiate(PackedScene::GEN_EDIT_STATE_DISABLED) : nullptr;
    if (instance == nullptr) {
        ERR_PRINT(vformat("[Kestro Godot] Failed to instantiate sub-object scene '%s'.", entry.path));
        return false;
    }
    const std::vector<KestroReplicator *> replicators = take_replicators(instance);
    if (replicators.empty()) {
        ERR_PRINT(vformat("[Kestro Godot] Sub-object scene '%s' has no KestroReplicator child.", entry.path));
        memdelete(instance);
        return true;
    }
    KestroReplicator *first = replicators.front();
    const int32_t local_words = first->compute_word_count(instance);
    const int64_t remote_words = p_child->typeRef.userWordCount;
    if (local_words != remote_words) {
        ERR_PRINT(vformat("[Kestro Godot] Sub-object word count mismatch for '%s': local expects %d, remote has %d.", entry.path,
                          int64_t(local_words), remote_words));
        memdelete(instance);
        return true;
    }
    first->bind_kestro_sub_object(p_child);
    const uint64_t self = get_instance_id();
    const uint64_t instance_id = instance->get_instance_id();
    const uint64_t replicator_id = first->get_instance_id();
    record(instance, Spawned{p_child->id, true, true}, true);
    add_remote_instance(instance);
    if (alive(replicator_id)) {
        first->sync_inbound(true);
    }
    if (alive(replicator_id)) {
        first->_emit_spawned();
    }
    if (alive(self) && alive(instance_id)) {
        emit_signal(spawned_signal(), instance);
    }
    return true;
}

void KestroSpawner::forget(const KestroCore::ObjectId &p_id, bool p_queue_free)
{
    const auto found = node_by_object_id.find(p_id);
    if (found == node_by_object_id.end()) {
        return;
    }
    const uint64_t instance_id = found->second;
    node_by_object_id.erase(found);
    spawned_by_node.erase(instance_id);
    if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(instance_id))) {
        emit_signal("despawned", node);
        if (p_queue_free && alive(instance_id) && !node->is_queued_for_deletion()) {
            node->queue_free();
        }
        // The object may be gone from the core already: until the node is freed at the end of the
        // frame, nothing may read or write it.
        if (alive(instance_id)) {
            if (KestroReplicator *replicator = Kestro::replicator_of(node)) {
                replicator->unbind_kestro_object();
            }
        }
    }
}

void KestroSpawner::_despawn_object(const KestroCore::ObjectId &p_id)
{
    out_of_interest.erase(p_id);
    forget(p_id, true);
}

void KestroSpawner::_on_remote_object_destroyed(const KestroCore::ObjectRoot *p_object)
{
    if (p_object != nullptr) {
        _despawn_object(p_object->id);
    }
}

void KestroSpawner::_on_remote_sub_object_destroyed(KestroCore::ObjectChild *p_child)
{
    if (p_child != nullptr) {
        _despawn_object(p_child->id);
    }
}

bool KestroSpawner::_on_object_interest_exit(KestroCore::ObjectRoot *p_object)
{
    if (p_object == nullptr || node_by_object_id.count(p_object->id) == 0) {
        return false;
    }
    const KestroCore::ObjectId id = p_object->id;
    const uint64_t self = get_instance_id();
    forget(id, true);
    if (alive(self)) {
        out_of_interest.insert(id);
    }
    return true;
}

bool KestroSpawner::_on_object_interest_enter(KestroCore::ObjectRoot *p_object)
{
    if (p_object == nullptr || out_of_interest.erase(p_object->id) == 0) {
        return false;
    }
    _on_remote_object_created(p_object);
    return true;
}
