// The thin entry points through which spawners and the scene handler create and destroy
// networked objects in the room's simulation core.
#include "src/kestro.h"

#include "src/kestro_replicator.h"
#include "src/kestro_spawner.h"

#include "simulation/Client.h"
#include "simulation/Objects.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/core/object.hpp>

#include <vector>

using namespace godot;

namespace
{
// An empty header becomes null. Otherwise the pointer leads into the array's own storage, so it is
// valid only while that array lives unchanged.
const char8_t *header_bytes(const PackedByteArray &p_header)
{
    return p_header.is_empty() ? nullptr : reinterpret_cast<const char8_t *>(p_header.ptr());
}

// A negative word count becomes 0 before the unsigned cast; -1 would otherwise turn into
// 4294967295.
KestroCore::TypeRef type_of(uint32_t p_type_hash, int32_t p_words)
{
    return KestroCore::TypeRef{p_type_hash, static_cast<uint32_t>(p_words < 0 ? 0 : p_words)};
}
} // namespace

KestroCore::ObjectRoot *Kestro::create_kestro_object(int32_t p_words, uint32_t p_type_hash, const PackedByteArray &p_header,
                                                     uint16_t p_scene_sequence, uint8_t p_owner_mode)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), nullptr, "Must be in a room to create objects.");
    if (!client) {
        return nullptr;
    }
    // The word count goes in twice, on its own and inside the TypeRef. Both use the same clamp, so
    // they agree.
    return client->CreateObject(static_cast<unsigned long>(p_words < 0 ? 0 : p_words), type_of(p_type_hash, p_words),
                                header_bytes(p_header), static_cast<unsigned long>(p_header.size()), p_scene_sequence,
                                static_cast<KestroCore::ObjectOwnerModes>(p_owner_mode), 0, 0, KestroCore::ObjectId{});
}

KestroCore::ObjectChild *Kestro::create_sub_object(KestroCore::ObjectRoot *p_parent, int32_t p_words, uint32_t p_type_hash,
                                                   uint32_t p_sub_object_hash, const PackedByteArray &p_header)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), nullptr, "Must be in a room to create sub-objects.");
    ERR_FAIL_COND_V_MSG(!p_parent, nullptr, "Parent object handle is null.");
    if (!client) {
        return nullptr;
    }
    // The child's identifier is drawn for the parent's map number, since the child is created
    // under that parent.
    const KestroCore::ObjectId child_id = client->GetNewObjectId(p_parent->id.map);
    KestroCore::ObjectChild *child =
        client->CreateSubObject(p_parent->id, static_cast<unsigned long>(p_words < 0 ? 0 : p_words), type_of(p_type_hash, p_words),
                                header_bytes(p_header), static_cast<unsigned long>(p_header.size()), p_sub_object_hash, child_id, 0);
    if (child == nullptr) {
        ERR_PRINT("Failed to create sub-object.");
        return nullptr;
    }
    // Creating and attaching are separate calls; the caller gets a child only when both succeeded,
    // and null with a printed error otherwise.
    if (!client->AddSubObject(p_parent, child)) {
        ERR_PRINT("Failed to add sub-object to parent.");
        return nullptr;
    }
    return child;
}

KestroCore::ObjectRoot *Kestro::create_scene_object(int32_t p_words, uint32_t p_type_hash, uint16_t p_scene_sequence, uint32_t p_counter,
                                                    uint8_t p_owner_mode, bool &r_existed)
{
    ERR_FAIL_COND_V_MSG(!is_in_room(), nullptr, "Must be in a room to create scene objects.");
    // Cleared ahead of the client check, so the null return below still leaves the caller a
    // defined value.
    r_existed = false;
    if (!client) {
        return nullptr;
    }
    // Scene objects carry no header, hence the null pointer with length 0; the scene sequence and
    // p_counter are what the caller supplies to identify the object.
    return client->CreateMapObject(r_existed, static_cast<unsigned long>(p_words < 0 ? 0 : p_words), type_of(p_type_hash, p_words),
                                   nullptr, 0, p_scene_sequence, 0, p_counter,
                                   static_cast<KestroCore::ObjectOwnerModes>(p_owner_mode), 0, 0);
}

void Kestro::destroy_object_local(KestroCore::ObjectRoot *p_root)
{
    if (p_root && client) {
        client->DestroyObjectLocal(p_root, false);
    }
}

void Kestro::destroy_sub_object_local(KestroCore::ObjectChild *p_child)
{
    if (p_child && client) {
        client->DestroySubObjectLocal(p_child);
    }
}

// Takes down everything filed under one scene sequence: for each object it queues the node for
// deletion, unbinds its replicator, tells the spawners and finally drops the registry entry. A
// sequence with nothing filed is a no-op.
void Kestro::free_scene_objects(uint16_t p_scene_sequence)
{
    const KestroObjectRegistry::IdSet *filed = object_registry ? object_registry->get_object_ids_for_scene(p_scene_sequence) : nullptr;
    if (filed == nullptr) {
        return;
    }
    // Removing the last identifier of a sequence erases the set that filed points to, so the loop
    // must not touch filed again.
    const std::vector<KestroCore::ObjectId> ids(filed->begin(), filed->end());
    for (const KestroCore::ObjectId &id : ids) {
        // The node may already be gone; the lookup then gives null and the spawners and registry
        // are still brought up to date.
        if (Node *node = Object::cast_to<Node>(ObjectDB::get_instance(object_registry->get_godot_id(id)))) {
            // queue_free() defers the deletion, so the node can still be used to find and unbind
            // its replicator.
            node->queue_free();
            if (KestroReplicator *replicator = replicator_of(node)) {
                replicator->unbind_kestro_object();
            }
        }
        // The copy keeps this loop valid if a despawn changes the spawner set, and the count()
        // test skips a spawner that has left it before its pointer is used.
        const std::vector<KestroSpawner *> walk(spawners.begin(), spawners.end());
        for (KestroSpawner *spawner : walk) {
            if (spawners.count(spawner) != 0) {
                spawner->_despawn_object(id);
            }
        }
        // Comes last because get_godot_id() above needs the entry; if a despawn already removed
        // it, this does nothing.
        object_registry->remove_by_object_id(id);
    }
}
